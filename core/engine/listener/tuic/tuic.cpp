/*
 * Serves TUIC over QUIC on every address of a comma-separated list. New turns the settings into
 * one inbound handler, one TLS configuration and one server option, then opens a UDP socket and
 * starts a server for each address. Streams reach the tunnel through the handler, while UDP
 * packets are handed to it directly. The rest maps a "tuic" listeners entry to the same settings,
 * and Install registers both ways in, so it has to run before either is looked up. If any address
 * fails, those opened before it are closed.
 */
#include "core/engine/listener/tuic/tuic.h"

#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"

namespace engine::listener::tuic {

namespace ttuic = transport::tuic;

Listener::~Listener() = default;

// The addresses come from the sockets, so a port given as 0 shows up as the one actually bound.
std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : udpListeners_) out.push_back(s->LocalAddr().String());
  return out;
}

// The servers are closed first, while their sockets are still open, and their results are dropped.
// Every socket is closed even after a failure, and the last failure is returned.
Result<void> Listener::Close() {
  closed_ = true;
  for (const auto& s : servers_) (void)s->Close();
  Result<void> last;
  for (const auto& s : udpListeners_) {
    if (auto r = s->Close(); !r) last = r;
  }
  return last;
}

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, config::TuicServer config, TunnelPtr tunnel,
                                     inbound::Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-TUIC");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TUIC;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(config.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();

  auto tls = frame::NewQuicServerTLS(
      {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert, config.EchKey},
      config.ALPN, "tuic server");
  if (!tls) return tls.error();

  // Zero means not set. These defaults must be filled in before the size calculation below and
  // before the settings are copied into the option.
  if (config.MaxIdleTime == 0) config.MaxIdleTime = 15000;
  if (config.AuthenticationTimeout == 0) config.AuthenticationTimeout = 1000;
  if (config.CWND == 0) config.CWND = 32;
  if (config.MaxUdpRelayPacketSize == 0) config.MaxUdpRelayPacketSize = 1500;

  // A non-empty token list selects the v4 header size; a missing or empty one selects v5.
  const bool v4 = config.Token && !config.Token->empty();
  const int overhead = v4 ? ttuic::v4::HeaderReserveV4 : ttuic::v5::HeaderReserveV5;
  // Header and payload together are capped at 1400 bytes. The default of 1500 always exceeds that,
  // so the payload becomes 1400 less the header, while a setting of 1000 stays 1000 as long as the
  // header takes no more than 400.
  const int frame = std::min(overhead + config.MaxUdpRelayPacketSize, 1400);
  config.MaxUdpRelayPacketSize = frame - overhead;

  ttuic::ServerOption o;
  o.TlsConfig = *tls;
  auto& q = o.QuicConfig.conn;
  q.max_idle_timeout = std::chrono::milliseconds(config.MaxIdleTime);
  q.max_incoming_streams = 4294967295ull;
  q.max_incoming_uni_streams = 4294967295ull;
  q.early_data = true;
  // Each receive window starts at about a tenth of its maximum and can grow up to it.
  q.initial_stream_receive_window = 1572864;
  q.max_stream_receive_window = 15728640;
  q.initial_connection_receive_window = 6710886;
  q.max_connection_receive_window = 67108864;
  // Uses the size with the header included, so a relay packet of the largest allowed payload still
  // fits one datagram.
  q.max_datagram_frame_size = uint64_t(frame);
  o.CongestionController = config.CongestionController;
  o.AuthenticationTimeout = std::chrono::milliseconds(config.AuthenticationTimeout);
  o.MaxUdpRelayPacketSize = config.MaxUdpRelayPacketSize;
  o.CWND = config.CWND;
  o.BBRProfile = config.BBRProfile;
  if (v4) {
    for (const auto& t : *config.Token) o.Tokens.push_back(ttuic::v4::GenTKN(t));
  }
  if (config.Users) {
    for (const auto& [key, password] : *config.Users) {
      std::array<uint8_t, 16> id{};
      if (auto u = common::utils::ParseUUID(key)) {
        id = u->bytes;
      } else {
        log::Warnln("[TUIC] user %q is not a UUID: it is taken as the all-zero UUID", key);
      }
      o.Users[id] = password;
    }
  }
  auto h = *handler;
  // The stream is handled in its own coroutine and Ok is returned at once, so what happens to it
  // later is not reported to the server.
  o.HandleTcpFn = [h](ConnPtr conn, transport::socks5::Addr target, inbound::Additions adds) -> Result<void> {
    Spawn(h->HandleSocket(std::move(target), std::move(conn), std::move(adds)));
    return Ok();
  };
  auto listenerAdds = additions;
  o.HandleUdpFn = [tunnel, listenerAdds](transport::socks5::Addr target, constant::UDPPacketPtr packet,
                                         inbound::Additions adds) -> Result<void> {
    // UDP bypasses the handler, which holds the listener's additions for streams, so they are put
    // in here, ahead of the packet's own.
    inbound::Additions all = listenerAdds;
    all.insert(all.end(), adds.begin(), adds.end());
    auto [p, m] = inbound::NewPacket(target, std::move(packet), constant::Type::TUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return Ok();
  };

  // Built from the adjusted settings, so it holds the defaults and the reduced packet size, not
  // the raw input.
  auto l = std::make_shared<Listener>(config);
  l->option_ = o;
  // Sockets and servers of earlier addresses are closed again when a later one fails.
  auto fail = [&l](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return e;
  };
  std::string_view rest = config.Listen;
  for (;;) {
    size_t comma = rest.find(',');
    // For "a:1,b:2" the first round takes "a:1" and leaves "b:2". There no comma is found, substr
    // takes the whole rest, and the loop ends after that address.
    std::string_view item = rest.substr(0, comma);
    auto pc = lc.ListenPacket(Context(), "udp", item);
    if (!pc) return fail(pc.error());
    // Failing to set address reuse is only logged, as the socket is already bound and can serve
    // without it.
    if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) {
      log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
    }
    PacketConnPtr socket = *pc;
    // Stored before the server is created, so that fail also closes this socket if NewServer
    // returns an error.
    l->udpListeners_.push_back(socket);
    auto s = ttuic::NewServer(o, socket);
    if (!s) return fail(s.error());
    l->servers_.push_back(*s);
    // The server is passed as a parameter so that the coroutine frame owns its pointer; a capture
    // would end with the temporary lambda.
    Spawn([](ttuic::ServerPtr s) -> awaitable<void> { (void)co_await s->Serve(); }(*s));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return l;
}

