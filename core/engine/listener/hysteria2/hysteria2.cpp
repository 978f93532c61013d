/*
 * Turns a listener entry into running Hysteria 2 servers. An entry is decoded into an option,
 * copied into a server record, and New turns that record into server options, then opens a socket
 * and starts a server for each comma-separated address. Everything that can fail without a socket
 * is checked before the first one opens; a later failure closes what was already opened through
 * Listener::Close. Accepted streams and UDP sessions go through connHandler into the shared
 * inbound handler, and the same options are used for all addresses of a listener.
 */
#include "core/engine/listener/hysteria2/hysteria2.h"

#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/bps.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/transport/hysteria2/realm/realm.h"
#include "core/engine/transport/tuic/common/congestion.h"

namespace engine::listener::hysteria2 {

namespace th2 = transport::hysteria2;
namespace structure = common::structure;
using structure::F;

// ---- the records ----

const structure::Table<RealmOption>& StructureFields(const RealmOption*) {
  using T = RealmOption;
  // Built once, on the first call, and shared afterwards. It carries both the json and the inbound
  // tag because a RealmOption sits in the server record, which is written as text, and in the
  // listener option, which is decoded from an entry.
  static const structure::Table<T> t{
      "inbound.Hysteria2RealmOption",
      "json,inbound",
      {F("enable,omitempty,omitjson", &T::Enable, "Enable"),
       F("server-url,omitempty,omitjson", &T::ServerURL, "ServerURL"),
       F("token,omitempty,omitjson", &T::Token, "Token"), F("realm-id,omitempty,omitjson", &T::RealmID, "RealmID"),
       F("stun-servers,omitempty,omitjson", &T::STUNServers, "STUNServers"),
       F("sni,omitempty,omitjson", &T::SNI, "SNI"),
       F("skip-cert-verify,omitempty,omitjson", &T::SkipCertVerify, "SkipCertVerify"),
       F("name-cert-verify,omitempty,omitjson", &T::NameCertVerify, "NameCertVerify"),
       F("fingerprint,omitempty,omitjson", &T::Fingerprint, "Fingerprint"),
       F("certificate,omitempty,omitjson", &T::Certificate, "Certificate"),
       F("private-key,omitempty,omitjson", &T::PrivateKey, "PrivateKey"),
       F("alpn,omitempty,omitjson", &T::ALPN, "ALPN"), F("proxy,omitempty,omitjson", &T::Proxy, "Proxy")}};
  return t;
}

const structure::Table<Hysteria2Server>& StructureFields(const Hysteria2Server*) {
  using T = Hysteria2Server;
  // String() walks this table, so a field left out here would be absent from the text Config()
  // returns. The omitjson mark drops a key that is unset; keys without it are written even when
  // empty.
  static const structure::Table<T> t{"LC.Hysteria2Server",
                                     "json",
                                     {F("enable", &T::Enable),
                                      F("listen", &T::Listen),
                                      F("users,omitjson", &T::Users),
                                      F("obfs,omitjson", &T::Obfs),
                                      F("obfs-password,omitjson", &T::ObfsPassword),
                                      F("obfs-min-packet-size,omitjson", &T::ObfsMinPacketSize),
                                      F("obfs-max-packet-size,omitjson", &T::ObfsMaxPacketSize),
                                      F("certificate", &T::Certificate),
                                      F("private-key", &T::PrivateKey),
                                      F("client-auth-type,omitjson", &T::ClientAuthType),
                                      F("client-auth-cert,omitjson", &T::ClientAuthCert),
                                      F("ech-key,omitjson", &T::EchKey),
                                      F("max-idle-time,omitjson", &T::MaxIdleTime),
                                      F("alpn,omitjson", &T::ALPN),
                                      F("up,omitjson", &T::Up),
                                      F("down,omitjson", &T::Down),
                                      F("ignore-client-bandwidth,omitjson", &T::IgnoreClientBandwidth),
                                      F("masquerade,omitjson", &T::Masquerade),
                                      F("cwnd,omitjson", &T::CWND),
                                      F("bbr-profile,omitjson", &T::BBRProfile),
                                      F("udp-mtu,omitjson", &T::UdpMTU),
                                      F("mux-option", &T::MuxOption),
                                      F("realm-opts", &T::RealmOpts),
                                      F("initial-stream-receive-window,omitjson", &T::InitialStreamReceiveWindow),
                                      F("max-stream-receive-window,omitjson", &T::MaxStreamReceiveWindow),
                                      F("initial-connection-receive-window,omitjson",
                                        &T::InitialConnectionReceiveWindow),
                                      F("max-connection-receive-window,omitjson", &T::MaxConnectionReceiveWindow)}};
  return t;
}

// Listener::Config() returns this text for the record New received.
std::string Hysteria2Server::String() const { return config::RecordString(*this); }

// ---- the listener ----

Listener::~Listener() = default;

// Asks the sockets rather than the record, in the order of the listen items, so a listen port of 0
// shows up here as the port the system picked.
std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : udpListeners_) out.push_back(s->LocalAddr().String());
  return out;
}

