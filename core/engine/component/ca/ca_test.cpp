#include "core/engine/component/ca/ca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::ca {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

// Files of these tests live under the temporary folder; the home-directory record is made
// at its first use, so the variable must be there before any test runs.
const bool kSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

struct Chain {
  TestCert root = MakeCA("Pin Root");
  TestCert leaf = MakeCert(LeafSpec{.common_name = "leaf", .dns = {"pin.test"}}, &root);
  TestCert expired = MakeCert(LeafSpec{.common_name = "old", .dns = {"pin.test"}, .is_ca = false, .client_usage = false,
                                       .not_before = -48h, .not_after = -24h},
                              &root);
  std::vector<Cert> Certs(const TestCert& l) const { return {l.cert, root.cert}; }
  std::string Pin(const TestCert& c) const { return CalculateFingerprint(c.Der()); }
};

const Chain& C() {
  static const Chain* c = new Chain();
  return *c;
}

Option ZeroTrust() {
  Option o;
  o.ZeroTrust = true;
  return o;
}
Option Pinned(std::shared_ptr<tls::stdtls::Config> cfg, std::string pin, std::string name) {
  Option o;
  o.TLSConfig = std::move(cfg);
  o.Fingerprint = std::move(pin);
  o.NameCertVerify = std::move(name);
  return o;
}
Option WithPair(std::string cert, std::string key) {
  Option o;
  o.Certificate = std::move(cert);
  o.PrivateKey = std::move(key);
  return o;
}
LeafSpec Named(std::string cn) {
  LeafSpec s;
  s.common_name = std::move(cn);
  return s;
}

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string Colons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

TEST(Fingerprint, Parse) {
  const std::string pin = C().Pin(C().leaf);
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {pin, ""},
      {" " + Colons(Upper(pin)) + "\n", ""},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"chrome120", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
      {"abc", "fingerprint string decode error: encoding/hex: odd length hex string"},
      {pin.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.text, {});
    EXPECT_EQ(v.has_value(), c.err.empty()) << c.text;
    if (!v) {
      EXPECT_EQ(v.error().Message(), c.err) << c.text;
    } else {
      EXPECT_TRUE((*v)(C().Certs(C().leaf), "pin.test").has_value()) << c.text;
    }
  }
}

TEST(Fingerprint, Check) {
  struct Case {
    std::string what;
    std::string pin;
    std::vector<Cert> certs;
    std::string name;
    std::string err;
  };
  const auto& c = C();
  const Case cases[] = {
      {"leaf pin, wrong name", c.Pin(c.leaf), c.Certs(c.leaf), "other.test", ""},
      {"leaf pin, expired", c.Pin(c.expired), c.Certs(c.expired), "pin.test", ""},
      {"root pin", c.Pin(c.root), c.Certs(c.leaf), "pin.test", ""},
      {"root pin, wrong name", c.Pin(c.root), c.Certs(c.leaf), "other.test",
       "x509: certificate is valid for pin.test, not other.test"},
      {"root pin, expired leaf", c.Pin(c.root), c.Certs(c.expired), "pin.test",
       "x509: certificate has expired or is not yet valid"},
      {"no match", std::string(64, 'a'), c.Certs(c.leaf), "pin.test", "certificate fingerprints do not match"},
      {"empty chain", c.Pin(c.leaf), {}, "pin.test", "certificate fingerprints do not match"},
  };
  for (const auto& k : cases) {
    auto v = NewFingerprintVerifier(k.pin, {});
    ASSERT_TRUE(v.has_value()) << k.what;
    auto r = (*v)(k.certs, k.name);
    EXPECT_EQ(r.has_value(), k.err.empty()) << k.what;
    if (!r) {
      EXPECT_EQ(r.error().Message().substr(0, k.err.size()), k.err) << k.what;
    }
  }

  auto roots = std::make_shared<CertPool>();
  roots->AddCert(c.root.cert);
  EXPECT_EQ(NewNameCertVerifier(roots, "pin.test", {})({}).error().Message(), "tls: no peer certificates");
  EXPECT_TRUE(NewNameCertVerifier(roots, "pin.test", {})(c.Certs(c.leaf)).has_value());
  auto late = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 90); };
  EXPECT_FALSE(NewNameCertVerifier(roots, "pin.test", late)(c.Certs(c.leaf)).has_value());
}

