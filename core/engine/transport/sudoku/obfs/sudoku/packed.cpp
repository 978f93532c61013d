#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

#include <atomic>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine::transport::sudoku::obfs {
namespace {

constexpr size_t kProtectedPrefix = 14;

#if defined(__x86_64__)
const bool kHasAVX2 = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  return __builtin_cpu_supports("avx2") != 0;
}();
#else
constexpr bool kHasAVX2 = false;
#endif
std::atomic<bool> vectorSteps{kHasAVX2};

// The reader's vector steps know a byte's kind from its two nibbles: each kind (a hint; a
// marker or a hint of no group) has up to four class bits, one per distinct set of low
// nibbles it takes after some high nibble, and a byte is of the kind when the class bits of
// its high and its low nibble share one of the kind's bits. A hint's group is the OR of a
// part of each nibble. False where such tables cannot tell every byte's kind and group.
bool NibbleTables(const std::array<uint8_t, 256>& kind, std::array<uint8_t, 64>& nib) {
  nib.fill(0);
  uint8_t* hi_class = nib.data();
  uint8_t* lo_class = nib.data() + 16;
  uint8_t* hi_group = nib.data() + 32;
  uint8_t* lo_group = nib.data() + 48;
  auto of = [&](int b) { return kind[size_t(b)] >> 6 == 1 ? 1 : kind[size_t(b)] >> 6 >= 2 ? 2 : 0; };
  for (int k = 1; k <= 2; ++k) {
    uint16_t sets[4];
    int nsets = 0;
    for (int h = 0; h < 16; ++h) {
      uint16_t lows = 0;
      for (int l = 0; l < 16; ++l)
        if (of(h << 4 | l) == k) lows = uint16_t(lows | 1 << l);
      if (lows == 0) continue;
      int s = 0;
      while (s < nsets && sets[s] != lows) ++s;
      if (s == 4) return false;
      if (s == nsets) sets[nsets++] = lows;
      const uint8_t bit = uint8_t(1 << (4 * (k - 1) + s));
      hi_class[h] |= bit;
      for (int l = 0; l < 16; ++l)
        if (lows >> l & 1) lo_class[l] |= bit;
    }
  }
  std::fill(hi_group, hi_group + 32, uint8_t(0x3F));
  for (int b = 0; b < 256; ++b) {
    if (of(b) != 1) continue;
    hi_group[b >> 4] &= kind[size_t(b)];
    lo_group[b & 15] &= kind[size_t(b)];
  }
  for (int i = 32; i < 64; ++i) nib[size_t(i)] &= 0x3F;
  for (int b = 0; b < 256; ++b) {
    const uint8_t c = hi_class[b >> 4] & lo_class[b & 15];
    const int k = c & 0xF0 ? 2 : c ? 1 : 0;
    if (k != of(b)) return false;
    if (k == 1 && (hi_group[b >> 4] | lo_group[b & 15]) != (kind[size_t(b)] & 0x3F)) return false;
  }
  return true;
}

// One connection's spelling tables for the vector steps: the hint byte of each group, the
// parts of it where a group's hint is the OR of a part for its top two bits and one for its
// low four (else null), and the padding pool in 48 bytes.
struct SpellTables {
  const uint8_t* enc = nullptr;
  const uint8_t* parts = nullptr;
  const uint8_t* pool = nullptr;
  uint32_t pool_n = 0;
};

// The parts of the hint bytes as SpellTables takes them, or false where the hints have none.
bool HintParts(const std::array<uint8_t, 64>& enc, std::array<uint8_t, 32>& parts) {
  parts.fill(0);
  std::fill(parts.begin(), parts.begin() + 4, uint8_t(0xFF));
  std::fill(parts.begin() + 16, parts.end(), uint8_t(0xFF));
  for (size_t g = 0; g < 64; ++g) {
    parts[g >> 4] &= enc[g];
    parts[16 + (g & 15)] &= enc[g];
  }
  for (size_t g = 0; g < 64; ++g)
    if ((parts[g >> 4] | parts[16 + (g & 15)]) != enc[g]) return false;
  return true;
}