// Also runs on a half-built listener when New fails, so it works from whatever the vectors hold at
// that point. One failing close does not stop the rest.
Result<void> Listener::Close() {
  closed_ = true;
  // The agent works on the first listening socket, so it is closed while that socket is still
  // open. The exchange leaves realm_ null, and a second Close skips this step.
  if (realm_) std::exchange(realm_, nullptr)->Close();
  Result<void> last;
  for (const auto& s : services_) {
    if (auto r = s->Close(); !r) last = r;
  }
  for (const auto& s : udpListeners_) {
    if (auto r = s->Close(); !r) last = r;
  }
  return last;
}

namespace {

// "host:port" of a proxy request as the shared handler takes it.
inboundhandler::Socksaddr Destination(const std::string& addr) {
  inboundhandler::Socksaddr s;
  auto hp = SplitHostPort(addr);
  if (!hp) {
    // Text that does not split into host and port is kept whole as the name, with no port set.
    s.Fqdn = addr;
    return s;
  }
  int port = 0;
  for (char ch : hp->second) {
    // Testing the range before the multiplication keeps the int from overflowing: the largest
    // value that gets through is 65535 * 10 + 9 = 655359. Any non-digit gives port 0, as "12a"
    // does, and so does an empty port.
    if (ch < '0' || ch > '9' || port > 65535) {
      port = 0;
      break;
    }
    port = port * 10 + (ch - '0');
  }
  // Catches a value that passed the limit on its last digit: "70000" leaves the loop as 70000 and
  // becomes 0, while "700001" was already reset inside the loop.
  s.Port = port > 65535 ? 0 : uint16_t(port);
  if (auto ip = IP::Parse(hp->first)) {
    s.Addr = *ip;
  } else {
    s.Fqdn = hp->first;
  }
  return s;
}

// The server's hand-over into the shared inbound handler, with the client's user.
class connHandler final : public th2::ConnectionHandler {
 public:
  // One instance is shared by the servers of a listener, and it holds nothing but the handler
  // pointer.
  explicit connHandler(inboundhandler::ListenerHandlerPtr h) : h_(std::move(h)) {}
  awaitable<void> NewConnection(th2::ProxyStreamPtr stream, std::string addr, std::string user) override {
    inboundhandler::UpstreamMetadata um;
    um.Protocol = "hysteria2";
    // Read before the stream is moved into the handler below; afterwards the pointer here is
    // empty.
    um.Source = inboundhandler::Socksaddr::From(stream->RemoteAddr());
    um.Destination = Destination(addr);
    // The user name travels in the context, which is also given to NewError, so a failure is
    // reported under the same user.
    Context ctx = inboundhandler::WithUser(Context(), std::move(user));
    auto r = co_await h_->NewConnection(ctx, std::move(stream), std::move(um));
    // The coroutine has no result to return, so an error ends here in the handler's report.
    if (!r) h_->NewError(ctx, r.error());
  }
  awaitable<void> NewPacketConnection(PacketConnPtr session, std::string user) override {
    inboundhandler::UpstreamMetadata um;
    um.Protocol = "hysteria2";
    // The source has to be taken before the session is moved away. No destination is set, because
    // a session arrives without a target address of its own.
    um.Source = inboundhandler::Socksaddr::From(th2::SessionRemoteAddr(*session));
    Context ctx = inboundhandler::WithUser(Context(), std::move(user));
    auto r = co_await h_->NewPacketConnection(ctx, std::move(session), std::move(um));
    if (!r) h_->NewError(ctx, r.error());
  }

