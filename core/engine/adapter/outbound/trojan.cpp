#include "core/engine/adapter/outbound/trojan.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/component/ca/ca.h"

namespace engine::adapter::outbound {

namespace vmess = transport::vmess;
namespace gun = transport::gun;
namespace trojan = transport::trojan;
namespace sscore = transport::shadowsocks::core;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

const Table<TrojanSSOption>& StructureFields(const TrojanSSOption*) {
  static const Table<TrojanSSOption> t{"outbound.TrojanSSOption",
                                       "proxy",
                                       {
                                           F("enabled,omitempty", &TrojanSSOption::Enabled),
                                           F("method,omitempty", &TrojanSSOption::Method),
                                           F("password,omitempty", &TrojanSSOption::Password),
                                       }};
  return t;
}

const Table<TrojanOption>& StructureFields(const TrojanOption*) {
  static const Table<TrojanOption> t{"outbound.TrojanOption",
                                     "proxy",
                                     {
                                         Embedded(&TrojanOption::basic, "BasicOption"),
                                         F("name", &TrojanOption::Name),
                                         F("server", &TrojanOption::Server),
                                         F("port", &TrojanOption::Port),
                                         F("password", &TrojanOption::Password),
                                         F("alpn,omitempty", &TrojanOption::ALPN),
                                         F("sni,omitempty", &TrojanOption::SNI),
                                         F("skip-cert-verify,omitempty", &TrojanOption::SkipCertVerify),
                                         F("name-cert-verify,omitempty", &TrojanOption::NameCertVerify),
                                         F("fingerprint,omitempty", &TrojanOption::Fingerprint),
                                         F("certificate,omitempty", &TrojanOption::Certificate),
                                         F("private-key,omitempty", &TrojanOption::PrivateKey),
                                         F("udp,omitempty", &TrojanOption::UDP),
                                         F("network,omitempty", &TrojanOption::Network),
                                         F("ech-opts,omitempty", &TrojanOption::ECHOpts),
                                         F("shadow-tls-opts,omitempty", &TrojanOption::ShadowTLSOpts),
                                         F("restls-opts,omitempty", &TrojanOption::RestlsOpts),
                                         F("jls-opts,omitempty", &TrojanOption::JLSOpts),
                                         F("reality-opts,omitempty", &TrojanOption::RealityOpts),
                                         F("grpc-opts,omitempty", &TrojanOption::GrpcOpts),
                                         F("ws-opts,omitempty", &TrojanOption::WSOpts),
                                         F("ss-opts,omitempty", &TrojanOption::SSOpts),
                                         F("client-fingerprint,omitempty", &TrojanOption::ClientFingerprint),
                                     }};
  return t;
}

namespace {

// The UDP frames of one flow, readable without a copy through the adapter's wait reader.
class TrojanFlow final : public trojan::PacketConn, public PacketWaitReader {
 public:
  using trojan::PacketConn::PacketConn;
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom() override { return trojan::PacketConn::WaitReadFrom(); }
};

}  // namespace

Trojan::Trojan(Base base, TrojanOption option, Security security, sscore::CipherPtr ssCipher)
    : BaseAdapter(std::move(base)),
      option_(std::move(option)),
      hexPassword_(trojan::Key(option_.Password)),
      security_(std::move(security)),
      ssCipher_(std::move(ssCipher)) {}

Trojan::~Trojan() = default;

void Trojan::SetGunClient(std::shared_ptr<gun::Client> c, std::shared_ptr<const vmess::TLSConfig> tls, gun::Config cfg) {
  gunClient_ = std::move(c);
  gunTLS_ = std::move(tls);
  gunConfig_ = std::move(cfg);
}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

Result<void> Trojan::Close() {
  if (gunClient_) return gunClient_->Close();
  return Ok();
}

vmess::TLSConfig Trojan::TCPTLSConfig() const {
  vmess::TLSConfig cfg;
  cfg.Host = option_.SNI;
  cfg.SkipCertVerify = option_.SkipCertVerify;
  cfg.NameCertVerify = option_.NameCertVerify;
  cfg.FingerPrint = option_.Fingerprint;
  cfg.Certificate = option_.Certificate;
  cfg.PrivateKey = option_.PrivateKey;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  cfg.NextProtos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  cfg.ECH = security_.ech;
  cfg.ShadowTLS = security_.shadowTLS;
  cfg.Restls = security_.restls;
  cfg.JLS = security_.jls;
  cfg.Reality = security_.reality;
  return cfg;
}

Result<vmess::WebsocketConfig> Trojan::WebsocketSettings() const {
  vmess::WebsocketConfig ws;
  auto hp = SplitHostPort(base_.Addr());
  if (!hp) return hp.error();
  ws.Host = option_.SNI;
  ws.Port = hp->second;
  ws.Path = option_.WSOpts.Path;
  ws.MaxEarlyData = option_.WSOpts.MaxEarlyData;
  ws.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
  ws.ClientFingerprint = option_.ClientFingerprint;
  ws.ECHConfig = security_.ech;
  ws.Headers = WSHeaders(option_.WSOpts);
  if (!Disguised()) {
    // The WebSocket's own TLS; REALITY has no place here.
    auto cfg = std::make_shared<component::tls::stdtls::Config>();
    cfg->next_protos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"http/1.1"};
    cfg->min_version = component::tls::stdtls::VersionTLS12;
    cfg->insecure_skip_verify = option_.SkipCertVerify;
    cfg->server_name = option_.SNI;
    auto done = component::ca::GetTLSConfig(
        {cfg, option_.Fingerprint, option_.NameCertVerify, false, option_.Certificate, option_.PrivateKey});
    if (!done) return done.error();
    ws.TLS = true;
    ws.TLSConfig = *done;
  }
  vmess::ResolveEarlyData(ws);
  return ws;
}

