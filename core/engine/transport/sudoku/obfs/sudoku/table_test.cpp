/*
 * Checks the sudoku disguise from its parts up to the finished tables: the grid list and the cell
 * sets that pin a grid, the hint and padding bytes of the layouts, the mode parser, then the keyed
 * tables and the generator. Two helpers work out the rules separately from the table builder, one
 * by scanning the whole grid list, the other by comparing cells pair by pair. The tests keep no
 * state between them, so their order does not matter. Fixed digests and generator outputs pin
 * exact results, so a changed shuffle order fails here even if the tables still decode.
 */
#include "core/engine/transport/sudoku/obfs/sudoku/table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>

namespace engine::transport::sudoku::obfs {
namespace {

std::string HexOf(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

// Counts the grids of the whole list that show these digits at these cells, by brute force.
int AgreeingGrids(const std::array<uint8_t, 4>& cells, const std::array<uint8_t, 4>& digits) {
  int n = 0;
  for (const Grid& g : GenerateAllGrids()) {
    bool all = true;
    for (int k = 0; k < 4; ++k) all = all && g[cells[k]] == digits[k];
    n += all;
  }
  return n;
}

bool ValidGrid(const Grid& g) {
  for (int i = 0; i < 16; ++i)
    for (int j = i + 1; j < 16; ++j) {
      // Cells count row by row, four to a row, so i / 8 picks the upper or lower half and (i % 4)
      // / 2 the left or right one. Cells 1 and 4 differ in row and column but share box 0/0, so
      // their digits must differ too.
      const bool row = i / 4 == j / 4, col = i % 4 == j % 4, box = i / 8 == j / 8 && (i % 4) / 2 == (j % 4) / 2;
      if ((row || col || box) && g[i] == g[j]) return false;
    }
  return true;
}

TEST(SudokuGrids, ListAndUniqueCellSets) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  EXPECT_TRUE(std::all_of(grids.begin(), grids.end(), ValidGrid));
  // Sorting alone would let equal neighbours through; the set shows that all 288 grids are
  // distinct.
  EXPECT_EQ(std::set<Grid>(grids.begin(), grids.end()).size(), 288u);

  EXPECT_EQ(CellSet(0), (std::array<uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(CellSet(1), (std::array<uint8_t, 4>{0, 1, 2, 4}));
  // There are 16 * 15 * 14 * 13 / 24 = 1820 ways to choose four cells of sixteen, so the last
  // index holds the four highest cells.
  EXPECT_EQ(CellSet(kCellSetCount - 1), (std::array<uint8_t, 4>{12, 13, 14, 15}));
  int with12 = 0, with128 = 0;
  for (size_t g = 0; g < grids.size(); ++g) {
    const size_t n = UniqueCellSets(g).size();
    with12 += n == 12;
    with128 += n == 128;
  }
  // 96 + 192 = 288, so the two counts together leave no grid with another number of sets.
  EXPECT_EQ(with12, 96);
  EXPECT_EQ(with128, 192);
  // For a few grids every listed set pins the grid and every other set does not.
  for (size_t g : {size_t(0), size_t(100), size_t(287)}) {
    const auto& uniq = UniqueCellSets(g);
    for (size_t s = 0; s < kCellSetCount; ++s) {
      const auto& cells = CellSet(s);
      std::array<uint8_t, 4> digits;
      for (int k = 0; k < 4; ++k) digits[k] = grids[g][cells[k]];
      // The binary search relies on UniqueCellSets being in ascending order.
      const bool listed = std::binary_search(uniq.begin(), uniq.end(), uint16_t(s));
      // The digits come from grid g itself, so at least one grid agrees. Comparing with the listed
      // flag tests both directions: a listed set that fits two grids fails, and so does an
      // unlisted set that fits just one.
      EXPECT_EQ(AgreeingGrids(cells, digits) == 1, listed) << "grid " << g << " set " << s;
    }
  }
}

TEST(SudokuLayouts, BuiltIn) {
  const ByteLayout e = newEntropyLayout(), a = newASCIILayout();
  EXPECT_EQ(e.paddingPool, (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14, 0x85,
                                                 0x15, 0x86, 0x16, 0x87, 0x17}));
  EXPECT_EQ(e.padMarker, 0x80);
  EXPECT_EQ(a.padMarker, 0x3F);
  ASSERT_EQ(a.paddingPool.size(), 32u);
  EXPECT_EQ(a.paddingPool.front(), 0x20);
  EXPECT_EQ(a.paddingPool.back(), 0x3F);
  struct Case {
    int group;
    uint8_t ascii, entropy;
  };
  // A group is 16 * (digit - 1) + cell, so group 33 is digit 3 at cell 1. ASCII writes it as 0x40
  // + 33 = 0x61, while entropy puts the digit part at bits 5 and 6 and gets 0x40 + 1 = 0x41. Group
  // 63 would be 0x7F in ASCII but is written as 0x0A.
  for (const Case& c : {Case{0, 0x40, 0x00}, Case{63, 0x0A, 0x6F}, Case{15, 0x4F, 0x0F}, Case{16, 0x50, 0x20},
                        Case{33, 0x61, 0x41}}) {
    EXPECT_EQ(a.encodeGroup[c.group], c.ascii) << c.group;
    EXPECT_EQ(e.encodeGroup[c.group], c.entropy) << c.group;
    EXPECT_EQ(a.decodeGroup[c.ascii], c.group);
    EXPECT_EQ(e.decodeGroup[c.entropy], c.group);
  }
  EXPECT_EQ(a.encodeHint(4, 15), 0x0A);
  EXPECT_EQ(a.encodeHint(1, 0), 0x40);
  // 0x7F reads as group 63 but is never written; every hint byte is valid, nothing else.
  EXPECT_TRUE(a.isHint(0x7F));
  EXPECT_EQ(a.decodeGroup[0x7F], 63);
  int ascii_hints = 0, entropy_hints = 0;
  for (int b = 0; b < 256; ++b) {
    ascii_hints += a.isHint(uint8_t(b));
    entropy_hints += e.isHint(uint8_t(b));
    EXPECT_EQ(a.groupValid[b], a.isHint(uint8_t(b)));
    // An entropy hint has bits 0x80 and 0x10 clear. The six bits left give the 2^6 = 64 hints
    // counted below.
    EXPECT_EQ(e.isHint(uint8_t(b)), (b & 0x90) == 0) << b;
  }
  // ASCII accepts more hint bytes than the 64 groups it can write, so decodeGroup maps several
  // bytes to one group and is no plain inverse of encodeGroup.
  EXPECT_EQ(ascii_hints, 129);
  EXPECT_EQ(entropy_hints, 64);
  // Padding must never read as a hint, or a receiver could not tell filler from clues.
  for (uint8_t p : a.paddingPool) EXPECT_FALSE(a.isHint(p));
  for (uint8_t p : e.paddingPool) EXPECT_FALSE(e.isHint(p));
}

TEST(SudokuLayouts, CustomPattern) {
  auto l = newCustomLayout("xxppvvvv");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->name, "custom(xxppvvvv)");
  // Both x bits are set in a hint, which gives 0xC0. The p and v bits lie side by side below them
  // here, so the group number goes in unchanged.
  for (int g = 0; g < 64; ++g) EXPECT_EQ(l->encodeGroup[g], 0xC0 + g);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(l->isHint(uint8_t(b)), b >= 0xC0) << b;
  // 44 is the number of bytes with exactly one of the two x bits set and at least five ones in
  // all: 2 * (15 + 6 + 1), choosing four, five or six of the other six bits.
  ASSERT_EQ(l->paddingPool.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(l->paddingPool.begin(), l->paddingPool.begin() + 6),
            (std::vector<uint8_t>{0x4F, 0x57, 0x5B, 0x5D, 0x5E, 0x5F}));
  EXPECT_TRUE(std::is_sorted(l->paddingPool.begin(), l->paddingPool.end()));
  EXPECT_EQ(l->padMarker, 0x4F);

  // p and v bits spread over the byte: group 0b10'0110 has the first p set, the second clear
  // and v bits 0110.
  auto spread = newCustomLayout("vpxvxvpv");
  ASSERT_TRUE(spread);
  // From the top bit down, the x places give 0x28, the first p gives 0x40, and the two middle v
  // bits give 0x10 and 0x04, which add up to 0x7C.
  EXPECT_EQ(spread->encodeGroup[0b100110], 0x7C);

  struct Bad {
    std::string pattern, error;
  };
  // The length is checked before the symbols, and the first bad symbol is the one reported:
  // "xqppvvvz" names q, not z. The counts of x, p and v come into play once all eight symbols are
  // known ones.
  for (const Bad& c : {Bad{"xxppvvv", "custom table must have 8 symbols, got 7"},
                       Bad{"xxppvvvq", "invalid char 'q' in custom table"},
                       Bad{"xqppvvvz", "invalid char 'q' in custom table"},
                       Bad{"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"}}) {
    auto r = newCustomLayout(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Case and blanks, inner ones included, are dropped before the eight symbols are counted, and
  // the name carries the cleaned pattern.
  auto blanks = newCustomLayout("  XX PP VVVV ");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->name, "custom(xxppvvvv)");
}

TEST(SudokuLayouts, DecodeKeyIgnoresOrder) {
  struct Case {
    std::array<uint8_t, 4> hints;
    uint32_t key;
  };
  for (const Case& c : {Case{{0x41, 0x7E, 0x0A, 0x52}, 0x0A41527Eu}, Case{{0xFF, 0x00, 0x80, 0x7F}, 0x007F80FFu},
                        Case{{0x01, 0x02, 0x03, 0x04}, 0x01020304u}, Case{{0xC3, 0xC1, 0xF0, 0xC2}, 0xC1C2C3F0u}}) {
    std::array<uint8_t, 4> h = c.hints;
    // next_permutation visits all orders only when it starts from the ascending one. Four distinct
    // bytes then give 4! = 24 rounds, the sorted order being tested first by the do loop.
    std::sort(h.begin(), h.end());
    int orders = 0;
    do {
      EXPECT_EQ(packHintsToKey(h[0], h[1], h[2], h[3]), c.key);
      ++orders;
    } while (std::next_permutation(h.begin(), h.end()));
    EXPECT_EQ(orders, 24);
  }
}

TEST(SudokuASCIIMode, Parse) {
  struct Case {
    std::string setting;
    bool ok;
    std::string up, down, canonical;
  };
  // Outer blanks and letter case are ignored, and an empty preference means entropy, for the whole
  // setting as well as for one direction. Equal directions collapse to the short canonical form;
  // mixed ones keep the up/down form.
  const Case cases[] = {
      {"ASCII", true, "ascii", "ascii", "prefer_ascii"},
      {"  prefer_ascii ", true, "ascii", "ascii", "prefer_ascii"},
      {"up_ascii_down_ascii", true, "ascii", "ascii", "prefer_ascii"},
      {"", true, "entropy", "entropy", "prefer_entropy"},
      {"up__down_", true, "entropy", "entropy", "prefer_entropy"},
      {"prefer_entropy", true, "entropy", "entropy", "prefer_entropy"},
      {"UP_ASCII_DOWN_ENTROPY", true, "ascii", "entropy", "up_ascii_down_entropy"},
      {"up_entropy_down_ascii", true, "entropy", "ascii", "up_entropy_down_ascii"},
      {"up_ascii", false, "", "", ""},
      {"up_ascii_down_x", false, "", "", ""},
      {"up_ascii_down_ascii_down_ascii", false, "", "", ""},
      {"Binary", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto m = ParseASCIIMode(c.setting);
    ASSERT_EQ(bool(m), c.ok) << c.setting;
    if (!c.ok) {
      // The message quotes the setting as it was given, so "Binary" keeps its capital letter.
      EXPECT_EQ(m.error().Message(), "invalid ascii mode: " + c.setting);
      EXPECT_FALSE(NormalizeASCIIMode(c.setting));
      continue;
    }
    EXPECT_EQ(m->uplink, c.up) << c.setting;
    EXPECT_EQ(m->downlink, c.down) << c.setting;
    EXPECT_EQ(*NormalizeASCIIMode(c.setting), c.canonical) << c.setting;
  }
}

TEST(SudokuTables, EntriesDecodeAndPinTheirGrid) {
  auto t = NewTableWithCustom("table-key", "prefer_entropy", "");
  ASSERT_TRUE(t);
  const Table& tab = **t;
  // With one mode for both directions a single table serves both, so Opposite must return the very
  // same object and not an equal copy.
  EXPECT_EQ(tab.Opposite().get(), &tab);
  EXPECT_FALSE(tab.IsASCII);
  EXPECT_EQ(tab.PaddingPool, tab.layout.paddingPool);
  size_t keys = 0;
  std::set<std::array<uint8_t, 4>> seen_first;
  for (int b = 0; b < 256; ++b) {
    const auto& entries = tab.EncodeTable[b];
    ASSERT_TRUE(entries.size() == 12 || entries.size() == 128) << b;
    keys += entries.size();
    for (const auto& e : entries) {
      EXPECT_EQ(tab.decodeMap.Find(packHintsToKey(e[0], e[1], e[2], e[3])), b);
      std::array<uint8_t, 4> cells, digits;
      for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(tab.layout.isHint(e[k]));
        // This undoes the group formula: the low four bits are the cell and the upper two the
        // digit less one, so group 33 yields cell 1 and digit 3.
        const uint8_t g = tab.layout.decodeGroup[e[k]];
        cells[k] = g & 15;
        digits[k] = uint8_t(g / 16 + 1);
      }
      // Entries as stored list their cells in ascending order. The decode key does not need this,
      // since packHintsToKey sorts the bytes by value.
      EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
      EXPECT_EQ(AgreeingGrids(cells, digits), 1) << b;
    }
    seen_first.insert(entries.front());
  }
  // The map must hold exactly one key for each entry, so no two spellings may pack to the same
  // key.
  EXPECT_EQ(tab.decodeMap.Size(), keys);
  EXPECT_EQ(seen_first.size(), 256u);
  // None of these bytes has a bit of 0x90 set, so all four are valid hints here, yet together they
  // spell no entry. The answer is -1 because 0 is a real decoded byte.
  EXPECT_EQ(tab.decodeMap.Find(0x01020304), -1);
}

// The shuffle, its generator and the fingerprint label are the contract between our client
// and server builds: one key's tables are pinned here.
TEST(SudokuTables, GoldenDigest) {
  struct Case {
    std::string mode, pattern, digest;
  };
  const Case cases[] = {
      {"prefer_entropy", "", "50f4098a9fabd0a8101d09d072bd53575b55b47b2a3f4e537a7ae9e94d1b3060"},
      {"prefer_ascii", "", "8a45a42becf7d85c03249e0aa299515436bd65d493fd0fcaa5a4f602c1055e8a"},
  };
  for (const Case& c : cases) {
    auto t = NewTableWithCustom("sudoku golden key", c.mode, c.pattern);
    ASSERT_TRUE(t);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (const auto& entries : (*t)->EncodeTable) {
      // The sizes are 12 or 128, so one byte holds them. Hashing the count first marks where each
      // list ends, and since entries are hashed in turn, their order is pinned as well as their
      // content.
      const uint8_t n = uint8_t(entries.size());
      EVP_DigestUpdate(ctx, &n, 1);
      for (const auto& e : entries) EVP_DigestUpdate(ctx, e.data(), 4);
    }
    uint8_t d[32];
    EVP_DigestFinal_ex(ctx, d, nullptr);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(HexOf(d), c.digest) << c.mode;
  }
}

TEST(SudokuTables, KeysModesAndFingerprints) {
  auto a = NewTableWithCustom("k1", "prefer_entropy", "");
  auto b = NewTableWithCustom("k1", "prefer_entropy", "");
  auto other = NewTableWithCustom("k2", "prefer_entropy", "");
  // A pattern of blanks alone counts as no pattern, so the built-in entropy layout is used.
  auto blank = NewTableWithCustom("k1", "prefer_entropy", "   ");
  auto custom = NewTableWithCustom("k1", "prefer_entropy", "xxppvvvv");
  ASSERT_TRUE(a && b && other && blank && custom);
  EXPECT_EQ((*a)->EncodeTable, (*b)->EncodeTable);
  EXPECT_EQ((*a)->Hint(), (*b)->Hint());
  EXPECT_NE((*a)->EncodeTable, (*other)->EncodeTable);
  EXPECT_NE((*a)->Hint(), (*other)->Hint());
  EXPECT_EQ((*blank)->layout.name, "entropy");
  EXPECT_EQ((*custom)->layout.name, "custom(xxppvvvv)");
  EXPECT_NE((*a)->Hint(), (*custom)->Hint());

  // The fingerprint recomputed from its definition: the first four digest bytes of the
  // label, key, mode and both patterns joined by zero bytes.
  auto expect_hint = [](std::string_view key, std::string_view mode, std::string_view up, std::string_view down) {
    std::string joined = "zup-sudoku-tables";
    // The zero bytes keep neighbouring parts apart: without them key "ab" with mode "c" would hash
    // like key "a" with mode "bc".
    for (std::string_view p : {key, mode, up, down}) joined += '\0', joined += p;
    uint8_t d[32];
    SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), d);
    return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  };
  EXPECT_EQ((*a)->Hint(), expect_hint("k1", "prefer_entropy", "", ""));
  // One custom pattern serves both directions here, so it enters the fingerprint twice.
  EXPECT_EQ((*custom)->Hint(), expect_hint("k1", "prefer_entropy", "xxppvvvv", "xxppvvvv"));
  // Inner blanks are ignored by the layout but not by the fingerprint.
  auto spaced = NewTableWithCustom("k1", "prefer_entropy", "xx pp vvvv");
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)->EncodeTable, (*custom)->EncodeTable);
  EXPECT_EQ((*spaced)->Hint(), expect_hint("k1", "prefer_entropy", "xx pp vvvv", "xx pp vvvv"));

  // Two directions: the uplink custom, the downlink ASCII, one fingerprint, each the other's
  // opposite; the pattern is dropped for the ASCII direction.
  auto two = NewTableWithCustom("k1", "up_entropy_down_ascii", "xxppvvvv");
  ASSERT_TRUE(two);
  auto down = (*two)->Opposite();
  ASSERT_TRUE(down);
  EXPECT_EQ((*two)->layout.name, "custom(xxppvvvv)");
  EXPECT_EQ(down->layout.name, "ascii");
  EXPECT_TRUE(down->IsASCII);
  EXPECT_EQ(down->Hint(), (*two)->Hint());
  EXPECT_EQ(down->Opposite().get(), two->get());
  EXPECT_EQ((*two)->Hint(), expect_hint("k1", "up_entropy_down_ascii", "xxppvvvv", ""));
  // The downlink table outlives the caller's uplink pointer.
  two->reset();
  // Opposite works from a raw pointer and a weak owner, so this passes only if holding either
  // direction keeps both tables alive.
  EXPECT_EQ(down->Opposite()->layout.name, "custom(xxppvvvv)");

  EXPECT_EQ(NewTableWithCustom("k1", "up_x_down_ascii", "").error().Message(), "invalid ascii mode: up_x_down_ascii");
  EXPECT_EQ(NewTableWithCustom("k1", "prefer_entropy", "xxpp").error().Message(),
            "custom table must have 8 symbols, got 4");
  // ASCII wins over a given pattern, and letter case is ignored. Unlike ParseASCIIMode,
  // resolveLayout does not trim blanks, as the next check shows.
  EXPECT_EQ(resolveLayout("Prefer_ASCII", "xxppvvvv")->name, "ascii");
  EXPECT_EQ(resolveLayout(" ascii", "").error().Message(), "invalid ascii mode:  ascii");
}

