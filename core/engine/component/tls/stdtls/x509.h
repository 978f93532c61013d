#pragma once
// X.509 values on OpenSSL: certificates, private keys, key pairs, certificate pools and
// chain verification with a caller-given time. The TLS layer (conn.h) and the certificate
// store (component/ca) are written against these.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_store_st X509_STORE;

namespace engine::component::tls::stdtls {

// One certificate, shared by reference count; a default Cert is empty.
class Cert {
 public:
  Cert() = default;
  // Takes over one reference of x.
  static Cert Adopt(X509* x);
  // Adds a reference of x.
  static Cert Ref(X509* x);
  static Result<Cert> ParseDER(std::span<const uint8_t> der);

  explicit operator bool() const { return x_ != nullptr; }
  X509* get() const { return x_.get(); }
  // The DER encoding.
  std::vector<uint8_t> Raw() const;
  std::string PEM() const;
  std::string SubjectCommonName() const;
  std::vector<std::string> DNSNames() const;
  SystemTime NotBefore() const;
  SystemTime NotAfter() const;
  friend bool operator==(const Cert& a, const Cert& b);

 private:
  std::shared_ptr<X509> x_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  static PrivateKey Adopt(EVP_PKEY* k);
  explicit operator bool() const { return k_ != nullptr; }
  EVP_PKEY* get() const { return k_.get(); }
  // PKCS#8 in a "PRIVATE KEY" block.
  Result<std::string> PKCS8PEM() const;

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

// Every CERTIFICATE block of a PEM text, in order; other blocks are skipped. A block that
// does not parse ends the scan (the ones before it are kept).
std::vector<Cert> ParsePEMCertificates(std::string_view pem);
// The first private key of a PEM text (PKCS#8, PKCS#1 or SEC 1).
Result<PrivateKey> ParsePEMPrivateKey(std::string_view pem);

// A certificate chain (leaf first) with the private key of the leaf.
struct KeyPair {
  std::vector<Cert> chain;
  PrivateKey key;
  const Cert& Leaf() const { return chain.front(); }
};
// The chain and key of two PEM texts; the key must belong to the first certificate.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// A set of trusted certificates. Adding is safe while verifications run on other threads;
// a verification sees what was added before it started.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // A new pool holding the same certificates.
  std::shared_ptr<CertPool> Clone() const;
  void AddCert(const Cert& c);
  // True when at least one certificate was added.
  bool AppendCertsFromPEM(std::string_view pem);
  size_t Len() const;
  std::vector<Cert> Certs() const;
  bool Contains(const Cert& c) const;
  // The store to verify against; lives as long as the pool.
  X509_STORE* Store() const { return store_; }

 private:
  mutable std::mutex mu_;
  std::vector<Cert> certs_;
  X509_STORE* store_;
};

// The operating system's trust store, as a fresh pool; an error when it cannot be read.
Result<std::shared_ptr<CertPool>> SystemCertPool();

struct VerifyOptions {
  const CertPool* roots = nullptr;  // none: the system pool
  std::vector<Cert> intermediates;
  std::string dns_name;               // host name or IP literal; empty: no name check
  std::optional<SystemTime> time;     // none: the system time
  bool client_auth = false;           // check for client use instead of server use
};
// The detail of a chain check that failed for a reason other than the name or the issuer.
struct CertificateInvalidError {
  enum Reason { kExpired, kIncompatibleUsage, kOther };
  Reason reason = kOther;
};

// Verifies leaf up to one of the roots. Errors read as "x509: ..."; an expired or not yet
// valid certificate, or one of the wrong usage, carries a CertificateInvalidError.
Result<void> VerifyCert(const Cert& leaf, const VerifyOptions& opts);

// A source of the current time; empty means the system clock.
using Clock = std::function<SystemTime()>;

// SHA-256 of bytes.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);

}  // namespace engine::component::tls::stdtls