#if defined(__x86_64__)
// For eight groups of a padded run, each as its padding byte and its hint byte, the shuffle
// that keeps the padding bytes whose bit of the index is set and every hint byte, in order.
constexpr auto kKeepPadding = [] {
  std::array<std::array<uint8_t, 16>, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int o = 0;
    for (int g = 0; g < 8; ++g) {
      if (m >> g & 1) t[m][o++] = uint8_t(2 * g);
      t[m][o++] = uint8_t(2 * g + 1);
    }
    while (o < 16) t[m][o++] = 0x80;
  }
  return t;
}();

// For eight raw bytes, the shuffle that keeps those whose bit of the index is set, in order.
constexpr auto kKeepBytes = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int o = 0;
    for (int b = 0; b < 8; ++b)
      if (m >> b & 1) t[m][o++] = uint8_t(b);
    while (o < 8) t[m][o++] = 0x80;
  }
  return t;
}();

// The generator's step without its output multiplication is linear over GF(2), so a state
// 4 * 2^k steps on is a fixed 64x64 bit matrix times the state. Each matrix is kept as
// tables of what each nibble of the state contributes, so a jump of 4n steps (n below 2^12)
// costs a few table look-ups per set bit of n.
struct RandJumps {
  static constexpr int kPowers = 12;
  std::array<std::array<std::array<uint64_t, 16>, 16>, kPowers> nibble{};

  uint64_t Jump(uint64_t s, size_t n) const {
    for (int k = 0; k < kPowers; ++k) {
      if (!(n >> k & 1)) continue;
      uint64_t t = 0;
      for (int i = 0; i < 16; ++i) t ^= nibble[size_t(k)][size_t(i)][(s >> (4 * i)) & 15];
      s = t;
    }
    return s;
  }
};

const RandJumps& Jumps() {
  static const RandJumps jumps = [] {
    using Columns = std::array<uint64_t, 64>;  // the images of the 64 unit states
    auto apply = [](const Columns& m, uint64_t x) {
      uint64_t y = 0;
      for (int j = 0; j < 64; ++j)
        if (x >> j & 1) y ^= m[size_t(j)];
      return y;
    };
    auto times = [&](const Columns& a, const Columns& b) {
      Columns c;
      for (size_t j = 0; j < 64; ++j) c[j] = apply(a, b[j]);
      return c;
    };
    Columns m;
    for (int j = 0; j < 64; ++j) {
      uint64_t s = uint64_t(1) << j;
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      m[size_t(j)] = s;
    }
    m = times(m, m);
    m = times(m, m);  // four steps
    RandJumps j;
    for (int k = 0; k < RandJumps::kPowers; ++k, m = times(m, m))
      for (size_t i = 0; i < 16; ++i)
        for (size_t v = 0; v < 16; ++v)
          for (size_t b = 0; b < 4; ++b)
            if (v >> b & 1) j.nibble[size_t(k)][i][v] ^= m[4 * i + b];
    return j;
  }();
  return jumps;
}

__attribute__((target("avx2"))) inline __m256i Lanes16(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The 16 groups of each lane's first four three-byte runs, in order.
__attribute__((target("avx2"))) inline __m256i GroupsOfRuns(__m256i v) {
  // Each run a b c as the 16-bit words a:b and b:c, so each group sits in one word.
  v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5,
                                              4, 7, 6, 8, 7, 10, 9, 11, 10));
  // Groups 0 and 2 of a run shifted down into their bytes, groups 1 and 3 up into theirs.
  const __m256i g02 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                         _mm256_set1_epi32(0x04000040));
  const __m256i g13 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                         _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(g02, g13);
}

