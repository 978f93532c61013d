#pragma once
// The grid tables of the Sudoku disguise: every byte value is given one 4x4 sudoku grid, and
// is spelt on the wire as four clues ("hints") that pin that grid down. A hint (cell, digit)
// is carried by one byte of a layout (ASCII, entropy or a custom bit pattern), and the bytes a
// layout leaves free serve as padding.
//
// Which cell sets pin down a grid does not depend on the key, so those sets are computed once
// per process; a table is only the keyed shuffle of the grids and its spelling. Tables are
// immutable once built and shared by every connection of the configuration that made them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::sudoku::obfs {

using Grid = std::array<uint8_t, 16>;  // digits 1..4, row-major

// The 288 valid grids in lexicographic (depth-first) order.
const std::vector<Grid>& GenerateAllGrids();
// The indices (into the 1820 four-cell sets in lexicographic order) of the cell sets that
// determine grid g uniquely, ascending; 12 or 128 of them.
const std::vector<uint16_t>& UniqueCellSets(size_t grid_index);
// The four cells of cell set i.
const std::array<uint8_t, 4>& CellSet(size_t i);
inline constexpr size_t kCellSetCount = 1820;

struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};

  bool isHint(uint8_t b) const { return hintTable[b]; }
  uint8_t encodeHint(int digit, int cell) const { return encodeGroup[16 * (digit - 1) + cell]; }
};

ByteLayout newASCIILayout();
ByteLayout newEntropyLayout();
Result<ByteLayout> newCustomLayout(std::string_view pattern);
Result<ByteLayout> resolveLayout(std::string_view mode, std::string_view pattern);

// The four hint bytes sorted ascending and packed big-endian (smallest byte on top), so the
// order in which a group arrives does not matter. A sorting network of masked exchanges: the
// arrival order is random, so branches here would be mispredicted half the time.
inline uint32_t packHintsToKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t w = a, x = b, y = c, z = d;
  auto order = [](uint32_t& lo, uint32_t& hi) {
    const uint32_t m = (lo ^ hi) & (0u - uint32_t(hi < lo));
    lo ^= m;
    hi ^= m;
  };
  order(w, x);
  order(y, z);
  order(w, y);
  order(x, z);
  order(x, y);
  return w << 24 | x << 16 | y << 8 | z;
}

// Open-addressed map from a decode key to its byte. A key of four distinct bytes is never 0,
// so 0 marks a free slot.
class DecodeMap {
 public:
  DecodeMap();
  void Insert(uint32_t key, uint8_t value);
  // The byte, or -1 for a key no entry has.
  int Find(uint32_t key) const {
    size_t i = Slot(key);
    for (;;) {
      const uint32_t k = keys_[i];
      if (k == key) return values_[i];
      if (k == 0) return -1;
      i = (i + 1) & kMask;
    }
  }
  size_t Size() const { return size_; }

 private:
  static constexpr size_t kSlots = 1 << 16;  // at most 256 x 128 keys: load below one half
  static constexpr size_t kMask = kSlots - 1;
  static size_t Slot(uint32_t key) { return size_t((key * 0x9E3779B1u) >> 16) & kMask; }
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
  size_t size_ = 0;
};

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  std::array<std::vector<std::array<uint8_t, 4>>, 256> EncodeTable;
  DecodeMap decodeMap;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  ByteLayout layout;

  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this table when both directions spell alike).
  TablePtr Opposite() const;

 private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);
  friend Result<std::unique_ptr<Table>> newSingleDirectionTable(std::string_view, std::string_view, std::string_view);
  uint32_t hint_ = 0;
  const Table* opposite_ = this;
  std::weak_ptr<const void> owner_;  // keeps both directions alive for Opposite
};

// The ASCII-mode setting: one layout preference per direction, "ascii" or "entropy".
struct ASCIIMode {
  std::string uplink = "entropy";
  std::string downlink = "entropy";
  std::string Canonical() const;
  std::string uplinkPreference() const { return uplink == "ascii" ? "prefer_ascii" : "prefer_entropy"; }
  std::string downlinkPreference() const { return downlink == "ascii" ? "prefer_ascii" : "prefer_entropy"; }
};
Result<ASCIIMode> ParseASCIIMode(std::string_view setting);
Result<std::string> NormalizeASCIIMode(std::string_view setting);

// The uplink table, its Opposite the downlink.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern);
Result<std::unique_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode, std::string_view pattern);
uint32_t tableHintFingerprint(std::string_view key, std::string_view mode, std::string_view up_pattern,
                              std::string_view down_pattern);

inline constexpr uint64_t kSudokuRandMultiplier = 2685821657736338717ull;

// xorshift64*: each connection's own generator for its padding and spelling choices. A state
// is never zero, so SudokuRand(State()) goes on as the generator would after a Uint64.
class SudokuRand {
 public:
  explicit SudokuRand(uint64_t seed) : state_(seed == 0 ? kZeroSeed : seed) {}
  uint64_t Uint64() {
    haveCached_ = false;
    return Step();
  }
  // High half of one output first, then its low half.
  uint32_t Uint32() {
    if (haveCached_) {
      haveCached_ = false;
      return cached_;
    }
    const uint64_t v = Step();
    cached_ = uint32_t(v);
    haveCached_ = true;
    return uint32_t(v >> 32);
  }
  int Intn(int n) {
    if (n < 2) return 0;
    return int((uint64_t(uint32_t(n)) * Uint32()) >> 32);
  }
  uint64_t State() const { return state_; }
  // Replaces a zero seed, which would keep the generator at zero for ever.
  static constexpr uint64_t kZeroSeed = 0x9E3779B97F4A7C15ull;

 private:
  uint64_t Step() {
    uint64_t s = state_;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    state_ = s;
    return s * kSudokuRandMultiplier;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool haveCached_ = false;
};
SudokuRand newSeededRand();

}  // namespace engine::transport::sudoku::obfs
