#include "core/engine/transport/hysteria/obfs/sha256.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

// The helpers taking vectors by value are only ever inlined into the functions built for
// their width, so the calling convention the compiler warns about is never used.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace engine::transport::hysteria::obfs {

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t Load32BE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void Store32BE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// V is uint32_t (one message) or a vector of 32-bit lanes (one message per lane): the same
// steps serve both.
template <class V>
__attribute__((always_inline)) inline V Ror(const V& x, int n) {
  return (x >> n) | (x << (32 - n));
}

// One round; the callers rotate the names instead of the values.
template <class V>
__attribute__((always_inline)) inline void Round(const V& a, const V& b, const V& c, V& d, const V& e, const V& f,
                                                 const V& g, V& h, const V& kw) {
  const V t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + (g ^ (e & (f ^ g))) + kw;
  d += t1;
  h = t1 + (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) | (c & (a | b)));
}

// s: the state, w: the block's 16 words (overwritten by the schedule).
template <class V>
__attribute__((always_inline)) inline void Compress(V s[8], V w[16]) {
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  for (int t = 0; t < 64; t += 8) {
    if (t >= 16) {
      for (int i = t; i < t + 8; i++) {
        const V x = w[(i - 15) & 15], y = w[(i - 2) & 15];
        w[i & 15] += (Ror(x, 7) ^ Ror(x, 18) ^ (x >> 3)) + w[(i - 7) & 15] + (Ror(y, 17) ^ Ror(y, 19) ^ (y >> 10));
      }
    }
    const V* wt = w + (t & 15);
    Round(a, b, c, d, e, f, g, h, wt[0] + kK[t]);
    Round(h, a, b, c, d, e, f, g, wt[1] + kK[t + 1]);
    Round(g, h, a, b, c, d, e, f, wt[2] + kK[t + 2]);
    Round(f, g, h, a, b, c, d, e, wt[3] + kK[t + 3]);
    Round(e, f, g, h, a, b, c, d, wt[4] + kK[t + 4]);
    Round(d, e, f, g, h, a, b, c, wt[5] + kK[t + 5]);
    Round(c, d, e, f, g, h, a, b, wt[6] + kK[t + 6]);
    Round(b, c, d, e, f, g, h, a, wt[7] + kK[t + 7]);
  }
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
  s[4] += e;
  s[5] += f;
  s[6] += g;
  s[7] += h;
}

void CompressBlock(uint32_t s[8], const uint8_t* block) {
  uint32_t w[16];
  for (int t = 0; t < 16; t++) w[t] = Load32BE(block + 4 * t);
  Compress(s, w);
}

template <size_t L>
struct LaneVector {
  typedef uint32_t type __attribute__((vector_size(4 * L)));
};

struct Job {
  const uint32_t* mid;
  const uint32_t* words;  // the tail's words, the salt's bytes zero
  const uint8_t* tail;
  size_t saltAt, blocks;
  const uint8_t* const* salts;
  size_t n;  // 1 to L; the lanes past n hash the first salt again and are not stored
  std::array<uint8_t, 32>* out;
};

template <size_t L>
__attribute__((always_inline)) inline void HashLanes(const Job& j) {
  using V = typename LaneVector<L>::type;
  V w[32];
  for (size_t t = 0; t < 16 * j.blocks; t++) w[t] = V{} + j.words[t];
  // Only the four or five words the salt touches differ from lane to lane.
  const size_t first = j.saltAt / 4, count = (j.saltAt + SaltedSHA256::kSaltLen - 1) / 4 - first + 1;
  for (size_t lane = 0; lane < L; lane++) {
    uint8_t m[20];
    std::memcpy(m, j.tail + 4 * first, sizeof m);
    std::memcpy(m + (j.saltAt - 4 * first), j.salts[lane < j.n ? lane : 0], SaltedSHA256::kSaltLen);
    for (size_t k = 0; k < count; k++) w[first + k][lane] = Load32BE(m + 4 * k);
  }
  V s[8];
  for (int i = 0; i < 8; i++) s[i] = V{} + j.mid[i];
  for (size_t b = 0; b < j.blocks; b++) Compress(s, w + 16 * b);
  for (size_t lane = 0; lane < j.n; lane++) {
    for (int i = 0; i < 8; i++) Store32BE(j.out[lane].data() + 4 * i, s[i][lane]);
  }
}
// Four lanes are the baseline's 128-bit registers; eight are built for the processors with
// AVX2, once more with the rotations AVX-512 gives 256-bit registers, and chosen at run time.
// Never 512-bit registers: on many processors they lower the core's clock for a while after,
// which slows all the rest of the packet's work by more than the wider hashing saves.
void Hash4(const Job& j) { HashLanes<4>(j); }
#if defined(__x86_64__)
__attribute__((target("avx2"))) void Hash8(const Job& j) { HashLanes<8>(j); }
__attribute__((target("avx2,avx512vl,prefer-vector-width=256"))) void Hash8Rotate(const Job& j) { HashLanes<8>(j); }
#endif

