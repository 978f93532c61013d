#include "core/engine/adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "core/engine/adapter/outbound/carrier_tls.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/security.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/vmess/http.h"

namespace engine::adapter::outbound {

namespace vmess = transport::vmess;
namespace gun = transport::gun;
namespace vmessproto = transport::vmessproto;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

const Error ErrVmessMismatchedRemote = NewError("udp packet dropped due to mismatched remote address");

const Table<MKCPOptions>& StructureFields(const MKCPOptions*) {
  static const Table<MKCPOptions> t{"outbound.MKCPOptions",
                                    "proxy",
                                    {
                                        F("mtu,omitempty", &MKCPOptions::MTU),
                                        F("tti,omitempty", &MKCPOptions::TTI),
                                        F("uplink-capacity,omitempty", &MKCPOptions::UplinkCapacity),
                                        F("downlink-capacity,omitempty", &MKCPOptions::DownlinkCapacity),
                                        F("congestion,omitempty", &MKCPOptions::Congestion),
                                        F("write-buffer,omitempty", &MKCPOptions::WriteBuffer),
                                        F("read-buffer,omitempty", &MKCPOptions::ReadBuffer),
                                        F("seed,omitempty", &MKCPOptions::Seed),
                                        F("header,omitempty", &MKCPOptions::Header),
                                    }};
  return t;
}

const Table<MekyaOptions>& StructureFields(const MekyaOptions*) {
  static const Table<MekyaOptions> t{
      "outbound.MekyaOptions",
      "proxy",
      {
          F("url,omitempty", &MekyaOptions::URL),
          F("h2-pool-size,omitempty", &MekyaOptions::H2PoolSize),
          F("max-write-delay,omitempty", &MekyaOptions::MaxWriteDelay),
          F("max-request-size,omitempty", &MekyaOptions::MaxRequestSize),
          F("polling-interval-initial,omitempty", &MekyaOptions::PollingIntervalInitial),
          F("max-write-size,omitempty", &MekyaOptions::MaxWriteSize),
          F("max-write-duration-ms,omitempty", &MekyaOptions::MaxWriteDurationMs),
          F("max-simultaneous-write-connection,omitempty", &MekyaOptions::MaxSimultaneousWriteConnection),
          F("packet-writing-buffer,omitempty", &MekyaOptions::PacketWritingBuffer),
          F("kcp,omitempty", &MekyaOptions::KCP),
      }};
  return t;
}

const Table<VmessOption>& StructureFields(const VmessOption*) {
  static const Table<VmessOption> t{"outbound.VmessOption",
                                    "proxy",
                                    {
                                        Embedded(&VmessOption::basic, "BasicOption"),
                                        F("name", &VmessOption::Name),
                                        F("server", &VmessOption::Server),
                                        F("port", &VmessOption::Port),
                                        F("uuid", &VmessOption::UUID),
                                        F("alterId", &VmessOption::AlterID),
                                        F("cipher", &VmessOption::Cipher),
                                        F("udp,omitempty", &VmessOption::UDP),
                                        F("network,omitempty", &VmessOption::Network),
                                        F("tls,omitempty", &VmessOption::TLS),
                                        F("alpn,omitempty", &VmessOption::ALPN),
                                        F("skip-cert-verify,omitempty", &VmessOption::SkipCertVerify),
                                        F("name-cert-verify,omitempty", &VmessOption::NameCertVerify),
                                        F("fingerprint,omitempty", &VmessOption::Fingerprint),
                                        F("certificate,omitempty", &VmessOption::Certificate),
                                        F("private-key,omitempty", &VmessOption::PrivateKey),
                                        F("servername,omitempty", &VmessOption::ServerName),
                                        F("ech-opts,omitempty", &VmessOption::ECHOpts),
                                        F("shadow-tls-opts,omitempty", &VmessOption::ShadowTLSOpts),
                                        F("restls-opts,omitempty", &VmessOption::RestlsOpts),
                                        F("jls-opts,omitempty", &VmessOption::JLSOpts),
                                        F("reality-opts,omitempty", &VmessOption::RealityOpts),
                                        F("tlsmirror-opts,omitempty", &VmessOption::TLSMirrorOpts),
                                        F("mekya-opts,omitempty", &VmessOption::MekyaOpts),
                                        F("mkcp-opts,omitempty", &VmessOption::MKCPOpts),
                                        F("http-opts,omitempty", &VmessOption::HTTPOpts),
                                        F("h2-opts,omitempty", &VmessOption::HTTP2Opts),
                                        F("grpc-opts,omitempty", &VmessOption::GrpcOpts),
                                        F("ws-opts,omitempty", &VmessOption::WSOpts),
                                        F("packet-addr,omitempty", &VmessOption::PacketAddr),
                                        F("xudp,omitempty", &VmessOption::XUDP),
                                        F("packet-encoding,omitempty", &VmessOption::PacketEncoding),
                                        F("global-padding,omitempty", &VmessOption::GlobalPadding),
                                        F("authenticated-length,omitempty", &VmessOption::AuthenticatedLength),
                                        F("client-fingerprint,omitempty", &VmessOption::ClientFingerprint),
                                    }};
  return t;
}

namespace {

struct VmessTLSMirrorSettings final : vmess::TLSMirrorSettings {
  TLSMirrorConfig config;
};

std::string VmessLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The destination a stream asks for: the host name when the metadata has one, else its IP.
NetAddr VmessTCPDestination(const Metadata& m) {
  if (!m.Host.empty()) return NetAddr::Host("tcp", m.Host, m.DstPort);
  return NetAddr("tcp", AddrPort(m.DstIP, m.DstPort));
}

// The TLS mirror's enrolment connections go out through this same adapter, without
// statistics. The adapter is held weakly: its own settings carry this dialer.
awaitable<Result<ConnPtr>> VmessEnrolmentDial(std::weak_ptr<const BaseAdapter> weak, Context ctx, std::string network,
                                              std::string address) {
  auto self = std::const_pointer_cast<BaseAdapter>(weak.lock());
  if (!self) co_return ErrNetClosing;
  auto dialer = component::proxydialer::New(self, false);
  co_return co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

NetAddr VmessUDPDestination(const Metadata& m) {
  if (auto a = m.UDPAddr()) return NetAddr("udp", *a);
  return NetAddr::Host("udp", m.Host, m.DstPort);
}

}  // namespace

Vmess::Vmess(Base base, VmessOption option, vmessproto::ClientPtr client, Security security)
    : BaseAdapter(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      security_(std::move(security)) {}

void Vmess::SetGunClient(std::shared_ptr<gun::Client> c, std::shared_ptr<const vmess::TLSConfig> tls, gun::Config cfg) {
  gunClient_ = std::move(c);
  gunTLS_ = std::move(tls);
  gunConfig_ = std::move(cfg);
}

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

Result<void> Vmess::Close() {
  if (gunClient_) return gunClient_->Close();
  return Ok();
}

vmess::TLSConfig Vmess::TLSSettings(bool isH2) const {
  vmess::TLSConfig cfg = CarrierTLSConfig(option_, base_.Addr(), security_, isH2);
  // Built per call from the options, as the dispatch reads it only.
  if (auto m = option_.TLSMirrorOpts.Build()) {
    auto s = std::make_shared<VmessTLSMirrorSettings>();
    s->config = std::move(*m);
    cfg.TLSMirror = std::move(s);
    std::weak_ptr<const BaseAdapter> weak = weak_from_this();
    cfg.TLSMirrorDialer = [weak](Context ctx, std::string network, std::string address) {
      return VmessEnrolmentDial(weak, std::move(ctx), std::move(network), std::move(address));
    };
  }
  return cfg;
}

awaitable<Result<ConnPtr>> Vmess::streamTLSConn(Context ctx, ConnPtr c, bool isH2) {
  if (!option_.TLS) co_return c;
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), TLSSettings(isH2));
}

Result<vmess::WebsocketConfig> Vmess::WebsocketSettings() const {
  return CarrierWebsocketConfig(option_, base_.Addr(), security_, option_.TLS && !Disguised() && !TLSMirrorOn(), false);
}

awaitable<Result<ConnPtr>> Vmess::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  auto carried = co_await carrierStep(ctx, std::move(c));
  if (!carried) co_return carried.error();
  auto r = co_await streamConnContext(std::move(ctx), std::move(*carried), metadata);
  if (!r) co_return r.error();
  if (r->conn) co_return r->conn;
  // A packet flow asked through the stream entry: as a stream of datagrams to its destination.
  co_return ConnPtr(std::make_shared<common::net::bindPacketConn>(common::net::packet::NewEnhancePacketConn(r->packet),
                                                                   VmessUDPDestination(metadata)));
}

