#include "core/engine/adapter/outbound/shadowsocks.h"

#include <algorithm>
#include <cctype>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/uot/uot.h"

namespace engine::adapter::outbound {

namespace ssm = transport::shadowsocks::method;

const common::structure::Table<shadowTLSOption>& StructureFields(const shadowTLSOption*) {
  using common::structure::F;
  static const common::structure::Table<shadowTLSOption> t{
      "outbound.shadowTLSOption",
      "obfs",
      {
          F("password,omitempty", &shadowTLSOption::Password),
          F("host,omitempty", &shadowTLSOption::Host),
          F("fingerprint,omitempty", &shadowTLSOption::Fingerprint),
          F("certificate,omitempty", &shadowTLSOption::Certificate),
          F("private-key,omitempty", &shadowTLSOption::PrivateKey),
          F("skip-cert-verify,omitempty", &shadowTLSOption::SkipCertVerify),
          F("name-cert-verify,omitempty", &shadowTLSOption::NameCertVerify),
          F("version,omitempty", &shadowTLSOption::Version),
          F("alpn,omitempty", &shadowTLSOption::ALPN),
      }};
  return t;
}

namespace {

Result<simpleObfsOption> DecodeSimpleObfs(const common::structure::Map& opts) {
  simpleObfsOption o;
  o.Host = std::string(transport::simpleobfs::kDefaultHost);
  if (auto r = common::structure::Decoder(common::structure::ObfsSettings()).Decode(opts, &o); !r) return r.error();
  return o;
}

// The call settings of the "shadow-tls" plug-in: the block with version 2 and ALPN h2 and
// http/1.1 unless given, and the adapter's ClientHello profile.
Result<transport::shadowtls::ShadowTLSOption> DecodeShadowTLS(const common::structure::Map& opts,
                                                              const std::string& clientFingerprint) {
  shadowTLSOption o;
  if (auto r = common::structure::Decoder(common::structure::ObfsSettings()).Decode(opts, &o); !r) return r.error();
  transport::shadowtls::ShadowTLSOption s;
  s.Password = o.Password;
  s.Host = o.Host;
  s.Fingerprint = o.Fingerprint;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientFingerprint = clientFingerprint;
  s.SkipCertVerify = o.SkipCertVerify;
  s.NameCertVerify = o.NameCertVerify;
  s.Version = o.Version;
  s.ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  return s;
}

// Plug-ins whose carriers are not in this build yet; refused rather than silently dropped.
constexpr std::string_view kUnbuiltPlugins[] = {"v2ray-plugin", "gost-plugin", "restls", "jls", "kcptun"};

}  // namespace

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  if (obfsMode_ == "tls") {
    c = transport::simpleobfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  } else if (obfsMode_ == "http") {
    auto hp = SplitHostPort(base_.Addr());
    c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfsOption_.Host, hp ? hp->second : "");
  } else if (obfsMode_ == "shadow-tls") {
    auto s = co_await transport::shadowtls::NewShadowTLS(ctx, c, shadowTLSOption_);
    if (!s) co_return s.error();
    c = std::move(*s);
  }
  bool early = obfsMode_ == "shadow-tls" || common::net::NeedHandshake(c);

  transport::socks5::Addr dest;
  if (metadata.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    auto magic = transport::uot::MagicAddress(option_.UDPOverTCPVersion);
    dest.push_back(transport::socks5::kAtypDomainName);
    dest.push_back(uint8_t(magic.size()));
    dest.insert(dest.end(), magic.begin(), magic.end());
    dest.push_back(0);
    dest.push_back(0);
  } else {
    auto a = SerializesSocksAddr(metadata);
    if (!a) co_return a.error();
    dest = std::move(*a);
  }

  if (early) co_return method_->DialEarlyConn(std::move(c), std::move(dest));
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = co_await method_->DialConn(c, std::move(dest));
  Error err = r ? Error() : r.error();
  co_await done(&err);
  if (err) co_return err;
  co_return *r;
}

awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context ctx, MetadataPtr metadata) {
  return DialStream(std::move(ctx), std::move(metadata), std::bind_front(&ShadowSocks::StreamConnContext, this));
}

awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (option_.UDPOverTCP) {
    auto c = co_await DialContext(ctx, metadata);
    if (!c) co_return c.error();
    if (auto r = co_await ResolveUDP(ctx, metadata); !r) {
      (void)(*c)->Close();
      co_return r.error();
    }
    NetAddr dest("udp", AddrPort(metadata->DstIP, metadata->DstPort));
    auto pc = transport::uot::NewClientConn(*c, option_.UDPOverTCPVersion, std::move(dest));
    co_return NewPacketConn(std::move(pc), self);
  }
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto server = co_await ResolveUDPAddr(ctx, base_.Addr(), base_.Prefer());
  if (!server) co_return server.error();
  auto pc = co_await base_.dialer->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  auto client = method_->DialPacketConn(*pc, NetAddr("udp", *server));
  if (!client) {
    (void)(*pc)->Close();
    co_return client.error();
  }
  co_return NewPacketConn(std::move(*client), self);
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption o) {
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  auto method = ssm::CreateMethod(o.Cipher, o.Password, [] { return ntp::Now(); });
  if (!method) return Errorf("ss %s cipher: %s initialize error: %w", addr, o.Cipher, method.error());

  std::string obfsMode;
  simpleObfsOption obfs;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS;
  if (o.Plugin == "obfs") {
    auto d = DecodeSimpleObfs(o.PluginOpts);
    if (!d) return Errorf("ss %s initialize obfs error: %w", addr, d.error());
    if (d->Mode != "tls" && d->Mode != "http") return Errorf("ss %s obfs mode error: %s", addr, d->Mode);
    obfsMode = d->Mode;
    obfs = std::move(*d);
  } else if (o.Plugin == "shadow-tls") {
    auto d = DecodeShadowTLS(o.PluginOpts, o.ClientFingerprint);
    if (!d) return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, d.error());
    obfsMode = "shadow-tls";
    shadowTLS = std::move(*d);
  } else if (std::find(std::begin(kUnbuiltPlugins), std::end(kUnbuiltPlugins), o.Plugin) != std::end(kUnbuiltPlugins)) {
    return Errorf("ss %s initialize %s error: plugin not available in this build", addr, o.Plugin);
  }

  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = transport::uot::kVersion1;
  if (o.UDPOverTCPVersion != transport::uot::kVersion1 && o.UDPOverTCPVersion != transport::uot::kVersion2)
    return Errorf("ss %s unknown udp over tcp protocol version: %d", addr, o.UDPOverTCPVersion);

  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Shadowsocks, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  return std::make_shared<ShadowSocks>(std::move(base), std::move(o), std::move(*method), std::move(obfsMode),
                                       std::move(obfs), std::move(shadowTLS));
}

}  // namespace engine::adapter::outbound