awaitable<Result<ConnPtr>> Trojan::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  if (option_.Network == "ws") {
    if (Disguised()) {
      vmess::TLSConfig tls = TCPTLSConfig();
      tls.NextProtos = std::vector<std::string>{"http/1.1"};
      tls.ECH = nullptr;
      tls.Reality = nullptr;
      auto t = co_await vmess::StreamTLSConn(ctx, c, std::move(tls));
      if (!t) co_return t.error();
      c = *t;
    }
    auto ws = WebsocketSettings();
    if (!ws) co_return ws.error();
    auto w = co_await vmess::StreamWebsocketConn(ctx, c, std::move(*ws));
    if (!w) co_return w.error();
    c = *w;
  } else if (option_.Network != "grpc") {
    auto t = co_await vmess::StreamTLSConn(ctx, c, TCPTLSConfig());
    if (!t) co_return t.error();
    c = *t;
  }
  co_return co_await streamConnContext(std::move(ctx), std::move(c), metadata);
}

awaitable<Result<ConnPtr>> Trojan::streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));
  auto dest = SerializesSocksAddr(metadata);
  if (!dest) co_return dest.error();
  const uint8_t command = metadata.NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto done = common::net::SetupContextForConn(ctx, c);
  auto w = co_await trojan::WriteHeader(*c, hexPassword_, command, *dest);
  Error err = w ? Error() : w.error();
  co_await done(&err);
  if (err) co_return err;
  co_return c;
}

awaitable<Result<ConnPtr>> Trojan::dialContext(Context ctx) {
  if (option_.Network == "grpc") co_return co_await gunClient_->Dial();
  co_return co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
}

awaitable<Result<constant::ConnPtr>> Trojan::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %w", base_.Addr(), s.error());
  }
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto c = co_await dialContext(ctx);
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return Errorf("%s connect error: %w", base_.Addr(), s.error());
  }
  co_return NewPacketConn(std::make_shared<TrojanFlow>(*s), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption o) {
  std::string addr = JoinHostPort(o.Server, o.Port);
  if (o.SNI.empty()) o.SNI = o.Server;
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Trojan, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  auto sec = ParseSecurity(o.ECHOpts, o.ShadowTLSOpts, o.RestlsOpts, o.JLSOpts, o.RealityOpts, o.SNI, o.ClientFingerprint);
  if (!sec) return sec.error();
  if (auto m = CheckSecurityModes(bool(sec->shadowTLS), bool(sec->restls), bool(sec->jls), bool(sec->reality), false); !m)
    return m.error();

  sscore::CipherPtr ssCipher;
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return NewError("empty password");
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto c = sscore::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!c) return c.error();
    ssCipher = std::move(*c);
  }

  const bool grpc = o.Network == "grpc";
  auto t = std::make_shared<Trojan>(std::move(base), std::move(o), std::move(*sec), std::move(ssCipher));
  if (grpc) {
    const TrojanOption& opt = t->Option();
    std::shared_ptr<vmess::TLSConfig> tls = std::make_shared<vmess::TLSConfig>(t->TCPTLSConfig());
    tls->NextProtos = std::vector<std::string>{"h2"};
    gun::Config cfg{opt.GrpcOpts.GrpcServiceName, opt.GrpcOpts.GrpcUserAgent, opt.SNI, opt.GrpcOpts.PingInterval};
    auto client = NewGunClient(t->base().dialer, addr, tls, cfg, opt.GrpcOpts);
    t->SetGunClient(std::move(client), std::move(tls), std::move(cfg));
  }
  return t;
}

}  // namespace engine::adapter::outbound
