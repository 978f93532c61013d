// The key-schedule primitives against published vectors: HMAC (RFC 4231) for the two TLS 1.3
// digests, with keys shorter than, as long as and longer than the digest's block, and
// HKDF-Expand-Label through the RFC 9001 Initial secrets.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace engine::component::tls::utls
