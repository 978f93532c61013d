/*
 * Builds keyed tables that turn each byte value into groups of four clues from a 4x4 sudoku grid,
 * plus the map that leads from four clues back to the byte. The grids and the cell sets that pin
 * one down are worked out once per process. A key then decides which grid stands for which byte,
 * while a layout decides how a clue looks on the wire and which bytes are padding.
 * NewTableWithCustom ties this together: it parses the mode, builds the tables, stamps them with a
 * shared fingerprint and links the two directions.
 */
#include "core/engine/transport/sudoku/obfs/sudoku/table.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>
#include <random>

namespace engine::transport::sudoku::obfs {
namespace {

// Separates the fingerprint's use of SHA-256 from every other (17 bytes).
constexpr std::string_view kFingerprintLabel = "zup-sudoku-tables";
static_assert(kFingerprintLabel.size() == 17);

// The casts to unsigned char are needed because isspace is undefined for negative values, which a
// plain char may hold.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The per-process facts about grids that no key changes: the grid list, the cell sets, and
// for each grid the cell sets that no other grid agrees with.
struct GridFacts {
  std::vector<Grid> grids;
  std::vector<std::array<uint8_t, 4>> sets;
  // Holds indices into sets, not cells.
  std::vector<std::vector<uint16_t>> unique;  // per grid index
};

// Looks only at cells before this one, since Search fills the grid in index order and later cells
// are still undecided. Two cells clash when they share a row, a column or a 2x2 block.
bool Allowed(const Grid& g, int cell, uint8_t d) {
  const int r = cell / 4, c = cell % 4;
  for (int i = 0; i < cell; ++i) {
    if (g[i] != d) continue;
    const int ri = i / 4, ci = i % 4;
    if (ri == r || ci == c || (ri / 2 == r / 2 && ci / 2 == c / 2)) return false;
  }
  return true;
}
// Backtracks with digits in ascending order, so the 288 grids come out in a fixed order. Tables
// depend on that order: the keyed shuffle permutes grid indices, so a different order would give
// the same key different tables.
void Search(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  for (uint8_t d = 1; d <= 4; ++d) {
    if (!Allowed(g, cell, d)) continue;
    g[cell] = d;
    Search(g, cell + 1, out);
  }
  g[cell] = 0;
}

// The static local is built on first use, and C++ makes that initialisation thread-safe.
// References handed out by the accessors below point into it and need no owner.
const GridFacts& Facts() {
  static const GridFacts facts = [] {
    GridFacts f;
    Grid g{};
    Search(g, 0, f.grids);
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) f.sets.push_back({a, b, c, d});
    // For each cell set, how many grids show each of the 256 digit signatures there; a grid
    // is pinned down by the set when its own signature is shown by it alone.
    f.unique.resize(f.grids.size());
    std::array<uint16_t, 256> count{};
    // Packs four digits into one byte, two bits each. Digits 1, 4, 2, 3 become 0, 3, 1, 2, which
    // gives 0 + 48 + 4 + 2 = 54.
    auto signature = [](const Grid& grid, const std::array<uint8_t, 4>& s) {
      return (grid[s[0]] - 1) << 6 | (grid[s[1]] - 1) << 4 | (grid[s[2]] - 1) << 2 | (grid[s[3]] - 1);
    };
    for (size_t si = 0; si < f.sets.size(); ++si) {
      count.fill(0);
      // Counting must finish over the whole grid list before the next loop can tell which
      // signatures occur once.
      for (const Grid& grid : f.grids) ++count[signature(grid, f.sets[si])];
      for (size_t gi = 0; gi < f.grids.size(); ++gi)
        if (count[signature(f.grids[gi], f.sets[si])] == 1) f.unique[gi].push_back(uint16_t(si));
    }
    return f;
  }();
  return facts;
}

// Must run after hintTable is final, because groupValid is a copy of it.
void FinishLayout(ByteLayout& l) {
  for (int b = 0; b < 256; ++b) l.groupValid[b] = l.hintTable[b];
}

// Draws j uniformly from 0..bound-1 by rejection, so the shuffle is the same on every build.
uint64_t Bounded(std::mt19937_64& gen, uint64_t bound) {
  // This is 2^64 mod bound. Dropping that many low values leaves a range that divides evenly, so
  // no remainder is favoured. For bound 288 the threshold is 160. A bound of 0 would divide by
  // zero; the shuffle passes at least 2.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const uint64_t r = gen();
    if (r >= threshold) return r % bound;
  }
}

