/*
 * Builds the shadowquic outbound from its options and opens TCP streams and UDP packet connections
 * through one client. NewShadowQuic fills in defaults, derives the TLS and QUIC settings, creates
 * the adapter and then gives the client a function that leads back to the adapter's dial.
 * DialContext and ListenPacketContext go through that client, which calls the function when it
 * needs a QUIC connection. The adapter owns the client, so the way back is a weak reference.
 */
#include "core/engine/adapter/outbound/shadowquic.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/utils/bps.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/shadowquic/jls.h"
#include "core/engine/transport/shadowquic/protocol.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace engine::adapter::outbound {

using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;
namespace sq = transport::shadowquic;
namespace utls = component::tls::utls;

const Table<ShadowQuicOption>& StructureFields(const ShadowQuicOption*) {
  using T = ShadowQuicOption;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const Table<T> t{"outbound.ShadowQuicOption",
                          "proxy",
                          {
                              Embedded(&T::basic, "BasicOption"),
                              F("name", &T::Name),
                              F("server", &T::Server),
                              F("port", &T::Port),
                              F("username,omitempty", &T::Username),
                              F("password,omitempty", &T::Password),
                              F("sni,omitempty", &T::SNI),
                              F("alpn,omitempty", &T::ALPN),
                              F("quic-versions,omitempty", &T::QUICVersions),
                              F("udp-over-stream,omitempty", &T::UDPOverStream),
                              F("zero-rtt,omitempty", &T::ZeroRTT),
                              F("keep-alive-interval,omitempty", &T::KeepAliveInterval),
                              F("congestion-controller,omitempty", &T::CongestionController),
                              F("up,omitempty", &T::Up),
                              F("down,omitempty", &T::Down),
                              F("cwnd,omitempty", &T::CWND),
                              F("bbr-profile,omitempty", &T::BBRProfile),
                              F("recv-window-conn,omitempty", &T::ReceiveWindowConn),
                              F("recv-window,omitempty", &T::ReceiveWindow),
                              F("disable-mtu-discovery,omitempty", &T::DisableMTUDiscovery),
                              F("max-datagram-frame-size,omitempty", &T::MaxDatagramFrameSize),
                              F("max-open-streams,omitempty", &T::MaxOpenStreams),
                          }};
  return t;
}

ShadowQuic::ShadowQuic(Base base, ShadowQuicOption option, std::shared_ptr<const utls::Config> tls,
                       component::quic::Config quic)
    : BaseAdapter(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tls)), quicConfig_(std::move(quic)) {}

constant::ProxyInfo ShadowQuic::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

Result<void> ShadowQuic::Close() {
  // A null client_ means an adapter that did not come out of NewShadowQuic; there is nothing to
  // close then.
  if (client_) return client_->Close();
  return Ok();
}

awaitable<Result<component::quic::ConnectionPtr>> ShadowQuic::dial(Context ctx) {
  transport::tuic::common::DialQuicOption o;
  // Has to agree with early_data in quicConfig_; both come from ZeroRTT.
  o.Early = option_.ZeroRTT;
  auto r = co_await transport::tuic::common::DialQuic(ctx, base_.Addr(), ToDialerOptions(base_.GetDialOptions()),
                                                      base_.dialer, tlsConfig_, quicConfig_, o);
  if (!r) co_return r.error();
  co_return r->second;
}

awaitable<Result<constant::ConnPtr>> ShadowQuic::DialContext(Context ctx, MetadataPtr metadata) {
  // Relies on client_, which NewShadowQuic sets before it hands the adapter out.
  auto c = co_await client_->DialContext(ctx, *metadata);
  if (!c) co_return c.error();
  co_return NewConn(std::move(*c), *this);
}

