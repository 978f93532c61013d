#include "core/engine/transport/hysteria/obfs/obfs.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/engine/common/utils/forks.h"

namespace engine::transport::hysteria::obfs {

namespace {

// A vector of W bytes, on which ^= works byte by byte. W must divide 64 for the rounds below.
template <size_t W>
struct XorLanes {
  typedef uint8_t type __attribute__((vector_size(W)));
};

// The 64-byte rounds of XorRepeatedKey in W-byte steps; the count done (a multiple of 64).
// Each round loads all its steps before it stores, so in == out is safe.
template <size_t W>
__attribute__((always_inline)) inline size_t XorRounds(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  using V = typename XorLanes<W>::type;
  constexpr size_t kSteps = 64 / W;
  // Two copies of the key fill one 64-byte round, so step j can take its key bytes at j * W for
  // either width. With W = 16 there are four steps, with W = 32 two.
  uint8_t twice[64];
  std::memcpy(twice, key, 32);
  std::memcpy(twice + 32, key, 32);
  V k[kSteps], v[kSteps];
  for (size_t j = 0; j < kSteps; j++) std::memcpy(&k[j], twice + j * W, W);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (size_t j = 0; j < kSteps; j++) std::memcpy(&v[j], in + i + j * W, W);
    for (size_t j = 0; j < kSteps; j++) v[j] ^= k[j];
    for (size_t j = 0; j < kSteps; j++) std::memcpy(out + i + j * W, &v[j], W);
  }
  return i;
}

size_t XorRounds16(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  return XorRounds<16>(in, out, n, key);
}
#if defined(__x86_64__) && !defined(__AVX2__)
// 256-bit steps where the processor has them, chosen at run time; not 512-bit ones, which on
// many processors lower the core's clock for the rest of the packet's work.
__attribute__((target("avx2"))) size_t XorRounds32(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  // The template is always inlined, so its body is compiled here with this function's AVX2 target.
  return XorRounds<32>(in, out, n, key);
}
// A call made before this is initialised reads false and takes the 16-byte path, which gives the
// same bytes.
const bool kXorAVX2 = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

// Computes out[i] = in[i] ^ key[i % 32], so a second pass with the same key restores the input.
// The ranges must be the same or disjoint. For n = 100 the rounds do 64 bytes, the word loop 32
// and the byte loop the last 4.
void XorRepeatedKey(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
#if defined(__x86_64__) && !defined(__AVX2__)
  size_t i = kXorAVX2 ? XorRounds32(in, out, n, key) : XorRounds16(in, out, n, key);
#else
  size_t i = XorRounds16(in, out, n, key);
#endif
  // Under 64 bytes left: key positions go on from 0, as 64 is a multiple of 32.
  uint64_t kw[4];
  std::memcpy(kw, key, 32);
  for (; i + 32 <= n; i += 32) {
    for (int w = 0; w < 4; w++) {
      uint64_t v;
      std::memcpy(&v, in + i + 8 * w, 8);
      v ^= kw[w];
      std::memcpy(out + i + 8 * w, &v, 8);
    }
  }
  for (; i < n; i++) out[i] = in[i] ^ key[i % 32];
}

namespace {
// Ranges that merely touch do not overlap: with a at 0..10 and b starting at 10, the second test
// fails.
bool Overlap(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) { return a < b + bn && b < a + an; }
}  // namespace

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  if (n) std::memmove(out.data(), in.data(), n);
  return n;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

// Packets lie at a fixed stride of headroom plus segment, and just the final one may have a
// different length. With a headroom of 8 and a segment of 1200 they start at 0, 1208 and 2416. A
// false return can come after some packets were already masked.
bool Obfuscator::ObfuscateBatchInPlace(uint8_t* buf, size_t segment, size_t count, size_t last) {
  const auto h = Headroom();
  if (!h) return false;
  for (size_t i = 0; i < count; i++) {
    if (!ObfuscateInPlace(buf + i * (*h + segment), i + 1 < count ? segment : last)) return false;
  }
  return true;
}

void Obfuscator::DeobfuscateBatchInPlace(std::span<std::span<uint8_t>> ds) {
  for (auto& d : ds) d = DeobfuscateInPlace(d);
}

// hash_ is built from the member, as the parameter has been moved from by then; key_ must
// therefore be declared before hash_. An empty rand selects the salt pool.
XPlusObfuscator::XPlusObfuscator(std::vector<uint8_t> key, std::function<void(std::span<uint8_t>)> rand)
    : key_(std::move(key)), hash_(key_), rand_(std::move(rand)) {}

XPlusObfuscator::~XPlusObfuscator() = default;

SaltPool::~SaltPool() {
  if (!pool_.empty()) sodium_memzero(pool_.data(), pool_.size());
  sodium_memzero(key_.data(), key_.size());
}

// Expands the key into a new pool, whose first bytes become the next key and are wiped from the
// pool. Salts already handed out therefore cannot be derived again from what remains in memory.
// Unused salts of the old pool are dropped.
void SaltPool::Refill(size_t atLeast) {
  // A child must not go on with its parent's key.
  const uint64_t forks = common::utils::ForkGeneration();
  if (forks != forks_) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key_.data(), key_.size());
    forks_ = forks;
  }
  pool_.resize(key_.size() + std::max<size_t>(4096, atLeast));
  randombytes_buf_deterministic(pool_.data(), pool_.size(), key_.data());
  std::memcpy(key_.data(), pool_.data(), key_.size());
  sodium_memzero(pool_.data(), key_.size());
  at_ = key_.size();
}

