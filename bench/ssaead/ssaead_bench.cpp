// Seal throughput of each AEAD method on 16383-byte chunks, against OpenSSL's EVP
// AES-128-GCM sealing the same chunk layout, in alternating rounds; one
// "<method>_seal_vs_evp_aes128gcm: N" line each, AEGIS-128L last.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace aead = engine::transport::shadowsocks::shadowaead;

namespace {

constexpr size_t kPayload = 16383;
// A two-byte length, its tag, the payload and its tag, back to back. Sealing is done in place, so
// each tag needs its room directly behind the text it covers.
constexpr size_t kChunk = 2 + aead::kTagSize + kPayload + aead::kTagSize;
constexpr size_t kBytes = 64u << 20;  // per measurement

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// MB/s of sealing kBytes as chunks with the writer's layout and nonce steps.
template <class SealFn>
double Throughput(SealFn&& seal, size_t nonceSize) {
  // One buffer serves all chunks, so the payload sealed in one pass is the previous pass's
  // ciphertext.
  std::vector<uint8_t> buf(kChunk);
  uint8_t nonce[aead::kMaxNonceSize] = {};
  // The division rounds down: 67108864 / 16383 gives 4096 whole chunks, or 67104768 payload bytes.
  const size_t chunks = kBytes / kPayload;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < chunks; ++i) {
    // The previous pass encrypted these two bytes in place, so the length is written again for
    // each chunk, high byte first: 16383 becomes 0x3f, 0xff.
    buf[0] = uint8_t(kPayload >> 8);
    buf[1] = uint8_t(kPayload);
    seal(nonce, buf.data(), 2);
    // The nonce moves on after each seal, twice per chunk, so the length and the payload never
    // share one.
    aead::Increment(nonce, nonceSize);
    seal(nonce, buf.data() + 2 + aead::kTagSize, kPayload);
    aead::Increment(nonce, nonceSize);
  }
  // The result counts payload bytes alone, in units of 10^6; the length and the tags cost time but
  // add nothing to the figure.
  return double(chunks * kPayload) / 1e6 / Seconds(std::chrono::steady_clock::now() - start);
}

// Expects ctx to hold the cipher and key already. The nonce size passed below, 12 bytes, is the
// default for GCM in EVP.
double EvpThroughput(EVP_CIPHER_CTX* ctx) {
  return Throughput(
      [ctx](const uint8_t* nonce, uint8_t* p, size_t n) {
        int len = 0;
        // With a null cipher and key, EVP keeps the key schedule and sets only the nonce, so
        // keying is not part of the measured time.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, p, &len, p, int(n));
        // GCM has no final block to write, so p + n stays free for the tag fetched next.
        EVP_EncryptFinal_ex(ctx, p + n, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aead::kTagSize, p + n);
      },
      12);
}

struct Method {
  const char* key;
  engine::Result<aead::AEADPtr> (*make)(std::span<const uint8_t>);
  size_t keySize;
};

// Function pointers do not convert between signatures, so this and the next three functions
// present their constructors under the exact type of Method::make.
engine::Result<aead::AEADPtr> Aegis128L(std::span<const uint8_t> k) { return aead::NewAEGIS128L(k); }
engine::Result<aead::AEADPtr> Aegis256(std::span<const uint8_t> k) { return aead::NewAEGIS256(k); }
engine::Result<aead::AEADPtr> Deoxys(std::span<const uint8_t> k) { return aead::NewDeoxysII256(k); }
engine::Result<aead::AEADPtr> Aez(std::span<const uint8_t> k) { return aead::NewAEZ384(k); }

}  // namespace

int main() {
  const Method methods[] = {
      {"aes128gcmsiv", aead::NewAESGCMSIV, 16},
      {"aes256gcmsiv", aead::NewAESGCMSIV, 32},
      {"lea128gcm", aead::NewLEAGCM, 16},
      {"lea256gcm", aead::NewLEAGCM, 32},
      {"rabbit128poly1305", aead::NewRabbit128Poly1305, 16},
      {"ascon128", aead::NewAscon128, 16},
      {"ascon128a", aead::NewAscon128a, 16},
      {"deoxysii256", Deoxys, 32},
      {"aez384", Aez, 48},
      {"aegis256", Aegis256, 32},
      {"aegis128l", Aegis128L, 16},
  };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t evpKey[16] = {1, 2, 3};
  // Sets the cipher and key once, without a nonce; each later EvpThroughput call relies on this
  // state.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, evpKey, nullptr);
  for (const auto& m : methods) {
    std::vector<uint8_t> key(m.keySize, 7);
    auto a = m.make(key);
    if (!a) {
      std::fprintf(stderr, "%s: %s\n", m.key, a.error().Message().c_str());
      return 1;
    }
    // Borrowed from a, which lives to the end of this iteration and so outlasts the rounds that
    // use the pointer.
    aead::AEAD* ours = a->get();
    const size_t nonceSize = ours->NonceSize();
    zup::bench::RatioRounds rounds(std::string(m.key) + "_seal_vs_evp_aes128gcm");
    zup::bench::Alternate(
        [&] {
          return Throughput([ours](const uint8_t* nonce, uint8_t* p, size_t n) { (void)ours->Seal(nonce, p, n); },
                            nonceSize);
        },
        [&] { return EvpThroughput(ctx); },
        [&](double o, double e) { rounds.Add(o / e, "%s %.0f MB/s, EVP aes-128-gcm %.0f MB/s", m.key, o, e); });
    rounds.PrintMedian();
  }
  EVP_CIPHER_CTX_free(ctx);
  return 0;
}
