#include <gtest/gtest.h>

#include <string>

#include "core/engine/common/crypto/hpke/hpke.h"

namespace engine::common::crypto::hpke {
namespace {

Bytes FromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(HPKE, PrimitivesKnownAnswers) {
  // HKDF-SHA256, the first case of its defining document.
  Bytes ikm(22, 0x0b);
  auto prk = HKDFExtract(FromHex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(prk, FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  EXPECT_EQ(HKDFExpand(prk, FromHex("f0f1f2f3f4f5f6f7f8f9"), 42),
            FromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // X25519, the first case of its defining document.
  auto a = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = X25519Public(std::span<const uint8_t, 32>(a.data(), 32));
  EXPECT_EQ(Bytes(pub.begin(), pub.end()), FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(X25519(std::span<const uint8_t, 32>(a.data(), 32), zero));  // low-order point
}

TEST(HPKE, HybridSealOpen) {
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i);
  auto key = MLKEM768X25519FromSeed(seed);
  ASSERT_EQ(key.public_key.size(), kMLKEM768X25519PublicKeySize);
  EXPECT_EQ(MLKEM768X25519FromSeed(seed).public_key, key.public_key);  // deterministic
  const auto info = AsBytes("test info");
  const auto msg = AsBytes("file key bytes!!");
  for (AEAD aead : {AEAD::kChaCha20Poly1305, AEAD::kAES128GCM, AEAD::kAES256GCM}) {
    auto sealed = SealMLKEM768X25519(key.public_key, aead, info, {}, msg);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->first.size(), kMLKEM768X25519EncSize);
    auto opened = OpenMLKEM768X25519(key, aead, sealed->first, info, {}, sealed->second);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(msg.begin(), msg.end()));
    // Another info, a changed share or a changed ciphertext all fail.
    EXPECT_FALSE(OpenMLKEM768X25519(key, aead, sealed->first, AsBytes("other"), {}, sealed->second));
    auto enc = sealed->first;
    enc[1119] ^= 1;
    EXPECT_FALSE(OpenMLKEM768X25519(key, aead, enc, info, {}, sealed->second));
    auto ct = sealed->second;
    ct[0] ^= 1;
    EXPECT_FALSE(OpenMLKEM768X25519(key, aead, sealed->first, info, {}, ct));
  }
  EXPECT_FALSE(MLKEM768X25519Decap(key, Bytes(10)));
}

}  // namespace
}  // namespace engine::common::crypto::hpke
