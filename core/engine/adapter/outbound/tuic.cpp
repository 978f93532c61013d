/*
 * Builds and runs a TUIC outbound. NewTuic fills in defaults, derives the TLS, QUIC and protocol
 * settings from the option, creates the adapter and only then gives it a client pool. The pool
 * calls back into dial() whenever it needs a QUIC connection, while DialContext and
 * ListenPacketContext ask the pool for streams and packet connections. With UDP over stream,
 * packets take the DialContext path instead, towards a marker address.
 */
#include "core/engine/adapter/outbound/tuic.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "core/engine/transport/uot/uot.h"

namespace engine::adapter::outbound {

using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;
namespace tuic = transport::tuic;
namespace utls = component::tls::utls;

// The pointer argument only selects the overload, and the static table is built once. Note how
// NewTuic uses two of the keys: recv-window-conn sets the QUIC stream windows, recv-window the
// connection windows.
const Table<TuicOption>& StructureFields(const TuicOption*) {
  static const Table<TuicOption> t{"outbound.TuicOption",
                                   "proxy",
                                   {
                                       Embedded(&TuicOption::basic, "BasicOption"),
                                       F("name", &TuicOption::Name),
                                       F("server", &TuicOption::Server),
                                       F("port", &TuicOption::Port),
                                       F("token,omitempty", &TuicOption::Token),
                                       F("uuid,omitempty", &TuicOption::UUID),
                                       F("password,omitempty", &TuicOption::Password),
                                       F("ip,omitempty", &TuicOption::Ip),
                                       F("heartbeat-interval,omitempty", &TuicOption::HeartbeatInterval),
                                       F("alpn,omitempty", &TuicOption::ALPN),
                                       F("reduce-rtt,omitempty", &TuicOption::ReduceRtt),
                                       F("request-timeout,omitempty", &TuicOption::RequestTimeout),
                                       F("udp-relay-mode,omitempty", &TuicOption::UdpRelayMode),
                                       F("congestion-controller,omitempty", &TuicOption::CongestionController),
                                       F("disable-sni,omitempty", &TuicOption::DisableSni),
                                       F("max-udp-relay-packet-size,omitempty", &TuicOption::MaxUdpRelayPacketSize),
                                       F("fast-open,omitempty", &TuicOption::FastOpen),
                                       F("max-open-streams,omitempty", &TuicOption::MaxOpenStreams),
                                       F("cwnd,omitempty", &TuicOption::CWND),
                                       F("bbr-profile,omitempty", &TuicOption::BBRProfile),
                                       F("skip-cert-verify,omitempty", &TuicOption::SkipCertVerify),
                                       F("name-cert-verify,omitempty", &TuicOption::NameCertVerify),
                                       F("fingerprint,omitempty", &TuicOption::Fingerprint),
                                       F("certificate,omitempty", &TuicOption::Certificate),
                                       F("private-key,omitempty", &TuicOption::PrivateKey),
                                       F("recv-window-conn,omitempty", &TuicOption::ReceiveWindowConn),
                                       F("recv-window,omitempty", &TuicOption::ReceiveWindow),
                                       F("disable-mtu-discovery,omitempty", &TuicOption::DisableMTUDiscovery),
                                       F("max-datagram-frame-size,omitempty", &TuicOption::MaxDatagramFrameSize),
                                       F("sni,omitempty", &TuicOption::SNI),
                                       F("ech-opts,omitempty", &TuicOption::ECHOpts),
                                       F("udp-over-stream,omitempty", &TuicOption::UDPOverStream),
                                       F("udp-over-stream-version,omitempty", &TuicOption::UDPOverStreamVersion),
                                   }};
  return t;
}

// Leaves v4_, v5_ and client_ null. NewTuic sets them afterwards, because the pool's callback
// needs a weak pointer to an adapter that already exists. The dial methods dereference client_, so
// they may run only after that.
Tuic::Tuic(Base base, TuicOption option, std::shared_ptr<const utls::Config> tls, component::quic::Config quic,
           component::ech::ConfigPtr ech)
    : BaseAdapter(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tls)),
      quicConfig_(std::move(quic)), echConfig_(std::move(ech)) {}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<component::quic::ConnectionPtr>> Tuic::dial(Context ctx) {
  auto tls = tlsConfig_;
  if (echConfig_) {
    // Dials run concurrently: each works on its own copy of the TLS configuration.
    auto own = std::make_shared<utls::Config>(*tlsConfig_);
    // ECH handling writes into the configuration it is given, which is why it gets the copy and
    // not the shared tlsConfig_. If it fails, no QUIC dial is attempted.
    if (auto r = co_await component::ech::ClientHandleUTLS(echConfig_, ctx, *own); !r) co_return r.error();
    tls = std::move(own);
  }
  tuic::common::DialQuicOption o;
  o.Early = option_.ReduceRtt;
  auto r = co_await tuic::common::DialQuic(ctx, base_.Addr(), ToDialerOptions(base_.GetDialOptions()), base_.dialer,
                                           tls, quicConfig_, o);
  if (!r) co_return r.error();
  auto conn = r->second;
  // Installed before the connection is handed back, so the pool receives it with the configured
  // controller already in place.
  tuic::common::SetCongestionController(*conn, option_.CongestionController, option_.CWND, option_.BBRProfile);
  co_return conn;
}

