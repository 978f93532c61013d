#include "core/engine/listener/tuic/tuic.h"

#include <openssl/evp.h>

#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"

namespace engine::listener::tuic {

namespace utls = component::tls::utls;
namespace ttuic = transport::tuic;

Listener::~Listener() = default;

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : udpListeners_) out.push_back(s->LocalAddr().String());
  return out;
}

Result<void> Listener::Close() {
  closed_ = true;
  for (const auto& s : servers_) (void)s->Close();
  Result<void> last;
  for (const auto& s : udpListeners_) {
    if (auto r = s->Close(); !r) last = r;
  }
  return last;
}

namespace {

// The QUIC server's TLS: TLS 1.3 only (the QUIC handshake is), the loader's pair for each
// handshake, the ALPN list.
Result<std::shared_ptr<utls::ServerConfig>> ServerTLS(const config::TuicServer& c) {
  // Without a pair of its own the server makes a P-256 one: its signature is made at once,
  // where an RSA one is made on the blocking pool mid-flight.
  std::string certificate = c.Certificate, privateKey = c.PrivateKey;
  if (certificate.empty() && privateKey.empty()) {
    auto made = component::ca::NewRandomTLSKeyPair("p256");
    if (!made) return made.error();
    certificate = made->cert_pem;
    privateKey = made->key_pem;
  }
  auto loader = component::ca::NewTLSKeyPairLoader(certificate, privateKey);
  if (!loader) return loader.error();
  // The QUIC server's TLS half verifies no client certificates and holds no ECH keys: a
  // setting that asks for them is refused rather than served without them.
  if (!c.ClientAuthCert.empty() ||
      component::ca::ClientAuthTypeFromString(c.ClientAuthType) != component::tls::stdtls::ClientAuthType::NoClientCert) {
    return NewError("tuic server: client certificates are not available over QUIC in this build");
  }
  if (!c.EchKey.empty()) return NewError("tuic server: ech-key is not available over QUIC in this build");
  auto t = std::make_shared<utls::ServerConfig>();
  t->next_protos = c.ALPN.empty() ? std::vector<std::string>{"h3"} : c.ALPN;
  t->time = [] { return ntp::Now(); };
  t->get_certificate = [l = *loader](const utls::ParsedClientHello&) -> Result<utls::ServerCertificate> {
    auto pair = l();
    if (!pair) return NewError("tuic server: no certificate");
    utls::ServerCertificate sc;
    for (const auto& cert : pair->chain) sc.chain.push_back(cert.Raw());
    EVP_PKEY* k = pair->key.get();
    EVP_PKEY_up_ref(k);
    sc.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    return sc;
  };
  return t;
}

}  // namespace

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

  auto tls = ServerTLS(config);
  if (!tls) return tls.error();

  if (config.MaxIdleTime == 0) config.MaxIdleTime = 15000;
  if (config.AuthenticationTimeout == 0) config.AuthenticationTimeout = 1000;
  if (config.CWND == 0) config.CWND = 32;
  if (config.MaxUdpRelayPacketSize == 0) config.MaxUdpRelayPacketSize = 1500;

  const bool v4 = config.Token && !config.Token->empty();
  const int overhead = v4 ? ttuic::v4::HeaderReserveV4 : ttuic::v5::HeaderReserveV5;
  const int frame = std::min(overhead + config.MaxUdpRelayPacketSize, 1400);
  config.MaxUdpRelayPacketSize = frame - overhead;

  ttuic::ServerOption o;
  o.TlsConfig = *tls;
  auto& q = o.QuicConfig.conn;
  q.max_idle_timeout = std::chrono::milliseconds(config.MaxIdleTime);
  q.max_incoming_streams = 4294967295ull;
  q.max_incoming_uni_streams = 4294967295ull;
  q.early_data = true;
  q.initial_stream_receive_window = 1572864;
  q.max_stream_receive_window = 15728640;
  q.initial_connection_receive_window = 6710886;
  q.max_connection_receive_window = 67108864;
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
  o.HandleTcpFn = [h](ConnPtr conn, transport::socks5::Addr target, inbound::Additions adds) -> Result<void> {
    Spawn(h->HandleSocket(std::move(target), std::move(conn), std::move(adds)));
    return Ok();
  };
  auto listenerAdds = additions;
  o.HandleUdpFn = [tunnel, listenerAdds](transport::socks5::Addr target, constant::UDPPacketPtr packet,
                                         inbound::Additions adds) -> Result<void> {
    inbound::Additions all = listenerAdds;
    all.insert(all.end(), adds.begin(), adds.end());
    auto [p, m] = inbound::NewPacket(target, std::move(packet), constant::Type::TUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return Ok();
  };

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
    std::string_view item = rest.substr(0, comma);
    auto pc = lc.ListenPacket(Context(), "udp", item);
    if (!pc) return fail(pc.error());
    if (auto r = common::sockopt::UDPReuseaddr(**pc); !r) {
      log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
    }
    PacketConnPtr socket = *pc;
    l->udpListeners_.push_back(socket);
    auto s = ttuic::NewServer(o, socket);
    if (!s) return fail(s.error());
    l->servers_.push_back(*s);
    Spawn([](ttuic::ServerPtr s) -> awaitable<void> { (void)co_await s->Serve(); }(*s));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return l;
}

void Install() {
  kinds::SetTuicConstructor([](const inbound::ListenConfig& lc, config::TuicServer settings, TunnelPtr tunnel,
                               inbound::Additions additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    auto l = New(lc, std::move(settings), std::move(tunnel), std::move(additions));
    if (!l) return l.error();
    return std::shared_ptr<config::MultiAddrListener>(*l);
  });
}

}  // namespace engine::listener::tuic