Result<std::string> NormalizeToken(std::string_view token) {
  const std::string t = Lower(Trim(token));
  if (t.empty() || t == "entropy" || t == "prefer_entropy") return std::string("entropy");
  if (t == "ascii" || t == "prefer_ascii") return std::string("ascii");
  return Error();
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() { return Facts().grids; }
// The index is not checked; it must be below GenerateAllGrids().size(). The results are indices
// for CellSet.
const std::vector<uint16_t>& UniqueCellSets(size_t grid_index) { return Facts().unique[grid_index]; }
const std::array<uint8_t, 4>& CellSet(size_t i) { return Facts().sets[i]; }

DecodeMap::DecodeMap() : keys_(kSlots, 0), values_(kSlots, 0) {}

// Open addressing with linear probing, wrapping through kMask. Key 0 marks a free slot, so callers
// must pass non-zero keys, and a free slot must remain or the probe for a new key never ends.
// Inserting a known key replaces its value and leaves size_ alone.
void DecodeMap::Insert(uint32_t key, uint8_t value) {
  size_t i = Slot(key);
  while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & kMask;
  if (keys_[i] == 0) ++size_;
  keys_[i] = key;
  values_[i] = value;
}

ByteLayout newASCIILayout() {
  ByteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(uint8_t(b));
  for (int b = 0; b < 256; ++b) {
    // Tests just this bit, so 0xC0 to 0xFF count as hints too and decode by their low six bits.
    if (b & 0x40) {
      l.hintTable[b] = true;
      l.decodeGroup[b] = uint8_t(b & 0x3F);
    }
  }
  l.hintTable[0x0A] = true;
  l.decodeGroup[0x0A] = 63;
  for (int g = 0; g < 64; ++g) l.encodeGroup[g] = uint8_t(0x40 | g);
  // Has to follow the loop, which first sets this entry to 0x7F. On decoding, both 0x7F and 0x0A
  // yield group 63.
  l.encodeGroup[63] = 0x0A;  // 0x7F (DEL) is no printable character
  FinishLayout(l);
  return l;
}

ByteLayout newEntropyLayout() {
  ByteLayout l;
  l.name = "entropy";
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  // Each padding byte has bit 0x80 or 0x10 set, while a hint has both clear, so the two cannot be
  // confused.
  for (int i = 0; i < 8; ++i) {
    l.paddingPool.push_back(uint8_t(0x80 + i));
    l.paddingPool.push_back(uint8_t(0x10 + i));
  }
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) {
      l.hintTable[b] = true;
      l.decodeGroup[b] = uint8_t(((b >> 5) << 4) | (b & 0x0F));
    }
  }
  // Moves the top two group bits up by one to keep bit 0x10 clear. Group 0x2B becomes 0x40 | 0x0B
  // = 0x4B, and decoding takes 0x4B >> 5 = 2 back to 0x20 | 0x0B.
  for (int g = 0; g < 64; ++g) l.encodeGroup[g] = uint8_t(((g & 0x30) << 1) | (g & 0x0F));
  FinishLayout(l);
  return l;
}