awaitable<Result<constant::PacketConnPtr>> ShadowQuic::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Resolution comes before the client is asked for a packet connection, so a failure here leaves
  // nothing open.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto pc = co_await client_->ListenPacket(ctx, *metadata);
  if (!pc) co_return pc.error();
  co_return NewPacketConn(std::move(*pc), self);
}

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption o) {
  const std::string addr = JoinHostPort(o.Server, uint16_t(o.Port));
  // This name serves both the TLS server name and the JLS set-up below, so the two cannot differ.
  const std::string sni = o.SNI.empty() ? o.Server : o.SNI;

  auto tls = std::make_shared<utls::Config>();
  tls->server_name = sni;
  tls->min_version = utls::VersionTLS13;
  tls->time = [] { return ntp::Now(); };
  tls->root_cas = component::ca::GetCertPool();
  // A missing list and an empty one both give h3.
  tls->next_protos = o.ALPN && !o.ALPN->empty() ? *o.ALPN : std::vector<std::string>{"h3"};
  // The JLS check replaces the ordinary one: a proven server needs no certificate, a real
  // site met instead is checked against the shared pool.
  tls->insecure_skip_verify = true;
  // Early data needs a session from an earlier handshake; one slot is enough because the adapter
  // has one server name.
  if (o.ZeroRTT) tls->client_session_cache = std::make_shared<utls::ClientSessionCache>(1);

  // Defaults are written back into o, so Option() later shows the values in use.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = 1400;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 1024;
  if (o.CWND == 0) o.CWND = 32;

  std::vector<uint32_t> versions = {component::quic::kVersion1};
  if (!o.QUICVersions.empty()) {
    auto v = sq::ParseQUICVersions(o.QUICVersions);
    if (!v) return v.error();
    versions = std::move(*v);
  }

  component::quic::Config q;
  q.versions = versions;
  // recv-window-conn sizes the stream window and recv-window, further down, the connection window.
  // A positive value sets both start and ceiling: 2097152 gives a fixed 2 MiB window. Otherwise a
  // stream starts at 1.5 MiB and may grow tenfold to 15 MiB.
  if (o.ReceiveWindowConn > 0) {
    q.initial_stream_receive_window = q.max_stream_receive_window = uint64_t(o.ReceiveWindowConn);
  } else {
    q.initial_stream_receive_window = 1572864;
    q.max_stream_receive_window = 15728640;
  }
  if (o.ReceiveWindow > 0) {
    q.initial_connection_receive_window = q.max_connection_receive_window = uint64_t(o.ReceiveWindow);
  } else {
    // The same tenfold ratio: 67108864 is 64 MiB, and a tenth of it, rounded down, is 6710886.
    q.initial_connection_receive_window = 6710886;
    q.max_connection_receive_window = 67108864;
  }
  q.max_incoming_streams = uint64_t(o.MaxOpenStreams);
  q.max_incoming_uni_streams = uint64_t(o.MaxOpenStreams);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  // Zero has already become 1400, so the clamp matters for negative values: -1 gives 0 instead of
  // wrapping to a huge unsigned number.
  q.max_datagram_frame_size = uint64_t(std::max(0, o.MaxDatagramFrameSize));
  if (o.KeepAliveInterval > 0) q.keep_alive_period = std::chrono::milliseconds(o.KeepAliveInterval);
  q.early_data = o.ZeroRTT;
  // Changes q in place, so it has to run before q is moved into the adapter.
  sq::EnableJLSClient(q, {o.Username, o.Password}, sni);

  // b refers into o, so its last use must come before o is moved into the adapter.
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::ShadowQuic, b.ProviderName, true, false, false, false, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  sq::ClientOption co;
  co.UDPOverStream = o.UDPOverStream;
  co.CongestionController = o.CongestionController;
  co.SendBPS = common::utils::StringToBps(o.Up);
  co.ReceiveBPS = common::utils::StringToBps(o.Down);
  co.CWND = o.CWND;
  co.BBRProfile = o.BBRProfile;

  auto a = std::make_shared<ShadowQuic>(std::move(base), std::move(o), std::move(tls), std::move(q));
  // The adapter owns the client and the client holds this function; a shared pointer here would
  // form a cycle and keep both alive. Once the adapter is gone, a dial returns ErrNetClosing.
  std::weak_ptr<ShadowQuic> weak = a;
  co.Dial = [weak](Context ctx) -> awaitable<Result<component::quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return ErrNetClosing;
    co_return co_await self->dial(std::move(ctx));
  };
  // Set after construction because Dial needs a weak pointer to the existing adapter.
  a->clientOption_ = co;
  a->client_ = std::make_shared<sq::Client>(co);
  return a;
}

}  // namespace engine::adapter::outbound
