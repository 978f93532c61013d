// 1,400-byte packets through DataChannel::Encrypt and the peer channel's Decrypt, against bare
// EVP calls that do the same cipher and MAC work on the same buffers (one keyed context per
// direction, only the IV set per packet; for CBC an HMAC state re-initialised per packet), for
// AES-128-GCM, CHACHA20-POLY1305 and AES-256-CBC with SHA256. Each round prints both rates and
// their ratio (ours / bare); the last line is openvpn_data_vs_evp, the smallest of the three
// medians.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/transport/openvpn/data.h"

namespace ov = engine::transport::openvpn;

namespace {

constexpr size_t kPayload = 1400;
// One packet means one encryption plus one decryption, so a timing covers 40000 such pairs,
// 56,000,000 payload bytes.
constexpr int kPackets = 40000;

// Every key has its own fill byte, so a mix-up of directions makes decryption fail instead of
// passing unnoticed.
ov::KeyMaterial Keys(size_t cipher_len) {
  ov::KeyMaterial k;
  k.SendCipherKey.assign(cipher_len, 0x21);
  k.RecvCipherKey.assign(cipher_len, 0x43);
  k.SendHMACKey.assign(64, 0x65);
  k.RecvHMACKey.assign(64, 0x87);
  return k;
}

// Each loop adds a decrypted byte to this; being volatile, it keeps the compiler from dropping the
// results as unused.
volatile size_t sink = 0;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Packets per second through our channel pair.
double Ours(const char* cipher, const char* auth, size_t key_len) {
  const auto km = Keys(key_len);
  // Positional, so it depends on KeyMaterial's field order. Send and receive are swapped: tx
  // encrypts with the 0x21 key, which is the peer's receive key.
  const ov::KeyMaterial peer{km.RecvCipherKey, km.RecvHMACKey, km.SendCipherKey, km.SendHMACKey};
  auto tx = ov::DataChannel::New(&km, cipher, auth, 5, 0);
  auto rx = ov::DataChannel::New(&peer, cipher, auth, 5, 0);
  if (!tx || !rx) std::abort();
  std::vector<uint8_t> payload(kPayload, 0x45);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    auto p = (*tx)->Encrypt(payload);
    if (!p) std::abort();
    auto d = (*rx)->Decrypt(p->Bytes());
    // A failed or short packet aborts the program, so a rate is returned only if the whole run
    // decrypted to the right size.
    if (!d || d->size() != kPayload) std::abort();
    sink += (*d)[0];
  }
  return kPackets / Seconds(std::chrono::steady_clock::now() - t0);
}

// The same work with bare EVP calls: AEAD seal and open with the V2 header and packet id as
// additional data.
double BareAEAD(const EVP_CIPHER* c, size_t key_len) {
  // Packet layout: 4 header bytes, 4 of packet id, 16 of tag, ciphertext from offset 24, 1424
  // bytes in all. One key serves both contexts, since data flows one way only.
  std::vector<uint8_t> key(key_len, 0x21), nonce(12, 0x65);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Sets cipher and key without an IV. The calls in the loop pass null for both and so keep the
  // key schedule.
  EVP_EncryptInit_ex(enc, c, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, c, nullptr, key.data(), nullptr);
  std::vector<uint8_t> payload(kPayload, 0x45), packet(4 + 4 + 16 + kPayload);
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  for (int i = 0; i < kPackets; ++i) {
    uint8_t* p = packet.data();
    // The counter fills the first four nonce bytes and the rest stay fixed, so no nonce repeats
    // within a run.
    std::memcpy(nonce.data(), &i, 4);
    std::memcpy(p + 4, &i, 4);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    // A null output marks the 8 bytes as additional data, which must go in before the payload.
    EVP_EncryptUpdate(enc, nullptr, &n, p, 8);
    EVP_EncryptUpdate(enc, p + 24, &n, payload.data(), int(kPayload));
    EVP_EncryptFinal_ex(enc, p + 24 + kPayload, &n);
    // The tag exists only after EncryptFinal, although it is stored ahead of the ciphertext.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, p + 8);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, p + 8);
    EVP_DecryptUpdate(dec, nullptr, &n, p, 8);
    // Decrypts in place; the next packet is encrypted from payload, which is left untouched.
    EVP_DecryptUpdate(dec, p + 24, &n, p + 24, int(kPayload));
    // Returns 1 only if the tag matches.
    if (EVP_DecryptFinal_ex(dec, p + 24 + kPayload, &n) != 1) std::abort();
    sink += p[24];
  }
  const double rate = kPackets / Seconds(std::chrono::steady_clock::now() - t0);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return rate;
}