// Reads the pattern as a bit map from bit 7 down: x bits are set in each hint, p bits carry the
// upper two group bits and v bits the lower four. With "xpxvvpvv" the x mask is 0xA0, and group
// 0x2B becomes 0xA0 | 0x40 | 0x13 = 0xF3. Case and spaces are ignored.
Result<ByteLayout> newCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : Trim(pattern))
    if (c != ' ') p += char(std::tolower(static_cast<unsigned char>(c)));
  if (p.size() != 8) return Errorf("custom table must have 8 symbols, got %d", int(p.size()));
  std::vector<int> xs, ps, vs;  // bit positions, left to right
  for (size_t i = 0; i < 8; ++i) {
    const int bit = 7 - int(i);
    switch (p[i]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: return Errorf("invalid char '%s' in custom table", std::string(1, p[i]));
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4)
    return Errorf("custom table must contain exactly 2 x, 2 p, 4 v");
  ByteLayout l;
  l.name = "custom(" + p + ")";
  const uint8_t xmask = uint8_t(1 << xs[0] | 1 << xs[1]);
  l.hintMask = xmask;
  l.hintValue = xmask;
  for (int g = 0; g < 64; ++g) {
    uint8_t b = xmask;
    if (g & 0x20) b |= uint8_t(1 << ps[0]);
    if (g & 0x10) b |= uint8_t(1 << ps[1]);
    for (int k = 0; k < 4; ++k)
      if (g & (8 >> k)) b |= uint8_t(1 << vs[k]);
    l.encodeGroup[g] = b;
    l.hintTable[b] = true;
    l.decodeGroup[b] = uint8_t(g);
  }
  for (int b = 0; b < 256; ++b) {
    const int x = std::popcount(unsigned(b & xmask));
    const int rest = std::popcount(unsigned(b & ~xmask & 0xFF));
    // Exactly one x bit set means the byte can never match a hint, which has both. Of the six
    // other bits at least four must be set, giving 2 * 22 = 44 bytes, so front() below always has
    // an element.
    if (x == 1 && rest >= 4) l.paddingPool.push_back(uint8_t(b));
  }
  l.padMarker = l.paddingPool.front();
  FinishLayout(l);
  return l;
}

// The pattern matters only for entropy; in ascii mode it is ignored, even if malformed.
Result<ByteLayout> resolveLayout(std::string_view mode, std::string_view pattern) {
  const std::string m = Lower(mode);
  if (m == "ascii" || m == "prefer_ascii") return newASCIILayout();
  if (m.empty() || m == "entropy" || m == "prefer_entropy") {
    if (!Trim(pattern).empty()) return newCustomLayout(pattern);
    return newEntropyLayout();
  }
  return Errorf("invalid ascii mode: %s", std::string(mode));
}

std::string ASCIIMode::Canonical() const {
  if (uplink == "ascii" && downlink == "ascii") return "prefer_ascii";
  if (uplink == "entropy" && downlink == "entropy") return "prefer_entropy";
  return "up_" + uplink + "_down_" + downlink;
}

// Accepts one word for both directions or "up_X_down_Y". An empty token counts as entropy, so
// "up__down_ascii" parses as entropy up and ascii down.
Result<ASCIIMode> ParseASCIIMode(std::string_view setting) {
  const std::string s = Lower(Trim(setting));
  const Error bad = Errorf("invalid ascii mode: %s", std::string(setting));
  ASCIIMode m;
  if (s.empty() || s == "entropy" || s == "prefer_entropy") return m;
  if (s == "ascii" || s == "prefer_ascii") {
    m.uplink = m.downlink = "ascii";
    return m;
  }
  if (!s.starts_with("up_")) return bad;
  const std::string_view rest = std::string_view(s).substr(3);
  const size_t at = rest.find("_down_");
  if (at == std::string_view::npos) return bad;
  auto up = NormalizeToken(rest.substr(0, at));
  auto down = NormalizeToken(rest.substr(at + 6));
  if (!up || !down) return bad;
  m.uplink = *up;
  m.downlink = *down;
  return m;
}

// Collapses aliases to one spelling: " ASCII " becomes "prefer_ascii".
Result<std::string> NormalizeASCIIMode(std::string_view setting) {
  auto m = ParseASCIIMode(setting);
  if (!m) return m.error();
  return m->Canonical();
}

uint32_t tableHintFingerprint(std::string_view key, std::string_view mode, std::string_view up_pattern,
                              std::string_view down_pattern) {
  std::string joined(kFingerprintLabel);
  for (const std::string& part :
       {std::string(key), std::string(mode), Lower(Trim(up_pattern)), Lower(Trim(down_pattern))}) {
    // The zero byte before each part keeps the boundaries in the hash, so "ab" with "c" differs
    // from "a" with "bc".
    joined += '\0';
    joined += part;
  }
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), d);
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

