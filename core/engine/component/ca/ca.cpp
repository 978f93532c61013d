#include "core/engine/component/ca/ca.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "core/engine/component/ca/watcher.h"
#include "core/engine/constant/features/features.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"

namespace engine::component::ca {

using tls::stdtls::ConnectionState;
using tls::stdtls::VerifyCert;
using tls::stdtls::VerifyOptions;

namespace {

// Roots compiled into the program. As delivered the bundle is empty, so every rule that
// depends on it has no effect; a build that ships roots fills it.
constexpr std::string_view kEmbeddedBundle = "";

struct Store {
  std::mutex mu;
  std::optional<internal::Switches> switches;
  std::shared_ptr<CertPool> pool;
  std::optional<std::string> bundle_override;
  // The built-in-only pool: made once; null when the bundle holds no certificate.
  std::once_flag embed_once;
  std::shared_ptr<CertPool> embed_pool;
  std::mutex clock_mu;
  Clock now;
};

Store& S() {
  static Store* s = new Store();  // lives for the whole process
  return *s;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

internal::Switches SwitchesLocked(Store& s) {
  if (!s.switches) {
    internal::Switches sw;
    sw.disable_embed = internal::ParseBool(Env("DISABLE_EMBED_CA").value_or(""));
    sw.disable_system = internal::ParseBool(Env("DISABLE_SYSTEM_CA").value_or(""));
    // Old Windows releases lack current roots in their store; use the bundle alone there.
    uint32_t major = constant::features::WindowsMajorVersion();
    if (major != 0 && major < 10 && !internal::EmbeddedBundle().empty()) sw.disable_system = true;
    s.switches = sw;
  }
  return *s.switches;
}

void InitializeCertPoolLocked(Store& s) {
  auto sw = SwitchesLocked(s);
  std::shared_ptr<CertPool> pool;
  if (!sw.disable_system) {
    auto sys = tls::stdtls::SystemCertPool();
    if (sys) pool = *sys;
  }
  if (!pool) pool = std::make_shared<CertPool>();
  if (!sw.disable_embed) pool->AppendCertsFromPEM(internal::EmbeddedBundle());
  s.pool = pool;
}

std::shared_ptr<CertPool> EmbeddedPool() {
  auto& s = S();
  std::call_once(s.embed_once, [&] {
    auto p = std::make_shared<CertPool>();
    if (p->AppendCertsFromPEM(internal::EmbeddedBundle())) s.embed_pool = p;
  });
  return s.embed_pool;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, SysErrorText(std::error_code(errno, std::generic_category())));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// encoding/hex with its error texts.
Result<std::vector<uint8_t>> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto bad = [](char c) {
    return Errorf("encoding/hex: invalid byte: U+%04X '%s'", static_cast<unsigned>(static_cast<unsigned char>(c)),
                  std::string(1, c));
  };
  std::vector<uint8_t> out;
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int a = val(s[i]), b = val(s[i + 1]);
    if (a < 0) return bad(s[i]);
    if (b < 0) return bad(s[i + 1]);
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    if (val(s[i]) < 0) return bad(s[i]);
    return NewError("encoding/hex: odd length hex string");
  }
  return out;
}

SystemTime TimeOf(const Clock& c) { return c ? c() : std::chrono::system_clock::now(); }

}  // namespace

namespace internal {

bool ParseBool(std::string_view s) { return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True"; }

Switches CurrentSwitches() {
  std::lock_guard lock(S().mu);
  return SwitchesLocked(S());
}

void SetSwitches(Switches sw) {
  std::lock_guard lock(S().mu);
  S().switches = sw;
}

std::string_view EmbeddedBundle() {
  auto& s = S();
  if (s.bundle_override) return *s.bundle_override;
  return kEmbeddedBundle;
}

void SetEmbeddedBundleForTest(std::string bundle) {
  auto& s = S();
  s.bundle_override = std::move(bundle);
  auto p = std::make_shared<CertPool>();
  std::call_once(s.embed_once, [] {});
  s.embed_pool = p->AppendCertsFromPEM(*s.bundle_override) ? p : nullptr;
}

}  // namespace internal

void SetNowFunc(Clock now) {
  std::lock_guard lock(S().clock_mu);
  S().now = std::move(now);
}

SystemTime Now() {
  Clock c;
  {
    std::lock_guard lock(S().clock_mu);
    c = S().now;
  }
  return c ? c() : ntp::Now();
}

std::shared_ptr<CertPool> GetCertPool() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  if (!s.pool) InitializeCertPoolLocked(s);
  return s.pool;
}

