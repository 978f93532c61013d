/*
 * Sets up the TrustTunnel server and its "trusttunnel" listener kind. New checks the TLS settings,
 * then opens a TCP listener, a UDP socket or both for every address in the comma-separated Listen
 * text and starts one service per address. The services share a ServiceHandler, which passes
 * streams and packet connections on to the tunnel's handler with their user. The Listener keeps
 * sockets and services for AddrList and Close, and a failure part way through New closes what was
 * already opened. For the factory, Install decodes an entry into an option, which
 * BuildTrustTunnelServer turns into the settings New takes.
 */
#include "core/engine/listener/trusttunnel/trusttunnel.h"

#include "core/engine/common/net/listener.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"

namespace engine::listener::trusttunnel {

namespace ttt = transport::trusttunnel;
namespace structure = common::structure;

namespace {

// The service's streams and multiplexes to the shared handler, the user in the context.
class ServiceHandler final : public ttt::Handler {
 public:
  explicit ServiceHandler(inboundhandler::ListenerHandlerPtr h) : h_(std::move(h)) {}
  awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, ttt::Metadata m) override {
    // The copy lives in the coroutine's frame, so the shared handler stays alive for the whole
    // connection even if this object is destroyed while the call is suspended.
    auto h = h_;
    Context c = inboundhandler::WithUser(std::move(ctx), m.User);
    inboundhandler::UpstreamMetadata um{m.Protocol, inboundhandler::Socksaddr::From(m.Source),
                                        inboundhandler::Socksaddr::From(m.Destination)};
    co_return co_await h->NewConnection(c, std::move(conn), std::move(um));
  }
  awaitable<Result<void>> NewPacketConnection(Context ctx, PacketConnPtr conn, ttt::Metadata m) override {
    // Held for the length of the call, for the same reason as in NewConnection.
    auto h = h_;
    Context c = inboundhandler::WithUser(std::move(ctx), m.User);
    inboundhandler::UpstreamMetadata um{m.Protocol, inboundhandler::Socksaddr::From(m.Source),
                                        inboundhandler::Socksaddr::From(m.Destination)};
    co_return co_await h->NewPacketConnection(c, std::move(conn), std::move(um));
  }

 private:
  inboundhandler::ListenerHandlerPtr h_;
};

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

// The pointer only selects the overload for this type and is never read. The table is built at the
// first call and shared afterwards.
const structure::Table<TrustTunnelServer>& StructureFields(const TrustTunnelServer*) {
  using T = TrustTunnelServer;
  using structure::F;
  static const structure::Table<T> t{
      "LC.TrustTunnelServer",
      "inbound",
      {F("enable", &T::Enable, "Enable"), F("listen", &T::Listen, "Listen"), F("users", &T::Users, "Users"),
       F("certificate", &T::Certificate, "Certificate"), F("private-key", &T::PrivateKey, "PrivateKey"),
       F("client-auth-type", &T::ClientAuthType, "ClientAuthType"),
       F("client-auth-cert", &T::ClientAuthCert, "ClientAuthCert"), F("ech-key", &T::EchKey, "EchKey"),
       F("network", &T::Network, "Network"),
       F("congestion-controller", &T::CongestionController, "CongestionController"), F("cwnd", &T::CWND, "CWND"),
       F("bbr-profile", &T::BBRProfile, "BBRProfile")}};
  return t;
}

std::string TrustTunnelServer::String() const { return config::RecordString(*this); }

Listener::~Listener() {
  // Close sets closed_ first, so a listener closed by its owner isn't closed a second time here.
  // The result is dropped because a destructor can't report it.
  if (!closed_.load()) (void)Close();
}

// TCP addresses come first, then UDP ones, not pairs by address: two items with both networks give
// tcp 1, tcp 2, udp 1, udp 2.
std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  for (const auto& s : udpListeners_) out.push_back(s->LocalAddr().String());
  return out;
}

