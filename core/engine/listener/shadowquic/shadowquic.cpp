/*
 * Runs the ShadowQUIC inbound: it turns an option record into QUIC servers, one for each listen
 * address. An entry of the "shadowquic" kind is decoded, copied into a ShadowQuicServer record and
 * handed with New to the shared record-server kind. New first prepares the TLS, QUIC and JLS
 * settings and the callbacks that carry streams to the inbound handler and packets to the tunnel,
 * then opens the sockets and spawns a serve task for each. Those tasks share the closed flag with
 * the Listener, so that Close can end them quietly.
 */
#include "core/engine/listener/shadowquic/shadowquic.h"

#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/bps.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"

namespace engine::listener::shadowquic {

namespace sq = transport::shadowquic;
namespace jls = transport::jls;
namespace structure = common::structure;
using structure::F;

const structure::Table<ShadowQuicUser>& StructureFields(const ShadowQuicUser*) {
  using T = ShadowQuicUser;
  // A function-local static is built once, on the first call, and is safe to reach from several
  // threads; callers may keep the reference.
  static const structure::Table<T> t{"inbound.ShadowQuicUser",
                                     "inbound",
                                     {F("username", &T::Username, "Username"), F("password", &T::Password, "Password")}};
  return t;
}

const structure::Table<ShadowQuicJLSUpstream>& StructureFields(const ShadowQuicJLSUpstream*) {
  using T = ShadowQuicJLSUpstream;
  static const structure::Table<T> t{"inbound.ShadowQuicJLSUpstream",
                                     "inbound",
                                     {F("addr", &T::Addr, "Addr"), F("sni,omitempty,omitjson", &T::SNI, "SNI"),
                                      F("proxy,omitempty,omitjson", &T::Proxy, "Proxy"),
                                      F("rate-limit,omitempty,omitjson", &T::RateLimit, "RateLimit")}};
  return t;
}

const structure::Table<ShadowQuicServer>& StructureFields(const ShadowQuicServer*) {
  using T = ShadowQuicServer;
  static const structure::Table<T> t{"LC.ShadowQuicServer",
                                     "json",
                                     {F("enable", &T::Enable),
                                      F("listen", &T::Listen),
                                      F("users,omitjson", &T::Users),
                                      F("jls-upstream", &T::JLSUpstream),
                                      F("alpn,omitjson", &T::ALPN),
                                      F("quic-versions,omitjson", &T::QUICVersions),
                                      F("zero-rtt,omitjson", &T::ZeroRTT),
                                      F("congestion-controller,omitjson", &T::CongestionController),
                                      F("up,omitjson", &T::Up),
                                      F("down,omitjson", &T::Down),
                                      F("ignore-client-bandwidth,omitjson", &T::IgnoreClientBandwidth),
                                      F("max-idle-time,omitjson", &T::MaxIdleTime),
                                      F("max-datagram-frame-size,omitjson", &T::MaxDatagramFrameSize),
                                      F("recv-window-conn,omitjson", &T::ReceiveWindowConn),
                                      F("recv-window,omitjson", &T::ReceiveWindow),
                                      F("disable-mtu-discovery,omitjson", &T::DisableMTUDiscovery),
                                      F("cwnd,omitjson", &T::CWND),
                                      F("bbr-profile,omitjson", &T::BBRProfile),
                                      F("mux-option", &T::MuxOption)}};
  return t;
}

std::string ShadowQuicServer::String() const { return config::RecordString(*this); }

std::string defaultJLSServerName(std::string_view addr) {
  std::string host(addr);
  if (auto hp = SplitHostPort(addr)) host = hp->first;
  // The colon test catches text that neither splits into host and port nor parses as an address:
  // "a:b:c" stays whole after the failed split and is dropped here.
  if (IP::Parse(host) || host.find(':') != std::string::npos) return std::string();
  return host;
}

Listener::~Listener() = default;

// Reads the addresses from the sockets and not from the config, so a listen on port 0 shows the
// port the system gave.
std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : udpListeners_) out.push_back(s->LocalAddr().String());
  return out;
}