Result<void> AddCertificate(std::string_view text) {
  if (text.empty()) return NewError("certificate is empty");
  auto& s = S();
  std::lock_guard lock(s.mu);
  if (!s.pool) InitializeCertPoolLocked(s);
  if (s.pool->AppendCertsFromPEM(text)) return Ok();
  auto der = Cert::ParseDER(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!der) return NewError("add certificate failed");
  s.pool->AddCert(*der);
  return Ok();
}

void ResetCertificate() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  InitializeCertPoolLocked(s);
}

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto sum = tls::stdtls::Sha256(der);
  std::string out;
  out.reserve(64);
  for (uint8_t b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, Clock clock) {
  static constexpr std::string_view kProfiles[] = {"chrome", "firefox", "safari", "ios",    "android",
                                                   "edge",   "360",     "qq",     "random", "randomized"};
  for (auto p : kProfiles) {
    if (fingerprint == p)
      return NewError(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
          "`client-fingerprint`");
  }
  std::string text;
  for (char c : fingerprint)
    if (c != ':') text += c;
  auto pin = HexDecode(Trim(text));
  if (!pin) return Wrap(pin.error(), "fingerprint string decode error");
  if (pin->size() != 32) return NewError("fingerprint string length error,need sha256 fingerprint");
  std::vector<uint8_t> want = *pin;
  return FingerprintVerifier([want, clock](const std::vector<Cert>& certs, const std::string& name) -> Result<void> {
    for (size_t i = 0; i < certs.size(); i++) {
      auto der = certs[i].Raw();
      auto sum = tls::stdtls::Sha256(der);
      if (!std::equal(sum.begin(), sum.end(), want.begin(), want.end())) continue;
      // The pinned leaf is trusted as it is: no name, time or chain check.
      if (i == 0) return Ok();
      CertPool root;
      root.AddCert(certs[i]);
      VerifyOptions o;
      o.roots = &root;
      o.intermediates.assign(certs.begin() + 1, certs.begin() + static_cast<long>(i) + 1);
      o.dns_name = name;
      o.time = TimeOf(clock);
      return VerifyCert(certs[0], o);
    }
    return NewError("certificate fingerprints do not match");
  });
}

ChainVerifier NewNameCertVerifier(std::shared_ptr<CertPool> roots, std::string name, Clock clock) {
  return [roots = std::move(roots), name = std::move(name), clock](const std::vector<Cert>& certs) -> Result<void> {
    if (certs.empty()) return NewError("tls: no peer certificates");
    VerifyOptions o;
    o.roots = roots.get();
    o.intermediates.assign(certs.begin() + 1, certs.end());
    o.dns_name = name;
    o.time = TimeOf(clock);
    return VerifyCert(certs[0], o);
  };
}

Result<std::shared_ptr<tls::stdtls::Config>> GetTLSConfig(Option opt) {
  auto cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<tls::stdtls::Config>();
  cfg->time = [] { return Now(); };
  std::shared_ptr<CertPool> roots;
  if (opt.ZeroTrust) {
    roots = EmbeddedPool();
    // With no built-in roots a zero-trust request trusts nothing rather than the system.
    if (!roots) roots = std::make_shared<CertPool>();
  } else {
    roots = GetCertPool();
  }
  cfg->root_cas = roots;
  if (!opt.Fingerprint.empty()) {
    auto v = NewFingerprintVerifier(opt.Fingerprint, cfg->time);
    if (!v) return v.error();
    cfg->verify_connection = [v = *v, name = opt.NameCertVerify](const ConnectionState& st) -> Result<void> {
      return v(st.peer_certificates, name.empty() ? st.server_name : name);
    };
    cfg->insecure_skip_verify = true;
  } else if (!opt.NameCertVerify.empty()) {
    auto v = NewNameCertVerifier(roots, opt.NameCertVerify, cfg->time);
    cfg->verify_connection = [v](const ConnectionState& st) -> Result<void> { return v(st.peer_certificates); };
    cfg->insecure_skip_verify = true;
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return loader.error();
    cfg->get_client_certificate = [l = *loader](const tls::stdtls::CertificateRequestInfo&)
        -> Result<std::shared_ptr<const KeyPair>> { return l(); };
  }
  return cfg;
}

// ---------------------------------------------------------------------------------------------
// Key-pair loader

std::shared_ptr<const KeyPair> KeyPairLoader::operator()() const { return s_ ? s_->Get() : nullptr; }

