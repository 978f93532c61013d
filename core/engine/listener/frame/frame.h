#pragma once
// What the protocol servers (Trojan, VMess, VLESS ...) share: the server TLS configuration, the
// rule that at most one security layer is on and the order in which the one that is on wraps
// each listener, the table through which the camouflage layer packages install their server
// halves, the carriers (WebSocket on a path, gRPC on a service's path, both on the shared HTTP
// server of component/httpserver), and the listen loop with Close and AddrList.
//
//   auto s = std::make_shared<MyServer>(...);                 // derives from frame::Server
//   if (auto r = s->Open(lc, frame::SettingsOf(record), check); !r) return r.error();
//   return s;                                                 // every address is serving
//
// A server whose Open fails has closed every listener it opened.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"

namespace engine::component::tls::utls {
struct ServerConfig;
}

namespace engine::listener::frame {

namespace stdtls = component::tls::stdtls;
using constant::TunnelPtr;

// ---- server TLS ----

// The TLS keys of a server record (PEM texts or file paths).
struct TLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
};

struct ServerTLS {
  std::shared_ptr<stdtls::Config> config;  // always made; used only when certificate is set
  bool certificate = false;                // a key pair was loaded
};

// The clock is the NTP-corrected one; a key pair is loaded (and watched) only when both the
// certificate and the key are given, the ECH keys only with it; the client policy by name, made
// "require-and-verify" by a CA text under no policy; the CA pool is loaded for the two verifying
// policies (an empty text fails then). The ALPN list starts empty.
Result<ServerTLS> NewServerTLS(const TLSKeys& keys);

// The TLS of a QUIC server (TLS 1.3, a certificate always served): the loader's pair for each
// handshake (a self-signed one it makes without certificate and key), the client policy and CA
// pool, the ECH keys, the NTP clock, and alpn ("h3" when empty). `who` names the server in
// the error of a handshake without a pair.
Result<std::shared_ptr<component::tls::utls::ServerConfig>> NewQuicServerTLS(const TLSKeys& keys,
                                                                            std::vector<std::string> alpn,
                                                                            std::string who);

// "client-auth requires certificate" when a client policy is set without a certificate.
Result<void> CheckClientAuth(const ServerTLS& tls);

// ---- security modes ----

// The modes that are on, in the order "certificate", "reality", "tlsmirror", "shadow-tls",
// "res-tls", "jls".
struct ModeInputs {
  bool certificate = false;
  const config::RealityServer* reality = nullptr;
  bool tlsMirror = false;
  const config::ShadowTLS* shadowTLS = nullptr;
  const config::ResTLS* resTLS = nullptr;
  const config::JLSConfig* jls = nullptr;
};
std::vector<std::string> SecurityModes(const ModeInputs& in);
// "security modes are mutually exclusive: " and the names joined with ", " for two or more.
Result<void> CheckSecurityModes(const std::vector<std::string>& modes);

// ---- camouflage layers ----

// A security layer's server half, made once per server and shared by all its listeners.
class Layer {
 public:
  virtual ~Layer() = default;
  // The listener whose accepted connections have passed the layer's handshake.
  virtual common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) = 0;
  // The user name the layer authenticated beneath conn, when it knows one.
  virtual std::optional<std::string> UserFromConn(const ConnPtr& conn) const {
    (void)conn;
    return std::nullopt;
  }
};
using LayerPtr = std::shared_ptr<Layer>;

template <class Section>
using LayerBuilder = std::function<Result<LayerPtr>(TunnelPtr tunnel, const Section& section)>;

// Installed by the layers' packages at start (an empty function removes the entry). Until then
// a server with the section on fails with "<layer> server is not available in this build"
// ("reality", "shadow-tls", "res-tls", "jls").
void SetRealityLayer(LayerBuilder<config::RealityServer> build);
void SetShadowTLSLayer(LayerBuilder<config::ShadowTLS> build);
void SetRestlsLayer(LayerBuilder<config::ResTLS> build);
void SetJLSLayer(LayerBuilder<config::JLSConfig> build);

Result<LayerPtr> BuildRealityLayer(TunnelPtr tunnel, const config::RealityServer& section);
Result<LayerPtr> BuildShadowTLSLayer(TunnelPtr tunnel, const config::ShadowTLS& section);
Result<LayerPtr> BuildRestlsLayer(TunnelPtr tunnel, const config::ResTLS& section);
Result<LayerPtr> BuildJLSLayer(TunnelPtr tunnel, const config::JLSConfig& section);

// The wrapping every layer uses: each accepted connection's handshake runs in a task of its
// own, its context carrying the client's address as the relay source; a failed one closes
// the connection; a handshake that throws closes it and logs, at error level, PanicLine of
// the layer ("shadowtls", "restls" ...; empty: no line, as JLS).
// A layer whose handshake relays refused clients itself passes limits that leave the relay
// its time (the handshake's task is the relay's).
using Handshake = std::function<awaitable<Result<ConnPtr>>(Context ctx, ConnPtr conn)>;
common::net::ListenerPtr NewLayerListener(common::net::ListenerPtr inner, Handshake handshake, std::string layer,
                                          common::net::HandshakeLimits limits = {});
