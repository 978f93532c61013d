/*
 * Builds the AnyTLS outbound from its options and opens proxied traffic as streams of one session
 * client. NewAnyTLSWithClock prepares the base, the TLS settings and the client; the client is
 * given the dialer and a TLS callback, so the dial methods deal with neither. DialContext asks the
 * client for a stream to the destination itself, ListenPacketContext for a stream to a marker
 * address over which UDP is then carried. The adapter closes the client in Close and again on
 * destruction.
 */
#include "core/engine/adapter/outbound/anytls.h"

#include "core/engine/adapter/outbound/carrier_chain.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/security.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/uot/uot.h"

namespace engine::adapter::outbound {

namespace tanytls = transport::anytls;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// The pointer argument just selects the overload and is not read. RealityOpts has no entry here,
// so configuration read through this table leaves it empty.
const Table<AnyTLSOption>& StructureFields(const AnyTLSOption*) {
  static const Table<AnyTLSOption> t{
      "outbound.AnyTLSOption",
      "proxy",
      {
          Embedded(&AnyTLSOption::basic, "BasicOption"),
          F("name", &AnyTLSOption::Name),
          F("server", &AnyTLSOption::Server),
          F("port", &AnyTLSOption::Port),
          F("password", &AnyTLSOption::Password),
          F("alpn,omitempty", &AnyTLSOption::ALPN),
          F("sni,omitempty", &AnyTLSOption::SNI),
          F("ech-opts,omitempty", &AnyTLSOption::ECHOpts),
          F("shadow-tls-opts,omitempty", &AnyTLSOption::ShadowTLSOpts),
          F("restls-opts,omitempty", &AnyTLSOption::RestlsOpts),
          F("jls-opts,omitempty", &AnyTLSOption::JLSOpts),
          F("client-fingerprint,omitempty", &AnyTLSOption::ClientFingerprint),
          F("skip-cert-verify,omitempty", &AnyTLSOption::SkipCertVerify),
          F("name-cert-verify,omitempty", &AnyTLSOption::NameCertVerify),
          F("fingerprint,omitempty", &AnyTLSOption::Fingerprint),
          F("certificate,omitempty", &AnyTLSOption::Certificate),
          F("private-key,omitempty", &AnyTLSOption::PrivateKey),
          F("udp,omitempty", &AnyTLSOption::UDP),
          F("client-metadata,omitempty", &AnyTLSOption::ClientMetadata),
          F("idle-session-check-interval,omitempty", &AnyTLSOption::IdleSessionCheckInterval),
          F("idle-session-timeout,omitempty", &AnyTLSOption::IdleSessionTimeout),
          F("min-idle-session,omitempty", &AnyTLSOption::MinIdleSession),
          F("disable-reuse,omitempty", &AnyTLSOption::DisableReuse),
      }};
  return t;
}

// The TLS settings stored here serve the TLS() accessor. The client's callback works on a copy of
// its own, so changing these has no effect on handshakes.
AnyTLS::AnyTLS(Base base, AnyTLSOption option, std::shared_ptr<tanytls::Client> client,
               transport::vmess::TLSConfig tls)
    : BaseAdapter(std::move(base)), option_(std::move(option)), client_(std::move(client)), tls_(std::move(tls)) {}

AnyTLS::~AnyTLS() {
  // Runs even if Close() was called before, so the client has to accept a second Close.
  if (client_) client_->Close();
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  // The base doesn't fill in the dialer proxy, so it is added from the options.
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<constant::ConnPtr>> AnyTLS::DialContext(Context ctx, MetadataPtr metadata) {
  // Keeps the adapter alive while the coroutine is suspended; *this is still needed for NewConn
  // afterwards.
  auto self = shared_from_this();
  // A host name wins over an address, so the name goes to the server unresolved even if DstIP is
  // set too.
  const std::string host = !metadata->Host.empty()     ? metadata->Host
                           : metadata->DstIP.IsValid() ? metadata->DstIP.String()
                                                       : std::string("<nil>");
  auto dest = transport::socks5::ParseAddr(JoinHostPort(host, metadata->DstPort));
  // An empty result means the destination couldn't be encoded; stopping here avoids opening a
  // stream for it.
  if (dest.empty()) co_return Errorf("invalid destination %s", JoinHostPort(host, metadata->DstPort));
  auto client = client_;
  auto s = co_await client->CreateProxy(ctx, std::move(dest));
  if (!s) co_return s.error();
  // NewConn copies the adapter's address and names but takes no reference to it, unlike
  // NewPacketConn below.
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Has to come first: dest is built from DstIP further down, and metadata with a host name alone
  // has no valid address until this call fills it in.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  // The stream is opened to this marker instead of the real target; it tells the server that
  // UDP-over-TCP follows. The target itself goes into the UDP-over-TCP client as dest.
  auto marker = transport::socks5::ParseAddr(JoinHostPort(transport::uot::kMagicAddress, 0));
  auto client = client_;
  auto s = co_await client->CreateProxy(ctx, std::move(marker));
  if (!s) co_return s.error();
  NetAddr dest("udp", AddrPort(metadata->DstIP, metadata->DstPort));
  auto pc = transport::uot::NewClientConn(*s, transport::uot::kVersion2, std::move(dest));
  // Passing self makes the packet connection own a reference to the adapter for as long as it
  // lives.
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<void> AnyTLS::Close() {
  if (client_) client_->Close();
  return Ok();
}

// The order matters: the dialer needs the finished base, and the options are moved away in the
// last line, so everything read from them has to come before it.
Result<std::shared_ptr<AnyTLS>> NewAnyTLSWithClock(AnyTLSOption o, tanytls::Clock now) {
  std::string addr = JoinHostPort(o.Server, o.Port);
  const auto& b = o.basic;
  // The flags go by position as udp, xudp, tfo, mptcp; the literal false is xudp.
  Base base(o.Name, addr, AdapterType::AnyTLS, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  // Restls sees sni as written (possibly empty); the TLS layer falls back to the server.
  auto sec = ParseCarrierSecurity(o, o.SNI, true);
  // Bad security options end here, before a client exists that would need closing.
  if (!sec) return sec.error();

  transport::vmess::TLSConfig tls;
  // With an empty SNI and the server a.example, the TLS host is a.example.
  tls.Host = o.SNI.empty() ? o.Server : o.SNI;
  tls.SkipCertVerify = o.SkipCertVerify;
  tls.NameCertVerify = o.NameCertVerify;
  tls.NextProtos = o.ALPN;
  tls.FingerPrint = o.Fingerprint;
  tls.Certificate = o.Certificate;
  tls.PrivateKey = o.PrivateKey;
  tls.ClientFingerprint = o.ClientFingerprint;
  tls.ECH = sec->ech;
  tls.ShadowTLS = sec->shadowTLS;
  tls.Restls = sec->restls;
  tls.JLS = sec->jls;

  tanytls::ClientConfig cc;
  cc.Password = o.Password;
  cc.ClientMetadata = o.ClientMetadata;
  cc.IdleSessionCheckInterval = std::chrono::seconds(o.IdleSessionCheckInterval);
  cc.IdleSessionTimeout = std::chrono::seconds(o.IdleSessionTimeout);
  cc.MinIdleSession = o.MinIdleSession;
  cc.DisableReuse = o.DisableReuse;
  cc.Server = addr;
  cc.Dialer = base.dialer;
  // tls is captured by value, since the original is moved into the adapter below and the client
  // calls this for connections made long after this function has returned.
  cc.TLS = [tls](Context ctx, ConnPtr tcp) -> awaitable<Result<ConnPtr>> {
    co_return co_await transport::vmess::StreamTLSConn(std::move(ctx), std::move(tcp), tls);
  };
  cc.Now = std::move(now);
  // A fresh context and not that of a dial, because sessions are shared between dials and must not
  // end with one of them.
  auto client = tanytls::Client::New(Context{}, std::move(cc));
  return std::make_shared<AnyTLS>(std::move(base), std::move(o), std::move(client), std::move(tls));
}

}  // namespace engine::adapter::outbound