// The flag is set before anything is closed, so a serve task that ends because of it logs no
// warning. Servers go before the sockets they run on. A failing socket does not stop the others
// from being closed; the last socket error is returned, while errors from the servers are dropped.
Result<void> Listener::Close() {
  *closed_ = true;
  for (const auto& s : servers_) (void)s->Close();
  Result<void> last;
  for (const auto& s : udpListeners_) {
    if (auto r = s->Close(); !r) last = r;
  }
  return last;
}

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, ShadowQuicServer config, TunnelPtr tunnel,
                                     inbound::Additions additions) {
  // Checked before anything is opened; an address of blanks alone counts as missing.
  if (common::utils::TrimSpace(config.JLSUpstream.Addr).empty())
    return NewError("shadowquic: jls-upstream.addr is required");
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-SHADOWQUIC");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SHADOWQUIC;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(config.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();

  std::vector<jls::User> users;
  // An absent user list is not an error here; it gives an empty set of users.
  if (config.Users) {
    for (const auto& u : *config.Users) users.push_back({u.Username, u.Password});
  }
  const std::string serverName =
      config.JLSUpstream.SNI.empty() ? defaultJLSServerName(config.JLSUpstream.Addr) : config.JLSUpstream.SNI;
  // An empty ALPN list means "h3"; a configured list replaces it entirely.
  auto tls = jls::NewTLSServerConfig(serverName, users, config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN);
  if (!tls) return tls.error();
  // The server half speaks TLS 1.3 only.
  auto serverTLS = (*tls)->tls;

  // Zero means "not set" for these three. They are filled in on the record itself, so the Listener
  // made from it further down carries the effective values: 30000 ms idle time, 1400 bytes of
  // datagram frame and a window of 32.
  if (config.MaxIdleTime == 0) config.MaxIdleTime = 30000;
  if (config.MaxDatagramFrameSize == 0) config.MaxDatagramFrameSize = 1400;
  if (config.CWND == 0) config.CWND = 32;

  std::vector<uint32_t> versions = {component::quic::kVersion1};
  if (!config.QUICVersions.empty()) {
    auto v = sq::ParseQUICVersions(config.QUICVersions);
    if (!v) return v.error();
    versions = std::move(*v);
  }

  sq::ServerOption o;
  o.TLSConfig = serverTLS;
  auto& q = o.QUICConfig.conn;
  q.versions = versions;
  q.max_idle_timeout = std::chrono::milliseconds(config.MaxIdleTime);
  // 2^32 - 1, in practice no limit on the streams a client may have open.
  q.max_incoming_streams = 4294967295ull;
  q.max_incoming_uni_streams = 4294967295ull;
  // recv-window-conn sizes the window of each stream, and recv-window below that of the whole
  // connection. A configured value is both start and maximum, so that window does not grow;
  // otherwise a stream starts at 1.5 MiB and may grow to 15 MiB.
  if (config.ReceiveWindowConn > 0) {
    q.initial_stream_receive_window = q.max_stream_receive_window = uint64_t(config.ReceiveWindowConn);
  } else {
    q.initial_stream_receive_window = 1572864;
    q.max_stream_receive_window = 15728640;
  }
  if (config.ReceiveWindow > 0) {
    q.initial_connection_receive_window = q.max_connection_receive_window = uint64_t(config.ReceiveWindow);
  } else {
    // The default connection window starts at a tenth of its maximum: 64 MiB is 67108864, and a
    // tenth of it rounded down is 6710886.
    q.initial_connection_receive_window = 6710886;
    q.max_connection_receive_window = 67108864;
  }
  // A negative size is raised to 0 first; converted directly to uint64_t, -1 would become the
  // largest possible value.
  q.max_datagram_frame_size = uint64_t(std::max(0, config.MaxDatagramFrameSize));
  q.early_data = config.ZeroRTT;
  q.disable_path_mtu_discovery = config.DisableMTUDiscovery;

  o.JLS.Users = users;
  o.JLS.UpstreamAddr = config.JLSUpstream.Addr;
  o.JLS.RateLimit = config.JLSUpstream.RateLimit;
  // Captures by value, since the servers call this long after New has returned. The upstream is
  // reached through the tunnel with the section's proxy, not by a direct socket.
  o.JLS.Dial = [tunnel, proxy = config.JLSUpstream.Proxy](Context, std::string network, std::string address)
      -> Result<std::pair<PacketConnPtr, NetAddr>> {
    auto r = inner::HandleUdp(tunnel, std::move(network), std::move(address), proxy);
    if (!r) return r.error();
    return std::pair<PacketConnPtr, NetAddr>{r->conn, r->remote};
  };
  o.CongestionController = config.CongestionController;
  o.SendBPS = common::utils::StringToBps(config.Up);
  o.ReceiveBPS = common::utils::StringToBps(config.Down);
  o.IgnoreClientBandwidth = config.IgnoreClientBandwidth;
  o.CWND = config.CWND;
  o.BBRProfile = config.BBRProfile;
  auto h = *handler;
  // The handling runs in a task of its own and the callback returns at once, so the result says
  // only that the stream was taken over; a later failure does not come back this way.
  o.HandleTcpFn = [h](ConnPtr conn, sq::Addr target, inbound::Additions adds) -> Result<void> {
    Spawn(h->HandleSocket(std::move(target), std::move(conn), std::move(adds)));
    return Ok();
  };
  auto listenerAdds = additions;
  o.HandleUdpFn = [tunnel, listenerAdds](sq::Addr target, constant::UDPPacketPtr packet,
                                         inbound::Additions adds) -> Result<void> {
    // A fresh copy for each packet, with the listener's additions first and the packet's after
    // them. Appending to listenerAdds itself would carry one packet's additions into the next.
    inbound::Additions all = listenerAdds;
    all.insert(all.end(), adds.begin(), adds.end());
    auto [p, m] = inbound::NewPacket(target, std::move(packet), constant::Type::SHADOWQUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return Ok();
  };

  auto l = std::make_shared<Listener>(config);
  l->option_ = o;
  // Earlier sockets and servers are closed again when a later item fails.
  auto fail = [&l](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return e;
  };
  std::string_view rest = config.Listen;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string item(common::utils::TrimSpace(rest.substr(0, comma)));
    if (!item.empty()) {
      auto pc = lc.ListenPacket(Context(), "udp", item);
      if (!pc) return fail(pc.error());
      // Only a warning: the socket is already bound and serves without the option.
      if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) {
        log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
      }
      PacketConnPtr socket = *pc;
      // Stored before the server is made, so that fail closes this socket too when NewServer
      // refuses it.
      l->udpListeners_.push_back(socket);
      auto s = sq::NewServer(o, socket);
      if (!s) return fail(s.error());
      l->servers_.push_back(*s);
      // The lambda captures nothing and takes its values as parameters. Parameters are copied into
      // the coroutine's frame, while captures would die with the temporary lambda at the end of
      // this statement. The task gets the shared flag and not the Listener, so it does not keep
      // the Listener alive.
      Spawn([](sq::ServerPtr s, std::shared_ptr<std::atomic<bool>> closed) -> awaitable<void> {
        auto r = co_await s->Serve();
        if (!r && !*closed) log::Warnln("ShadowQuic server closed: %s", r.error().Message());
      }(*s, l->closed_));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A listener without sockets would report success while serving nothing.
  if (l->udpListeners_.empty()) return NewError("shadowquic: no listen address");
  return l;
}

// ---- the "shadowquic" kind ----

const structure::Table<ShadowQuicOption>& StructureFields(const ShadowQuicOption*) {
  using T = ShadowQuicOption;
  static const structure::Table<T> t{
      "inbound.ShadowQuicOption",
      "inbound",
      {structure::Embedded(&T::BaseOpt, "BaseOption"), F("users,omitempty", &T::Users, "Users"),
       F("jls-upstream", &T::JLSUpstream, "JLSUpstream"), F("alpn,omitempty", &T::ALPN, "ALPN"),
       F("quic-versions,omitempty", &T::QUICVersions, "QUICVersions"), F("zero-rtt,omitempty", &T::ZeroRTT, "ZeroRTT"),
       F("congestion-controller,omitempty", &T::CongestionController, "CongestionController"),
       F("up,omitempty", &T::Up, "Up"), F("down,omitempty", &T::Down, "Down"),
       F("ignore-client-bandwidth,omitempty", &T::IgnoreClientBandwidth, "IgnoreClientBandwidth"),
       F("max-idle-time,omitempty", &T::MaxIdleTime, "MaxIdleTime"),
       F("max-datagram-frame-size,omitempty", &T::MaxDatagramFrameSize, "MaxDatagramFrameSize"),
       F("recv-window-conn,omitempty", &T::ReceiveWindowConn, "ReceiveWindowConn"),
       F("recv-window,omitempty", &T::ReceiveWindow, "ReceiveWindow"),
       F("disable-mtu-discovery,omitempty", &T::DisableMTUDiscovery, "DisableMTUDiscovery"),
       F("cwnd,omitempty", &T::CWND, "CWND"), F("bbr-profile,omitempty", &T::BBRProfile, "BBRProfile"),
       F("mux-option,omitempty", &T::MuxOption, "MuxOption")}};
  return t;
}

// A failure in the writer gives an empty string and no partial JSON.
std::string ShadowQuicOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// Copies the entry's option field by field into the record that New takes; only the address comes
// from the base. A field added to the option has no effect until it is copied here as well, and it
// needs a line in the field tables of both types.
ShadowQuicServer BuildShadowQuicServer(const ShadowQuicOption& o, const kinds::Base& base) {
  ShadowQuicServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Users = o.Users;
  s.JLSUpstream = o.JLSUpstream;
  s.ALPN = o.ALPN;
  s.QUICVersions = o.QUICVersions;
  s.ZeroRTT = o.ZeroRTT;
  s.CongestionController = o.CongestionController;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.MaxIdleTime = o.MaxIdleTime;
  s.MaxDatagramFrameSize = o.MaxDatagramFrameSize;
  s.ReceiveWindowConn = o.ReceiveWindowConn;
  s.ReceiveWindow = o.ReceiveWindow;
  s.DisableMTUDiscovery = o.DisableMTUDiscovery;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.MuxOption = o.MuxOption;
  return s;
}

// New is passed as a function and not called here, so its own checks, such as the required
// jls-upstream address, do not run in this call.
Result<kinds::InboundListenerPtr> NewShadowQuic(std::shared_ptr<ShadowQuicOption> option) {
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return kinds::NewRecordServerKind(std::move(*base), "ShadowQuic[%s] proxy listening at: %s",
                                    BuildShadowQuicServer(*option, **base), New);
}

// Has to run before a "shadowquic" entry can be built through the kind table. Decoding errors are
// returned as they are, before any listener object is made.
void Install() {
  kinds::SetKindConstructor("shadowquic", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<ShadowQuicOption>(entry);
    if (!option) return option.error();
    return NewShadowQuic(std::move(*option));
  });
}

}  // namespace engine::listener::shadowquic
