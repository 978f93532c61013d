// MD5_* and SHA1_* keep the HMAC states on the stack, so a frame's MAC costs no allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/engine/transport/ssr/tools/tools.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <mutex>

#include "core/engine/common/utils/fastrand.h"
#include "core/engine/ntp/ntp.h"

namespace engine::transport::ssr::tools {
namespace {

// MD5 and SHA-1 both work on 64-byte blocks, so one constant sizes the HMAC pads for either.
constexpr size_t kBlock = 64;

// Static adapter that lets Hmac and Digest be written once for both hashes. kSize must not exceed
// the 20 bytes of Sum::b, because Final writes straight into it.
struct MD5Algo {
  using Ctx = MD5_CTX;
  static constexpr size_t kSize = 16;
  static void Init(Ctx* c) { MD5_Init(c); }
  static void Update(Ctx* c, const uint8_t* p, size_t n) { MD5_Update(c, p, n); }
  static void Final(uint8_t* out, Ctx* c) { MD5_Final(out, c); }
};
struct SHA1Algo {
  using Ctx = SHA_CTX;
  static constexpr size_t kSize = 20;
  static void Init(Ctx* c) { SHA1_Init(c); }
  static void Update(Ctx* c, const uint8_t* p, size_t n) { SHA1_Update(c, p, n); }
  static void Final(uint8_t* out, Ctx* c) { SHA1_Final(out, c); }
};

// Hashes inner = H((key ^ 0x36) || m1 || m2), then H((key ^ 0x5c) || inner). The parts are fed in
// order without being joined in a buffer, so where a key or message is split does not change the
// result.
template <class A>
Sum Hmac(std::span<const uint8_t> ka, std::span<const uint8_t> kb, std::span<const uint8_t> m1,
         std::span<const uint8_t> m2) {
  uint8_t key[kBlock] = {};
  typename A::Ctx c;
  // Only a key longer than the block is hashed first. Parts of 16 and 48 bytes total 64 and are
  // copied as they are; one byte more and the key becomes its digest, with zeros filling the rest
  // of the block.
  if (ka.size() + kb.size() > kBlock) {
    A::Init(&c);
    if (!ka.empty()) A::Update(&c, ka.data(), ka.size());
    if (!kb.empty()) A::Update(&c, kb.data(), kb.size());
    A::Final(key, &c);
  } else {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!ka.empty()) std::memcpy(key, ka.data(), ka.size());
    if (!kb.empty()) std::memcpy(key + ka.size(), kb.data(), kb.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
  A::Init(&c);
  A::Update(&c, pad, kBlock);
  if (!m1.empty()) A::Update(&c, m1.data(), m1.size());
  if (!m2.empty()) A::Update(&c, m2.data(), m2.size());
  uint8_t inner[A::kSize];
  A::Final(inner, &c);
  // The outer pad is derived from key again, so key has to stay intact until here.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
  A::Init(&c);
  A::Update(&c, pad, kBlock);
  A::Update(&c, inner, A::kSize);
  Sum s;
  s.n = A::kSize;
  A::Final(s.b.data(), &c);
  // A plain memset before return could be optimised away as a dead store; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  return s;
}

template <class A>
Sum Digest(std::span<const uint8_t> b) {
  typename A::Ctx c;
  A::Init(&c);
  if (!b.empty()) A::Update(&c, b.data(), b.size());
  Sum s;
  s.n = A::kSize;
  A::Final(s.b.data(), &c);
  return s;
}

// Reads each half from its highest byte down, so the result does not depend on host byte order: a
// block starting 01 02 followed by zeros gives s[0] = 0x0201.
void Seed(uint64_t s[2], const uint8_t block[16]) {
  s[0] = s[1] = 0;
  for (int i = 7; i >= 0; --i) s[0] = (s[0] << 8) | block[i];
  for (int i = 15; i >= 8; --i) s[1] = (s[1] << 8) | block[i];
}

Sources Defaults() {
  Sources d;
  d.Secure = [](std::span<uint8_t> b) {
    if (RAND_bytes(b.data(), int(b.size())) != 1) {
      // The system source does not fail short of a broken machine; never send zeros.
      std::abort();
    }
  };
  d.Intn = [](uint64_t n) { return common::utils::FastRandN(n); };
  d.Uint64 = [] { return common::utils::FastRandUint64(); };
  d.UnixNow = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
  };
  return d;
}

// The static is built on first use, which the language makes thread-safe. Later replacement takes
// no lock, so it must not overlap with readers.
Sources& Current() {
  static Sources s = Defaults();
  return s;
}

}  // namespace

Sum HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> msg) { return Hmac<MD5Algo>(key, {}, msg, {}); }
Sum HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> msg) { return Hmac<SHA1Algo>(key, {}, msg, {}); }
Sum HmacMD5(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> m,
            std::span<const uint8_t> m2) {
  return Hmac<MD5Algo>(a, b, m, m2);
}
Sum HmacSHA1(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> m,
             std::span<const uint8_t> m2) {
  return Hmac<SHA1Algo>(a, b, m, m2);
}
Sum MD5Sum(std::span<const uint8_t> b) { return Digest<MD5Algo>(b); }
Sum SHA1Sum(std::span<const uint8_t> b) { return Digest<SHA1Algo>(b); }

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint8_t block[16] = {};
  if (!seed.empty()) std::memcpy(block, seed.data(), std::min<size_t>(seed.size(), 16));
  Seed(s, block);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> seed, int64_t length) {
  uint8_t block[16] = {};
  if (!seed.empty()) std::memcpy(block, seed.data(), std::min<size_t>(seed.size(), 16));
  // Must follow the copy, since it overwrites the seed's first two bytes. Length 0x1234 stores 34
  // 12, and 65541 gives the same state as 5.
  PutLE16(block, uint16_t(uint64_t(length) & 0xffff));
  Seed(s, block);
  // These outputs are discarded; both ends must skip the same number or their sequences diverge.
  for (int i = 0; i < 4; ++i) Next();
}

uint32_t CRC32(std::span<const uint8_t> b) { return CRC32(0, b); }
// Passing the previous result as crc continues a checksum over data that arrives in pieces; 0
// starts a new one.
uint32_t CRC32(uint32_t crc, std::span<const uint8_t> b) {
  return uint32_t(crc32_z(crc, b.data(), b.size()));
}
// Adler-32 starts from 1, not 0, so empty input yields 1.
uint32_t Adler32(std::span<const uint8_t> b) { return uint32_t(adler32_z(1, b.data(), b.size())); }

const Sources& Random() { return Current(); }

// An empty member falls back to a fresh default, not to an earlier override. The returned set has
// every member filled, so passing it back restores the previous state.
Sources SetSourcesForTest(Sources s) {
  Sources old = Current();
  Sources d = Defaults();
  Current().Secure = s.Secure ? std::move(s.Secure) : std::move(d.Secure);
  Current().Intn = s.Intn ? std::move(s.Intn) : std::move(d.Intn);
  Current().Uint64 = s.Uint64 ? std::move(s.Uint64) : std::move(d.Uint64);
  Current().UnixNow = s.UnixNow ? std::move(s.UnixNow) : std::move(d.UnixNow);
  return old;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The size check comes first so that CRYPTO_memcmp never reads past the shorter input.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace engine::transport::ssr::tools
