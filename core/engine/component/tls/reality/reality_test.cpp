/*
 * Checks the REALITY client from the server's point of view. A browser-like hello is built, its
 * session id is sealed, and a compact server model opens it again, so both ends must agree on key
 * derivation, nonce and additional data. Hellos without a usable share must fail to seal. The last
 * test hands made-up certificates to the client's verifier, which has to tell the HMAC-marked one
 * from those that need the usual chain and name check. The trusted roots are shared state there,
 * so they are set per case and put back at the end.
 */
#include "core/engine/component/tls/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::reality {
namespace {

namespace hpke = common::crypto::hpke;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TestCert;

// A fresh X25519 pair: 32 random bytes serve as the private key and the public half is computed
// from them, so the two match.
struct ServerKey {
  hpke::X25519Key priv{}, pub{};
  ServerKey() {
    RAND_bytes(priv.data(), priv.size());
    pub = hpke::X25519Public(priv);
  }
};

// What the server does with a hello: the X25519 share (or the hybrid's X25519 half), the
// key derivation and the opening of the session id; returns the 16 plaintext bytes.
Result<hpke::Bytes> ServerOpen(std::span<const uint8_t> raw, const hpke::X25519Key& priv, AuthKey* key = nullptr) {
  auto p = utls::ParseClientHello(raw);
  if (!p) return p.error();
  std::array<uint8_t, 32> client{};
  bool found = false;
  // The whole list is searched for a classic share before the hybrid one is tried, whatever their
  // order in the hello. The client has to derive its secret from the same choice.
  for (size_t i = 0; i < p->key_share_groups.size() && !found; i++) {
    const auto& ks = p->key_shares[i];
    if (p->key_share_groups[i] == utls::X25519 && ks.size() == 32) {
      std::copy(ks.begin(), ks.end(), client.begin());
      found = true;
    }
  }
  for (size_t i = 0; i < p->key_share_groups.size() && !found; i++) {
    const auto& ks = p->key_shares[i];
    // 1216 bytes are the 1184 of an ML-KEM-768 key followed by the 32 of X25519, hence the copy
    // from the end.
    if (p->key_share_groups[i] == utls::X25519MLKEM768 && ks.size() == 1216) {
      std::copy(ks.end() - 32, ks.end(), client.begin());
      found = true;
    }
  }
  if (!found) return NewError("no X25519 share");
  auto shared = hpke::X25519(priv, client);
  if (!shared) return shared.error();
  // The 32 random bytes serve twice: the first 20 are the HKDF salt and the last 12 the GCM nonce.
  auto auth = hpke::HKDF(*shared, std::span(p->random).first(20), hpke::AsBytes("REALITY"), 32);
  if (key) std::copy(auth.begin(), auth.end(), key->begin());
  // The client seals while the session id field is still zero, since a ciphertext cannot cover
  // itself. The same 32 bytes are zeroed in a copy here, or the tag would not match.
  hpke::Bytes aad(raw.begin(), raw.end());
  std::fill_n(aad.begin() + kSessionIDOffset, 32, uint8_t{0});
  return hpke::Open(hpke::AEAD::kAES256GCM, auth, std::span(p->random).subspan(20, 12), aad,
                    std::span(raw).subspan(kSessionIDOffset, 32));
}

// A Chrome hello whose key_share extension offers the given groups.
Result<utls::HandshakeState> ChromeHello(std::optional<std::vector<uint16_t>> key_share_groups) {
  auto spec = utls::SpecFor({"Chrome", "133"});
  if (!spec) return spec.error();
  // No value keeps the profile's own shares, while an empty list is a value and removes them;
  // SealingFailures relies on the difference.
  if (key_share_groups) {
    for (auto& e : spec->extensions) {
      if (e.type == utls::kExtKeyShare) e.list = *key_share_groups;
    }
  }
  utls::Config cfg;
  cfg.server_name = "camouflage.test";
  return utls::BuildHello(*spec, cfg);
}

// Seals one hello per share layout and opens it with the server model, comparing the derived key
// and the exact plaintext. Then single bits are flipped to show what the seal covers.
TEST(Reality, SealedSessionIDOpensForTheServer) {
  ServerKey sk;
  RealityConfig rc{.PublicKey = sk.pub, .ShortID = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x00, 0x00, 0x00}};
  struct Case {
    std::string what;
    std::optional<std::vector<uint16_t>> groups;
  };
  const std::vector<Case> cases = {
      {"profile as it is (hybrid and classic shares)", std::nullopt},
      {"classic share only", std::vector<uint16_t>{utls::kGrease, utls::X25519}},
      {"X25519 half of the hybrid share", std::vector<uint16_t>{utls::kGrease, utls::X25519MLKEM768}},
  };
  for (const auto& c : cases) {
    auto hello = ChromeHello(c.groups);
    ASSERT_TRUE(hello.has_value()) << c.what << ": " << hello.error().Message();
    // A time past 2106 shows byte 3 carries bits 32..39 until the version overwrites 0..2.
    SystemTime now = SystemTime(std::chrono::seconds(0x01'6a2b3c4dLL));
    auto key = SealSessionID(*hello, rc, now);
    ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error().Message();
    // Sealing has to update two copies of the session id. If only the field changed, the bytes
    // sent would still hold the old one.
    EXPECT_TRUE(std::equal(hello->session_id.begin(), hello->session_id.end(),
                           hello->raw.begin() + kSessionIDOffset))
        << c.what << ": the session id field and the raw hello agree";
    AuthKey server_key{};
    auto plain = ServerOpen(hello->raw, sk.priv, &server_key);
    ASSERT_TRUE(plain.has_value()) << c.what << ": " << plain.error().Message();
    EXPECT_EQ(server_key, *key) << c.what;
    // Bytes 0 to 2 are the version, byte 3 is the 0x01 above the low 32 bits of the time
    // 0x016a2b3c4d, bytes 4 to 7 are 6a 2b 3c 4d, and the last eight are the short id.
    const hpke::Bytes want = {1, 8, 2, 0x01, 0x6a, 0x2b, 0x3c, 0x4d, 0xde, 0xad, 0xbe, 0xef, 0x01, 0, 0, 0};
    EXPECT_EQ(*plain, want) << c.what;

    // The whole hello is the additional data: any other byte changed breaks the seal.
    for (size_t at : {size_t{4} /* version */, size_t{20} /* random: salt */, size_t{30} /* random: nonce */,
                      hello->raw.size() - 1 /* last extension */}) {
      // The random starts at byte 6, so 20 falls in the salt (6 to 25) and changes the key, while
      // 30 falls in the nonce (26 to 37). The version and the last extension byte count through
      // the additional data.
      auto bad = hello->raw;
      bad[at] ^= 0x01;
      EXPECT_FALSE(ServerOpen(bad, sk.priv).has_value()) << c.what << ": byte " << at;
    }
    // Another server key cannot open it.
    ServerKey other;
    EXPECT_FALSE(ServerOpen(hello->raw, other.priv).has_value()) << c.what;
  }
}

TEST(Reality, SealingFailures) {
  ServerKey sk;
  struct Case {
    std::string what;
    std::vector<uint16_t> groups;
    std::optional<hpke::X25519Key> server_pub;
    std::string err;  // part of the message
  };
  // These hellos can still be built; it is SealSessionID that must refuse them, for want of an
  // X25519 share or because the key agreement fails.
  const std::vector<Case> cases = {
      {"no key shares", {}, std::nullopt, "nil keyShareKeys"},
      {"only a P-256 share", {utls::CurveP256}, std::nullopt, "nil ecdheKey"},
      {"low-order server key", {utls::X25519}, hpke::X25519Key{}, ""},
  };
  for (const auto& c : cases) {
    auto hello = ChromeHello(c.groups);
    ASSERT_TRUE(hello.has_value()) << c.what << ": " << hello.error().Message();
    RealityConfig rc{.PublicKey = c.server_pub.value_or(sk.pub)};
    auto key = SealSessionID(*hello, rc, SystemTime(std::chrono::seconds(1700000000)));
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_NE(key.error().Message().find(c.err), std::string::npos) << c.what << ": " << key.error().Message();
  }
}

// ---- the certificate check ----

struct EVPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An Ed25519 certificate for name: signed by issuer, or self-signed; with hmac_key its
// signature field is then replaced by HMAC-SHA512(hmac_key, public key), as the proxy
// server makes it.
utls::Cert Ed25519Cert(const std::string& name, const TestCert* issuer, const AuthKey* hmac_key) {
  std::unique_ptr<EVP_PKEY, EVPKeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  X509* x = X509_new();
  // The value 2 encodes X.509 version 3, which the subject alternative name extension needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char*)name.c_str(), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : X509_get_subject_name(x));
  std::string san = "DNS:" + name;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // An issued certificate is signed with the CA's key over a SHA-256 digest. A self-signed one
  // uses Ed25519, which hashes internally and takes no digest argument.
  if (issuer) {
    X509_sign(x, issuer->key.get(), EVP_sha256());
  } else {
    X509_sign(x, key.get(), nullptr);
  }
  utls::Cert cert = utls::Cert::Adopt(x);
  if (!hmac_key) return cert;
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len);
  uint8_t mac[64];
  unsigned mac_len = 0;
  // HMAC-SHA512 gives 64 bytes, as many as an Ed25519 signature, so it fits without touching any
  // DER length. This holds for the self-signed form, so the callers give no issuer together with
  // an HMAC key.
  HMAC(EVP_sha512(), hmac_key->data(), 32, pub, pub_len, mac, &mac_len);
  // The 64-byte Ed25519 signature ends the encoding.
  auto der = cert.Raw();
  std::copy(mac, mac + 64, der.end() - 64);
  auto parsed = utls::Cert::ParseDER(der);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : utls::Cert();
}

TEST(Reality, CertificateCheck) {
  AuthKey key{}, other{};
  RAND_bytes(key.data(), key.size());
  RAND_bytes(other.data(), other.size());
  TestCert ca = MakeCA("Reality Root");
  auto trusted = std::make_shared<utls::CertPool>();
  trusted->AddCert(ca.cert);
  TestCert ec_leaf = MakeCert(LeafSpec{.common_name = "site.test", .dns = {"site.test"}}, &ca);
  struct Case {
    std::string what;
    utls::Cert leaf;
    std::string server_name;
    bool trust_ca;
    bool verified;
    std::string err;  // empty: accepted
  };
  // The first case is accepted although neither its name nor its root fits: the HMAC match
  // replaces both checks. The real certificates are accepted with Verified() false, which is how a
  // caller tells the proxy from a genuine site.
  const std::vector<Case> cases = {
      {"proxy's HMAC-signed key, untrusted, other name", Ed25519Cert("any.test", nullptr, &key), "site.test", false,
       true, ""},
      {"HMAC under another key falls to the chain check", Ed25519Cert("site.test", nullptr, &other), "site.test",
       true, false, "x509:"},
      {"real Ed25519 site certificate", Ed25519Cert("site.test", &ca, nullptr), "site.test", true, false, ""},
      {"real ECDSA site certificate", ec_leaf.cert, "site.test", true, false, ""},
      {"real certificate for another name", ec_leaf.cert, "other.test", true, false,
       "x509: certificate is valid for site.test, not other.test"},
      {"certificate of an unknown root", ec_leaf.cert, "site.test", false, false, "x509:"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.leaf) << c.what;
    // An empty pool makes the test CA unknown. The roots are set outside the verifier, so the
    // setting has to come before Check and is undone after the loop.
    internal::SetRootsForTest(c.trust_ca ? trusted : std::make_shared<utls::CertPool>());
    Verifier v(c.server_name);
    v.SetAuthKey(key);
    auto r = v.Check({c.leaf});
    // The flag is checked before the result, so the refused cases also prove that it stays false.
    EXPECT_EQ(v.Verified(), c.verified) << c.what;
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.what << ": " << r.error().Message();
    }
  }
  internal::SetRootsForTest(nullptr);
}

}  // namespace
}  // namespace engine::component::tls::reality