// The 32 groups of eight three-byte runs at in (reading 28 bytes), in order.
__attribute__((target("avx2"))) inline __m256i RunGroups(const uint8_t* in) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  return GroupsOfRuns(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// Bytes below 64 looked up in the 64-byte table t (given as four 16-byte parts).
__attribute__((target("avx2"))) inline __m256i Lookup64(__m256i i, __m256i t0, __m256i t1, __m256i t2, __m256i t3) {
  const __m256i bit4 = _mm256_slli_epi16(i, 3), bit5 = _mm256_slli_epi16(i, 2);  // into each byte's top bit
  const __m256i a = _mm256_blendv_epi8(_mm256_shuffle_epi8(t0, i), _mm256_shuffle_epi8(t1, i), bit4);
  const __m256i b = _mm256_blendv_epi8(_mm256_shuffle_epi8(t2, i), _mm256_shuffle_epi8(t3, i), bit4);
  return _mm256_blendv_epi8(a, b, bit5);
}

// One connection's spelling tables in registers.
struct SpellLanes {
  __m256i enc[4], part_hi, part_lo, pool[3];
  bool split;
  uint32_t pool_n;
};

__attribute__((target("avx2"))) inline SpellLanes LoadLanes(const SpellTables& t) {
  SpellLanes l{};
  for (int k = 0; k < 4; ++k) l.enc[k] = Lanes16(t.enc + 16 * k);
  l.split = t.parts != nullptr;
  if (l.split) l.part_hi = Lanes16(t.parts), l.part_lo = Lanes16(t.parts + 16);
  l.pool_n = t.pool_n;
  if (t.pool)
    for (int k = 0; k < 3; ++k) l.pool[k] = Lanes16(t.pool + 16 * k);
  return l;
}

// The hint bytes of groups.
__attribute__((target("avx2"))) inline __m256i HintsOf(const SpellLanes& l, __m256i g) {
  if (l.split) {
    const __m256i top = _mm256_and_si256(_mm256_srli_epi16(g, 4), _mm256_set1_epi8(3));
    return _mm256_or_si256(_mm256_shuffle_epi8(l.part_hi, top), _mm256_shuffle_epi8(l.part_lo, g));
  }
  return Lookup64(g, l.enc[0], l.enc[1], l.enc[2], l.enc[3]);
}

// The padding bytes of pool indices.
__attribute__((target("avx2"))) inline __m256i PadsOf(const SpellLanes& l, __m256i idx) {
  const __m256i a = _mm256_shuffle_epi8(l.pool[0], idx);
  if (l.pool_n <= 16) return a;
  const __m256i ab = _mm256_blendv_epi8(a, _mm256_shuffle_epi8(l.pool[1], idx), _mm256_slli_epi16(idx, 3));
  if (l.pool_n <= 32) return ab;
  return _mm256_blendv_epi8(ab, _mm256_shuffle_epi8(l.pool[2], idx), _mm256_slli_epi16(idx, 2));
}

// The generator outputs (state times the multiplier, modulo 2^64) of four states.
__attribute__((target("avx2"))) inline __m256i Outputs(__m256i s) {
  const __m256i lo = _mm256_set1_epi64x(int64_t(kSudokuRandMultiplier & 0xFFFFFFFFu));
  const __m256i hi = _mm256_set1_epi64x(int64_t(kSudokuRandMultiplier >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(s, hi), _mm256_mul_epu32(_mm256_srli_epi64(s, 32), lo));
  return _mm256_add_epi64(_mm256_mul_epu32(s, lo), _mm256_slli_epi64(cross, 32));
}

// Two runs' groups as padding and hint bytes, the padding bytes of m's set bits kept (writing
// 16 bytes at o).
__attribute__((target("avx2"))) inline void PutKept(uint8_t*& o, __m128i x, uint32_t m) {
  const __m128i sel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepPadding[m].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(x, sel));
  o += 8 + std::popcount(m);
}

// Eight runs a step while the input holds the step's 28 bytes; the rest is left to the
// portable steps. Returns the runs done and advances out past their bytes. The coins and pool
// indices are those of the portable steps, so the bytes are the same.
__attribute__((target("avx2"))) size_t SpellRunsAVX2(const uint8_t* in, size_t avail, size_t runs, const SpellTables& t,
                                                     uint64_t threshold, SudokuRand& rng_io, SudokuRand& rng2_io,
                                                     uint8_t*& out_io) {
  const SpellLanes l = LoadLanes(t);
  uint8_t* out = out_io;
  size_t r = 0;
  if (threshold == 0) {
    for (; r + 8 <= runs && 3 * r + 28 <= avail; r += 8, out += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), HintsOf(l, RunGroups(in + 3 * r)));
    out_io = out;
    return r;
  }
  const bool always = threshold >= (uint64_t(1) << 32);
  const __m256i flip = _mm256_set1_epi32(int32_t(0x80000000u));
  const __m256i limit = _mm256_set1_epi32(int32_t(uint32_t(threshold) ^ 0x80000000u));
  const __m256i pool_size = _mm256_set1_epi32(int32_t(t.pool_n));
  // Both generators step side by side in the two lanes of one register (the first in the
  // low lane), and their outputs are multiplied two runs at a time.
  __m128i state = _mm_set_epi64x(int64_t(rng2_io.State()), int64_t(rng_io.State()));
  auto step = [&state] {
    state = _mm_xor_si128(state, _mm_srli_epi64(state, 12));
    state = _mm_xor_si128(state, _mm_slli_epi64(state, 25));
    state = _mm_xor_si128(state, _mm_srli_epi64(state, 27));
    return state;
  };
  for (; r + 8 <= runs && 3 * r + 28 <= avail; r += 8) {
    const __m256i hints = HintsOf(l, RunGroups(in + 3 * r));
    // Two runs' coins per register, as the high and low halves of each draw.
    __m256i c[4], q[4];
    uint32_t keep = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i s0 = step();
      const __m256i s = _mm256_inserti128_si256(_mm256_castsi128_si256(s0), step(), 1);
      c[k] = _mm256_shuffle_epi32(Outputs(s), 0xB1);
      const __m256i below = _mm256_cmpgt_epi32(limit, _mm256_xor_si256(c[k], flip));
      keep |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(below))) << (8 * k);
      q[k] = _mm256_mulhi_epu16(c[k], pool_size);  // the pool index, in each coin's low word
    }
    if (always) keep = ~0u;
    const __m256i q01 = _mm256_packus_epi32(q[0], q[1]), q23 = _mm256_packus_epi32(q[2], q[3]);
    const __m256i idx = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(q01, q23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m256i pads = PadsOf(l, idx);
    // Each group as its padding byte and its hint; groups 0-7 | 16-23 and 8-15 | 24-31.
    const __m256i a = _mm256_unpacklo_epi8(pads, hints), b = _mm256_unpackhi_epi8(pads, hints);
    const __m128i part[4] = {_mm256_castsi256_si128(a), _mm256_castsi256_si128(b), _mm256_extracti128_si256(a, 1),
                             _mm256_extracti128_si256(b, 1)};
    for (int k = 0; k < 4; ++k) PutKept(out, part[k], keep >> (8 * k) & 0xFF);
  }
  if (r > 0) {
    rng_io = SudokuRand(uint64_t(_mm_cvtsi128_si64(state)));
    rng2_io = SudokuRand(uint64_t(_mm_extract_epi64(state, 1)));
  }
  out_io = out;
  return r;
}

