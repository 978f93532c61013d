/*
 * Serves VMess inbound connections: it reads each request, finds its user and passes the stream or
 * packets to the common inbound handler, which works with the tunnel. Prepare checks the
 * configuration and assembles handler, user service and listener without opening a socket; New
 * then opens the addresses. HandleConn uses service_ and handler_ without null checks, so both
 * must be set before Open. Install registers New with the listener kinds.
 */
#include "core/engine/listener/vmess/vmess.h"

#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/listener/kinds/servers.h"

namespace engine::listener::vmess {

namespace vp = transport::vmessproto;
using inboundhandler::Socksaddr;
using inboundhandler::UpstreamMetadata;

// Leaves service_ and handler_ unset; Prepare fills them in once the object exists.
Listener::Listener(TunnelPtr tunnel, inbound::Additions additions, config::VmessServer config)
    : frame::Server(std::move(tunnel), std::move(additions), std::string()), config_(std::move(config)) {}

// The null check covers a listener destroyed before Prepare gave it a service. After Close, this
// closes the service a second time.
Listener::~Listener() {
  if (service_) service_->Close();
}

// The service is closed even when closing the frame server fails, and the caller gets the frame
// server's result.
Result<void> Listener::Close() {
  auto r = frame::Server::Close();
  if (service_) service_->Close();
  return r;
}

// Handles one connection from the VMess request to the end of the handler's work. A failed request
// or a handler error closes conn here; after success it is left alone.
awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions additions) {
  Context ctx = inboundhandler::WithAdditions(Context(), std::move(additions));
  UpstreamMetadata m;
  m.Protocol = "vmess";
  m.Source = Socksaddr::From(conn->RemoteAddr());
  // Everything read before the hand-over is bounded like a request head.
  inbound::HeadGuard guard(conn);
  auto req = co_await service_->Accept(conn);
  // Stopped before the result is looked at, so the limit on the request head does not go on to
  // cover the relayed traffic.
  guard.Stop();
  // Without a valid request there is no user or destination, so nothing reaches the handler.
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  ctx = inboundhandler::WithUser(std::move(ctx), req->user);
  // The user name travels in the context, and the tunnel side sees it as InUser in the metadata.
  Result<void> r = Ok();
  switch (req->command) {
    case vp::Command::kTCP:
      m.Destination = Socksaddr::From(req->destination);
      r = co_await handler_->NewConnection(std::move(ctx), req->stream, std::move(m));
      break;
    case vp::Command::kUDP:
      m.Destination = Socksaddr::From(req->destination);
      r = co_await handler_->NewPacketConnection(std::move(ctx), req->packets, std::move(m));
      break;
    case vp::Command::kMux:
      // A mux session has no single target, as its inner streams name their own. An empty address,
      // port 0 and a marker name fill the destination instead.
      m.Destination = Socksaddr{IP(), 0, std::string(inboundhandler::kVmessMuxDestination)};
      r = co_await handler_->NewConnection(std::move(ctx), req->stream, std::move(m));
      break;
  }
  if (!r) (void)conn->Close();
}

