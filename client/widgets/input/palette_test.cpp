/*
 * Checks the colour palette's maths and its pointer handling against hand-worked numbers. The
 * geometry test covers the plain functions between angle, point and box size. The control tests
 * build a fresh PaletteControl, give it a box or a colour, feed it presses and moves, and read
 * back hue in degrees with saturation and value from 0 to 1. The box size and start colour go in
 * before the first press, since the expected numbers depend on both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "client/widgets/input/palette.h"

namespace zup::input {
namespace {

TEST(PaletteGeometry, HueVectorsAndSides) {
  const double pi = std::numbers::pi;
  struct Case {
    QPointF v;
    double hue;
  };
  // Screen y grows down: hues run clockwise from 3 o'clock.
  const Case cases[] = {{{10, 0}, 0}, {{0, 10}, 90}, {{-10, 0}, 180}, {{0, -10}, 270}, {{1, -1}, 315}, {{1, 1e-12}, 0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(vectorToHue(c.v), c.hue, 1e-6) << c.v.x() << "," << c.v.y();
    // The range is half open. The vector (1, -1) has a mathematical angle of -45 degrees and must
    // come back as 315, while a hair below the axis must stay near 0.
    EXPECT_GE(vectorToHue(c.v), 0);
    EXPECT_LT(vectorToHue(c.v), 360);
  }
  // The angle goes in as radians: a quarter turn points down the screen, so y is 125 + 115 = 240
  // and x stays at the centre.
  const QPointF p = hueToVector(QPointF(125, 125), pi / 2, 115);
  EXPECT_NEAR(p.x(), 125, 1e-9);
  EXPECT_NEAR(p.y(), 240, 1e-9);
  for (double h = 0; h < 360; h += 7.5)
    EXPECT_NEAR(vectorToHue(hueToVector(QPointF(), h * pi / 180, 50)), h, 1e-9) << h;

  // The numbers follow the shorter side: 250 / 2 = 125 is the outer radius, the track lies 10
  // inside it at 115 and the ring ends at 105. The square's corners lie at 97 from the centre, 8
  // short of the ring.
  const PaletteGeometry g = paletteGeometry(250, 300);
  EXPECT_DOUBLE_EQ(g.trackRadius, 115);
  EXPECT_DOUBLE_EQ(g.innerRadius, 105);
  EXPECT_DOUBLE_EQ(g.halfSide, 97 / std::numbers::sqrt2);
}

TEST(PaletteControl, PressesAndDrags) {
  // A 250 box: ring from radius 105 to 125, square of half side 68.6 around the centre.
  struct Step {
    enum { press, move, release } kind;
    QPointF at;  // from the centre
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool changed;  // the last press or move changed the colour
    double hue, saturation, value;
  };
  const double a = 97 / std::numbers::sqrt2;
  // The gap case presses at (70, 70): beyond the half side of 68.6, yet 99 from the centre and so
  // short of the ring at 105.
  const Case cases[] = {
      {"ring at 3 o'clock", {{Step::press, {115, 0}}}, true, 0, 0.5, 0.5},
      {"ring at 6 o'clock", {{Step::press, {0, 115}}}, true, 90, 0.5, 0.5},
      {"ring at 12 o'clock", {{Step::press, {0, -115}}}, true, 270, 0.5, 0.5},
      {"the ring's inner and outer edges count", {{Step::press, {105, 0}}, {Step::press, {0, 125}}}, true, 90, 0.5, 0.5},
      {"a press in the gap between square and ring changes nothing, nor its drag", {{Step::press, {70, 70}}, {Step::move, {0, 115}}}, false, 30, 0.5, 0.5},
      {"a press outside the ring changes nothing", {{Step::press, {126, 0}}, {Step::move, {115, 0}}}, false, 30, 0.5, 0.5},
      {"the square's top-left corner is white", {{Step::press, {-a + 1e-7, -a + 1e-7}}}, true, 30, 0, 1},
      {"its bottom edge is black", {{Step::press, {20, a - 1e-7}}}, true, 30, 0.5 + 20 * 0.5 / a, 0},
      {"a drag from the square onto the ring pins saturation and value",
       {{Step::press, {0, 0}}, {Step::move, {115, 0}}}, true, 30, 1, 0.5},
      {"a drag from the ring into the square keeps changing the hue",
       {{Step::press, {115, 0}}, {Step::move, {0, 10}}}, true, 90, 0.5, 0.5},
      {"after a release a drag changes nothing", {{Step::press, {115, 0}}, {Step::release, {}}, {Step::move, {0, 115}}},
       false, 0, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    PaletteControl ctl;
    ctl.setBoxWidth(250);
    ctl.setBoxHeight(250);
    ctl.setHue(30);
    ctl.setSaturation(0.5);
    ctl.setValue(0.5);
    bool changed = false;
    for (const auto& s : c.steps) {
      const QPointF at = s.at + QPointF(125, 125);
      if (s.kind == Step::press) changed = ctl.press(at.x(), at.y());
      if (s.kind == Step::move) changed = ctl.move(at.x(), at.y());
      if (s.kind == Step::release) ctl.release();
    }
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_NEAR(ctl.hue(), c.hue, 1e-6) << c.name;
    EXPECT_NEAR(ctl.saturation(), c.saturation, 1e-6) << c.name;
    EXPECT_NEAR(ctl.value(), c.value, 1e-6) << c.name;
  }
}

TEST(PaletteControl, ColourKeepsTheGivenAlpha) {
  PaletteControl ctl;
  ctl.load(QColor::fromHsvF(0.25f, 0.8f, 0.6f, 0.0f));
  EXPECT_NEAR(ctl.hue(), 90, 0.01);
  EXPECT_NEAR(ctl.saturation(), 0.8, 1e-3);
  EXPECT_NEAR(ctl.value(), 0.6, 1e-3);
  const QColor c = ctl.colorWithAlpha(0);
  EXPECT_EQ(c.alpha(), 0);
  EXPECT_NEAR(c.hsvHueF(), 0.25, 1e-3);
  // 0.5 * 255 = 127.5, which rounds up to 128.
  EXPECT_EQ(ctl.colorWithAlpha(0.5).alpha(), 128);
  // A grey has no hue: it starts at 0.
  ctl.load(QColor(128, 128, 128));
  EXPECT_EQ(ctl.hue(), 0);
  ctl.setHue(359.99);
  // A hue just short of a full turn must still give a colour Qt accepts.
  EXPECT_TRUE(ctl.colorWithAlpha(1).isValid());
}

}  // namespace
}  // namespace zup::input