// The padded runs in stretches of 2L runs whose halves are spelt side by side: the generators'
// states L steps on are found by a jump, so the four states (both generators at the start of
// each half) step together in one register and the steps of one half do not wait on the
// other's. Each half is spelt into its own part of out, the second moved down after the
// first at the stretch's end. Takes stretches while at least 64 runs remain, each leaving two
// runs after it for the loads' 4 bytes past a half; returns the runs done.
__attribute__((target("avx2"))) size_t SpellRunHalvesAVX2(const uint8_t* in, size_t avail, size_t runs,
                                                          const SpellTables& t, uint64_t threshold,
                                                          SudokuRand& rng_io, SudokuRand& rng2_io, uint8_t*& out_io) {
  const SpellLanes l = LoadLanes(t);
  const bool always = threshold >= (uint64_t(1) << 32);
  const __m256i flip = _mm256_set1_epi32(int32_t(0x80000000u));
  const __m256i limit = _mm256_set1_epi32(int32_t(uint32_t(threshold) ^ 0x80000000u));
  const __m256i pool_size = _mm256_set1_epi32(int32_t(t.pool_n));
  const RandJumps& jumps = Jumps();
  uint64_t s1 = rng_io.State(), s2 = rng2_io.State();
  uint8_t* out = out_io;
  size_t done = 0;
  while (runs - done >= 64 && 3 * runs <= avail) {
    const size_t half = std::min((runs - done - 2) / 8 * 4, size_t(4) * ((size_t(1) << RandJumps::kPowers) - 1));
    // Lanes: first generator and second at the first half's start, then at the second's.
    __m256i state = _mm256_setr_epi64x(int64_t(s1), int64_t(s2), int64_t(jumps.Jump(s1, half / 4)),
                                       int64_t(jumps.Jump(s2, half / 4)));
    const uint8_t* a_in = in + 3 * done;
    const uint8_t* b_in = a_in + 3 * half;
    uint8_t* a_out = out;
    uint8_t* const b_start = out + 8 * half;
    uint8_t* b_out = b_start;
    for (size_t r = 0; r < half; r += 4, a_in += 12, b_in += 12) {
      __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a_in))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_in)), 1);
      const __m256i hints = HintsOf(l, GroupsOfRuns(v));  // four runs of each half
      __m256i q[4], below[4];
      for (int k = 0; k < 4; ++k) {
        state = _mm256_xor_si256(state, _mm256_srli_epi64(state, 12));
        state = _mm256_xor_si256(state, _mm256_slli_epi64(state, 25));
        state = _mm256_xor_si256(state, _mm256_srli_epi64(state, 27));
        const __m256i c = _mm256_shuffle_epi32(Outputs(state), 0xB1);  // run k's coins of each half
        below[k] = _mm256_cmpgt_epi32(limit, _mm256_xor_si256(c, flip));
        q[k] = _mm256_mulhi_epu16(c, pool_size);
      }
      // The coins and pool indices packed to bytes in the hints' order: four runs of the
      // first half in the low lane, of the second in the high one.
      const __m256i idx = _mm256_packus_epi16(_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], q[3]));
      const uint32_t keep =
          always ? ~0u
                 : uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(_mm256_packs_epi32(below[0], below[1]),
                                                                    _mm256_packs_epi32(below[2], below[3]))));
      const uint32_t keep_a = keep & 0xFFFF, keep_b = keep >> 16;
      const __m256i pads = PadsOf(l, idx);
      // Runs 0-1 of each half, then runs 2-3, as padding and hint bytes.
      const __m256i lo = _mm256_unpacklo_epi8(pads, hints), hi = _mm256_unpackhi_epi8(pads, hints);
      PutKept(a_out, _mm256_castsi256_si128(lo), keep_a & 0xFF);
      PutKept(a_out, _mm256_castsi256_si128(hi), keep_a >> 8);
      PutKept(b_out, _mm256_extracti128_si256(lo, 1), keep_b & 0xFF);
      PutKept(b_out, _mm256_extracti128_si256(hi, 1), keep_b >> 8);
    }
    std::memmove(a_out, b_start, size_t(b_out - b_start));
    out = a_out + (b_out - b_start);
    s1 = uint64_t(_mm256_extract_epi64(state, 2));
    s2 = uint64_t(_mm256_extract_epi64(state, 3));
    done += 2 * half;
  }
  if (done > 0) {
    rng_io = SudokuRand(s1);
    rng2_io = SudokuRand(s2);
  }
  out_io = out;
  return done;
}

