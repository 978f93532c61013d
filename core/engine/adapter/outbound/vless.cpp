#include "core/engine/adapter/outbound/vless.h"

#include "core/engine/adapter/outbound/carrier_tls.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/vmess/http.h"
#include "core/engine/transport/xudp/xudp.h"

namespace engine::adapter::outbound {

namespace vmess = transport::vmess;
namespace gun = transport::gun;
namespace vless = transport::vless;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

const Table<VlessOption>& StructureFields(const VlessOption*) {
  static const Table<VlessOption> t{"outbound.VlessOption",
                                    "proxy",
                                    {
                                        Embedded(&VlessOption::basic, "BasicOption"),
                                        F("name", &VlessOption::Name),
                                        F("server", &VlessOption::Server),
                                        F("port", &VlessOption::Port),
                                        F("uuid", &VlessOption::UUID),
                                        F("flow,omitempty", &VlessOption::Flow),
                                        F("tls,omitempty", &VlessOption::TLS),
                                        F("alpn,omitempty", &VlessOption::ALPN),
                                        F("udp,omitempty", &VlessOption::UDP),
                                        F("packet-addr,omitempty", &VlessOption::PacketAddr),
                                        F("xudp,omitempty", &VlessOption::XUDP),
                                        F("packet-encoding,omitempty", &VlessOption::PacketEncoding),
                                        F("encryption,omitempty", &VlessOption::Encryption),
                                        F("network,omitempty", &VlessOption::Network),
                                        F("ech-opts,omitempty", &VlessOption::ECHOpts),
                                        F("shadow-tls-opts,omitempty", &VlessOption::ShadowTLSOpts),
                                        F("restls-opts,omitempty", &VlessOption::RestlsOpts),
                                        F("jls-opts,omitempty", &VlessOption::JLSOpts),
                                        F("reality-opts,omitempty", &VlessOption::RealityOpts),
                                        F("http-opts,omitempty", &VlessOption::HTTPOpts),
                                        F("h2-opts,omitempty", &VlessOption::HTTP2Opts),
                                        F("grpc-opts,omitempty", &VlessOption::GrpcOpts),
                                        F("ws-opts,omitempty", &VlessOption::WSOpts),
                                        F("ws-headers,omitempty", &VlessOption::WSHeaders),
                                        F("skip-cert-verify,omitempty", &VlessOption::SkipCertVerify),
                                        F("name-cert-verify,omitempty", &VlessOption::NameCertVerify),
                                        F("fingerprint,omitempty", &VlessOption::Fingerprint),
                                        F("certificate,omitempty", &VlessOption::Certificate),
                                        F("private-key,omitempty", &VlessOption::PrivateKey),
                                        F("servername,omitempty", &VlessOption::ServerName),
                                        F("client-fingerprint,omitempty", &VlessOption::ClientFingerprint),
                                    }};
  return t;
}

namespace {

NetAddr VlessUDPDestination(const Metadata& m) {
  if (auto a = m.UDPAddr()) return NetAddr("udp", *a);
  return NetAddr::Host("udp", m.Host, m.DstPort);
}

}  // namespace

Result<vless::DstAddr> parseVlessAddr(const Metadata& metadata, bool mux) {
  return vless::MakeDstAddr(metadata.NetWork == constant::NetWork::UDP, mux, metadata.Host, metadata.DstIP,
                            metadata.DstPort);
}

Vless::Vless(Base base, VlessOption option, vless::Client client, Security security)
    : BaseAdapter(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      security_(std::move(security)) {}

void Vless::SetGunClient(std::shared_ptr<gun::Client> c) { gunClient_ = std::move(c); }

constant::ProxyInfo Vless::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

Result<void> Vless::Close() {
  if (gunClient_) return gunClient_->Close();
  return Ok();
}

vmess::TLSConfig Vless::TLSSettings(bool isH2) const {
  return CarrierTLSConfig(option_, base_.Addr(), security_, isH2);
}

awaitable<Result<ConnPtr>> Vless::streamTLSConn(Context ctx, ConnPtr c, bool isH2) {
  if (!option_.TLS) co_return c;
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), TLSSettings(isH2));
}

Result<vmess::WebsocketConfig> Vless::WebsocketSettings() const {
  return CarrierWebsocketConfig(option_, base_.Addr(), security_, option_.TLS && !Disguised(), true);
}