 private:
  inboundhandler::ListenerHandlerPtr h_;
};

// The realm client's settings: the rendezvous server reached through the tunnel (by the
// realm's own proxy when one is named), its TLS, and the resolver of proxy-server names.
Result<th2::RealmClientOptions> RealmSettings(const RealmOption& r, TunnelPtr tunnel) {
  // The first step that can fail: bad certificate settings end the call before any option is
  // filled in.
  auto tls = th2::realm::ClientTLSConfig(r.SNI, r.SkipCertVerify, 0, r.Fingerprint, r.NameCertVerify, r.Certificate,
                                        r.PrivateKey, r.ALPN);
  if (!tls) return tls.error();
  th2::RealmClientOptions o;
  o.serverURL = r.ServerURL;
  o.token = r.Token;
  o.realmID = r.RealmID;
  o.stunServers = r.STUNServers;
  o.http.tls = *tls;
  // The tunnel and the proxy name are captured by value, because the callback outlives this call
  // and the record it was built from. The network argument is ignored, since the connection is
  // always made as TCP.
  o.http.dial = [tunnel, proxy = r.Proxy](Context, std::string, std::string addr) -> awaitable<Result<ConnPtr>> {
    co_return inner::HandleTcp(tunnel, std::move(addr), proxy);
  };
  o.resolver = [](Context ctx, std::string host, bool v4, bool v6) -> awaitable<Result<std::vector<IP>>> {
    // Fetched at each lookup instead of being captured once, so a lookup uses the resolver in
    // place at that moment.
    auto res = component::resolver::ProxyServerHostResolver();
    if (v4 && !v6) co_return co_await component::resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), res);
    if (v6 && !v4) co_return co_await component::resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), res);
    // Reached when both families are wanted, and also when neither flag is set.
    co_return co_await component::resolver::LookupIPWithResolver(std::move(ctx), std::move(host), res);
  };
  // Checked here so that incomplete realm settings fail New before a socket is bound.
  if (auto c = th2::realm::CheckServerOptions(o); !c) return c.error();
  return o;
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, Hysteria2Server config, TunnelPtr tunnel,
                                     inbound::Additions additions) {
  // A copy from before the defaults below: a UdpMTU of 0 becomes 1197 in config, but Config() must
  // still show the record as it was given.
  const Hysteria2Server received = config;
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-HYSTERIA2");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::HYSTERIA2;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(config.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  // The listener exists before the remaining checks, but it holds no socket yet, so the plain
  // returns up to the listen loop have nothing to close.
  auto l = std::make_shared<Listener>(received);

  auto tls = frame::NewQuicServerTLS(
      {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert, config.EchKey},
      config.ALPN, "hysteria2 server");
  if (!tls) return tls.error();

  th2::ServerOptions o;
  o.tls = *tls;
  // An obfs password without an obfs type is ignored, as this whole block is skipped.
  if (!config.Obfs.empty()) {
    if (config.ObfsPassword.empty()) return NewError("missing obfs password");
    if (config.Obfs == "salamander") {
      o.salamanderPassword = config.ObfsPassword;
    } else if (config.Obfs == "gecko") {
      o.geckoPassword = config.ObfsPassword;
      o.geckoMinPacketSize = config.ObfsMinPacketSize;
      o.geckoMaxPacketSize = config.ObfsMaxPacketSize;
    } else {
      return Errorf("unknown obfs type: %s", config.Obfs);
    }
  }
  // Without a URL the masquerade option stays unset and the server falls back to its own answer.
  if (!config.Masquerade.empty()) {
    auto m = NewMasquerade(config.Masquerade, tunnel);
    if (!m) return m.error();
    o.masquerade = *m;
  }
  // Empty means no registration. The settings are prepared here and used in the listen loop, once
  // the first socket exists.
  std::optional<th2::RealmClientOptions> realm;
  if (config.RealmOpts.Enable) {
    auto r = RealmSettings(config.RealmOpts, tunnel);
    if (!r) return r.error();
    realm = std::move(*r);
  }
  if (config.UdpMTU == 0) config.UdpMTU = int(th2::kDefaultUDPMTU);
  o.udpMTU = size_t(config.UdpMTU);

  // Zero windows and a zero idle time are the server's own defaults.
  auto& q = o.quic;
  q.initial_stream_receive_window = config.InitialStreamReceiveWindow;
  q.max_stream_receive_window = config.MaxStreamReceiveWindow;
  q.initial_connection_receive_window = config.InitialConnectionReceiveWindow;
  q.max_connection_receive_window = config.MaxConnectionReceiveWindow;
  // A negative idle time counts as zero, so -5 gives the default just as 0 does, while 10000 gives
  // ten seconds.
  q.max_idle_timeout = std::chrono::milliseconds(config.MaxIdleTime > 0 ? config.MaxIdleTime : 0);

  // The directions are the server's own: Up limits what it sends and Down what it receives.
  o.sendBPS = common::utils::StringToBps(config.Up);
  o.recvBPS = common::utils::StringToBps(config.Down);
  o.ignoreClientBandwidth = config.IgnoreClientBandwidth;
  // Captures the two values instead of config, which is gone once New returns, while the callback
  // is called with connections that come later.
  o.setBBR = [cwnd = config.CWND, profile = config.BBRProfile](component::quic::Connection& c) {
    transport::tuic::common::SetCongestionController(c, "bbr", cwnd, profile);
  };
  o.handler = std::make_shared<connHandler>(*handler);
  // Clients give the password alone: password -> user name.
  for (const auto& [name, password] : config.Users) o.users[password] = name;
  // The server's own checks (the gecko range) before any socket is opened.
  if (auto s = th2::NewServer(o); !s) return s.error();
  // Kept for Options(); the servers in the loop below are built from the same o.
  l->options_ = o;

  // Sockets and servers of earlier addresses are closed again when a later one fails.
  auto fail = [&l](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return e;
  };
  std::string_view rest = config.Listen;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma, comma is npos and substr takes the whole remainder.
    std::string_view item = rest.substr(0, comma);
    // Each address gets its own server object, while the handler, TLS settings and masquerade
    // inside o are shared between them.
    auto s = th2::NewServer(o);
    if (!s) return fail(s.error());
    auto pc = lc.ListenPacket(Context(), "udp", item);
    if (!pc) return fail(pc.error());
    if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) {
      // Failing to set the option is not fatal; the address is served all the same.
      log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
    }
    // Stored before anything is started on them, so that fail() can close this socket and server
    // along with the earlier ones.
    l->udpListeners_.push_back(*pc);
    l->services_.push_back(*s);
    PacketConnPtr served = *pc;
    // With realm_ set after the first pass, later addresses skip this block, so a listener
    // registers one socket however many it opens.
    if (realm && !l->realm_) {
      // The first socket registers: STUN answers and punches share it with QUIC.
      auto punch = std::make_shared<th2::realm::PunchConn>(served);
      auto agent = th2::realm::Agent::Start(*realm, punch);
      if (!agent) return fail(agent.error());
      l->realm_ = *agent;
      // The server must read through the same wrapper as the agent. udpListeners_ keeps the plain
      // socket, which AddrList and Close use.
      served = punch;
    }
    if (auto r = (*s)->Start(served); !r) return fail(r.error());
    // The last item has no comma after it. The test comes before the next substr, since npos + 1
    // wraps to 0 and would start the list again.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return l;
}