awaitable<Result<constant::ConnPtr>> Tuic::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await client_->DialContext(ctx, *metadata);
  if (!c) co_return c.error();
  co_return NewConn(std::move(*c), *this);
}

// Has two routes. Without UDPOverStream the pool supplies a native TUIC packet connection; with
// it, an ordinary proxied stream is opened and the UDP-over-TCP framing is put on top.
awaitable<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Resolution comes first because the stream route reads DstIP further down.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  if (!option_.UDPOverStream) {
    auto pc = co_await client_->ListenPacket(ctx, *metadata);
    if (!pc) co_return pc.error();
    co_return NewPacketConn(std::move(*pc), self);
  }
  // Works on a clone, so the caller's metadata keeps its real host and port. The marker host tells
  // the server that the stream carries packets, and it depends on the protocol version.
  auto marker = std::make_shared<Metadata>(metadata->Clone());
  marker->Host = std::string(transport::uot::MagicAddress(option_.UDPOverStreamVersion));
  marker->DstPort = 0;
  auto c = co_await DialContext(ctx, marker);
  if (!c) co_return c.error();
  // The real destination is passed to the packet layer here, since the stream itself was opened to
  // the marker address.
  NetAddr dest("udp", AddrPort(metadata->DstIP, metadata->DstPort));
  auto pc = transport::uot::NewClientConn(*c, option_.UDPOverStreamVersion, std::move(dest));
  co_return NewPacketConn(std::move(pc), self);
}