awaitable<Result<ConnPtr>> Vmess::carrierStep(Context ctx, ConnPtr c) {
  const std::string& network = option_.Network;
  if (network == "ws") {
    if (option_.TLS && Disguised()) {
      // The disguise alone carries TLS; the WebSocket runs in clear over it.
      vmess::TLSConfig tls = CarrierDisguiseTLSConfig(option_, base_.Addr(), security_);
      auto t = co_await vmess::StreamTLSConn(ctx, c, std::move(tls));
      if (!t) co_return t.error();
      c = *t;
    } else if (option_.TLS && TLSMirrorOn()) {
      auto t = co_await streamTLSConn(ctx, c, false);
      if (!t) co_return t.error();
      c = *t;
    }
    auto ws = WebsocketSettings();
    if (!ws) co_return ws.error();
    auto w = co_await vmess::StreamWebsocketConn(ctx, c, std::move(*ws));
    if (!w) co_return w.error();
    c = *w;
  } else if (network == "h2") {
    auto t = co_await streamTLSConn(ctx, c, true);
    if (!t) co_return t.error();
    vmess::H2Config h2{option_.HTTP2Opts.Host, option_.HTTP2Opts.Path};
    auto h = co_await vmess::StreamH2Conn(ctx, *t, std::move(h2));
    if (!h) co_return h.error();
    c = *h;
  } else if (network == "http") {
    auto t = co_await streamTLSConn(ctx, c, false);
    if (!t) co_return t.error();
    vmess::HTTPConfig hc{option_.HTTPOpts.Method, CarrierHostPart(base_.Addr()), option_.HTTPOpts.Path,
                         option_.HTTPOpts.Headers};
    c = vmess::StreamHTTPConn(*t, std::move(hc));
  } else if (network != "grpc") {
    auto t = co_await streamTLSConn(ctx, c, false);
    if (!t) co_return t.error();
    c = *t;
  }
  co_return c;
}

