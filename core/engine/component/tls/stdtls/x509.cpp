/*
 * Wraps OpenSSL certificate and key objects in reference-counted values, reads and writes them as
 * DER and PEM, and verifies chains. PEM text is split into blocks that go through the DER parser,
 * and the resulting certificates feed key pairs or pools. A pool keeps its certificates twice, as
 * a list for enumeration and as an OpenSSL store for verification, and one mutex guards the list
 * and additions to both. Verification borrows a pool's store, or loads the system pool when no
 * roots are given, and turns OpenSSL result codes into errors. Functions that may leave entries in
 * OpenSSL's per-thread error queue mostly drain it before returning.
 */
#include "core/engine/component/tls/stdtls/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/engine/common/netip/netip.h"

namespace engine::component::tls::stdtls {

namespace {

// Takes the oldest queued error, usually the root cause, and drops the rest so that a later
// failure is not reported with a stale reason. The fallback covers both an empty queue and a code
// without a text.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : std::string(fallback);
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's bytes in place without copying them, so the text behind s must
// outlive it.
BioPtr MemBuf(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// The data pointer refers to memory owned by the BIO, so the text is copied out before the
// caller's BioPtr frees it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// A null or unreadable time gives the default SystemTime. Null is tested first because
// ASN1_TIME_to_tm would take it to mean the current time. The fields are in UTC, hence timegm and
// not mktime, which would apply the local zone.
SystemTime FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, SysErrorText(std::error_code(errno, std::generic_category())));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Cert Cert::Adopt(X509* x) {
  Cert c;
  if (x) c.x_ = std::shared_ptr<X509>(x, X509_free);
  return c;
}

// The extra reference is taken before Adopt, whose deleter gives it back later, so the caller's
// own reference stays untouched.
Cert Cert::Ref(X509* x) {
  if (x) X509_up_ref(x);
  return Adopt(x);
}

// d2i_X509 moves p past the bytes it consumed, which is how extra input is noticed: a 900-byte
// certificate in a 905-byte span leaves p five bytes short of the end and is refused.
Result<Cert> Cert::ParseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Errorf("x509: malformed certificate: %s", OpenSSLError("parse error"));
  if (p != der.data() + der.size()) {
    // x has no owner until Adopt, so this path has to free it by hand.
    X509_free(x);
    return NewError("x509: trailing data");
  }
  return Adopt(x);
}

// Encodes in two passes, the first for the length only. The second pass advances the pointer it is
// given, so it gets the copy p.
std::vector<uint8_t> Cert::Raw() const {
  if (!x_) return {};
  int n = i2d_X509(x_.get(), nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x_.get(), &p);
  return out;
}

std::string Cert::PEM() const {
  if (!x_) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x_.get());
  return BioText(b.get());
}

// Returns the first common name in the subject, as the raw bytes of its ASN.1 string with no
// character set conversion. Without one the result is empty.
std::string Cert::SubjectCommonName() const {
  if (!x_) return {};
  X509_NAME* name = X509_get_subject_name(x_.get());
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Despite the name, the list also holds the IP addresses of the subject alternative names, in text
// form and in extension order. The subject common name is not consulted.
std::vector<std::string> Cert::DNSNames() const {
  std::vector<std::string> out;
  if (!x_) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING* s = g->d.iPAddress;
      IP ip = IP::FromBytes(std::span(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))));
      if (ip.IsValid()) out.push_back(ip.String());
    }
  }
  // X509_get_ext_d2i decodes a fresh structure that belongs to the caller, and the strings in out
  // are already copies.
  GENERAL_NAMES_free(names);
  return out;
}

SystemTime Cert::NotBefore() const { return x_ ? FromASN1(X509_get0_notBefore(x_.get())) : SystemTime{}; }
SystemTime Cert::NotAfter() const { return x_ ? FromASN1(X509_get0_notAfter(x_.get())) : SystemTime{}; }