// Groups of raw[i..] 32 bytes a step while a step holds no marker and no hint of no group;
// j counts the groups. Returns the new i.
__attribute__((target("avx2"))) size_t GatherAVX2(const uint8_t* raw, size_t got, size_t i, const uint8_t* nib,
                                                  uint8_t* groups, size_t& j_io) {
  const __m256i hi_class = Lanes16(nib), lo_class = Lanes16(nib + 16), hi_group = Lanes16(nib + 32),
                lo_group = Lanes16(nib + 48);
  const __m256i nibble = _mm256_set1_epi8(0x0F), special = _mm256_set1_epi8(int8_t(0xF0));
  size_t j = j_io;
  for (; i + 32 <= got; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble), lo = _mm256_and_si256(v, nibble);
    const __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(hi_class, hi), _mm256_shuffle_epi8(lo_class, lo));
    if (!_mm256_testz_si256(cls, special)) break;
    const uint32_t hint = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cls, _mm256_setzero_si256())));
    const __m256i g = _mm256_or_si256(_mm256_shuffle_epi8(hi_group, hi), _mm256_shuffle_epi8(lo_group, lo));
    const __m128i half[2] = {_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1)};
    for (int k = 0; k < 4; ++k) {
      const uint32_t m = hint >> (8 * k) & 0xFF;
      __m128i sel = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeepBytes[m].data()));
      if (k & 1) sel = _mm_add_epi8(sel, _mm_set1_epi8(8));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(groups + j), _mm_shuffle_epi8(half[k >> 1], sel));
      j += size_t(std::popcount(m));
    }
  }
  j_io = j;
  return i;
}

// Whole groups of 32 groups into 24 bytes each (writing 4 bytes past them); returns the
// groups taken.
__attribute__((target("avx2"))) size_t PackAVX2(const uint8_t* groups, size_t count, uint8_t* stage) {
  size_t g = 0;
  for (; g + 32 <= count; g += 32, stage += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups + g));
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));    // g0 << 6 | g1
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));  // 24 bits of four
    const __m256i bytes = _mm256_shuffle_epi8(
        quads, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(stage), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(stage + 12), _mm256_extracti128_si256(bytes, 1));
  }
  return g;
}
#endif