Result<std::unique_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern) {
  auto layout = resolveLayout(mode, pattern);
  if (!layout) return layout.error();
  auto t = std::make_unique<Table>();
  t->layout = std::move(*layout);
  // Relies on the exact name set by newASCIILayout.
  t->IsASCII = t->layout.name == "ascii";
  t->PaddingPool = t->layout.paddingPool;

  const GridFacts& f = Facts();
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), d);
  uint64_t seed = 0;
  // The seed comes from the key alone, not from mode or pattern. Two directions under one key
  // therefore give each byte the same grid and differ only in how hints are written.
  for (int i = 0; i < 8; ++i) seed = seed << 8 | d[i];
  std::mt19937_64 gen(seed);
  std::vector<uint16_t> order(f.grids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint16_t(i);
  // Fisher-Yates shuffle. The first 256 entries then give each byte value its own grid, leaving 32
  // of the 288 unused.
  for (size_t i = order.size() - 1; i >= 1; --i) std::swap(order[i], order[Bounded(gen, i + 1)]);

  for (int b = 0; b < 256; ++b) {
    const Grid& grid = f.grids[order[b]];
    auto& entries = t->EncodeTable[b];
    entries.reserve(f.unique[order[b]].size());
    for (uint16_t si : f.unique[order[b]]) {
      std::array<uint8_t, 4> e;
      for (int k = 0; k < 4; ++k) {
        const uint8_t cell = f.sets[si][k];
        e[k] = t->layout.encodeHint(grid[cell], cell);
      }
      entries.push_back(e);
      // These cell sets occur with such digits in one grid only, so the four clues identify b. The
      // key is made from encoded bytes, which ties the map to this layout.
      t->decodeMap.Insert(packHintsToKey(e[0], e[1], e[2], e[3]), uint8_t(b));
    }
  }
  return t;
}

// The returned pointer shares ownership of the owner but points at the other table, so holding
// either direction keeps both alive. A table that was never linked, or whose owner is gone, gives
// nullptr.
TablePtr Table::Opposite() const {
  auto owner = owner_.lock();
  if (!owner) return nullptr;
  return TablePtr(owner, opposite_);
}

// Returns the uplink table; Opposite() on it leads to the downlink one.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern) {
  auto m = ParseASCIIMode(mode);
  if (!m) return m.error();
  // Blanking the pattern for an ascii direction keeps an ignored pattern from changing the
  // fingerprint.
  const std::string up_pattern = m->uplink == "entropy" ? std::string(pattern) : std::string();
  const std::string down_pattern = m->downlink == "entropy" ? std::string(pattern) : std::string();
  const uint32_t hint = tableHintFingerprint(key, m->Canonical(), up_pattern, down_pattern);
  auto up = newSingleDirectionTable(key, m->uplinkPreference(), up_pattern);
  if (!up) return up.error();
  (*up)->hint_ = hint;
  if (m->uplinkPreference() == m->downlinkPreference()) {
    std::shared_ptr<Table> one(std::move(*up));
    // With equal preferences one table serves both ways and is its own opposite. owner_ is locked
    // before use rather than owning, so this self-link does not keep the table alive.
    one->owner_ = one;
    one->opposite_ = one.get();
    return TablePtr(one);
  }
  auto down = newSingleDirectionTable(key, m->downlinkPreference(), down_pattern);
  if (!down) return down.error();
  (*down)->hint_ = hint;
  struct Pair {
    std::unique_ptr<Table> up, down;
  };
  auto pair = std::make_shared<Pair>(Pair{std::move(*up), std::move(*down)});
  // Raw pointers suffice here: moving the unique_ptrs into Pair left the tables at their
  // addresses, and Pair frees both together.
  pair->up->opposite_ = pair->down.get();
  pair->down->opposite_ = pair->up.get();
  pair->up->owner_ = pair;
  pair->down->owner_ = pair;
  return TablePtr(pair, pair->up.get());
}

SudokuRand newSeededRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t c : b) seed = seed << 8 | c;
  } else {
    // Reached when RAND_bytes does not report success with 1; the clock then supplies the seed, so
    // the caller gets a generator either way.
    seed = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  }
  return SudokuRand(seed);
}

}  // namespace engine::transport::sudoku::obfs