awaitable<Result<Vmess::Layered>> Vmess::streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // A carrier that still owes its handshake (WebSocket early data) sends the request with
  // the first write: nothing is written here, so the context needs no guard.
  const bool early = common::net::NeedHandshake(c);
  common::net::ContextDoneFunc done;
  if (!early && ctx.Done()) done = common::net::SetupContextForConn(ctx, c);

  Result<Layered> out = Layered{};
  if (metadata.NetWork == constant::NetWork::UDP) {
    Result<PacketConnPtr> pc = PacketConnPtr();
    if (option_.XUDP) {
      vmessproto::GlobalID gid{};
      if (metadata.SourceValid()) gid = common::utils::GlobalID(metadata.SourceAddress());
      NetAddr dest = VmessUDPDestination(metadata);
      if (early) {
        pc = client_->DialEarlyXUDPPacketConn(c, dest, gid);
      } else {
        pc = co_await client_->DialXUDPPacketConn(c, dest, gid);
      }
    } else if (option_.PacketAddr) {
      NetAddr dest = transport::packetaddr::MagicDestination();
      if (early) {
        pc = client_->DialEarlyPacketConn(c, dest);
      } else {
        pc = co_await client_->DialPacketConn(c, dest);
      }
      if (pc) pc = transport::packetaddr::NewConn(*pc);
    } else {
      NetAddr dest = VmessUDPDestination(metadata);
      if (early) {
        pc = client_->DialEarlyPacketConn(c, dest);
      } else {
        pc = co_await client_->DialPacketConn(c, dest);
      }
    }
    if (!pc) {
      out = pc.error();
    } else {
      out = Layered{nullptr, *pc};
    }
  } else {
    NetAddr dest = VmessTCPDestination(metadata);
    Result<ConnPtr> sc = ConnPtr();
    if (early) {
      sc = client_->DialEarlyConn(c, dest);
    } else {
      sc = co_await client_->DialConn(c, dest);
    }
    if (!sc) {
      out = sc.error();
    } else {
      out = Layered{*sc, nullptr};
    }
  }
  if (done) {
    Error err = out ? Error() : out.error();
    co_await done(&err);
    if (err) co_return err;
  }
  co_return out;
}

awaitable<Result<ConnPtr>> Vmess::dialContext(Context ctx) {
  if (option_.Network == "grpc") co_return co_await gunClient_->Dial();
  co_return co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
}