Result<void> HalfClosePacked(Result<void> r) {
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

// The raw bytes' groups as bytes into stage. Runs of hint bytes are first gathered as groups
// (a padding byte adds nothing, without a branch per byte), then turned into bytes four
// groups at a time once the bit state is aligned; a marker drops the unfinished bits. Kept
// out of the coroutine so the state stays in registers.
// nib, when not null, gives the tables of the vector steps.
size_t DecodePacked(const uint8_t* raw, size_t got, const uint8_t* kind, [[maybe_unused]] const uint8_t* nib,
                    uint32_t& bits_io, int& nbits_io, uint8_t* stage, uint8_t* groups, bool* miss) {
  uint32_t bits = bits_io;
  int nbits = nbits_io;
  size_t o = 0, i = 0;
  auto step = [&](uint32_t g) {
    bits = (bits << 6) | g;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      stage[o++] = uint8_t(bits >> nbits);
      bits &= (1u << nbits) - 1;
    }
  };
  while (i < got) {
    size_t j = 0;
#if defined(__x86_64__)
    if (nib) i = GatherAVX2(raw, got, i, nib, groups, j);
#endif
    // Eight raw bytes at a time while none of them is a marker or a byte of no group.
    while (i + 8 <= got) {
      uint32_t c[8], any = 0;
      for (int k = 0; k < 8; ++k) {
        c[k] = kind[raw[i + size_t(k)]];
        any |= c[k];
      }
      if (any & 0x80) break;
      for (int k = 0; k < 8; ++k) {
        groups[j] = uint8_t(c[k] & 0x3F);
        j += c[k] >> 6;
      }
      i += 8;
    }
    while (i < got) {
      const uint32_t c = kind[raw[i]];
      if (c >= 0x80) break;
      groups[j] = uint8_t(c & 0x3F);
      j += c >> 6;
      ++i;
    }
    size_t g = 0;
    while (g < j && nbits != 0) step(groups[g++]);
#if defined(__x86_64__)
    if (nib) {
      const size_t k = PackAVX2(groups + g, j - g, stage + o);
      g += k;
      o += k / 4 * 3;
    }
#endif
    for (; g + 4 <= j; g += 4) {
      const uint32_t v = uint32_t(groups[g]) << 18 | uint32_t(groups[g + 1]) << 12 | uint32_t(groups[g + 2]) << 6 | groups[g + 3];
      stage[o] = uint8_t(v >> 16);
      stage[o + 1] = uint8_t(v >> 8);
      stage[o + 2] = uint8_t(v);
      o += 3;
    }
    while (g < j) step(groups[g++]);
    if (i < got) {
      if (kind[raw[i]] >> 6 == 3) {
        bits_io = 0;
        nbits_io = 0;
        *miss = true;
        return 0;
      }
      bits = 0;  // the marker
      nbits = 0;
      ++i;
    }
  }
  bits_io = bits;
  nbits_io = nbits;
  return o;
}

}  // namespace

void SetPackedVectorSteps(bool on) { vectorSteps.store(on && kHasAVX2, std::memory_order_relaxed); }

PackedConn::PackedConn(ConnPtr c, TablePtr table, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table_(std::move(table)),
      rawBuf_(std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize)),
      rng_(newSeededRand()),
      rng2_(newSeededRand()) {
  writeBuf_.Reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, padding_min, padding_max);
  if (table_) {
    padMarker_ = table_->layout.padMarker;
    for (uint8_t b : table_->PaddingPool)
      if (b != padMarker_) padPool_.push_back(b);
    if (padPool_.empty()) padPool_.push_back(padMarker_);
    for (int b = 0; b < 256; ++b) {
      const ByteLayout& l = table_->layout;
      const uint8_t kind = l.hintTable[b] ? (l.groupValid[b] ? 1 : 3) : (b == padMarker_ ? 2 : 0);
      kind_[b] = uint8_t(kind << 6 | (kind == 1 ? l.decodeGroup[b] : 0));
    }
    vectorRead_ = NibbleTables(kind_, nibbles_);
    vectorWrite_ = padPool_.size() <= poolVec_.size();
    splitHints_ = HintParts(table_->layout.encodeGroup, hintParts_);
    if (vectorWrite_) std::copy(padPool_.begin(), padPool_.end(), poolVec_.begin());
  }
  stage_ = std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize);
  groups_ = std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize);
}