// ---- the "hysteria2" kind ----

const structure::Table<Hysteria2Option>& StructureFields(const Hysteria2Option*) {
  using T = Hysteria2Option;
  // The keys a listener entry may use. Apart from the embedded base, certificate and private-key
  // are the entries without omitempty, which is what makes them required.
  static const structure::Table<T> t{
      "inbound.Hysteria2Option",
      "inbound",
      {structure::Embedded(&T::BaseOpt, "BaseOption"), F("users,omitempty", &T::Users, "Users"),
       F("obfs,omitempty", &T::Obfs, "Obfs"), F("obfs-password,omitempty", &T::ObfsPassword, "ObfsPassword"),
       F("obfs-min-packet-size,omitempty", &T::ObfsMinPacketSize, "ObfsMinPacketSize"),
       F("obfs-max-packet-size,omitempty", &T::ObfsMaxPacketSize, "ObfsMaxPacketSize"),
       F("certificate", &T::Certificate, "Certificate"), F("private-key", &T::PrivateKey, "PrivateKey"),
       F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
       F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
       F("ech-key,omitempty", &T::EchKey, "EchKey"), F("max-idle-time,omitempty", &T::MaxIdleTime, "MaxIdleTime"),
       F("alpn,omitempty", &T::ALPN, "ALPN"), F("up,omitempty", &T::Up, "Up"), F("down,omitempty", &T::Down, "Down"),
       F("ignore-client-bandwidth,omitempty", &T::IgnoreClientBandwidth, "IgnoreClientBandwidth"),
       F("masquerade,omitempty", &T::Masquerade, "Masquerade"), F("cwnd,omitempty", &T::CWND, "CWND"),
       F("bbr-profile,omitempty", &T::BBRProfile, "BBRProfile"), F("udp-mtu,omitempty", &T::UdpMTU, "UdpMTU"),
       F("mux-option,omitempty", &T::MuxOption, "MuxOption"), F("realm-opts,omitempty", &T::RealmOpts, "RealmOpts"),
       F("initial-stream-receive-window,omitempty", &T::InitialStreamReceiveWindow, "InitialStreamReceiveWindow"),
       F("max-stream-receive-window,omitempty", &T::MaxStreamReceiveWindow, "MaxStreamReceiveWindow"),
       F("initial-connection-receive-window,omitempty", &T::InitialConnectionReceiveWindow,
         "InitialConnectionReceiveWindow"),
       F("max-connection-receive-window,omitempty", &T::MaxConnectionReceiveWindow,
         "MaxConnectionReceiveWindow")}};
  return t;
}

