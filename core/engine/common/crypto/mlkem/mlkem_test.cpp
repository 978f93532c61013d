#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "core/engine/common/crypto/mlkem/mlkem.h"

namespace engine::common::crypto::mlkem {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}
std::string Sha3(std::span<const uint8_t> b) {
  uint8_t out[32];
  EVP_Digest(b.data(), b.size(), out, nullptr, EVP_sha3_256(), nullptr);
  return Hex(std::span<const uint8_t>(out, 32));
}

// Known answers of the deterministic key generation and encapsulation for fixed d, z and m
// (seed byte i = 7i + 13k, m byte i = 3i + 1 + k), as an independent implementation of the
// standard computes them: SHA3-256 of ek, dk and the ciphertext, and the shared key.
TEST(MLKEM768, KnownAnswers) {
  struct Case {
    int k;
    std::string_view ek_head, ek, dk, ct, ss;
  };
  const Case cases[] = {
      {0, "91d14f64253a720946af0aa90edbbcf4", "c20a94139c40880de737b8710609763f24bd5680d9991428e5f216ec9eabab36",
       "35866bf2ba9833e2f1df1cb6f3ce4793498324b370f9a0b357aa0a778614c999",
       "dd57c82a0c8a920cbaa0c5d67e7434b958553594ad0be28c912c74f5b82d14c3",
       "446ef53f8f2eef5efe43039941cd2b9ae1be32a83e0a540dd1e9fda6602c235a"},
      {1, "5377bccb083095119f6f97153a4b701f", "544fdc372fa15900af0c4fb24ece30af7501ef115c579224390ad69f4c65dbc2",
       "3b476f95ef6a588ec870cb488eb8a140310ee002fd446c93b4d36dae4bd45a5d",
       "3e7ad3e1a2ccdbf0f39eb1bdd07495960af4f42b9935af8601865e56831604bb",
       "afa0a5d54ab3fad050a882e7bfbdf70e804f20930ed740611f6b3ba4809b7e0c"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 64> seed;
    std::array<uint8_t, 32> m;
    for (int i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i * 7 + c.k * 13);
    for (int i = 0; i < 32; i++) m[i] = static_cast<uint8_t>(i * 3 + 1 + c.k);
    auto kp = KeyFromSeed768(seed);
    ASSERT_EQ(kp.ek.size(), kEncapsulationKeySize768);
    ASSERT_EQ(kp.dk.size(), kDecapsulationKeySize768);
    EXPECT_EQ(Hex(std::span(kp.ek).first(16)), c.ek_head) << c.k;
    EXPECT_EQ(Sha3(kp.ek), c.ek) << c.k;
    EXPECT_EQ(Sha3(kp.dk), c.dk) << c.k;
    auto enc = EncapsInternal768(kp.ek, m);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Sha3(enc->ciphertext), c.ct) << c.k;
    EXPECT_EQ(Hex(enc->key), c.ss) << c.k;
    auto dec = Decaps768(kp.dk, enc->ciphertext);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, enc->key);
  }
}

TEST(MLKEM768, RandomRoundTripRejectionAndChecks) {
  auto kp = GenerateKey768();
  auto enc = Encaps768(kp.ek);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*Decaps768(kp.dk, enc->ciphertext), enc->key);
  // A changed ciphertext gives the implicit-rejection key J(z || c), not the real one.
  auto bad = enc->ciphertext;
  bad[5] ^= 1;
  auto rej = Decaps768(kp.dk, bad);
  ASSERT_TRUE(rej);
  EXPECT_NE(*rej, enc->key);
  std::array<uint8_t, 32> want;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, kp.dk.data() + 2368, 32);
  EVP_DigestUpdate(ctx, bad.data(), bad.size());
  EVP_DigestFinalXOF(ctx, want.data(), 32);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(*rej, want);

  EXPECT_FALSE(Decaps768(kp.dk, std::span(bad).first(100)));
  // A coefficient of q or more is no valid key.
  auto ek = kp.ek;
  ek[0] = 0xff;
  ek[1] |= 0x0f;
  EXPECT_FALSE(Encaps768(ek));
  EXPECT_FALSE(Encaps768(std::span(kp.ek).first(1000)));
}

}  // namespace
}  // namespace engine::common::crypto::mlkem
