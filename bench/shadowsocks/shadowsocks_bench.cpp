/*
 * Measures how fast our AEAD code seals Shadowsocks chunks in memory, against OpenSSL's EVP
 * interface with the same cipher and chunk size. Ours and Evp each return MB/s of payload, Rounds
 * alternates them and records the ratio, and main prints the median per cipher. No sockets are
 * involved. Our side also seals a length field per chunk, which the EVP side does not.
 */
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace ss = engine::transport::shadowsocks::shadowaead;

namespace {

constexpr size_t kChunk = 16383;
constexpr int kRounds = 20000;  // about 330 MB per figure

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Our chunk sealing: length and payload, each with its own nonce step, as the writer does.
double Ours(engine::Result<ss::CipherPtr> (*make)(std::span<const uint8_t>), size_t key) {
  // The buffer holds 2 length bytes, a 16-byte tag, the payload and another 16-byte tag, so the
  // payload starts at offset 18. The salt is as long as the key but at least 16 bytes.
  std::vector<uint8_t> psk(key, 7), salt(key < 16 ? 16 : key, 3), buf(2 + 16 + kChunk + 16);
  auto aead = *(*make(psk))->Encrypter(salt);
  uint8_t nonce[ss::kMaxNonceSize] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Seal encrypts in place, so the length has to be written again for each chunk: 16383 is
    // 0x3fff, giving 0x3f and 0xff.
    buf[0] = kChunk >> 8;
    buf[1] = kChunk & 0xff;
    (void)aead->Seal(nonce, buf.data(), 2);
    // Each seal needs its own nonce, so it steps twice per chunk.
    ss::Increment(nonce, aead->NonceSize());
    (void)aead->Seal(nonce, buf.data() + 18, kChunk);
    ss::Increment(nonce, aead->NonceSize());
  }
  return double(kChunk) * kRounds / Seconds(std::chrono::steady_clock::now() - t0) / 1e6;
}

double Evp(const EVP_CIPHER* alg, size_t key) {
  std::vector<uint8_t> k(key, 7), buf(kChunk + 16);
  uint8_t nonce[12] = {}, tag[16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, alg, nullptr, k.data(), nonce);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    int len;
    nonce[0] = uint8_t(i);
    // Null cipher and key keep the key schedule set up before the loop, so only the nonce changes
    // and key setup stays out of the timing.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(c, buf.data(), &len, buf.data(), int(kChunk));
    EVP_EncryptFinal_ex(c, buf.data() + kChunk, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  EVP_CIPHER_CTX_free(c);
  return double(kChunk) * kRounds / Seconds(std::chrono::steady_clock::now() - t0) / 1e6;
}

// One cipher's rounds: ours beside OpenSSL's EVP.
void Rounds(zup::bench::RatioRounds& rounds, const char* name, engine::Result<ss::CipherPtr> (*make)(std::span<const uint8_t>),
            const EVP_CIPHER* alg, size_t key) {
  zup::bench::Alternate([&] { return Ours(make, key); }, [&] { return Evp(alg, key); }, [&](double ours, double evp) {
    rounds.Add(ours / evp, "%s ours %.0f MB/s, openssl evp %.0f MB/s", name, ours, evp);
  });
}

}  // namespace

int main() {
  zup::bench::RatioRounds chacha("aead_seal_vs_evp_chacha20poly1305"), aes("aead_seal_vs_evp_aes128gcm");
  // The last argument is the key length in bytes, which has to fit both the cipher of our side and
  // the EVP one.
  Rounds(aes, "aes-128-gcm", ss::AESGCM, EVP_aes_128_gcm(), 16);
  Rounds(chacha, "chacha20-ietf-poly1305", ss::Chacha20Poly1305, EVP_chacha20_poly1305(), 32);
  chacha.PrintMedian();
  aes.PrintMedian();
  return 0;
}
