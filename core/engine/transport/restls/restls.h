#pragma once
// Restls: a TLS camouflage whose client runs a handshake with a Restls server that forwards it
// to a real site; both ends recognise each other by a shared password and shape the records
// that follow by a record script. The protocol itself (its wire format, scripts, version hints
// and hello identities) belongs to a Restls TLS library, which this platform does not ship.
// This package is the engine's side of it: the client configuration with the engine's roots
// and corrected clock, certificate pinning and name checks, the browser identity, and the
// handshake over a dialled connection through a RestlsEngine. No engine is installed in this
// build, so every dial ends in "restls is not available in this build".
//
//   auto cfg = restls::NewRestlsConfig("site.example", "pw", "tls13", "", "chrome");
//   SetFingerprint(**cfg, pin, "");                // or SetNameCertVerify(**cfg, name)
//   auto c = co_await restls::NewRestls(ctx, tcp, *cfg);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/component/tls/utls/profiles.h"

namespace engine::transport::restls {

namespace stdtls = component::tls::stdtls;
using component::tls::utls::ClientHelloID;

// The identity a connection uses when its configuration holds none.
inline const ClientHelloID kDefaultIdentity{"Chrome", "106"};

// The library's client configuration as the engine fills it. Shared read-only by the
// connections of a proxy; each connection works on a clone.
struct Config {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;  // "tls12" or "tls13"
  std::string Script;       // record script, handed over as written
  std::string ClientFingerprint;
  std::optional<std::vector<std::string>> NextProtos;
  std::shared_ptr<stdtls::CertPool> RootCAs;
  stdtls::Clock Time;
  bool InsecureSkipVerify = false;
  bool ForceTLS12 = false;
  // Runs over the peer's chain with the connection's server name (SetFingerprint,
  // SetNameCertVerify).
  std::function<Result<void>(const std::vector<stdtls::Cert>& chain, const std::string& serverName)>
      VerifyConnection;
  // The identity holder: null or empty for the default.
  std::shared_ptr<const std::optional<component::tls::utls::ClientHelloID>> HelloID;

  std::shared_ptr<Config> Clone() const { return std::make_shared<Config>(*this); }
};
using ConfigPtr = std::shared_ptr<const Config>;

// The version hints a server may be told to expect.
Result<void> CheckRestlsVersionHint(std::string_view hint);

// The configuration of the five values, with the engine's shared pool and corrected clock.
Result<std::shared_ptr<Config>> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                                                std::string script, std::string clientFingerprint);

// Pins the server's certificate: the library's own check off, the fingerprint checked with
// name (the connection's server name when empty).
Result<void> SetFingerprint(Config& cfg, std::string fingerprint, std::string name);
// The library's own check off; the first certificate verified for name against the
// configuration's roots at its clock, the others as intermediates.
void SetNameCertVerify(Config& cfg, std::string name);

// The library's client: a connection for an identity, its handshake bounded by ctx.
class RestlsEngine {
 public:
  virtual ~RestlsEngine() = default;
  virtual awaitable<Result<ConnPtr>> Client(Context ctx, ConnPtr conn, std::shared_ptr<const Config> cfg,
                                            ClientHelloID identity) = 0;
};
// The engine in use; none in this build.
void SetEngine(std::shared_ptr<RestlsEngine> e);
std::shared_ptr<RestlsEngine> GetEngine();

// A library connection; Upstream is the network connection beneath it.
class Restls final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  Restls(ConnPtr library, ConnPtr raw) : ForwardingConn(std::move(library)), raw_(std::move(raw)) {}
  ConnPtr Upstream() const override { return raw_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  ConnPtr raw_;
};

// The library's handshake over conn with a clone of cfg; conn is not closed on failure.
awaitable<Result<ConnPtr>> NewRestls(Context ctx, ConnPtr conn, ConfigPtr cfg);

inline constexpr std::string_view kUnavailable = "restls is not available in this build";

}  // namespace engine::transport::restls