TEST(CertPool, SharedPoolAndSwitches) {
  const auto& c = C();
  struct BoolCase {
    const char* text;
    bool want;
  };
  for (const auto& b : {BoolCase{"1", true}, BoolCase{"t", true}, BoolCase{"True", true}, BoolCase{"TRUE", true},
                        BoolCase{"yes", false}, BoolCase{"0", false}, BoolCase{"", false}, BoolCase{"on", false}}) {
    EXPECT_EQ(internal::ParseBool(b.text), b.want) << b.text;
  }

  auto system = tls::stdtls::SystemCertPool();
  internal::SetSwitches({.disable_embed = false, .disable_system = false});
  ResetCertificate();
  if (system) {
    EXPECT_EQ(GetCertPool()->Len(), (*system)->Len());
  }
  internal::SetSwitches({.disable_embed = false, .disable_system = true});
  ResetCertificate();
  auto before = GetCertPool();
  EXPECT_EQ(before->Len(), 0u);

  struct AddCase {
    std::string text;
    std::string err;
    size_t len_after;
  };
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto der = c.root.Der();
  const AddCase adds[] = {
      {"", "certificate is empty", 0},
      {broken, "add certificate failed", 0},
      {c.root.cert_pem + c.leaf.cert_pem, "", 2},
      {std::string(der.begin(), der.end()), "", 2},  // the same root again, as DER
      {c.expired.cert_pem, "", 3},
  };
  for (const auto& a : adds) {
    auto r = AddCertificate(a.text);
    EXPECT_EQ(r.has_value(), a.err.empty()) << a.err;
    if (!r) {
      EXPECT_EQ(r.error().Message(), a.err);
    }
    EXPECT_EQ(GetCertPool()->Len(), a.len_after) << a.err;
  }
  // A configuration made earlier keeps its pool; the reset drops custom roots.
  auto cfg = GetTLSConfig({});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->root_cas, GetCertPool());
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Len(), 0u);
  EXPECT_EQ((*cfg)->root_cas->Len(), 3u);
  internal::SetSwitches({.disable_embed = false, .disable_system = false});
  ResetCertificate();
}

TEST(TLSConfig, Options) {
  const auto& c = C();
  // Zero trust with the delivered empty bundle trusts nothing at all.
  auto zt = GetTLSConfig(ZeroTrust());
  ASSERT_TRUE(zt.has_value());
  EXPECT_EQ((*zt)->root_cas->Len(), 0u);
  EXPECT_NE((*zt)->root_cas, GetCertPool());
  EXPECT_FALSE((*zt)->insecure_skip_verify);

  // A bundle-holding build: zero trust takes the bundle alone.
  internal::SetEmbeddedBundleForTest(c.root.cert_pem);
  auto zt2 = GetTLSConfig(ZeroTrust());
  EXPECT_EQ((*zt2)->root_cas->Len(), 1u);
  internal::SetEmbeddedBundleForTest("");

  // The caller's configuration is completed in place; a pin turns the library's check off.
  auto mine = std::make_shared<tls::stdtls::Config>();
  mine->server_name = "pin.test";
  mine->next_protos = {"h2"};
  auto pinned = GetTLSConfig(Pinned(mine, c.Pin(c.root), "other.test"));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, mine);
  EXPECT_TRUE(mine->insecure_skip_verify);
  EXPECT_EQ(mine->next_protos, std::vector<std::string>{"h2"});
  tls::stdtls::ConnectionState st;
  st.server_name = "pin.test";
  st.peer_certificates = c.Certs(c.leaf);
  // name-cert-verify replaces the server name in the pin's chain check.
  EXPECT_FALSE(mine->verify_connection(st).has_value());

  // The verification clock is the NTP-corrected time.
  ntp::SetOffset(std::chrono::hours(24 * 60));
  auto skewed = GetTLSConfig(Option());
  auto ahead = (*skewed)->time() - std::chrono::system_clock::now();
  ntp::SetOffset(std::chrono::nanoseconds(0));
  EXPECT_GT(ahead, std::chrono::hours(24 * 59));
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(c.root.cert);
  ntp::SetOffset(std::chrono::hours(24 * 60));
  auto late = NewNameCertVerifier(roots, "pin.test", (*skewed)->time)(c.Certs(c.leaf));
  ntp::SetOffset(std::chrono::nanoseconds(0));
  EXPECT_FALSE(late.has_value());  // the leaf has expired by the corrected clock

  auto bad = GetTLSConfig(Pinned(nullptr, "safari", ""));
  EXPECT_FALSE(bad.has_value());
  auto badpair = GetTLSConfig(WithPair(c.leaf.cert_pem, "/tmp/none.key"));
  EXPECT_FALSE(badpair.has_value());
}

