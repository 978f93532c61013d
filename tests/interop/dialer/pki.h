#pragma once
// Test certificates made on the fly: a CA, leaves it signs (with names, validity and usage
// chosen by the test), and files for peers that read PEM from disk.

#include <chrono>
#include <string>
#include <vector>

#include "core/engine/component/tls/stdtls/x509.h"

namespace zup::interop::dialer {

using engine::component::tls::stdtls::Cert;
using engine::component::tls::stdtls::PrivateKey;

struct TestCert {
  Cert cert;
  PrivateKey key;
  std::string cert_pem;
  std::string key_pem;
  std::vector<uint8_t> Der() const { return cert.Raw(); }
};

struct LeafSpec {
  std::string common_name = "leaf";
  std::vector<std::string> dns;  // DNS names; IP literals become IP names
  bool is_ca = false;
  bool client_usage = false;
  // Validity relative to now.
  std::chrono::hours not_before = std::chrono::hours(-24);
  std::chrono::hours not_after = std::chrono::hours(24 * 30);
};

TestCert MakeCA(const std::string& common_name);
// Signed by issuer; a null issuer makes it self-signed.
TestCert MakeCert(const LeafSpec& spec, const TestCert* issuer);

// A fresh directory under the system temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

  // A directory for the rest of the program: never destroyed, since threads may still use it
  // while static objects go, and removed by an exit handler instead.
  static const TempDir& Lasting();

 private:
  std::string path_;
};

}  // namespace zup::interop::dialer