awaitable<Result<constant::ConnPtr>> Vmess::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %w", base_.Addr(), s.error());
  }
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto c = co_await dialContext(ctx);
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  auto carried = co_await carrierStep(ctx, *c);
  Result<Layered> s = Layered{};
  if (carried) {
    s = co_await streamConnContext(ctx, *carried, *metadata);
  } else {
    s = carried.error();
  }
  if (!s) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %w", base_.Addr(), s.error());
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (s->packet) co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(s->packet), self);
  co_return NewPacketConn(std::make_shared<vmessPacketConn>(s->conn, VmessUDPDestination(*metadata)), self);
}

awaitable<Result<size_t>> vmessPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  if (addr.String() != rAddr.String()) co_return ErrVmessMismatchedRemote;
  auto guard = co_await access_.Lock();
  co_return co_await Conn->Write(b);
}

awaitable<Result<Datagram>> vmessPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto n = co_await Conn->Read(b);
  if (!n) co_return n.error();
  co_return Datagram{*n, rAddr};
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption o) {
  // An empty id would silently become the name-based id of the empty text and fail only as
  // a refused login at the server.
  if (o.UUID.empty()) return NewError("vmess: uuid is empty");
  vmessproto::ClientOptions copts;
  copts.GlobalPadding = o.GlobalPadding;
  copts.AuthenticatedLength = o.AuthenticatedLength;
  copts.Now = [] { return ntp::Now(); };
  auto client = vmessproto::Client::New(o.UUID, VmessLower(o.Cipher), o.AlterID, std::move(copts));
  if (!client) return client.error();

  if (o.PacketEncoding == "xudp") {
    o.XUDP = true;
  } else if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
  }
  if (o.XUDP) o.PacketAddr = false;

  std::string addr = JoinHostPort(o.Server, o.Port);
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Vmess, b.ProviderName, o.UDP, o.XUDP, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  auto parsed = ParseSecurity(o.ECHOpts, o.ShadowTLSOpts, o.RestlsOpts, o.JLSOpts, o.RealityOpts,
                              o.ServerName.empty() ? o.Server : o.ServerName, o.ClientFingerprint);
  if (!parsed) return parsed.error();
  Vmess::Security sec = std::move(*parsed);
  const bool mirror = !o.TLSMirrorOpts.PrimaryKey.empty();
  if (auto m = CheckSecurityModes(bool(sec.shadowTLS), bool(sec.restls), bool(sec.jls), bool(sec.reality), mirror); !m)
    return m.error();
  if (auto m = CheckSecurityRequiresTLS(o.TLS, bool(sec.shadowTLS), bool(sec.restls), bool(sec.jls), bool(sec.reality),
                                        mirror);
      !m)
    return m.error();

  if (o.Network == "mkcp" || o.Network == "kcp") {
    const std::pair<bool, const char*> tcpOnly[] = {
        {bool(sec.shadowTLS), "ShadowTLS"}, {bool(sec.restls), "Restls"}, {bool(sec.jls), "JLS"}};
    for (const auto& [on, name] : tcpOnly)
      if (on) return Errorf("%s only supports TCP transports", name);
  }
  if (o.Network == "mkcp" || o.Network == "kcp" || o.Network == "mekya")
    return Errorf("vmess: network %s is not available in this build", o.Network);

  if (o.Network == "h2") o.HTTP2Opts.Host = H2Hosts(o.HTTP2Opts);
  const bool grpc = o.Network == "grpc";
  auto v = std::make_shared<Vmess>(std::move(base), std::move(o), std::move(*client), std::move(sec));
  if (grpc) {
    const VmessOption& opt = v->Option();
    std::shared_ptr<const transport::vmess::TLSConfig> tls;
    if (opt.TLS) tls = std::make_shared<transport::vmess::TLSConfig>(v->TLSSettings(true));
    gun::Config cfg{opt.GrpcOpts.GrpcServiceName, opt.GrpcOpts.GrpcUserAgent, GunHost(opt.ServerName, opt.Server, opt.Port),
                    opt.GrpcOpts.PingInterval};
    auto gc = NewGunClient(v->base().dialer, addr, tls, cfg, opt.GrpcOpts);
    v->SetGunClient(std::move(gc), std::move(tls), std::move(cfg));
  }
  return v;
}

}  // namespace engine::adapter::outbound