Result<void> PackedConn::CloseRead() { return HalfClosePacked(c_->CloseRead()); }
Result<void> PackedConn::CloseWrite() { return HalfClosePacked(c_->CloseWrite()); }

// One draw gives the coin (high half) and, when it falls, the pool index (low half).
void PackedConn::maybeAppendPackedPadding() {
  if (paddingThreshold_ == 0) return;
  const uint64_t v = rng_.Uint64();
  if ((v >> 32) < paddingThreshold_) writeBuf_.Push(padPool_[size_t(((v & 0xFFFFFFFFu) * padPool_.size()) >> 32)]);
}

size_t PackedConn::appendRuns(std::span<const uint8_t> p) {
  const size_t runs = p.size() / 3;
  const auto& enc = table_->layout.encodeGroup;
  const uint8_t* in = p.data();
  [[maybe_unused]] const bool vector = vectorWrite_ && vectorSteps.load(std::memory_order_relaxed);
  if (paddingThreshold_ == 0) {
    uint8_t* out = writeBuf_.Tail(4 * runs);
    size_t r = 0;
#if defined(__x86_64__)
    if (vector) {
      const SpellTables t{enc.data(), splitHints_ ? hintParts_.data() : nullptr, nullptr, 0};
      r = SpellRunsAVX2(in, p.size(), runs, t, 0, rng_, rng2_, out);
      in += 3 * r;
    }
#endif
    for (; r < runs; ++r, in += 3, out += 4) {
      const uint8_t a = in[0], b = in[1], c = in[2];
      out[0] = enc[a >> 2];
      out[1] = enc[((a << 4) & 0x3F) | (b >> 4)];
      out[2] = enc[((b << 2) & 0x3F) | (c >> 6)];
      out[3] = enc[c & 0x3F];
    }
    writeBuf_.Advance(4 * runs);
    return 3 * runs;
  }
  // Every group may bring one padding byte: write both and count the padding only when its
  // coin falls, so the loop has no branch on the coin. One 64-bit draw gives the coins of two
  // groups (a 32-bit half each, compared with the threshold as a single draw would be), and
  // the pool index comes from the low bits of the half whose coin fell; the run's two draws
  // come from two generators, so their steps do not wait on each other.
  uint8_t* const start = writeBuf_.Tail(8 * runs);
  uint8_t* out = start;
  const uint64_t threshold = paddingThreshold_;
  const uint8_t* pool = padPool_.data();
  const uint32_t pool_n = uint32_t(padPool_.size());
  size_t r = 0;
#if defined(__x86_64__)
  if (vector) {
    const SpellTables t{enc.data(), splitHints_ ? hintParts_.data() : nullptr, poolVec_.data(), pool_n};
    r = SpellRunHalvesAVX2(in, p.size(), runs, t, threshold, rng_, rng2_, out);
    r += SpellRunsAVX2(in + 3 * r, p.size() - 3 * r, runs - r, t, threshold, rng_, rng2_, out);
    in += 3 * r;
  }
#endif
  SudokuRand rng = rng_, rng2 = rng2_;  // local copies stay in registers across the byte stores
  auto group = [&](uint32_t coin, uint8_t g) {
    *out = pool[((coin & 0xFFFFu) * pool_n) >> 16];
    out += coin < threshold;
    *out++ = enc[g];
  };
  for (; r < runs; ++r, in += 3) {
    const uint8_t a = in[0], b = in[1], c = in[2];
    const uint64_t v1 = rng.Uint64(), v2 = rng2.Uint64();
    group(uint32_t(v1 >> 32), uint8_t(a >> 2));
    group(uint32_t(v1), uint8_t(((a << 4) & 0x3F) | (b >> 4)));
    group(uint32_t(v2 >> 32), uint8_t(((b << 2) & 0x3F) | (c >> 6)));
    group(uint32_t(v2), uint8_t(c & 0x3F));
  }
  rng2_ = rng2;
  rng_ = rng;
  writeBuf_.Advance(size_t(out - start));
  return 3 * runs;
}