TEST(SudokuRandTest, XorshiftHighHalfFirst) {
  SudokuRand r(1);
  EXPECT_EQ(r.Uint32(), 0x47e4ce4bu);
  EXPECT_EQ(r.Uint32(), 0x896cdd1du);
  EXPECT_EQ(r.Uint64(), 0xabcfa6a8e079651dull);
  // Uint64 drops a cached half.
  SudokuRand s(1);
  EXPECT_EQ(s.Uint32(), 0x47e4ce4bu);
  // This is the whole second output, the same as r gave above; the unread low half 0x896cdd1d of
  // the first is gone for good. The following Uint32 therefore starts on the third.
  EXPECT_EQ(s.Uint64(), 0xabcfa6a8e079651dull);
  EXPECT_EQ(s.Uint32(), 0xb9d10d8fu);
  // Intn(0) and Intn(1) draw nothing.
  SudokuRand t(1);
  EXPECT_EQ(t.Intn(0), 0);
  EXPECT_EQ(t.Intn(1), 0);
  EXPECT_EQ(t.Uint32(), 0x47e4ce4bu);
  SudokuRand u(1);
  // The draw is scaled by a multiplication instead of a remainder: 0x47e4ce4b is about 0.281 of
  // 2^32, and 24 times that rounds down to 6.
  EXPECT_EQ(u.Intn(24), int((24ull * 0x47e4ce4bu) >> 32));
  // A zero seed would stay zero for ever.
  SudokuRand z(0);
  EXPECT_NE(z.Uint64(), 0u);
  EXPECT_NE(newSeededRand().Uint64(), newSeededRand().Uint64());
}

}  // namespace
}  // namespace engine::transport::sudoku::obfs
