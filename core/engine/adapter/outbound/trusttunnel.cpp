/*
 * Turns a trusttunnel proxy option into a working outbound. NewTrustTunnel prepares the base, its
 * dialer and the TLS settings first and the client pool last, because the pool is configured from
 * all of them. Stream and packet dials are then forwarded to that pool, and what it returns is
 * wrapped with the adapter attached. Closing or destroying the adapter closes the pool.
 */
#include "core/engine/adapter/outbound/trusttunnel.h"

#include "core/engine/adapter/outbound/security.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/packet/packet.h"

namespace engine::adapter::outbound {

namespace ttt = transport::trusttunnel;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// The unnamed pointer is not read; its type only selects this overload. The table is a
// function-local static, built on the first call and returned by reference afterwards. A new
// option member needs an entry here for its key to be known.
const Table<TrustTunnelOption>& StructureFields(const TrustTunnelOption*) {
  using T = TrustTunnelOption;
  static const Table<T> t{"outbound.TrustTunnelOption",
                          "proxy",
                          {
                              Embedded(&T::basic, "BasicOption"),
                              F("name", &T::Name),
                              F("server", &T::Server),
                              F("port", &T::Port),
                              F("username,omitempty", &T::UserName),
                              F("password,omitempty", &T::Password),
                              F("alpn,omitempty", &T::ALPN),
                              F("sni,omitempty", &T::SNI),
                              F("ech-opts,omitempty", &T::ECHOpts),
                              F("client-fingerprint,omitempty", &T::ClientFingerprint),
                              F("skip-cert-verify,omitempty", &T::SkipCertVerify),
                              F("name-cert-verify,omitempty", &T::NameCertVerify),
                              F("fingerprint,omitempty", &T::Fingerprint),
                              F("certificate,omitempty", &T::Certificate),
                              F("private-key,omitempty", &T::PrivateKey),
                              F("udp,omitempty", &T::UDP),
                              F("health-check,omitempty", &T::HealthCheck),
                              F("quic,omitempty", &T::Quic),
                              F("congestion-controller,omitempty", &T::CongestionController),
                              F("cwnd,omitempty", &T::CWND),
                              F("bbr-profile,omitempty", &T::BBRProfile),
                              F("max-connections,omitempty", &T::MaxConnections),
                              F("min-streams,omitempty", &T::MinStreams),
                              F("max-streams,omitempty", &T::MaxStreams),
                          }};
  return t;
}

TrustTunnel::TrustTunnel(Base base, TrustTunnelOption option, ttt::PoolClientPtr client,
                         std::shared_ptr<transport::vmess::TLSConfig> tls)
    : BaseAdapter(std::move(base)), option_(std::move(option)), client_(std::move(client)), tls_(std::move(tls)) {}

TrustTunnel::~TrustTunnel() {
  // A destructor cannot report an error, so the result is dropped. After an explicit Close() this
  // is a second Close on the same client.
  if (client_) (void)client_->Close();
}

// Starts from the base's info and adds the dialer proxy, which is read from the stored option.
constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<constant::ConnPtr>> TrustTunnel::DialContext(Context ctx, MetadataPtr metadata) {
  // Holds a reference to the adapter while the coroutine is suspended, so *this is still valid
  // when NewConn uses it after the dial.
  auto self = shared_from_this();
  auto client = client_;
  auto c = co_await client->Dial(ctx, metadata->RemoteAddress());
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

awaitable<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // A failed resolution ends the call before the pool is asked for a packet stream.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto client = client_;
  auto pc = co_await client->ListenPacket(ctx);
  if (!pc) co_return pc.error();
  // The pool's packet connection is wrapped for use from several threads first, and the adapter's
  // own wrapper goes around that.
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(*pc)), self);
}

Result<void> TrustTunnel::Close() {
  if (client_) return client_->Close();
  return Ok();
}

// The option is taken by value and moved into the adapter in the last statement, so everything
// that reads it, including the reference b, has to come before that.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption o) {
  std::string addr = JoinHostPort(o.Server, o.Port);
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::TrustTunnel, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  // The configured SNI wins; without one the server name is used. With server a.example and no
  // SNI, the TLS host is a.example.
  const std::string host = o.SNI.empty() ? o.Server : o.SNI;
  // Only the ech part of the result is used below, but an error in any of the parsed settings
  // stops construction before a pool exists.
  auto sec = ParseSecurity(o.ECHOpts, {}, {}, {}, {}, host, o.ClientFingerprint);
  if (!sec) return sec.error();

  auto tls = std::make_shared<transport::vmess::TLSConfig>();
  tls->Host = host;
  tls->SkipCertVerify = o.SkipCertVerify;
  tls->NameCertVerify = o.NameCertVerify;
  tls->NextProtos = o.ALPN;
  tls->FingerPrint = o.Fingerprint;
  tls->Certificate = o.Certificate;
  tls->PrivateKey = o.PrivateKey;
  tls->ClientFingerprint = o.ClientFingerprint;
  tls->ECH = sec->ech;

  ttt::ClientOptions co;
  co.Dialer = base.dialer;
  // The base's options as they are at each QUIC dial.
  co.DialOptions = [opts = base.GetDialOptions()] { return ToDialerOptions(opts); };
  co.Server = addr;
  co.Username = o.UserName;
  co.Password = o.Password;
  // This is the same object the adapter keeps, so settings the pool fills in can be seen through
  // TLS().
  co.TLSConfig = tls;
  co.QUIC = o.Quic;
  co.QUICCongestionControl = o.CongestionController;
  co.QUICCwnd = o.CWND;
  co.QUICBBRProfile = o.BBRProfile;
  co.HealthCheck = o.HealthCheck;
  co.MaxConnections = o.MaxConnections;
  co.MinStreams = o.MinStreams;
  co.MaxStreams = o.MaxStreams;
  auto pool = ttt::NewPoolClient(Context(), std::move(co));
  if (!pool) return pool.error();
  return std::make_shared<TrustTunnel>(std::move(base), std::move(o), std::move(*pool), std::move(tls));
}

}  // namespace engine::adapter::outbound
