/*
 * Derives colours and their text forms. darken goes through ToHsl and FromHsl, while blendDarken
 * and lerp mix the ARGB channels directly. toPureBlack builds on darken for one role of a scheme.
 * Nothing here keeps state, so calls may come in any order.
 */
#include "client/common/color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zup::common {
namespace {

struct Hsl {
  double alpha, hue, saturation, lightness;
};

// fmod keeps the sign of a, so b is added to a negative rest: -1 modulo 6 gives 5, which makes a
// hue of 300 rather than -60.
double PositiveMod(double a, double b) {
  double r = std::fmod(a, b);
  return r < 0 ? r + b : r;
}

Hsl ToHsl(Color c) {
  double r = c.red() / 255.0, g = c.green() / 255.0, b = c.blue() / 255.0;
  double max = std::max({r, g, b}), min = std::min({r, g, b});
  double delta = max - min;
  double hue = 0;
  // Greys have no delta to divide by and keep hue 0.
  if (max != 0 && delta != 0) {
    if (max == r) {
      hue = 60 * PositiveMod((g - b) / delta, 6);
    } else if (max == g) {
      hue = 60 * ((b - r) / delta + 2);
    } else {
      hue = 60 * ((r - g) / delta + 4);
    }
  }
  if (std::isnan(hue)) hue = 0;
  double lightness = (max + min) / 2;
  double saturation = lightness == 1.0 ? 0.0 : std::clamp(delta / (1.0 - std::fabs(2 * lightness - 1)), 0.0, 1.0);
  return {c.alpha() / 255.0, hue, saturation, lightness};
}

Color FromHsl(const Hsl& h) {
  double chroma = (1.0 - std::fabs(2.0 * h.lightness - 1.0)) * h.saturation;
  // Rises and falls once per 120 degrees: hues 30 and 90 both give half the chroma.
  double secondary = chroma * (1.0 - std::fabs(PositiveMod(h.hue / 60.0, 2.0) - 1.0));
  double match = h.lightness - chroma / 2.0;
  double r = 0, g = 0, b = 0;
  if (h.hue < 60) {
    r = chroma, g = secondary;
  } else if (h.hue < 120) {
    r = secondary, g = chroma;
  } else if (h.hue < 180) {
    g = chroma, b = secondary;
  } else if (h.hue < 240) {
    g = secondary, b = chroma;
  } else if (h.hue < 300) {
    r = secondary, b = chroma;
  } else {
    r = chroma, b = secondary;
  }
  auto channel = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  return Color::fromARGB(channel(h.alpha), channel(r + match), channel(g + match), channel(b + match));
}

// The cast truncates, so 0 to 255 at t 0.5 gives 127; the clamp catches a t outside 0..1.
int LerpChannel(int a, int b, double t) {
  return std::clamp(static_cast<int>(a + (b - a) * t), 0, 255);
}

}  // namespace

std::string Color::hex() const {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", red(), green(), blue());
  return buf;
}

Color Color::darken() const {
  Hsl h = ToHsl(*this);
  // White goes from lightness 1 to 0.95 and comes back with red, green and blue at 242, since 0.95
  // * 255 is 242.25.
  h.lightness = std::clamp(h.lightness - 0.05, 0.0, 1.0);
  return FromHsl(h);
}

Color Color::blendDarken(enums::Brightness theme, double t) const {
  // Both targets are opaque, so a translucent colour also gains alpha as t grows.
  return lerp(*this, theme == enums::Brightness::dark ? Color(0xffffffff) : Color(0xff000000), t);
}

std::string Color::toString() const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "Color(0x%08x)", argb_);
  return buf;
}

Color lerp(Color a, Color b, double t) {
  return Color::fromARGB(LerpChannel(a.alpha(), b.alpha(), t), LerpChannel(a.red(), b.red(), t),
                         LerpChannel(a.green(), b.green(), t), LerpChannel(a.blue(), b.blue(), t));
}

ColorScheme toPureBlack(const ColorScheme& scheme, bool pureBlack) {
  if (!pureBlack) return scheme;
  ColorScheme out = scheme;
  out.surface = Color(0xff000000);
  // Read from scheme, because out.surface is already black here.
  out.surfaceContainer = scheme.surfaceContainer.value_or(scheme.surface).darken();
  return out;
}

}  // namespace zup::common