awaitable<Result<ConnPtr>> Vless::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  const std::string& network = option_.Network;
  if (network == "ws") {
    if (option_.TLS && Disguised()) {
      // The disguise alone carries TLS; the WebSocket runs in clear over it.
      vmess::TLSConfig tls = CarrierDisguiseTLSConfig(option_, base_.Addr(), security_);
      auto t = co_await vmess::StreamTLSConn(ctx, c, std::move(tls));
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
  co_return co_await streamConnContext(std::move(ctx), std::move(c), metadata);
}

awaitable<Result<ConnPtr>> Vless::streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // The request goes out with the first write, so this step does no I/O of its own; the
  // guard still ties a context that ends meanwhile to the connection and its error.
  common::net::ContextDoneFunc done;
  if (ctx.Done()) done = common::net::SetupContextForConn(ctx, c);
  Result<vless::DstAddr> dst = vless::DstAddr{};
  if (metadata.NetWork == constant::NetWork::UDP) {
    if (option_.PacketAddr) {
      Metadata marker = metadata;
      marker.Host = std::string(transport::packetaddr::kSeqPacketMagicAddress);
      marker.DstIP = IP();
      marker.DstPort = transport::packetaddr::kMagicPort;
      dst = parseVlessAddr(marker, option_.XUDP);
    } else {
      Metadata byIP = metadata;
      byIP.Host.clear();
      dst = parseVlessAddr(byIP, option_.XUDP);
    }
  } else {
    dst = parseVlessAddr(metadata, false);
  }
  Result<ConnPtr> out = dst ? vless::NewConn(c, client_, *dst) : Result<ConnPtr>(dst.error());
  if (done) {
    Error err = out ? Error() : out.error();
    co_await done(&err);
    if (err) co_return err;
  }
  co_return out;
}

awaitable<Result<ConnPtr>> Vless::dialContext(Context ctx) {
  if (option_.Network == "grpc") co_return co_await gunClient_->Dial();
  co_return co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
}

awaitable<Result<constant::ConnPtr>> Vless::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return Errorf("%s connect error: %s", base_.Addr(), c.error().Message());
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %s", base_.Addr(), s.error().Message());
  }
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto c = co_await dialContext(ctx);
  if (!c) co_return Errorf("%s connect error: %s", base_.Addr(), c.error().Message());
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %s", base_.Addr(), s.error().Message());
  }
  const NetAddr dest = VlessUDPDestination(*metadata);
  PacketConnPtr pc;
  if (option_.XUDP) {
    transport::xudp::GlobalID gid{};
    if (metadata->SourceValid()) gid = common::utils::GlobalID(metadata->SourceAddress());
    pc = transport::xudp::NewPacketConn(*s, dest, gid);
  } else if (option_.PacketAddr) {
    pc = transport::packetaddr::NewConn(std::make_shared<vless::PacketConn>(*s, dest));
  } else {
    pc = std::make_shared<vless::PacketConn>(*s, dest);
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption o) {
  // An empty id would silently become the name-based id of the empty text and fail only as
  // a refused login at the server.
  if (o.UUID.empty()) return NewError("vless: uuid is empty");
  vless::Client client;
  // Only the first 16 bytes of a long flow count; a shorter one is no flow at all.
  if (o.Flow.size() >= vless::XRV.size()) {
    std::string cut = o.Flow.substr(0, vless::XRV.size());
    if (cut != vless::XRV) return Errorf("unsupported xtls flow type: %s", cut);
    o.Flow = cut;
    client.addons = vless::Addons{cut, {}};
  }

  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;

  client.uuid = common::utils::UUIDMap(o.UUID).bytes;

  std::string addr = JoinHostPort(o.Server, o.Port);
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Vless, b.ProviderName, o.UDP, o.XUDP, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  if (!o.Encryption.empty() && o.Encryption != "none")
    return Errorf("vless: encryption %s is not available in this build", o.Encryption);

  auto sec = ParseSecurity(o.ECHOpts, o.ShadowTLSOpts, o.RestlsOpts, o.JLSOpts, o.RealityOpts, o.ServerName,
                           o.ClientFingerprint);
  if (!sec) return sec.error();
  if (auto m = CheckSecurityModes(bool(sec->shadowTLS), bool(sec->restls), bool(sec->jls), bool(sec->reality), false); !m)
    return m.error();
  if (auto m = CheckSecurityRequiresTLS(o.TLS, bool(sec->shadowTLS), bool(sec->restls), bool(sec->jls),
                                        bool(sec->reality), false);
      !m)
    return m.error();

  if (o.Network == "xhttp") return NewError("vless: network xhttp is not available in this build");
  if (o.Network == "h2") o.HTTP2Opts.Host = H2Hosts(o.HTTP2Opts);
  const bool grpc = o.Network == "grpc";
  auto v = std::make_shared<Vless>(std::move(base), std::move(o), std::move(client), std::move(*sec));
  if (grpc) {
    const VlessOption& opt = v->Option();
    std::shared_ptr<const vmess::TLSConfig> tls;
    if (opt.TLS) tls = std::make_shared<vmess::TLSConfig>(v->TLSSettings(true));
    gun::Config cfg{opt.GrpcOpts.GrpcServiceName, opt.GrpcOpts.GrpcUserAgent,
                    GunHost(opt.ServerName, opt.Server, opt.Port), opt.GrpcOpts.PingInterval};
    v->SetGunClient(NewGunClient(v->base().dialer, addr, std::move(tls), std::move(cfg), opt.GrpcOpts));
  }
  return v;
}

}  // namespace engine::adapter::outbound