TEST(KeyPairLoader, InlinePathsAndReload) {
  // Both empty: a random RSA pair.
  auto random = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(EVP_PKEY_get_base_id((*random)()->key.get()), EVP_PKEY_RSA);
  EXPECT_FALSE(random->Watching());

  TempDir dir;
  auto a = MakeCert(Named("first"), nullptr);
  auto b = MakeCert(Named("second"), nullptr);
  std::string cert_path = dir.Write("tls.crt", a.cert_pem);
  std::string key_path = dir.Write("tls.key", a.key_pem);

  // Inline with a path: both must be inline or both paths.
  auto mixed = NewTLSKeyPairLoader(a.cert_pem, key_path);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u);

  auto unsafe = NewTLSKeyPairLoader("/etc/zup-none.crt", "/etc/zup-none.key");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_NE(unsafe.error().Message().find("path error: path is not subpath of home directory or SAFE_PATHS"),
            std::string::npos)
      << unsafe.error().Message();

  auto loader = NewTLSKeyPairLoader(cert_path, key_path);
  ASSERT_TRUE(loader.has_value()) << loader.error().Message();
  ASSERT_TRUE(loader->Watching());
  EXPECT_EQ((*loader)()->Leaf().SubjectCommonName(), "first");

  // A broken key file: the reload fails with a warning and the old pair stays.
  static std::mutex lines_mu;
  static std::string lines;
  log::SetConsoleWriter(
      [](void*, std::string_view line) {
        std::lock_guard lock(lines_mu);
        lines += std::string(line) + "\n";
      },
      nullptr);
  uint64_t seen = loader->WaitReload(0, 0ms);
  dir.Write("tls.key", "not a key");
  EXPECT_GT(loader->WaitReload(seen, 5s), seen);
  EXPECT_EQ((*loader)()->Leaf().SubjectCommonName(), "first");
  {
    std::lock_guard lock(lines_mu);
    EXPECT_NE(lines.find("failed, keeping the previous one"), std::string::npos) << lines;
  }
  log::SetConsoleWriter(nullptr, nullptr);
  seen = loader->WaitReload(0, 0ms);

  // Both files replaced: the new pair takes over.
  dir.Write("tls.crt", b.cert_pem);
  dir.Write("tls.key", b.key_pem);
  uint64_t now = seen;
  for (int i = 0; i < 20 && (*loader)()->Leaf().SubjectCommonName() != "second"; i++) now = loader->WaitReload(now, 5s);
  EXPECT_EQ((*loader)()->Leaf().SubjectCommonName(), "second");
}

TEST(LoadCertificates, TextFileAndErrors) {
  const auto& c = C();
  TempDir dir;
  auto p = LoadCertificates(c.root.cert_pem + c.leaf.cert_pem);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Len(), 2u);
  auto f = LoadCertificates(dir.Write("ca.pem", c.root.cert_pem));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Len(), 1u);
  auto empty = LoadCertificates(dir.Write("empty.pem", "nothing here"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Len(), 0u);
  std::string missing = dir.path() + "/missing.pem";
  auto m = LoadCertificates(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "parse certificate failed, maybe format error:invalid certificate: " + missing +
                                     ", or path error: open " + missing + ": no such file or directory");
}

TEST(RandomKeyPair, KeyTypes) {
  struct Case {
    const char* type;
    int want;
  };
  for (const auto& k : {Case{"rsa", EVP_PKEY_RSA}, Case{"ed25519", EVP_PKEY_ED25519}, Case{"p256", EVP_PKEY_EC},
                        Case{"p384", EVP_PKEY_EC}, Case{"p521", EVP_PKEY_RSA}}) {
    auto r = NewRandomTLSKeyPair(k.type);
    ASSERT_TRUE(r.has_value()) << k.type;
    auto kp = tls::stdtls::X509KeyPair(r->cert_pem, r->key_pem);
    ASSERT_TRUE(kp.has_value()) << k.type;
    EXPECT_EQ(EVP_PKEY_get_base_id(kp->key.get()), k.want) << k.type;
    EXPECT_EQ(r->fingerprint, CalculateFingerprint(kp->Leaf().Raw())) << k.type;
    EXPECT_NE(r->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << k.type;
    auto span = kp->Leaf().NotAfter() - kp->Leaf().NotBefore();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(span).count(), 2 * 365 * 24) << k.type;
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(kp->Leaf().get())), 1) << k.type;
  }
}

}  // namespace
}  // namespace engine::component::ca