// Two empty values are equal and an empty one differs from any certificate. Otherwise the
// certificates are compared by content, so separately parsed copies of one certificate match.
bool operator==(const Cert& a, const Cert& b) {
  if (!a.x_ || !b.x_) return a.x_ == b.x_;
  return X509_cmp(a.x_.get(), b.x_.get()) == 0;
}

PrivateKey PrivateKey::Adopt(EVP_PKEY* k) {
  PrivateKey p;
  if (k) p.k_ = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  return p;
}

// No cipher is passed, so the key is written unencrypted.
Result<std::string> PrivateKey::PKCS8PEM() const {
  if (!k_) return NewError("no private key");
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PKCS8PrivateKey(b.get(), k_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Errorf("x509: failed to marshal private key: %s", OpenSSLError("encode error"));
  return BioText(b.get());
}

std::vector<Cert> ParsePEMCertificates(std::string_view pem) {
  std::vector<Cert> out;
  BioPtr b = MemBuf(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of blocks also ends up here as a failure and leaves an error in the queue, which
    // is why the queue is cleared after the loop.
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
    bool is_cert = std::string_view(name) == "CERTIFICATE";
    // A parse failure is only noted here, so that the three buffers of this block are freed before
    // the loop ends.
    bool stop = false;
    if (is_cert) {
      auto c = Cert::ParseDER(std::span(data, static_cast<size_t>(len)));
      if (c)
        out.push_back(*c);
      else
        stop = true;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (stop) break;
  }
  ERR_clear_error();
  return out;
}

Result<PrivateKey> ParsePEMPrivateKey(std::string_view pem) {
  BioPtr b = MemBuf(pem);
  // With no callback given, a non-null last argument serves as the passphrase, which keeps OpenSSL
  // from prompting on the terminal for an encrypted key.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!k) {
    ERR_clear_error();
    return NewError("tls: failed to find any PEM data in key input");
  }
  return PrivateKey::Adopt(k);
}

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  kp.chain = ParsePEMCertificates(cert_pem);
  if (kp.chain.empty()) return NewError("tls: failed to find any PEM data in certificate input");
  auto key = ParsePEMPrivateKey(key_pem);
  if (!key) return key.error();
  // Compares the public half of the key with that of the first certificate, so a chain file that
  // does not start with the leaf is refused here. The emptiness check above makes front() valid.
  if (X509_check_private_key(kp.chain.front().get(), key->get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  kp.key = *key;
  return kp;
}

Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  auto c = ReadFile(cert_file);
  if (!c) return c.error();
  auto k = ReadFile(key_file);
  if (!k) return k.error();
  return X509KeyPair(*c, *k);
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

// Works on the snapshot from Certs(), so this pool's lock is not held while the new one fills. The
// X509 objects themselves are shared, not duplicated.
std::shared_ptr<CertPool> CertPool::Clone() const {
  auto p = std::make_shared<CertPool>();
  for (const auto& c : Certs()) p->AddCert(c);
  return p;
}

// Empty certificates and duplicates are ignored. The search and both insertions happen under one
// lock, so two threads adding the same certificate cannot both get past the search.
void CertPool::AddCert(const Cert& c) {
  if (!c) return;
  std::lock_guard lock(mu_);
  for (const auto& have : certs_)
    if (have == c) return;
  certs_.push_back(c);
  X509_STORE_add_cert(store_, c.get());
  ERR_clear_error();
}

// Must not hold mu_ here, because AddCert locks it for each certificate and the mutex is not
// recursive.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParsePEMCertificates(pem);
  for (const auto& c : certs) AddCert(c);
  return !certs.empty();
}

size_t CertPool::Len() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

std::vector<Cert> CertPool::Certs() const {
  std::lock_guard lock(mu_);
  return certs_;
}

bool CertPool::Contains(const Cert& c) const {
  std::lock_guard lock(mu_);
  for (const auto& have : certs_)
    if (have == c) return true;
  return false;
}

Result<std::shared_ptr<CertPool>> SystemCertPool() {
  struct Loaded {
    std::vector<Cert> certs;
    Error err;
  };
  // Loaded once per process, with thread-safe initialisation. A failure is kept as well, so later
  // changes to the file or the environment variable have no effect until a restart.
  static const Loaded loaded = [] {
    Loaded l;
    // A non-empty environment variable takes precedence over the default path built into OpenSSL.
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string file = env && *env ? env : X509_get_default_cert_file();
    auto text = ReadFile(file);
    if (!text) {
      l.err = text.error();
      return l;
    }
    l.certs = ParsePEMCertificates(*text);
    if (l.certs.empty()) l.err = Errorf("x509: no certificates in %s", file);
    return l;
  }();
  if (loaded.err) return loaded.err;
  // Each caller gets its own pool, so adding to it does not change what others trust.
  auto p = std::make_shared<CertPool>();
  for (const auto& c : loaded.certs) p->AddCert(c);
  return p;
}

namespace {

std::string NamesText(const Cert& c) {
  auto names = c.DNSNames();
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Several OpenSSL codes fold into one message: every way of failing to reach a trusted issuer
// reads as an unknown authority, and a certificate that is not valid yet shares kExpired with an
// expired one.
Error VerifyError(int code, const Cert& leaf, const VerifyOptions& opts) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::string names = NamesText(leaf);
      if (names.empty()) return Errorf("x509: certificate is not valid for any names, but wanted to match %s", opts.dns_name);
      return Errorf("x509: certificate is valid for %s, not %s", names, opts.dns_name);
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return WithDetail(Sprintf("x509: certificate has expired or is not yet valid: %s", X509_verify_cert_error_string(code)),
                        CertificateInvalidError{CertificateInvalidError::kExpired});
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return NewError("x509: certificate signed by unknown authority");
    case X509_V_ERR_INVALID_PURPOSE:
      return WithDetail("x509: certificate specifies an incompatible key usage",
                        CertificateInvalidError{CertificateInvalidError::kIncompatibleUsage});
    default:
      return Errorf("x509: %s", X509_verify_cert_error_string(code));
  }
}

}  // namespace