// AES-256-CBC with an HMAC-SHA256 over IV and ciphertext, each way.
double BareCBC() {
  std::vector<uint8_t> key(32, 0x21), mackey(32, 0x65), iv(16);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_cbc(), nullptr, key.data(), nullptr);
  // The loop writes the padding itself. With padding on, DecryptUpdate would hold back the last
  // block until a Final call, which the loop does not make.
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mtx = EVP_MAC_CTX_new(mac);
  EVP_MAC_CTX* mrx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  // The key is set once here; the loop's init calls with a null key restart the MAC with the same
  // key.
  EVP_MAC_init(mtx, mackey.data(), mackey.size(), params);
  EVP_MAC_init(mrx, mackey.data(), mackey.size(), params);
  // Rounds up to whole blocks with at least one byte of padding: 1420 / 16 is 88, so 1408 bytes,
  // of which 4 are padding. An exact multiple would gain a full block.
  const size_t ct_len = (4 + kPayload + 16) / 16 * 16;
  std::vector<uint8_t> payload(kPayload, 0x45), packet(4 + 32 + 16 + ct_len), check(32);
  RAND_bytes(iv.data(), 16);
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  size_t m = 0;
  for (int i = 0; i < kPackets; ++i) {
    // Packet layout: 4 header bytes, 32 of MAC, the IV at 36, ciphertext at 52.
    uint8_t* p = packet.data();
    uint8_t* ivp = p + 36;
    uint8_t* ct = ivp + 16;
    std::memcpy(ivp, iv.data(), 16);
    std::memcpy(ct, &i, 4);
    std::memcpy(ct + 4, payload.data(), kPayload);
    std::memset(ct + 4 + kPayload, int(ct_len - 4 - kPayload), ct_len - 4 - kPayload);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, ivp);
    EVP_EncryptUpdate(enc, ct, &n, ct, int(ct_len));
    EVP_MAC_init(mtx, nullptr, 0, nullptr);
    // Runs after encryption because it covers the IV and the ciphertext, 16 + 1408 = 1424 bytes.
    EVP_MAC_update(mtx, ivp, 16 + ct_len);
    EVP_MAC_final(mtx, p + 4, &m, 32);
    // The receiving side checks the MAC before it decrypts; decryption is in place and would
    // overwrite the bytes that the MAC covers.
    EVP_MAC_init(mrx, nullptr, 0, nullptr);
    EVP_MAC_update(mrx, ivp, 16 + ct_len);
    EVP_MAC_final(mrx, check.data(), &m, 32);
    if (std::memcmp(check.data(), p + 4, 32) != 0) std::abort();
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, ivp);
    EVP_DecryptUpdate(dec, ct, &n, ct, int(ct_len));
    // The first payload byte, after the 4-byte packet id.
    sink += ct[4];
    iv[0]++;
  }
  const double rate = kPackets / Seconds(std::chrono::steady_clock::now() - t0);
  EVP_MAC_CTX_free(mtx);
  EVP_MAC_CTX_free(mrx);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return rate;
}

}  // namespace

int main() {
  // Ties the names given to DataChannel to the bare loop doing the same work. The key length is in
  // bytes and must match the one inside bare; the AEAD ciphers carry their own tag, so auth is
  // empty.
  struct Case {
    const char* cipher;
    const char* auth;
    size_t key;
    std::function<double()> bare;
  };
  const Case cases[] = {
      {"AES-128-GCM", "", 16, [] { return BareAEAD(EVP_aes_128_gcm(), 16); }},
      {"CHACHA20-POLY1305", "", 32, [] { return BareAEAD(EVP_chacha20_poly1305(), 32); }},
      {"AES-256-CBC", "SHA256", 32, [] { return BareCBC(); }},
  };
  double smallest = 1e9;
  for (const auto& c : cases) {
    zup::bench::RatioRounds rounds(std::string("openvpn_data_") + c.cipher);
    zup::bench::Alternate([&] { return Ours(c.cipher, c.auth, c.key); }, [&] { return c.bare(); },
                          [&](double ours, double bare) {
                            // Packets become MiB by payload size alone: 100000 pkt/s is about 134
                            // MiB/s.
                            rounds.Add(ours / bare, "%s ours %.0f pkt/s (%.0f MiB/s), evp %.0f pkt/s", c.cipher, ours,
                                       ours * kPayload / 1048576.0, bare);
                          });
    rounds.PrintMedian();
    // The weakest cipher decides the final figure: medians of 0.95, 0.90 and 1.02 give 0.90.
    smallest = std::min(smallest, rounds.Median());
  }
  std::printf("openvpn_data_vs_evp: %.2f\n", smallest);
  return 0;
}