uint64_t KeyPairLoader::WaitReload(uint64_t seen, std::chrono::milliseconds timeout) const {
  return s_ ? s_->WaitReload(seen, timeout) : 0;
}

bool KeyPairLoader::Watching() const { return s_ && s_->Watching(); }

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key) {
  std::string cert(certificate), key(private_key);
  if (cert.empty() && key.empty()) {
    auto r = NewRandomTLSKeyPair("rsa");
    if (!r) return r.error();
    cert = r->cert_pem;
    key = r->key_pem;
  }
  auto inline_pair = tls::stdtls::X509KeyPair(cert, key);
  if (inline_pair) return KeyPairLoader(KeyPairLoader::State::Fixed(std::make_shared<const KeyPair>(std::move(*inline_pair))));
  auto& home = constant::Path();
  std::string cpath = home.Resolve(cert), kpath = home.Resolve(key);
  Error path_err;
  Result<KeyPair> loaded = Error();
  if (!home.IsSafePath(cpath)) {
    path_err = home.ErrNotSafePath(cpath);
  } else if (!home.IsSafePath(kpath)) {
    path_err = home.ErrNotSafePath(kpath);
  } else {
    loaded = tls::stdtls::LoadX509KeyPair(cpath, kpath);
    if (!loaded) path_err = loaded.error();
  }
  if (path_err)
    return Errorf("parse certificate failed, maybe format error:%s, or path error: %s", inline_pair.error().Message(),
                  path_err.Message());
  // Without a watcher the loader still works, it just does not reload.
  return KeyPairLoader(KeyPairLoader::State::Watch(
      std::make_shared<const KeyPair>(std::move(*loaded)), {cpath, kpath},
      [cpath, kpath]() -> Result<std::shared_ptr<const KeyPair>> {
        auto kp = tls::stdtls::LoadX509KeyPair(cpath, kpath);
        if (!kp) return kp.error();
        return std::make_shared<const KeyPair>(std::move(*kp));
      },
      [cpath, kpath](const Error& e) {
        log::Warnln("[TLS] reload key pair %s, %s failed, keeping the previous one: %s", cpath, kpath, e);
      }));
}

Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view text) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(text)) return pool;
  auto& home = constant::Path();
  std::string path = home.Resolve(text);
  Error load_err;
  if (!home.IsSafePath(path)) {
    load_err = home.ErrNotSafePath(path);
  } else {
    auto data = ReadFile(path);
    if (!data) {
      load_err = data.error();
    } else {
      pool->AppendCertsFromPEM(*data);
      return pool;  // a readable file without certificates gives an empty pool
    }
  }
  return Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                Sprintf("invalid certificate: %s", text), load_err.Message());
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  EVP_PKEY* pkey = nullptr;
  if (key_type == "ed25519") {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (key_type == "p256") {
    pkey = EVP_EC_gen("P-256");
  } else if (key_type == "p384") {
    pkey = EVP_EC_gen("P-384");
  } else {
    pkey = EVP_RSA_gen(2048);
  }
  if (!pkey) return NewError("generate key failed");
  auto key = tls::stdtls::PrivateKey::Adopt(pkey);
  X509* x = X509_new();
  auto cert = Cert::Adopt(x);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  constexpr long kYear = 365L * 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(x), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(x), kYear);
  X509_set_pubkey(x, pkey);
  // No subject: issuer and subject are the same empty name.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  const EVP_MD* md = key_type == "ed25519" ? nullptr : EVP_sha256();
  if (X509_sign(x, pkey, md) <= 0) return NewError("x509: sign certificate failed");
  auto key_pem = key.PKCS8PEM();
  if (!key_pem) return key_pem.error();
  RandomKeyPair out;
  out.cert_pem = cert.PEM();
  out.key_pem = *key_pem;
  out.fingerprint = CalculateFingerprint(cert.Raw());
  return out;
}

tls::stdtls::ClientAuthType ClientAuthTypeFromString(std::string_view name) {
  using tls::stdtls::ClientAuthType;
  if (name == "request") return ClientAuthType::RequestClientCert;
  if (name == "require-any") return ClientAuthType::RequireAnyClientCert;
  if (name == "verify-if-given") return ClientAuthType::VerifyClientCertIfGiven;
  if (name == "require-and-verify") return ClientAuthType::RequireAndVerifyClientCert;
  return ClientAuthType::NoClientCert;
}

}  // namespace engine::component::ca
