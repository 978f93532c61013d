/*
 * Checks Kdf against known OpenSSL output and PickCipher against a table of method names. The
 * table cases leave the key empty, so the stored key must equal Kdf of the same password; the
 * later cases pass a raw key and check that its length is enforced. Casting the result to its
 * concrete class shows which cipher table answered.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/engine/transport/shadowsocks/core/cipher.h"

namespace engine::transport::shadowsocks::core {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Reference values from `openssl enc -md md5 -nosalt -P -pass pass:barfoo` (key, then iv).
TEST(Kdf, MatchesOpenSSLBytesToKey) {
  EXPECT_EQ(Hex(Kdf("barfoo", 32)), "96948aad3fcae80c08a35c9b5958cd896d4e419db93f1736fc687d94b8a4814f");
  EXPECT_EQ(Hex(Kdf("barfoo", 24)), "96948aad3fcae80c08a35c9b5958cd896d4e419db93f1736");
  // Needs three MD5 rounds, so the chaining is exercised past the second digest; the shorter keys
  // above are prefixes of this one.
  EXPECT_EQ(Hex(Kdf("barfoo", 48)),
            "96948aad3fcae80c08a35c9b5958cd896d4e419db93f1736fc687d94b8a4814ff808bafd2f608dcac48cfc153025286c");
  EXPECT_EQ(Hex(Kdf("", 16)), "d41d8cd98f00b204e9800998ecf8427e");
  // A zero length never enters the loop.
  EXPECT_TRUE(Kdf("x", 0).empty());
}

TEST(PickCipher, NamesAliasesAndKeys) {
  struct Case {
    const char* name;
    size_t key;  // 0: expect "cipher not supported"
    // Selects the expected class, and is read only when key is not 0.
    bool aead;
  } cases[] = {
      {"aes-128-gcm", 16, true},          {"AES-128-GCM", 16, true},
      {"AEAD_AES_128_GCM", 16, true},     {"aes-192-gcm", 24, true},
      {"aes-256-ccm", 32, true},          {"chacha20-ietf-poly1305", 32, true},
      {"xchacha20-ietf-poly1305", 32, true}, {"chacha8-ietf-poly1305", 32, true},
      {"xchacha8-ietf-poly1305", 32, true},  {"chacha20-ietf", 32, false},
      {"chacha20", 32, false},            {"xchacha20", 32, false},
      {"rc4-md5", 16, false},             {"aes-192-cfb", 24, false},
      {"aes-256-ctr", 32, false},         {"chacha20-poly1305", 0, false},
      {"aes-128-gcm-siv", 16, true},      {"", 0, false},
      {"lea-192-gcm", 24, true},          {"aegis-256", 32, true},
      {"ascon128a", 16, true},            {"aez-384", 48, true},
  };
  // "chacha20-poly1305" must fail although "chacha20-ietf-poly1305" works, because names match
  // exactly and only the latter has an alias.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PickCipher(c.name, {}, "password");
    if (c.key == 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrCipherNotSupported));
      EXPECT_EQ(r.error().Message(), "cipher not supported");
      continue;
    }
    ASSERT_TRUE(r);
    if (c.aead) {
      auto* a = dynamic_cast<const AeadCipher*>(r->get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Key, Kdf("password", c.key));
      // Compares the size the cipher itself reports with the table's, so a wrong factory or size
      // in an entry shows up.
      EXPECT_EQ(a->cipher->KeySize(), c.key);
    } else {
      auto* s = dynamic_cast<const StreamCipher*>(r->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Key, Kdf("password", c.key));
    }
  }
  for (const char* n : {"dummy", "DUMMY", "Dummy"}) {
    auto d = PickCipher(n, {}, "");
    ASSERT_TRUE(d);
    EXPECT_NE(dynamic_cast<const dummy*>(d->get()), nullptr);
  }
  // An explicit key of the wrong size fails without using the password.
  std::vector<uint8_t> k16(16, 1);
  auto bad = PickCipher("AES-256-GCM", k16, "password");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key size error: need 32 bytes");
  // The same length check, reached through the stream table.
  auto bad2 = PickCipher("chacha20", k16, "");
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error().Message(), "key size error: need 32 bytes");
  // Here the 16 bytes fit, so the key is kept as given and the password plays no part.
  auto ok = PickCipher("aes-128-gcm", k16, "ignored");
  ASSERT_TRUE(ok);
  EXPECT_EQ(dynamic_cast<const AeadCipher*>(ok->get())->Key, k16);
}

}  // namespace
}  // namespace engine::transport::shadowsocks::core
