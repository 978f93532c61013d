#pragma once
// The engine's trust store for outgoing TLS and the one place where TLS client settings are
// completed: the shared root pool (system store, built-in bundle, custom certificates),
// pinning, verification against another name, client certificates, and the server-side
// tools (watched key-pair loader, client-auth pools, random self-signed pairs).

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/ca/watcher.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"

namespace engine::component::ca {

using tls::stdtls::Cert;
using tls::stdtls::CertPool;
using tls::stdtls::Clock;
using tls::stdtls::KeyPair;

// The shared pool, built at the first call; the caller must not add to it.
std::shared_ptr<CertPool> GetCertPool();
// Adds custom roots (PEM, or one DER certificate) to the shared pool.
Result<void> AddCertificate(std::string_view text);
// Rebuilds the shared pool from the system store and the built-in bundle.
void ResetCertificate();

struct Option {
  std::shared_ptr<tls::stdtls::Config> TLSConfig;  // completed in place; none: a new one
  std::string Fingerprint;
  std::string NameCertVerify;
  bool ZeroTrust = false;
  std::string Certificate;
  std::string PrivateKey;
};
Result<std::shared_ptr<tls::stdtls::Config>> GetTLSConfig(Option opt);

// Checks a peer chain (leaf first) against a host name.
using FingerprintVerifier = std::function<Result<void>(const std::vector<Cert>& certs, const std::string& name)>;
using ChainVerifier = std::function<Result<void>(const std::vector<Cert>& certs)>;
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, Clock clock);
ChainVerifier NewNameCertVerifier(std::shared_ptr<CertPool> roots, std::string name, Clock clock);
// SHA-256 as 64 lower-case hexadecimal characters.
std::string CalculateFingerprint(std::span<const uint8_t> der);

// The current key pair of a loader; files given by path are watched and reloaded, and a
// failed reload keeps the pair held before. Copies share one state; the watcher stops
// with the last copy.
class KeyPairLoader {
 public:
  using State = WatchedValue<std::shared_ptr<const KeyPair>>;
  KeyPairLoader() = default;
  explicit KeyPairLoader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }
  std::shared_ptr<const KeyPair> operator()() const;
  // Reload attempts so far (failed ones too); waits until more than `seen` happened or the
  // time-out.
  uint64_t WaitReload(uint64_t seen, std::chrono::milliseconds timeout) const;
  bool Watching() const;

 private:
  std::shared_ptr<State> s_;
};
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key);

// A server's client-certificate policy by name, compared exactly: "request", "require-any",
// "verify-if-given", "require-and-verify"; any other text, the empty one too, is none.
tls::stdtls::ClientAuthType ClientAuthTypeFromString(std::string_view name);

// A pool of the certificates of a PEM text, or of the file it names.
Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view text);

struct RandomKeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};
// "rsa" (2048 bits, also for unknown names), "ed25519", "p256", "p384".
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

// The clock of certificate checks: the NTP-corrected time, unless replaced here.
void SetNowFunc(Clock now);
SystemTime Now();

namespace internal {
// The two environment switches, as read at start; tests replace them.
struct Switches {
  bool disable_embed = false;
  bool disable_system = false;
};
Switches CurrentSwitches();
void SetSwitches(Switches s);
// A boolean text: "1", "t", "T", "TRUE", "true", "True" are true; anything else false.
bool ParseBool(std::string_view s);
// The built-in bundle (empty as delivered) and the pool made from it alone.
std::string_view EmbeddedBundle();
void SetEmbeddedBundleForTest(std::string bundle);
}  // namespace internal

}  // namespace engine::component::ca
