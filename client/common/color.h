// Colour values and the colour helpers of the screens, without a GUI dependency: the
// shell turns a Color into its toolkit colour from argb().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/enum/enums.h"

namespace zup::common {

class Color {
 public:
  constexpr Color() = default;
  constexpr explicit Color(std::uint32_t argb) : argb_(argb) {}
  static constexpr Color fromARGB(int a, int r, int g, int b) {
    return Color((static_cast<std::uint32_t>(a & 0xff) << 24) | (static_cast<std::uint32_t>(r & 0xff) << 16) |
                 (static_cast<std::uint32_t>(g & 0xff) << 8) | static_cast<std::uint32_t>(b & 0xff));
  }

  constexpr std::uint32_t argb() const { return argb_; }
  constexpr int alpha() const { return static_cast<int>(argb_ >> 24); }
  constexpr int red() const { return static_cast<int>((argb_ >> 16) & 0xff); }
  constexpr int green() const { return static_cast<int>((argb_ >> 8) & 0xff); }
  constexpr int blue() const { return static_cast<int>(argb_ & 0xff); }
  constexpr Color withAlpha(int a) const { return fromARGB(a, red(), green(), blue()); }

  // The colour with alpha 0, 15, 38, 77, 97, 153 and 204 of 255.
  Color opacity0() const { return withAlpha(0); }
  Color opacity10() const { return withAlpha(15); }
  Color opacity15() const { return withAlpha(38); }
  Color opacity30() const { return withAlpha(77); }
  Color opacity38() const { return withAlpha(97); }
  Color opacity60() const { return withAlpha(153); }
  Color opacity80() const { return withAlpha(204); }

  // "#RRGGBB" in upper-case hexadecimal; the alpha is dropped.
  std::string hex() const;
  // HSL lightness lowered by 0.05, clamped to 0..1.
  Color darken() const;
  // Interpolated by t towards white for a dark theme, towards black for a light one.
  Color blendDarken(enums::Brightness theme, double t) const;

  std::string toString() const;
  std::size_t hashCode() const { return argb_; }
  friend constexpr bool operator==(Color, Color) = default;

 private:
  std::uint32_t argb_ = 0;
};

// Channel-wise interpolation of two colours (t = 0 gives a, 1 gives b).
Color lerp(Color a, Color b, double t);

// The roles of a Material 3 scheme besides the three containers below, which a scheme made
// by hand may lack (the helpers then fall back to primary, secondary and surface).
#define ZUP_SCHEME_PLAIN_ROLES(X)                                                                 \
  X(onPrimary) X(onPrimaryContainer) X(inversePrimary) X(primaryFixed) X(primaryFixedDim)         \
  X(onPrimaryFixed) X(onPrimaryFixedVariant) X(onSecondary) X(onSecondaryContainer)               \
  X(secondaryFixed) X(secondaryFixedDim) X(onSecondaryFixed) X(onSecondaryFixedVariant)           \
  X(tertiary) X(onTertiary) X(tertiaryContainer) X(onTertiaryContainer) X(tertiaryFixed)          \
  X(tertiaryFixedDim) X(onTertiaryFixed) X(onTertiaryFixedVariant) X(error) X(onError)            \
  X(errorContainer) X(onErrorContainer) X(background) X(onBackground) X(onSurface)                \
  X(surfaceVariant) X(onSurfaceVariant) X(surfaceDim) X(surfaceBright) X(surfaceContainerLowest)  \
  X(surfaceContainerLow) X(surfaceContainerHigh) X(surfaceContainerHighest) X(inverseSurface)     \
  X(inverseOnSurface) X(outline) X(outlineVariant) X(shadow) X(scrim) X(surfaceTint)

// A colour scheme: every role of Material 3 (client/common/material_color.h generates one
// from a seed).
struct ColorScheme {
  enums::Brightness brightness = enums::Brightness::light;
  Color primary{};
  std::optional<Color> primaryContainer{};
  Color secondary{};
  std::optional<Color> secondaryContainer{};
  Color surface{};
  std::optional<Color> surfaceContainer{};
#define ZUP_SCHEME_FIELD(name) Color name{};
  ZUP_SCHEME_PLAIN_ROLES(ZUP_SCHEME_FIELD)
#undef ZUP_SCHEME_FIELD
  friend bool operator==(const ColorScheme&, const ColorScheme&) = default;
};

// Unset: the scheme unchanged. Set: surface black and surface container replaced by the
// darkened surface container (or surface when there is none).
ColorScheme toPureBlack(const ColorScheme& scheme, bool pureBlack);

}  // namespace zup::common
