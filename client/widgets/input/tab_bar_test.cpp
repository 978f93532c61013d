/*
 * Tests the bar's layout functions, its spring and the gesture state of TabBarControl without a
 * window. The plain functions are checked on tables of worked numbers. The control is driven by
 * direct calls: keys, widths and group value first, then pointer events, with advance() taking the
 * place of the frame tick. As the bar reports a choice but does not set its own group value, a
 * test that wants the caller's answer has to pass it in with setGroupValue().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/widgets/input/tab_bar.h"

namespace zup::input {
namespace {

// The minimum of 301 over two segments gives (301 - 1) / 2 = 150, above 50 + 20. The maximum of
// 103 over three gives 101 / 3, below the 80 the content asks for, and the maximum wins.
TEST(TabBarLayout, SegmentWidths) {
  struct Case {
    const char* name;
    double minWidth, maxWidth;
    std::vector<double> natural;
    double want;
  };
  const double inf = INFINITY;
  const Case cases[] = {
      {"natural plus 20 wins over a small minimum", 0, inf, {30, 50}, 70},
      {"a wide minimum is shared out less the separator", 301, inf, {30, 50}, 150},
      {"narrower than natural: all shrink equally", 0, 103, {60, 60, 60}, (103.0 - 2) / 3},
      {"one segment has no separator", 0, 500, {40}, 60},
      {"no segments", 0, 100, {}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(tabSegmentWidth(c.minWidth, c.maxWidth, c.natural), c.want) << c.name;
  EXPECT_EQ(tabSegmentHeight({12, 20}), 28);
  EXPECT_EQ(tabSegmentHeight({12, 40}), 40);
}

TEST(TabBarLayout, ClosestSegmentMirroringAndLocation) {
  // Three segments of 100 with separators at 100 and 201.
  struct Case {
    double x;
    int want;
  };
  // A right edge belongs to its own segment, and the separator past it to the next: 100 gives 0,
  // 100.5 gives 1. Positions outside the bar fall to the nearest end.
  const Case cases[] = {{-30, 0}, {0, 0}, {100, 0}, {100.5, 1}, {201, 1}, {201.5, 2}, {302, 2}, {900, 2}};
  for (const auto& c : cases) EXPECT_EQ(tabClosestSegmentIndex(c.x, 100, 3), c.want) << c.x;
  EXPECT_EQ(tabClosestSegmentIndex(10, 100, 0), -1);

  EXPECT_EQ(tabMirrorIndex(0, 3, false), 0);
  EXPECT_EQ(tabMirrorIndex(0, 3, true), 2);
  EXPECT_EQ(tabMirrorIndex(1, 3, true), 1);

  struct Loc {
    int i, n;
    bool rtl;
    SegmentLocation want;
  };
  const Loc locs[] = {
      {0, 3, false, SegmentLocation::leftmost},  {2, 3, false, SegmentLocation::rightmost},
      {1, 3, false, SegmentLocation::inbetween}, {2, 3, true, SegmentLocation::leftmost},
      {0, 3, true, SegmentLocation::rightmost},  {0, 1, false, SegmentLocation::leftmost},
      {0, 1, true, SegmentLocation::leftmost},
  };
  for (const auto& l : locs) EXPECT_EQ(tabSegmentLocation(l.i, l.n, l.rtl), l.want) << l.i << "/" << l.n << " " << l.rtl;
}

TEST(TabBarLayout, DragOutAndThumbGeometry) {
  const QSizeF bar(200, 28);
  struct Case {
    QPointF at;
    bool far;
  };
  // Exactly 50 outside is still near: (250, 14) on a bar 200 wide. At the corners the straight
  // distance counts, so (-35, -35) is near with 2450 against 2500 and (-36, -36) is far with 2592.
  const Case cases[] = {
      {{100, 14}, false}, {{250, 14}, false}, {{251, 14}, true}, {{100, -50}, false},
      {{100, -51}, true}, {{-36, -36}, true}, {{-35, -35}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tabHasDraggedTooFar(bar, c.at), c.far) << c.at.x() << "," << c.at.y();

  EXPECT_EQ(tabThumbTarget(1, 100, 28), QRectF(100, 0, 102, 28));
  // The left edge goes from -20 up to -1 and the right stays at 30, hence 31 wide; y and height
  // come from the bar, not from the rectangle.
  EXPECT_EQ(tabBoundThumbRect(QRectF(-20, 5, 50, 10), 100, 28, 2), QRectF(-1, 0, 31, 28));
  // The right limit for two segments is 101 + 101 = 202, so 230 is cut there and a width of 22
  // remains.
  EXPECT_EQ(tabBoundThumbRect(QRectF(180, 0, 50, 28), 100, 28, 2), QRectF(180, 0, 22, 28));

  // The leftmost thumb keeps its left edge, the rightmost its right edge, a middle one its centre.
  const QRectF r(0, 0, 100, 20);
  const QRectF left = tabScaledThumbRect(r, 0.9, SegmentLocation::leftmost);
  EXPECT_NEAR(left.left(), 0, 1e-9);
  EXPECT_NEAR(left.width(), 90, 1e-9);
  EXPECT_NEAR(left.height(), 18, 1e-9);
  const QRectF right = tabScaledThumbRect(r, 0.9, SegmentLocation::rightmost);
  EXPECT_NEAR(right.right(), 100, 1e-9);
  const QRectF mid = tabScaledThumbRect(r, 0.9, SegmentLocation::inbetween);
  EXPECT_NEAR(mid.center().x(), 50, 1e-9);
  EXPECT_NEAR(mid.center().y(), 10, 1e-9);
}

TEST(TabBarSpring, RisesToRestWithoutOvershoot) {
  EXPECT_DOUBLE_EQ(ThumbSpring::position(0), 0);
  EXPECT_NEAR(ThumbSpring::velocity(0), 0, 1e-9);
  double last = 0;
  double doneAt = -1;
  for (int i = 1; i <= 2000; ++i) {
    const double t = i / 1000.0;
    const double x = ThumbSpring::position(t);
    EXPECT_GE(x, last - 1e-12) << t;
    EXPECT_LE(x, 1 + 1e-12) << t;
    last = x;
    if (doneAt < 0 && ThumbSpring::done(t)) doneAt = t;
  }
  // With these constants the move settles in about 0.4 s (a critically damped spring of
  // natural frequency 22.4 per second).
  EXPECT_GT(doneAt, 0.25);
  EXPECT_LT(doneAt, 0.6);
  // Half-way is reached after about 75 ms.
  EXPECT_NEAR(ThumbSpring::position(0.075), 0.5, 0.03);
  SpringRun run;
  run.start(1, 0.95);
  EXPECT_DOUBLE_EQ(run.value(), 1);
  // advance() returns false on the step that settles the run, and from then on value() is the
  // exact target; hence the exact comparison.
  while (run.advance(1.0 / 60)) {}
  EXPECT_DOUBLE_EQ(run.value(), 0.95);
}

// A script of events against a bar of three segments 100 wide ("a", "b", "c").
struct TabEvent {
  enum Kind { down, move, up, cancel, group, key, a11y } kind;
  // The default y is the middle of a bar 28 high. For a key event x carries the direction, and for
  // a group or accessibility event value carries the key.
  double x = 0, y = 14;
  const char* value = nullptr;
};
struct TabCase {
  const char* name;
  bool rtl = false;
  std::vector<std::string> disabled;
  const char* group = "a";
  std::vector<TabEvent> events;
  std::vector<std::string> reported;
  const char* highlighted;  // after the events; nullptr: none
  bool thumb = true;        // a thumb is painted
};

// A null pointer becomes an invalid QVariant, which the control takes as no value.
QVariant tabValue(const char* v) { return v ? QVariant(QString::fromUtf8(v)) : QVariant(); }

TEST(TabBarControl, EventTable) {
  using E = TabEvent;
  // The segments span 0 to 100, 101 to 201 and 202 to 302. In the case released far outside, y =
  // 100 is 72 below the bar, more than 50, so the pressed mark is cleared and nothing is left to
  // report. The step of 10 before it exceeds the slop of 4 and makes the press a drag.
  const TabCase cases[] = {
      {"tapping the selected segment reports nothing", false, {}, "a", {{E::down, 50}, {E::up, 50}}, {}, "a"},
      {"a tap reports once and leaves the thumb", false, {}, "a", {{E::down, 150}, {E::up, 150}}, {"b"}, "a"},
      {"the thumb moves when the caller passes the value", false, {}, "a",
       {{E::down, 150}, {E::up, 150}, {E::group, 0, 14, "b"}}, {"b"}, "b"},
      {"a disabled segment reports nothing", false, {"c"}, "a", {{E::down, 250}, {E::up, 250}}, {}, "a"},
      {"pressing a segment and releasing far outside selects nothing", false, {}, "a",
       {{E::down, 150}, {E::move, 160, 14}, {E::move, 160, 100}, {E::up, 160}}, {}, "a"},
      {"pressing a segment and dragging within reports it", false, {}, "a",
       {{E::down, 150}, {E::move, 170, 20}, {E::up, 170}}, {"b"}, "b"},
      {"a thumb drag follows segment by segment and reports the last", false, {}, "a",
       {{E::down, 50}, {E::move, 150}, {E::move, 250}, {E::up, 250}}, {"c"}, "c"},
      {"a thumb drag back to its start reports nothing", false, {}, "a",
       {{E::down, 50}, {E::move, 150}, {E::move, 40}, {E::up, 40}}, {}, "a"},
      {"a thumb drag skips disabled segments", false, {"c"}, "a",
       {{E::down, 50}, {E::move, 150}, {E::move, 250}, {E::up, 250}}, {"b"}, "b"},
      {"a cancelled thumb drag reports nothing", false, {}, "a",
       {{E::down, 50}, {E::move, 150}, {E::cancel}}, {}, "b"},
      {"a press on a disabled segment ignores its drag", false, {"a"}, "b",
       {{E::down, 50}, {E::move, 250}, {E::up, 250}}, {}, "b"},
      {"a new group value during a thumb drag does not move the thumb", false, {}, "a",
       {{E::down, 50}, {E::move, 150}, {E::group, 0, 14, "c"}, {E::up, 150}}, {"b"}, "b"},
      {"right to left: the first entry is at the right end", true, {}, "a", {{E::down, 10}, {E::up, 10}}, {"c"}, "a"},
      {"right to left: a thumb drag to the left end", true, {}, "a",
       {{E::down, 250}, {E::move, 150}, {E::move, 20}, {E::up, 20}}, {"c"}, "c"},
      {"a group value outside the keys paints no thumb and a tap still reports", false, {}, "z",
       {{E::down, 50}, {E::up, 50}}, {"a"}, "z", false},
      {"a group value outside the keys cannot start a thumb drag", false, {}, "z",
       {{E::down, 50}, {E::move, 150}, {E::move, 250}, {E::up, 250}}, {"c"}, "c"},
      {"no group value: no thumb", false, {}, nullptr, {}, {}, nullptr, false},
      {"Right reports the next enabled value", false, {"b"}, "a", {{E::key, 1}}, {"c"}, "a"},
      {"Left at the left end reports nothing", false, {}, "a", {{E::key, -1}}, {}, "a"},
      {"right to left: Left is the next entry", true, {}, "a", {{E::key, -1}, {E::key, 1}}, {"b"}, "a"},
      {"without a selection Right starts at the left end", false, {}, "z", {{E::key, 1}}, {"a"}, "z", false},
      {"the accessibility tap reports the selected value too", false, {"c"}, "a",
       {{E::a11y, 0, 0, "a"}, {E::a11y, 0, 0, "c"}, {E::a11y, 0, 0, "b"}}, {"a", "b"}, "a"},
  };
  for (const auto& c : cases) {
    TabBarControl bar;
    bar.setKeys({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    QVariantList disabled;
    for (const auto& d : c.disabled) disabled << QString::fromStdString(d);
    bar.setDisabledKeys(disabled);
    bar.setRightToLeft(c.rtl);
    bar.setSegmentWidth(100);
    bar.setSegmentHeight(28);
    bar.setGroupValue(tabValue(c.group));
    std::vector<std::string> reported;
    QObject::connect(&bar, &TabBarControl::valueChanged,
                     [&](const QVariant& v) { reported.push_back(v.toString().toStdString()); });
    for (const auto& e : c.events) {
      switch (e.kind) {
        case E::down: bar.pointerDown(e.x); break;
        case E::move: bar.pointerMove(e.x, e.y); break;
        case E::up: bar.pointerUp(e.x); break;
        case E::cancel: bar.pointerCancel(); break;
        case E::group: bar.setGroupValue(tabValue(e.value)); break;
        case E::key: bar.stepKey(int(e.x)); break;
        case E::a11y: bar.accessibilityTap(tabValue(e.value)); break;
      }
      // One tick per event, so later events can arrive while the springs are still moving.
      bar.advance(1.0 / 60);
    }
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(bar.highlighted(), tabValue(c.highlighted)) << c.name;
    // One second in all, beyond the 0.6 s within which the spring test expects rest.
    for (int i = 0; i < 60; ++i) bar.advance(1.0 / 60);
    // Without a thumb thumbRect() is a default QRectF, which is not valid.
    EXPECT_EQ(bar.thumbRect().isValid(), c.thumb) << c.name;
    EXPECT_FALSE(bar.animating()) << c.name;
    EXPECT_FALSE(bar.pressed().isValid()) << c.name;
    EXPECT_DOUBLE_EQ(bar.thumbScale(), 1) << c.name;
  }
}

// The segment height is left at its default of 28, which the expected rectangle relies on.
TEST(TabBarControl, PressedSegmentAndThumbScale) {
  TabBarControl bar;
  bar.setKeys({QStringLiteral("a"), QStringLiteral("b")});
  bar.setSegmentWidth(100);
  bar.setGroupValue(QStringLiteral("a"));
  // A press on another segment dims it (pressed) but neither the thumb nor the segment scale.
  bar.pointerDown(150);
  EXPECT_EQ(bar.pressed(), QVariant(QStringLiteral("b")));
  EXPECT_FALSE(bar.thumbDragging());
  bar.pointerUp(150);
  EXPECT_FALSE(bar.pressed().isValid());

  // A press on the thumb shrinks it and its segment towards 0.95 on the spring.
  bar.pointerDown(50);
  EXPECT_TRUE(bar.thumbDragging());
  EXPECT_TRUE(bar.animating());
  // After 0.05 s the spring has covered about 0.31 of its way, so the scale is near 1 - 0.05 *
  // 0.31 = 0.985.
  bar.advance(0.05);
  EXPECT_LT(bar.thumbScale(), 1);
  EXPECT_GT(bar.thumbScale(), 0.95);
  EXPECT_LT(bar.segmentScale(0), 1);
  EXPECT_DOUBLE_EQ(bar.segmentScale(1), 1);
  for (int i = 0; i < 60; ++i) bar.advance(1.0 / 60);
  // thumbRect() leaves the press scale out; paint() applies it on top. The rectangle checked next
  // is therefore the full 102 wide.
  EXPECT_DOUBLE_EQ(bar.thumbScale(), 0.95);
  // The leftmost thumb stays at the bar's left end while shrunk.
  EXPECT_EQ(bar.thumbRect(), QRectF(-1, 0, 102, 28));
  bar.pointerUp(50);
  for (int i = 0; i < 60; ++i) bar.advance(1.0 / 60);
  EXPECT_DOUBLE_EQ(bar.thumbScale(), 1);
  EXPECT_DOUBLE_EQ(bar.segmentScale(0), 1);
}

TEST(TabBarControl, ThumbMovesOnTheSpringAndRetargetsWithoutJump) {
  TabBarControl bar;
  bar.setKeys({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
  bar.setSegmentWidth(100);
  // With no earlier rectangle the thumb starts at its target; the loop lets the spring run out so
  // that the signal count starts from rest.
  bar.setGroupValue(QStringLiteral("a"));
  while (bar.animating()) bar.advance(1.0 / 60);
  EXPECT_EQ(bar.thumbRect(), QRectF(-1, 0, 102, 28));
  int animatingChanges = 0;
  QObject::connect(&bar, &TabBarControl::animatingChanged, [&] { ++animatingChanges; });
  bar.setGroupValue(QStringLiteral("b"));
  EXPECT_TRUE(bar.animating());
  EXPECT_EQ(animatingChanges, 1);
  // About 0.31 of the 101 from -1 to 100 is covered, which puts the left edge near 30.
  bar.advance(0.05);
  const double x1 = bar.thumbRect().left();
  EXPECT_GT(x1, -1);
  EXPECT_LT(x1, 100);
  // The target changes during the move: the thumb goes on from where it is.
  bar.setGroupValue(QStringLiteral("c"));
  // No tick has passed: setGroupValue() itself recomputes the rectangle, and the new path begins
  // where the thumb was.
  EXPECT_NEAR(bar.thumbRect().left(), x1, 1e-9);
  double last = x1;
  while (bar.animating()) {
    bar.advance(1.0 / 60);
    EXPECT_GE(bar.thumbRect().left(), last - 1e-9);
    last = bar.thumbRect().left();
  }
  // The third segment starts at 2 * 101 = 202, and the thumb reaches 1 further on each side.
  EXPECT_EQ(bar.thumbRect(), QRectF(201, 0, 102, 28));
  // One change at the start and one at rest: the second target came while the spring was running,
  // so it added none.
  EXPECT_EQ(animatingChanges, 2);
}

}  // namespace
}  // namespace zup::input