void SaltPool::Fill(std::span<uint8_t> salt) {
  // The fork check comes before any salt is taken, or parent and child would hand out the same
  // ones.
  if (at_ + salt.size() > pool_.size() || forks_ != common::utils::ForkGeneration()) Refill(salt.size());
  std::memcpy(salt.data(), pool_.data() + at_, salt.size());
  sodium_memzero(pool_.data() + at_, salt.size());
  at_ += salt.size();
}

bool XPlusObfuscator::Salt(std::span<uint8_t> salt) {
  if (rand_) {
    rand_(salt);
  } else {
    salts_.Fill(salt);
  }
  return true;
}

// The buffer must hold kSaltLen + n bytes with the payload already at kSaltLen; the salt
// overwrites what stood before it and stays unmasked for the receiver.
bool XPlusObfuscator::ObfuscateInPlace(uint8_t* p, size_t n) {
  const std::span<uint8_t> salt(p, kSaltLen);
  if (!Salt(salt)) return false;
  uint8_t d[32];
  hash_.Digest(salt.data(), d);
  XorRepeatedKey(p + kSaltLen, p + kSaltLen, n, d);
  return true;
}

// Same layout as the base version. The salts array points into buf, which works because the XOR
// touches only the bodies behind them.
bool XPlusObfuscator::ObfuscateBatchInPlace(uint8_t* buf, size_t segment, size_t count, size_t last) {
  const size_t stride = kSaltLen + segment;
  std::array<const uint8_t*, kLanes> salts;
  std::array<std::array<uint8_t, 32>, kLanes> keys;
  for (size_t at = 0; at < count; at += kLanes) {
    const size_t n = std::min(kLanes, count - at);
    for (size_t i = 0; i < n; i++) {
      uint8_t* p = buf + (at + i) * stride;
      if (!Salt(std::span<uint8_t>(p, kSaltLen))) return false;
      salts[i] = p;
    }
    hash_.Digests(std::span(salts).first(n), std::span(keys).first(n));
    for (size_t i = 0; i < n; i++) {
      uint8_t* body = buf + (at + i) * stride + kSaltLen;
      // Only the very last packet of the batch, not of each group, takes the length last.
      XorRepeatedKey(body, body, at + i + 1 < count ? segment : last, keys[i].data());
    }
  }
  return true;
}

// Packets with nothing after the salt become empty spans but keep their place, so callers can
// match results by index. which maps a hash lane back to its packet: if the second of three is too
// short, it holds 0 and 2.
void XPlusObfuscator::DeobfuscateBatchInPlace(std::span<std::span<uint8_t>> ds) {
  std::array<const uint8_t*, kLanes> salts;
  std::array<size_t, kLanes> which;
  std::array<std::array<uint8_t, 32>, kLanes> keys;
  for (size_t at = 0; at < ds.size(); at += kLanes) {
    const size_t end = std::min(ds.size(), at + kLanes);
    size_t n = 0;
    for (size_t i = at; i < end; i++) {
      if (ds[i].size() <= kSaltLen) {
        ds[i] = {};
        continue;
      }
      salts[n] = ds[i].data();
      which[n++] = i;
    }
    hash_.Digests(std::span(salts).first(n), std::span(keys).first(n));
    for (size_t k = 0; k < n; k++) {
      auto body = ds[which[k]].subspan(kSaltLen);
      XorRepeatedKey(body.data(), body.data(), body.size(), keys[k].data());
      ds[which[k]] = body;
    }
  }
}

// The result is a view into d, past the salt, and lives no longer than that buffer.
std::span<uint8_t> XPlusObfuscator::DeobfuscateInPlace(std::span<uint8_t> d) {
  if (d.size() <= kSaltLen) return {};
  uint8_t k[32];
  hash_.Digest(d.data(), k);
  auto body = d.subspan(kSaltLen);
  XorRepeatedKey(body.data(), body.data(), body.size(), k);
  return body;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // 0 means failure, as a success returns at least kSaltLen, even for an empty payload.
  if (out.size() < in.size() + kSaltLen) return 0;
  auto salt = out.first(kSaltLen);
  if (!Salt(salt)) return 0;
  uint8_t d[32];
  hash_.Digest(salt.data(), d);
  if (Overlap(in.data(), in.size(), out.data() + kSaltLen, in.size())) {
    // in and out may overlap only when out starts before in; copy from the end backwards.
    for (size_t i = in.size(); i-- > 0;) out[kSaltLen + i] = in[i] ^ d[i % 32];
  } else {
    XorRepeatedKey(in.data(), out.data() + kSaltLen, in.size(), d);
  }
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  uint8_t d[32];
  // The key must be taken before the body is written: with out at the start of in, the loop below
  // overwrites the salt.
  hash_.Digest(in.data(), d);
  const size_t n = in.size() - kSaltLen;
  if (Overlap(in.data() + kSaltLen, n, out.data(), n)) {
    // Going forwards suits that case, as byte i is written kSaltLen places behind the one being
    // read.
    for (size_t i = 0; i < n; i++) out[i] = in[kSaltLen + i] ^ d[i % 32];
  } else {
    XorRepeatedKey(in.data() + kSaltLen, out.data(), n, d);
  }
  return n;
}

}  // namespace engine::transport::hysteria::obfs
