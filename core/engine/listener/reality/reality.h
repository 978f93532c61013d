#pragma once
// The REALITY layer of the inbounds: `Build` checks a REALITY section and makes the engine's
// server settings (the refused clients' relay entering the tunnel through the section's
// proxy), and the builder's `NewListener` wraps a stream listener so that what it accepts has
// passed the REALITY handshake.
//
//   auto b = reality::Build(reality::FromServer(settings.RealityConfig), tunnel);
//   auto l = (*b)->NewListener(common::net::NewTCPListener(std::move(tcp)));

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/component/tls/reality/server.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/auth_server.h"

namespace engine::listener::reality {

using constant::TunnelPtr;

struct Config {
  std::string Dest;
  std::string PrivateKey;  // URL-safe base64 without padding
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;  // microseconds
  std::string Proxy;
  config::RealityLimitFallback LimitFallbackUpload;
  config::RealityLimitFallback LimitFallbackDownload;
};

// The listeners' REALITY record, field by field.
Config FromServer(const config::RealityServer& s);

class Builder {
 public:
  explicit Builder(std::shared_ptr<const component::tls::reality::ServerConfig> s) : settings_(std::move(s)) {}
  // Every accepted connection passes the REALITY handshake in a task of its own; only those
  // that pass are accepted, as realityConnWrapper.
  common::net::ListenerPtr NewListener(common::net::ListenerPtr l) const;
  const std::shared_ptr<const component::tls::reality::ServerConfig>& Settings() const { return settings_; }

 private:
  std::shared_ptr<const component::tls::reality::ServerConfig> settings_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// "decode private key: %w", "invalid private key", "invalid short_id[%d]: %s",
// "decode short_id[%d] '%s': %w".
Result<BuilderPtr> Build(const Config& c, TunnelPtr tunnel);

// The TLS connection a REALITY handshake made, as the inbound's stream. It changes no byte,
// so copying code may go to the TLS connection itself.
class realityConnWrapper final : public Conn {
 public:
  explicit realityConnWrapper(component::tls::utls::ServerConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  // A half-close would leave a REALITY peer waiting: the whole connection closes.
  Result<void> CloseWrite() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const component::tls::utls::ServerState& ConnectionState() const { return c_->State(); }
  const component::tls::utls::ServerConnPtr& TLSConn() const { return c_; }

 private:
  component::tls::utls::ServerConnPtr c_;
};

// Installs the layer into the server frame's table, so the Trojan, VLESS and VMess servers
// serve their "reality" mode with it.
void Install();

namespace internal {
// The panic line of a handshake that threw.
std::string PanicLine(std::exception_ptr e);
}  // namespace internal

}  // namespace engine::listener::reality