void PackedConn::appendPackedGroup(uint8_t g) {
  maybeAppendPackedPadding();
  writeBuf_.Push(table_->layout.encodeGroup[g & 0x3F]);
}

void PackedConn::BitStep(uint8_t b) {
  bitBuf_ = (bitBuf_ << 8) | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    const uint8_t g = uint8_t(bitBuf_ >> bitCount_);
    bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
    appendPackedGroup(g);
  }
}

size_t PackedConn::writeProtectedPrefix(std::span<const uint8_t> p) {
  const size_t m = std::min(p.size(), kProtectedPrefix);
  // The bound is drawn afresh at every test: one byte always, a second one half the time.
  for (int i = 0; i < 1 + rng_.Intn(2); ++i) appendForcedPadding();
  int gap = 1 + rng_.Intn(2), count = 0;
  for (size_t i = 0; i < m; ++i) {
    BitStep(p[i]);
    if (++count == gap) {
      appendForcedPadding();
      gap = 1 + rng_.Intn(2);
      count = 0;
    }
  }
  return m;
}

awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t(0);
  if (!c_ || !table_ || padPool_.empty()) co_return ErrClosedPipe;
  auto guard = co_await writeMu_.Lock();
  const size_t n = p.size();
  writeBuf_.Clear();
  writeBuf_.Reserve(paddingThreshold_ != 0 ? 3 * n / 2 + 32 : (n + 2) / 3 * 4 + 32);
  size_t i = writeProtectedPrefix(p);
  while (i < n && bitCount_ != 0) BitStep(p[i++]);
  if (bitCount_ == 0) i += appendRuns(p.subspan(i));
  while (i < n) BitStep(p[i++]);
  if (bitCount_ > 0) {
    appendPackedGroup(uint8_t(bitBuf_ << (6 - bitCount_)));
    bitBuf_ = 0;
    bitCount_ = 0;
    writeBuf_.Push(padMarker_);
  }
  maybeAppendPackedPadding();
  if (writeBuf_.Size() > 0) {
    auto w = co_await c_->Write(writeBuf_.Bytes());
    if (!w) co_return w.error();
  }
  co_return n;
}

awaitable<Result<void>> PackedConn::Flush() {
  if (!c_ || !table_ || padPool_.empty()) co_return ErrClosedPipe;
  auto guard = co_await writeMu_.Lock();
  writeBuf_.Clear();
  if (bitCount_ > 0) {
    writeBuf_.Push(table_->layout.encodeGroup[uint8_t(bitBuf_ << (6 - bitCount_)) & 0x3F]);
    bitBuf_ = 0;
    bitCount_ = 0;
    writeBuf_.Push(padMarker_);
  }
  maybeAppendPackedPadding();
  if (writeBuf_.Size() == 0) co_return Ok();
  auto w = co_await c_->Write(writeBuf_.Bytes());
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return ErrClosedPipe;
  if (pendingData_.available() > 0) co_return pendingData_.Drain(b);
  for (;;) {
    auto r = co_await c_->Read(std::span(rawBuf_.get(), packedReadSize(b.size())));
    const size_t got = r ? *r : 0;
    const uint8_t* raw = rawBuf_.get();
    // The bytes are decoded straight into the caller's buffer when it holds all that the raw
    // bytes can give (six bits a byte, and the few that a step writes past its end).
    uint8_t* stage = b.size() >= got / 4 * 3 + 64 ? b.data() : stage_.get();
    bool miss = false;
    const bool vector = vectorRead_ && vectorSteps.load(std::memory_order_relaxed);
    const size_t o = DecodePacked(raw, got, kind_.data(), vector ? nibbles_.data() : nullptr, readBitBuf_, readBits_,
                                  stage, groups_.get(), &miss);
    if (miss) co_return ErrMapMiss;
    const size_t direct = std::min(o, b.size());
    if (stage != b.data()) std::memcpy(b.data(), stage, direct);
    pendingData_.append(std::span<const uint8_t>(stage + direct, o - direct));
    size_t pos = direct;
    if (!r) {
      if (Is(r.error(), ErrEOF)) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
      if (pos > 0) co_return pos;
      if (pendingData_.available() > 0) co_return pendingData_.Drain(b);
      co_return r.error();
    }
    if (pos > 0) co_return pos;
  }
}

}  // namespace engine::transport::sudoku::obfs
