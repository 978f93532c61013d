/*
 * Checks the generated Material colours against a stored table of expected values, then tests a
 * few properties on single seeds. The table reader turns a text file into column names and rows,
 * and the golden test matches those names to the role order before it compares values by index.
 * The table path is built from ZUP_SOURCE_DIR, so without that variable the golden test has to run
 * from the source root.
 */
#include "client/common/material_color.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zup::common {
namespace material_color_test {

std::string TablePath() {
  const char* root = std::getenv("ZUP_SOURCE_DIR");
  return std::string(root ? root : ".") + "/client/common/testdata/material_schemes.txt";
}

struct Row {
  std::uint32_t seed;
  std::string variant, brightness;
  std::vector<std::uint32_t> values;
};

// A file that cannot be opened gives no rows rather than an error; the row count check in the
// golden test then fails and prints the path.
std::vector<Row> ReadTable(std::vector<std::string>& columns) {
  std::ifstream in(TablePath());
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (line.starts_with("#")) {
      std::string word;
      words >> word;  // "#"
      // Skips the headings of the seed, variant and brightness columns, so that columns[i] lines
      // up with values[i] of a row.
      for (int i = 0; i < 3; ++i) words >> word;
      while (words >> word) columns.push_back(word);
      continue;
    }
    Row row;
    std::string seed;
    words >> seed >> row.variant >> row.brightness;
    row.seed = static_cast<std::uint32_t>(std::stoul(seed, nullptr, 16));
    std::string value;
    while (words >> value) row.values.push_back(static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace material_color_test

// The reference library's schemes: ten seeds (three stored with alpha 0), nine variants,
// light and dark, every role.
TEST(MaterialColor, GoldenTable) {
  std::vector<std::string> columns;
  auto rows = material_color_test::ReadTable(columns);
  // 10 seeds times 9 variants times 2 brightnesses make 180 rows.
  ASSERT_EQ(rows.size(), 180u) << material_color_test::TablePath();
  // Has to come before the loop below, which indexes columns up to kMaterialRoleCount.
  ASSERT_EQ(columns.size(), static_cast<std::size_t>(kMaterialRoleCount));
  for (int i = 0; i < kMaterialRoleCount; ++i) {
    ASSERT_EQ(columns[i], materialRoleName(static_cast<MaterialRole>(i)));
  }
  int mismatches = 0;
  for (const auto& row : rows) {
    int variant = -1;
    for (int v = 0; v < kMaterialVariantCount; ++v) {
      if (row.variant == materialVariantName(static_cast<MaterialVariant>(v))) variant = v;
    }
    ASSERT_GE(variant, 0) << row.variant;
    auto brightness = row.brightness == "dark" ? enums::Brightness::dark : enums::Brightness::light;
    MaterialColors got = generateMaterialColors(row.seed, static_cast<MaterialVariant>(variant), brightness);
    for (int i = 0; i < kMaterialRoleCount; ++i) {
      // The increment runs just for a differing value, so the total stays exact while the printed
      // failures stop after 40.
      if (got.roles[i].argb() != row.values[i] && ++mismatches <= 40) {
        ADD_FAILURE() << std::hex << row.seed << " " << row.variant << " " << row.brightness << " " << columns[i]
                      << ": got " << got.roles[i].argb() << " want " << row.values[i];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(MaterialColor, SeedAlphaIgnored) {
  for (auto variant : {MaterialVariant::content, MaterialVariant::tonalSpot}) {
    // The two seeds differ in the alpha byte alone, 0x00 against 0xFF.
    EXPECT_EQ(generateMaterialColors(0x00D8C0C3, variant, enums::Brightness::dark),
              generateMaterialColors(0xFFD8C0C3, variant, enums::Brightness::dark));
  }
}

TEST(Hct, RoundTripAndGamut) {
  for (std::uint32_t argb : {0xFF000000u, 0xFFFFFFFFu, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF6750A4u}) {
    Hct h = Hct::fromArgb(argb);
    // Solving from the measured hue, chroma and tone has to return the exact 32-bit colour, not a
    // near one.
    EXPECT_EQ(solveHct(h.hue(), h.chroma(), h.tone()), argb) << std::hex << argb;
  }
  // A chroma beyond the gamut keeps hue and tone and gives the most chromatic colour there.
  Hct wide = Hct::from(120, 200, 50);
  EXPECT_NEAR(wide.tone(), 50, 0.5);
  EXPECT_NEAR(wide.hue(), 120, 2);
  EXPECT_LT(wide.chroma(), 200);
}

TEST(MaterialColor, ColorSchemeCarriesEveryRole) {
  MaterialColors colors = generateMaterialColors(0xFF6750A4, MaterialVariant::tonalSpot, enums::Brightness::light);
  ColorScheme scheme = toColorScheme(colors);
  EXPECT_EQ(scheme.primary, colors[MaterialRole::primary]);
  EXPECT_EQ(scheme.surfaceContainer, colors[MaterialRole::surfaceContainer]);
  EXPECT_EQ(scheme.onPrimaryFixedVariant, colors[MaterialRole::onPrimaryFixedVariant]);
  EXPECT_EQ(scheme.surfaceTint, colors[MaterialRole::surfaceTint]);
}

}  // namespace zup::common