Result<void> VerifyCert(const Cert& leaf, const VerifyOptions& opts) {
  if (!leaf) return NewError("x509: no certificate");
  // Keeps the system pool alive until the function returns, since roots is only a raw pointer into
  // it.
  std::shared_ptr<CertPool> system;
  const CertPool* roots = opts.roots;
  if (!roots) {
    auto s = SystemCertPool();
    if (!s) return s.error();
    system = *s;
    roots = system.get();
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows these pointers without taking references, so sk_X509_free below releases the
  // stack alone and opts keeps owning the certificates.
  for (const auto& c : opts.intermediates) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Result<void> out;
  if (X509_STORE_CTX_init(ctx, roots->Store(), leaf.get(), untrusted) != 1) {
    out = Errorf("x509: %s", OpenSSLError("verify set-up failed"));
  } else {
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
    // Every certificate of a pool is a trust anchor, self-signed or not.
    X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_purpose(ctx, opts.client_auth ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
    SystemTime now = opts.time ? *opts.time : std::chrono::system_clock::now();
    X509_VERIFY_PARAM_set_time(p, std::chrono::system_clock::to_time_t(now));
    if (!opts.dns_name.empty()) {
      std::string_view name = opts.dns_name;
      // Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1" before it is parsed.
      if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
      // An address is matched against the IP entries of the certificate and any other name against
      // its host names, so each kind needs its own setter.
      if (IP::Parse(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(p, std::string(name).c_str());
      } else {
        // A whole-label wildcard such as *.example.com still matches, while a partial one such as
        // w*.example.com does not.
        X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(p, name.data(), name.size());
      }
    }
    // The name check runs inside this call, so a mismatch arrives as an error code like any chain
    // failure.
    if (X509_verify_cert(ctx) != 1) out = VerifyError(X509_STORE_CTX_get_error(ctx), leaf, opts);
  }
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

}  // namespace engine::component::tls::stdtls