namespace {

// The checks of the carriers and layers before anything listens, in their order.
Result<void> CheckCarriers(const config::VmessServer& c) {
  // Mekya cannot be combined with mKCP, WebSocket or gRPC; without it this check passes.
  if (c.MekyaConfig.Enable) {
    if (c.MKCPConfig.Enable) return NewError("mkcp-config is unavailable in mekya");
    if (!c.WsPath.empty() || !c.GrpcServiceName.empty()) return NewError("ws and grpc are unavailable in mekya");
  }
  return Ok();
}

// The order decides which message the user sees. With mKCP and ShadowTLS both enabled the answer
// is that ShadowTLS needs TCP, while mKCP alone gets as far as the message that it is not
// available in this build.
Result<void> CheckLayers(const config::VmessServer& c) {
  frame::ModeInputs in;
  // Certificate mode needs both halves; a certificate without a key does not count as one.
  in.certificate = !c.Certificate.empty() && !c.PrivateKey.empty();
  // The layer fields point into c and are not copies, so in must not outlive this call.
  in.reality = &c.RealityConfig;
  in.tlsMirror = !c.TLSMirrorConfig.PrimaryKey.empty();
  in.shadowTLS = &c.ShadowTLS;
  in.resTLS = &c.ResTLS;
  in.jls = &c.JLSConfig;
  if (auto r = frame::CheckSecurityModes(frame::SecurityModes(in)); !r) return r;
  if (c.MKCPConfig.Enable) {
    // Certificate TLS, REALITY and the TLS mirror may run over mKCP; these need TCP.
    if (c.ShadowTLS.Enable) return NewError("ShadowTLS only supports TCP transports");
    if (c.ResTLS.Enable) return NewError("Restls only supports TCP transports");
    if (c.JLSConfig.Enable) return NewError("JLS only supports TCP transports");
  }
  if (in.tlsMirror) return NewError("tlsmirror server is not available in this build");
  if (c.MKCPConfig.Enable) return NewError("mkcp is not available in this build");
  if (c.MekyaConfig.Enable) return NewError("mekya is not available in this build");
  return Ok();
}

}  // namespace

// Returns a listener that is fully set up but not yet open. Each failed step returns its error at
// once, so New never opens a half-built listener.
Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::VmessServer config,
                                         vp::Clock now) {
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-VMESS");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::VMESS;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(config.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  if (auto r = CheckCarriers(config); !r) return r.error();

  // VMess requests are tied to the time, so server and client clocks must roughly agree. A caller
  // may pass its own clock; a null one falls back to the ca component's.
  if (!now) now = [] { return component::ca::Now(); };
  auto service = vp::Server::New({std::move(now)});
  // Three parallel lists: entry i of each describes the same user, so they must be filled together
  // and in the same order.
  std::vector<std::string> names, ids;
  std::vector<int> alterIds;
  for (const auto& u : config.Users) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    alterIds.push_back(u.AlterID);
  }
  if (auto r = service->UpdateUsers(names, ids, alterIds); !r) return r.error();
  if (auto r = service->Start(); !r) return r.error();

  // config is copied, not moved, because the next line still reads it to make the config text.
  auto l = std::make_shared<Listener>(tunnel, additions, config);
  l->SetConfigText(config::RecordString(config));
  l->service_ = std::move(service);
  l->handler_ = std::move(*handler);
  // From here a failure closes the service (the listener's destructor).
  if (auto r = CheckLayers(l->config_); !r) return r.error();
  return l;
}

// lc is not needed until Open, so a configuration error is reported before any address is bound.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::VmessServer config) {
  auto prepared = Prepare(std::move(tunnel), std::move(additions), std::move(config));
  if (!prepared) return prepared.error();
  auto l = *prepared;
  // VMess goes on without any layer.
  if (auto r = l->Open(lc, frame::SettingsOf(l->Settings()), nullptr); !r) {
    (void)l->Close();
    return r.error();
  }
  return std::shared_ptr<config::MultiAddrListener>(l);
}

// Registers two ways in, one from a finished settings record and one from a raw config entry. Both
// lead to New, so they share its checks.
void Install() {
  kinds::SetVmessConstructor([](const inbound::ListenConfig& lc, config::VmessServer settings, TunnelPtr tunnel,
                                inbound::Additions additions) {
    return New(lc, std::move(tunnel), std::move(additions), std::move(settings));
  });
  kinds::SetKindConstructor("vmess", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    // The map becomes a typed option first, and a decoding error goes back to the caller before a
    // listener is made.
    auto option = kinds::DecodeOption<kinds::VmessOption>(entry);
    if (!option) return option.error();
    return kinds::NewVmess(std::move(*option), New);
  });
}

}  // namespace engine::listener::vmess