// ---- the "tuic" kind ----

namespace {
namespace structure = common::structure;
}  // namespace

// A new option needs its row here and its line in BuildTuicServer, or it won't reach the server.
const structure::Table<TuicOption>& StructureFields(const TuicOption*) {
  using T = TuicOption;
  using structure::F;
  static const structure::Table<T> t{
      "inbound.TuicOption",
      "inbound",
      {structure::Embedded(&T::BaseOpt, "BaseOption"), F("token,omitempty", &T::Token, "Token"),
       F("users,omitempty", &T::Users, "Users"), F("certificate", &T::Certificate, "Certificate"),
       F("private-key", &T::PrivateKey, "PrivateKey"),
       F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
       F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
       F("ech-key,omitempty", &T::EchKey, "EchKey"),
       F("congestion-controller,omitempty", &T::CongestionController, "CongestionController"),
       F("max-idle-time,omitempty", &T::MaxIdleTime, "MaxIdleTime"),
       F("authentication-timeout,omitempty", &T::AuthenticationTimeout, "AuthenticationTimeout"),
       F("alpn,omitempty", &T::ALPN, "ALPN"),
       F("max-udp-relay-packet-size,omitempty", &T::MaxUdpRelayPacketSize, "MaxUdpRelayPacketSize"),
       F("cwnd,omitempty", &T::CWND, "CWND"), F("bbr-profile,omitempty", &T::BBRProfile, "BBRProfile"),
       F("mux-option,omitempty", &T::MuxOption, "MuxOption")}};
  return t;
}

// A record that can't be written gives an empty string, not partial JSON.
std::string TuicOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// Values are copied as they are, zeros included, because New fills in the defaults.
config::TuicServer BuildTuicServer(const TuicOption& o, const kinds::Base& base) {
  config::TuicServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Token = o.Token;
  s.Users = o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.CongestionController = o.CongestionController;
  s.MaxIdleTime = o.MaxIdleTime;
  s.AuthenticationTimeout = o.AuthenticationTimeout;
  s.ALPN = o.ALPN;
  s.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.MuxOption = o.MuxOption;
  return s;
}

Result<kinds::InboundListenerPtr> NewTuic(std::shared_ptr<TuicOption> option) {
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  return kinds::NewRecordServerKind(std::move(*base), "Tuic[%s] proxy listening at: %s",
                                    BuildTuicServer(*option, **base), New);
}

void Install() {
  // The wrapper is needed because New returns its own listener type, and the pointer has to be
  // converted to the shared base.
  kinds::SetTuicConstructor([](const inbound::ListenConfig& lc, config::TuicServer settings, TunnelPtr tunnel,
                               inbound::Additions additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    auto l = New(lc, std::move(settings), std::move(tunnel), std::move(additions));
    if (!l) return l.error();
    return std::shared_ptr<config::MultiAddrListener>(*l);
  });
  kinds::SetKindConstructor("tuic", [](const common::structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<TuicOption>(entry);
    if (!option) return option.error();
    return NewTuic(std::move(*option));
  });
}

}  // namespace engine::listener::tuic