// Goes through everything even when something fails, so one error leaves no later socket open; the
// last error is the one returned.
Result<void> Listener::Close() {
  closed_ = true;
  Result<void> last;
  // Services go first, since they own the listeners they were started with.
  for (const auto& s : services_) {
    if (auto r = s->Close(); !r) last = r;
  }
  // Holds a TCP listener only between its opening and its service's start, such as when the UDP
  // socket for the same address can't be opened.
  for (const auto& l : loose_) {
    if (auto r = l->Close(); !r) last = r;
  }
  loose_.clear();
  // A service with an HTTP/3 side has closed its socket already.
  for (const auto& s : udpListeners_) {
    // The error of an already closed socket is expected here and isn't reported.
    if (auto r = s->Close(); !r && !Is(r.error(), ErrNetClosing)) last = r;
  }
  return last;
}

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, TrustTunnelServer config, TunnelPtr tunnel,
                                      inbound::Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-TRUSTTUNNEL");
  auto tls = frame::NewServerTLS(
      {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert, config.EchKey});
  if (!tls) return tls.error();
  // Runs before the check for a missing certificate, so a client policy without a certificate gets
  // this more exact error.
  if (auto r = frame::CheckClientAuth(*tls); !r) return r.error();
  auto l = std::make_shared<Listener>(config);
  l->tlsConfig_ = tls->config;
  // HTTP/2 first; HTTP/1.1 CONNECT is served beside it.
  l->tlsConfig_->next_protos = {"h2", "http/1.1"};

  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TRUSTTUNNEL;
  hc.Additions = additions;
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  // NewServerTLS also succeeds without a certificate, so its absence has to be refused separately.
  if (!tls->certificate) return NewError(std::string(kNoCertificate));

  std::vector<std::string> networks = config.Network;
  // No network given means TCP only; HTTP/3 has to be asked for with "udp".
  if (networks.empty()) networks = {"tcp"};
  bool tcp = false, udp = false;
  for (const auto& n : networks) {
    const std::string low = Lower(n);
    // Compares the start of the word, so "TCP" and "tcp4" both count as TCP. An unknown word is
    // passed over and becomes an error only if no other entry names a network.
    if (low.starts_with("tcp")) {
      tcp = true;
    } else if (low.starts_with("udp")) {
      udp = true;
    }
  }
  if (!tcp && !udp) return NewError(std::string(kNoNetwork));
  // HTTP/3's own TLS server settings: the same pair, client policy and ECH keys.
  std::shared_ptr<const component::tls::utls::ServerConfig> quicTLS;
  if (udp) {
    auto q = frame::NewQuicServerTLS(
        {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert, config.EchKey}, {"h3"},
        "trusttunnel");
    if (!q) return q.error();
    quicTLS = *q;
  }

  auto serviceHandler = std::make_shared<ServiceHandler>(*handler);
  // Sockets and services of earlier addresses are closed again when a later one fails.
  auto fail = [&l](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return e;
  };
  // A view into config, which stays intact because the Listener was given a copy.
  std::string_view rest = config.Listen;
  for (;;) {
    const size_t comma = rest.find(',');
    // Without a comma the length is npos and the item is all that remains. "a:1,b:2" gives "a:1",
    // then "b:2". An empty text still makes one round, with an empty item.
    const std::string_view item = rest.substr(0, comma);
    common::net::ListenerPtr tcpListener;
    PacketConnPtr udpConn;
    if (tcp) {
      auto t = lc.Listen(Context(), "tcp", item);
      if (!t) return fail(t.error());
      tcpListener = common::net::NewTCPListener(std::move(*t));
      // Kept in two lists: listeners_ for AddrList, and loose_ so that Close can reach it until a
      // service takes over.
      l->listeners_.push_back(tcpListener);
      l->loose_.push_back(tcpListener);
    }
    if (udp) {
      auto pc = lc.ListenPacket(Context(), "udp", item);
      if (!pc) return fail(pc.error());
      if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) {
        // Not fatal: the socket is already bound and goes on to serve without the option.
        log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
      }
      udpConn = *pc;
      l->udpListeners_.push_back(udpConn);
    }
    auto service = std::make_shared<ttt::Service>(Context(), config.Users, serviceHandler);
    service->SetQUIC({config.CongestionController, config.CWND, config.BBRProfile});
    // Stored before Start, so when Start fails, the Close inside fail reaches this service too.
    l->services_.push_back(service);
    // From Start on the service owns the listener.
    if (tcpListener) l->loose_.pop_back();
    // The listener or the socket is null when its network isn't enabled.
    if (auto r = service->Start(tcpListener, udpConn, l->tlsConfig_, quicTLS); !r) return fail(r.error());
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return l;
}

// ---- the "trusttunnel" kind ----

const structure::Table<TrustTunnelOption>& StructureFields(const TrustTunnelOption*) {
  using T = TrustTunnelOption;
  using structure::F;
  static const structure::Table<T> t{
      "inbound.TrustTunnelOption",
      "inbound",
      {structure::Embedded(&T::BaseOpt, "BaseOption"), F("users,omitempty", &T::Users, "Users"),
       F("certificate", &T::Certificate, "Certificate"), F("private-key", &T::PrivateKey, "PrivateKey"),
       F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
       F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
       F("ech-key,omitempty", &T::EchKey, "EchKey"), F("network,omitempty", &T::Network, "Network"),
       F("congestion-controller,omitempty", &T::CongestionController, "CongestionController"),
       F("cwnd,omitempty", &T::CWND, "CWND"), F("bbr-profile,omitempty", &T::BBRProfile, "BBRProfile")}};
  return t;
}

// Gives an empty string when the writer reports a failure, never a partly written record.
std::string TrustTunnelOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

TrustTunnelServer BuildTrustTunnelServer(const TrustTunnelOption& o, const kinds::Base& base) {
  TrustTunnelServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  if (o.Users) {
    // Users are keyed by name, so when a name appears twice the later password replaces the
    // earlier one.
    for (const auto& u : *o.Users) s.Users[u.Username] = u.Password;
  }
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  // Left empty when the entry doesn't set it, which New reads as TCP only.
  if (o.Network) s.Network = *o.Network;
  s.CongestionController = o.CongestionController;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  return s;
}

Result<kinds::InboundListenerPtr> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> option) {
  // The option is passed twice: its common part as the base's settings, and the whole record
  // beside it.
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // New is handed over as a function, not called here, along with the settings it needs.
  return kinds::NewRecordServerKind(std::move(*base), "TrustTunnel[%s] proxy listening at: %s",
                                    BuildTrustTunnelServer(*option, **base), New);
}

// Must run before entries of this type are parsed. An entry that can't be decoded returns its
// error and creates no listener.
void Install() {
  kinds::SetKindConstructor("trusttunnel", [](const structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<TrustTunnelOption>(entry);
    if (!option) return option.error();
    return NewTrustTunnel(std::move(*option));
  });
}

}  // namespace engine::listener::trusttunnel