// The option is normalised in place and then moved into the adapter, so Option() reports the
// adjusted values and not the configured ones. The order matters: sizes and defaults are settled
// before the QUIC and client settings copy them.
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption o) {
  const std::string serverAddr = JoinHostPort(o.Server, uint16_t(o.Port));
  const std::string sni = o.SNI.empty() ? o.Server : o.SNI;

  auto plain = std::make_shared<component::tls::stdtls::Config>();
  plain->server_name = sni;
  plain->insecure_skip_verify = o.SkipCertVerify;
  // 0x0304 is TLS 1.3, the lowest version QUIC permits.
  plain->min_version = 0x0304;
  auto full = component::ca::GetTLSConfig({plain, o.Fingerprint, o.NameCertVerify, false, o.Certificate, o.PrivateKey});
  if (!full) return full.error();
  auto tls = component::tls::UConfig(**full);
  tls->min_version = 0x0304;
  // An empty ALPN list counts as absent, so both cases offer h3.
  tls->next_protos = o.ALPN && !o.ALPN->empty() ? *o.ALPN : std::vector<std::string>{"h3"};
  // The cache belongs to the adapter's configuration and not to a single dial, so later
  // connections can resume earlier sessions.
  tls->client_session_cache = std::make_shared<utls::ClientSessionCache>();

  // Only zero selects the default timeout, whereas the heartbeat below also replaces negative
  // values. Both are in milliseconds, and the timeout is used by version 4 only.
  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  // The comparison is exact: "quic" selects the QUIC mode, and any other text, including "QUIC",
  // gives native.
  const auto relayMode = o.UdpRelayMode == "quic" ? tuic::types::UdpRelayMode::Quic : tuic::types::UdpRelayMode::Native;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;

  // A token means version 4, as in the choice of client settings below, so the two tests have to
  // stay in agreement.
  const int overhead = o.Token.empty() ? tuic::v5::HeaderReserveV5 : tuic::v4::HeaderReserveV4;
  // The frame size is derived from the relay size only when it is not configured, then capped at
  // 1400, and the relay size is recomputed from the result. With an overhead of 27, a relay size
  // of 1400 asks for 1427, is capped to 1400 and ends as 1373. A configured frame size of 1000
  // gives 973, whatever relay size was set.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = overhead + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - overhead;

  component::quic::Config q;
  // Adds a tenth, rounded up, to the configured limit: 100 gives 110, 50 gives 55 and 1 gives 2.
  const uint64_t streams = uint64_t(o.MaxOpenStreams) + (uint64_t(o.MaxOpenStreams) + 9) / 10;
  // A configured value fixes the initial and maximum stream windows to the same size, leaving no
  // room to grow. The defaults start at a tenth of their maximum, as do the connection windows
  // below.
  if (o.ReceiveWindowConn > 0) {
    q.initial_stream_receive_window = q.max_stream_receive_window = uint64_t(o.ReceiveWindowConn);
  } else {
    q.initial_stream_receive_window = 1572864;
    q.max_stream_receive_window = 15728640;
  }
  if (o.ReceiveWindow > 0) {
    q.initial_connection_receive_window = q.max_connection_receive_window = uint64_t(o.ReceiveWindow);
  } else {
    q.initial_connection_receive_window = 6710886;
    q.max_connection_receive_window = 67108864;
  }
  q.max_incoming_streams = streams;
  q.max_incoming_uni_streams = streams;
  q.keep_alive_period = std::chrono::milliseconds(o.HeartbeatInterval);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  // The clamp keeps a negative size from becoming a huge unsigned number.
  q.max_datagram_frame_size = uint64_t(std::max(0, o.MaxDatagramFrameSize));
  q.early_data = o.ReduceRtt;

  std::string dialAddr = serverAddr;
  // Only the dialled address changes. The TLS name was taken from SNI or Server above and stays as
  // it is.
  if (!o.Ip.empty()) dialAddr = JoinHostPort(o.Ip, uint16_t(o.Port));

  if (o.DisableSni) {
    // No name in the hello; the chain is still checked against the name of the settings.
    tls->server_name.clear();
    if (!o.SkipCertVerify) {
      auto byName = component::ca::NewNameCertVerifier(component::ca::GetCertPool(), sni, nullptr);
      auto previous = tls->verify_peer_certificate;
      // The built-in check is switched off because the name it would compare against has just been
      // cleared. The callback takes over, running any earlier verifier first and then checking the
      // chain against sni.
      tls->insecure_skip_verify = true;
      tls->verify_peer_certificate = [byName, previous](const std::vector<utls::Cert>& chain) -> Result<void> {
        if (previous) {
          if (auto r = previous(chain); !r) return r;
        }
        return byName(chain);
      };
    }
  }

  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();

  // Checked even when UDPOverStream is off, so an unknown version always fails construction.
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = transport::uot::kVersion1;
  if (o.UDPOverStreamVersion != transport::uot::kVersion1 && o.UDPOverStreamVersion != transport::uot::kVersion2) {
    return Errorf("tuic %s unknown udp over stream protocol version: %d", dialAddr, o.UDPOverStreamVersion);
  }

  const auto& b = o.basic;
  // UDP support is fixed to true here, and FastOpen takes the place of the basic option's TFO
  // flag.
  Base base(o.Name, dialAddr, AdapterType::Tuic, b.ProviderName, true, false, o.FastOpen, false, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  int64_t clientMax = o.MaxOpenStreams;
  // The pool opens slightly fewer streams than the default limit. An explicit 100 is
  // indistinguishable from the default and also becomes 90, while 50 stays 50.
  if (clientMax == 100) clientMax = 90;
  if (clientMax < 1) clientMax = 1;

  std::shared_ptr<tuic::v4::ClientOption> v4;
  std::shared_ptr<tuic::v5::ClientOption> v5;
  if (!o.Token.empty()) {
    v4 = std::make_shared<tuic::v4::ClientOption>();
    v4->Token = tuic::v4::GenTKN(o.Token);
    v4->UdpRelayMode = relayMode;
    v4->RequestTimeout = std::chrono::milliseconds(o.RequestTimeout);
    v4->MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
    v4->FastOpen = o.FastOpen;
    v4->MaxOpenStreams = clientMax;
  } else {
    v5 = std::make_shared<tuic::v5::ClientOption>();
    if (auto u = common::utils::ParseUUID(o.UUID)) {
      v5->Uuid = u->bytes;
    } else {
      log::Warnln("[TUIC](%s) uuid %q is not a UUID: the all-zero UUID is used", o.Name, o.UUID);
    }
    v5->Password = o.Password;
    v5->UdpRelayMode = relayMode;
    // Version 5 has its own upper bound on the payload. Only the client settings are capped; the
    // value kept in the option is unchanged.
    v5->MaxUdpRelayPacketSize = std::min(o.MaxUdpRelayPacketSize, tuic::v5::MaxFragmentPayloadV5);
    v5->MaxOpenStreams = clientMax;
  }

  auto t = std::make_shared<Tuic>(std::move(base), std::move(o), std::move(tls), std::move(q), std::move(*ech));
  t->v4_ = v4;
  t->v5_ = v5;
  // The adapter owns the pool and the pool owns this callback, so a strong pointer would form a
  // cycle and neither would be freed. Once the adapter is gone the callback returns
  // ErrClientClosed; otherwise the locked pointer keeps it alive for the whole dial.
  std::weak_ptr<Tuic> weak = t;
  t->client_ = std::make_shared<tuic::PoolClient>(v4, v5, [weak](Context ctx) -> awaitable<Result<component::quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return tuic::types::ErrClientClosed;
    co_return co_await self->dial(std::move(ctx));
  });
  return t;
}

}  // namespace engine::adapter::outbound
