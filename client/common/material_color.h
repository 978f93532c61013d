// The Material 3 dynamic colour system without a GUI: the HCT colour space (CAM16 hue and
// chroma, CIE L* tone), tonal palettes, the nine scheme variants and the colour roles of a
// scheme made from one seed colour. Qt 6.4's Material style knows only Material 2, so the
// client's theme takes every role from here.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "client/common/color.h"
#include "client/enum/enums.h"

namespace zup::common {

// A colour as hue (CAM16, degrees), chroma (CAM16) and tone (L*, 0..100).
class Hct {
 public:
  static Hct from(double hue, double chroma, double tone);
  // The alpha channel is ignored: seeds stored with alpha 0 give the opaque colour's HCT.
  static Hct fromArgb(std::uint32_t argb);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  std::uint32_t argb() const { return argb_; }

 private:
  double hue_ = 0, chroma_ = 0, tone_ = 0;
  std::uint32_t argb_ = 0xff000000;
};

// The colour nearest to (hue, chroma, tone) in sRGB: the tone is kept exactly, the hue as
// far as the gamut allows, the chroma reduced until the colour fits.
std::uint32_t solveHct(double hue, double chroma, double tone);
double lstarFromArgb(std::uint32_t argb);

// Colours of one hue and chroma at any tone; tones are cached.
class TonalPalette {
 public:
  TonalPalette() = default;
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  static TonalPalette fromArgb(std::uint32_t argb);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  std::uint32_t tone(double t) const;

 private:
  double hue_ = 0, chroma_ = 0;
  mutable std::map<double, std::uint32_t> cache_;
};

// Every role of a generated scheme, in one fixed order (the golden table's columns too).
#define ZUP_MATERIAL_ROLES(X)                                                                     \
  X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) X(inversePrimary)             \
  X(primaryFixed) X(primaryFixedDim) X(onPrimaryFixed) X(onPrimaryFixedVariant)                   \
  X(secondary) X(onSecondary) X(secondaryContainer) X(onSecondaryContainer)                       \
  X(secondaryFixed) X(secondaryFixedDim) X(onSecondaryFixed) X(onSecondaryFixedVariant)           \
  X(tertiary) X(onTertiary) X(tertiaryContainer) X(onTertiaryContainer)                           \
  X(tertiaryFixed) X(tertiaryFixedDim) X(onTertiaryFixed) X(onTertiaryFixedVariant)               \
  X(error) X(onError) X(errorContainer) X(onErrorContainer)                                       \
  X(background) X(onBackground) X(surface) X(onSurface) X(surfaceVariant) X(onSurfaceVariant)     \
  X(surfaceDim) X(surfaceBright) X(surfaceContainerLowest) X(surfaceContainerLow)                 \
  X(surfaceContainer) X(surfaceContainerHigh) X(surfaceContainerHighest)                          \
  X(inverseSurface) X(inverseOnSurface) X(outline) X(outlineVariant) X(shadow) X(scrim)           \
  X(surfaceTint)

enum class MaterialRole {
#define ZUP_ROLE_ENUM(name) name,
  ZUP_MATERIAL_ROLES(ZUP_ROLE_ENUM)
#undef ZUP_ROLE_ENUM
};
inline constexpr int kMaterialRoleCount = 49;
// The role's name as the toolkit and the golden table write it ("onPrimaryFixedVariant").
const char* materialRoleName(MaterialRole role);

// The colour values of every role, indexed by MaterialRole.
struct MaterialColors {
  enums::Brightness brightness = enums::Brightness::light;
  std::array<Color, kMaterialRoleCount> roles{};
  Color operator[](MaterialRole role) const { return roles[static_cast<int>(role)]; }
  friend bool operator==(const MaterialColors&, const MaterialColors&) = default;
};

// The nine ways a scheme spreads a seed over its palettes. Same order and names as the
// theme settings' `enums::SchemeVariant` (client/models), which common cannot see.
enum class MaterialVariant { tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad };
inline constexpr int kMaterialVariantCount = 9;
const char* materialVariantName(MaterialVariant variant);

// The scheme of a seed for a variant and brightness at the standard contrast.
MaterialColors generateMaterialColors(std::uint32_t seed, MaterialVariant variant, enums::Brightness brightness);

// The same as the helpers' ColorScheme (containers always present).
ColorScheme toColorScheme(const MaterialColors& colors);

}  // namespace zup::common