// A failed write gives an empty text rather than a partial one.
std::string Hysteria2Option::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// A plain copy, field by field, so a new setting has to be added in five places: both structs,
// both field tables and here. One forgotten here would decode without complaint and have no
// effect.
Hysteria2Server BuildHysteria2Server(const Hysteria2Option& o, const kinds::Base& base) {
  Hysteria2Server s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Users = o.Users;
  s.Obfs = o.Obfs;
  s.ObfsPassword = o.ObfsPassword;
  s.ObfsMinPacketSize = o.ObfsMinPacketSize;
  s.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.MaxIdleTime = o.MaxIdleTime;
  s.ALPN = o.ALPN;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.Masquerade = o.Masquerade;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.UdpMTU = o.UdpMTU;
  s.MuxOption = o.MuxOption;
  s.RealmOpts = o.RealmOpts;
  s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  return s;
}

// Fixes the record now and passes New as the function that opens it later, so a bad base address
// fails here while a bad certificate shows up at Listen.
Result<kinds::InboundListenerPtr> NewHysteria2(std::shared_ptr<Hysteria2Option> option) {
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return kinds::NewRecordServerKind(std::move(*base), "Hysteria2[%s] proxy listening at: %s",
                                    BuildHysteria2Server(*option, **base), New);
}

// The constructor runs once per entry of this kind, and a decoding error becomes its result before
// any listener object is made.
void Install() {
  kinds::SetKindConstructor("hysteria2", [](const structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<Hysteria2Option>(entry);
    if (!option) return option.error();
    return NewHysteria2(std::move(*option));
  });
}

}  // namespace engine::listener::hysteria2
