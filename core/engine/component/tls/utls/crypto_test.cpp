// The key-schedule primitives against published vectors: HMAC (RFC 4231) for the two TLS 1.3
// digests, with keys shorter than, as long as and longer than the digest's block, and
// HKDF-Expand-Label through the RFC 9001 Initial secrets and against libcrypto's HKDF-Expand.

#include <gtest/gtest.h>
#include <openssl/kdf.h>

#include <string>

#include "core/engine/component/tls/utls/crypto.h"

namespace engine::component::tls::utls {
namespace {

crypto::Bytes FromHex(const std::string& h) {
  crypto::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

crypto::Bytes Repeat(uint8_t b, size_t n) { return crypto::Bytes(n, b); }

crypto::Bytes Text(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

TEST(Crypto, HmacMatchesTheRfc4231Vectors) {
  const crypto::Bytes data50 = Repeat(0xdd, 50);
  const crypto::Bytes long_key = Repeat(0xaa, 131);  // longer than either block: hashed first
  struct Case {
    const char* name;
    crypto::Bytes key, data;
    std::string sha256, sha384;
  };
  const Case cases[] = {
      {"case 1: 20-byte key", Repeat(0x0b, 20), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"case 2: short key", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {"case 3: 50 bytes of data", Repeat(0xaa, 20), data50,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
      {"case 6: key longer than the block", long_key, Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::Hmac(EVP_sha256(), c.key, c.data), FromHex(c.sha256));
    EXPECT_EQ(crypto::Hmac(EVP_sha384(), c.key, c.data), FromHex(c.sha384));
  }
  // A key of exactly one block is used as it is, not hashed: it differs from its digest's HMAC.
  const crypto::Bytes block64 = Repeat(0x42, 64), block128 = Repeat(0x42, 128);
  EXPECT_NE(crypto::Hmac(EVP_sha256(), block64, data50), crypto::Hmac(EVP_sha256(), crypto::Hash(EVP_sha256(), block64), data50));
  EXPECT_NE(crypto::Hmac(EVP_sha384(), block128, data50),
            crypto::Hmac(EVP_sha384(), crypto::Hash(EVP_sha384(), block128), data50));
  // One byte past the block is hashed first.
  const crypto::Bytes block65 = Repeat(0x42, 65);
  EXPECT_EQ(crypto::Hmac(EVP_sha256(), block65, data50),
            crypto::Hmac(EVP_sha256(), crypto::Hash(EVP_sha256(), block65), data50));
  // An empty key is a block of zeros (RFC 5869's extract with no salt relies on it).
  EXPECT_EQ(crypto::Hmac(EVP_sha256(), {}, data50), crypto::Hmac(EVP_sha256(), Repeat(0, 32), data50));
}

TEST(Crypto, HkdfExpandLabelGivesTheQuicInitialSecrets) {
  // RFC 9001 A.1: the client's Initial secret of destination ID 8394c8f03e515708.
  const auto initial = crypto::HkdfExtract(EVP_sha256(), FromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
                                           FromHex("8394c8f03e515708"));
  EXPECT_EQ(initial, FromHex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
  const auto client = crypto::HkdfExpandLabel(EVP_sha256(), initial, "client in", {}, 32);
  EXPECT_EQ(client, FromHex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(crypto::HkdfExpandLabel(EVP_sha256(), client, "quic key", {}, 16), FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(crypto::HkdfExpandLabel(EVP_sha256(), client, "quic iv", {}, 12), FromHex("fa044b2f42a3fd3b46fb255c"));
}

// libcrypto's own HKDF-Expand over an HkdfLabel built here byte by byte.
crypto::Bytes ReferenceExpandLabel(const EVP_MD* md, const crypto::Bytes& secret, const std::string& label,
                                   const crypto::Bytes& context, size_t length) {
  crypto::Bytes info = {uint8_t(length >> 8), uint8_t(length), uint8_t(6 + label.size())};
  for (char c : std::string("tls13 ") + label) info.push_back(uint8_t(c));
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  crypto::Bytes out(length);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t n = length;
  const bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_mode(c, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(c, md) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(c, secret.data(), int(secret.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), int(info.size())) == 1 && EVP_PKEY_derive(c, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok || n != length) return {};
  return out;
}

TEST(Crypto, HkdfExpandLabelMatchesHkdfExpandOverTheLabel) {
  // Results of one block and less (the key schedule's), of more than one block, and labels
  // and contexts of every length the label's bytes can say.
  struct Case {
    const char* name;
    const EVP_MD* md;
    std::string label;
    size_t context, length;
  };
  const Case cases[] = {
      {"secret", EVP_sha256(), "c hs traffic", 32, 32},
      {"key", EVP_sha256(), "key", 0, 16},
      {"iv", EVP_sha384(), "iv", 0, 12},
      {"sha384 secret", EVP_sha384(), "s ap traffic", 48, 48},
      {"two blocks", EVP_sha256(), "exporter", 32, 33},
      {"three blocks", EVP_sha384(), "exporter", 48, 130},
      {"empty label", EVP_sha256(), "", 0, 32},
      {"longest label", EVP_sha256(), std::string(249, 'l'), 255, 32},
      {"nothing", EVP_sha256(), "derived", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const crypto::Bytes secret = Repeat(0x0b, size_t(EVP_MD_get_size(c.md)));
    const crypto::Bytes context = Repeat(0xc7, c.context);
    const auto got = crypto::HkdfExpandLabel(c.md, secret, c.label, context, c.length);
    ASSERT_EQ(got.size(), c.length);
    if (c.length == 0) continue;  // libcrypto's HKDF takes no empty output
    EXPECT_EQ(got, ReferenceExpandLabel(c.md, secret, c.label, context, c.length));
  }
}

}  // namespace
}  // namespace engine::component::tls::utls