// Limits for a handshake that relays a refused client for as long as the relay lasts.
common::net::HandshakeLimits RelayingLimits();

// The relay dial every layer gives its engine: the address opened through the tunnel as an
// engine-internal connection, with proxy as its special proxy (empty: the rules decide) and
// the refused client's address (carried on the dial's context) as its source. The network is
// ignored.
using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context ctx, std::string network, std::string address)>;
DialFunc RelayDial(TunnelPtr tunnel, std::string proxy);
// "<layer> server panic: <what was thrown>\n<stack trace>".
std::string PanicLine(std::string_view layer, std::exception_ptr e);

// ---- the server ----

// What the frame reads of a server record.
struct Settings {
  std::string Listen;  // addresses joined with ","
  std::string WsPath;
  std::string GrpcServiceName;
  TLSKeys TLS;
  config::RealityServer Reality;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLS;
  config::MuxOption Mux;
};

template <class Record>
Settings SettingsOf(const Record& r) {
  Settings s;
  s.Listen = r.Listen;
  s.WsPath = r.WsPath;
  s.GrpcServiceName = r.GrpcServiceName;
  s.TLS = {r.Certificate, r.PrivateKey, r.ClientAuthType, r.ClientAuthCert, r.EchKey};
  s.Reality = r.RealityConfig;
  s.ShadowTLS = r.ShadowTLS;
  s.ResTLS = r.ResTLS;
  s.JLS = r.JLSConfig;
  s.Mux = r.MuxOption;
  return s;
}

// The handler's multiplex settings from a server record's.
inboundhandler::MuxOption HandlerMux(const config::MuxOption& m);

// The default additions of a server given none: the in-name and empty special rules.
inbound::Additions DefaultAdditions(inbound::Additions additions, std::string inName);

// A running protocol server: the listeners of its addresses in order, each wrapped by the
// security layer that is on and served by the carriers or the plain accept loop, which hands
// each connection to HandleConn in a task of its own.
class Server : public config::MultiAddrListener, public std::enable_shared_from_this<Server> {
 public:
  // Runs before a listener without any layer is used (the first address); its error ends Open.
  using ProtectionCheck = std::function<Result<void>()>;

  Server(TunnelPtr tunnel, inbound::Additions additions, std::string configText)
      : tunnel_(std::move(tunnel)), additions_(std::move(additions)), configText_(std::move(configText)) {}
  ~Server() override;

  // Builds TLS, checks the client policy and the modes, makes the layer, prepares the carriers
  // and opens every address. On failure every listener opened so far is closed again.
  Result<void> Open(const inbound::ListenConfig& lc, const Settings& settings, ProtectionCheck unprotected);

  std::vector<std::string> AddrList() const override;
  // Closes every listener in order; the last failure is the result. Connections already handed
  // over go on.
  Result<void> Close() override;
  std::string Config() const override { return configText_; }

  // Serves one connection that passed the layer and the carrier.
  virtual awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) = 0;

  const TunnelPtr& Tunnel() const { return tunnel_; }
  const inbound::Additions& Additions() const { return additions_; }
  // The layer that is on (none for plain TLS or no layer).
  const LayerPtr& ActiveLayer() const { return layer_; }
  // The TLS ALPN list the carriers asked for.
  std::vector<std::string> ALPN() const;

 protected:
  void SetConfigText(std::string text) { configText_ = std::move(text); }

 private:
  static awaitable<void> AcceptLoop(std::shared_ptr<Server> self, common::net::ListenerPtr l);
  static awaitable<void> ServeHTTP(std::shared_ptr<Server> self, ConnPtr conn);
  // The WebSocket route: an upgrade on wsPath_, 404 for every other path.
  static awaitable<void> ServeWebsocket(std::weak_ptr<Server> weak, component::httpserver::Request& req,
                                        component::httpserver::ResponseWriter& w);

  TunnelPtr tunnel_;
  inbound::Additions additions_;
  std::string configText_;
  std::atomic<bool> closed_{false};
  std::vector<common::net::ListenerPtr> listeners_;
  LayerPtr layer_;
  ServerTLS tls_;
  std::string wsPath_;
  // The carriers' HTTP server: its handler (none without a carrier) and versions.
  component::httpserver::Handler http_;
  component::httpserver::ServeOptions httpOptions_;
};

// The body of the 404 answer of a path no carrier serves.
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// The protocol a TLS connection beneath conn (or conn itself) negotiated; empty for none.
std::string NegotiatedProtocol(const ConnPtr& conn);

}  // namespace engine::listener::frame