const SaltedSHA256::Lanes kWidest = [] {
#if defined(__x86_64__)
  __builtin_cpu_init();  // static initialisers may run before the library's own
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512vl")) return SaltedSHA256::Lanes::k8Rotate;
  if (__builtin_cpu_supports("avx2")) return SaltedSHA256::Lanes::k8;
#endif
  return SaltedSHA256::Lanes::k4;
}();

}  // namespace

SaltedSHA256::SaltedSHA256(std::span<const uint8_t> prefix) {
  std::copy(std::begin(kInit), std::end(kInit), mid_.begin());
  const size_t whole = prefix.size() / 64;
  for (size_t b = 0; b < whole; b++) CompressBlock(mid_.data(), prefix.data() + 64 * b);
  saltAt_ = prefix.size() % 64;
  if (saltAt_) std::memcpy(tail_.data(), prefix.data() + 64 * whole, saltAt_);
  const size_t end = saltAt_ + kSaltLen;
  tail_[end] = 0x80;
  // The 0x80 byte and the 8-byte length must fit behind the salt.
  blocks_ = end + 1 + 8 <= 64 ? 1 : 2;
  const uint64_t bits = uint64_t(prefix.size() + kSaltLen) * 8;
  for (int i = 0; i < 8; i++) tail_[64 * blocks_ - 1 - i] = uint8_t(bits >> (8 * i));
  for (size_t t = 0; t < 16 * blocks_; t++) words_[t] = Load32BE(tail_.data() + 4 * t);
}

SaltedSHA256::~SaltedSHA256() {
  sodium_memzero(mid_.data(), sizeof mid_);
  sodium_memzero(tail_.data(), tail_.size());
  sodium_memzero(words_.data(), sizeof words_);
}

SaltedSHA256::Lanes SaltedSHA256::Widest() { return kWidest; }

void SaltedSHA256::Digest(const uint8_t* salt, uint8_t out[32]) const {
  uint8_t m[128];
  std::memcpy(m, tail_.data(), 64 * blocks_);
  std::memcpy(m + saltAt_, salt, kSaltLen);
  uint32_t s[8];
  std::copy(mid_.begin(), mid_.end(), s);
  for (size_t b = 0; b < blocks_; b++) CompressBlock(s, m + 64 * b);
  for (int i = 0; i < 8; i++) Store32BE(out + 4 * i, s[i]);
}

void SaltedSHA256::Digests(std::span<const uint8_t* const> salts, std::span<std::array<uint8_t, 32>> out,
                           Lanes lanes) const {
  const size_t n = std::min(salts.size(), out.size());
  const Lanes widest = Widest();
  const Lanes w = lanes == Lanes::kBest ? widest : std::min(lanes, widest);
  size_t i = 0;
  while (i < n) {
    const size_t left = n - i;
    Job j{mid_.data(), words_.data(), tail_.data(), saltAt_, blocks_, salts.data() + i, 0, out.data() + i};
#if defined(__x86_64__)
    if (w >= Lanes::k8 && left > 4) {
      j.n = std::min<size_t>(left, 8);
      if (w == Lanes::k8Rotate) Hash8Rotate(j);
      else Hash8(j);
      i += j.n;
      continue;
    }
#endif
    if (w >= Lanes::k4 && left > 1) {
      j.n = std::min<size_t>(left, 4);
      Hash4(j);
      i += j.n;
      continue;
    }
    Digest(salts[i], out[i].data());
    i++;
  }
}

}  // namespace engine::transport::hysteria::obfs
