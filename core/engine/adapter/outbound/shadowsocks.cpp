/*
 * Builds the Shadowsocks outbound with its optional plug-in and carries TCP and UDP over it.
 * NewShadowSocks decodes the plug-in block once into settings and a mode string, and
 * StreamConnContext later picks the wrapping by that string before it adds the Shadowsocks layer.
 * DialContext feeds it either a connection from the dialer or a stream of the KCP tunnel. UDP
 * takes one of two ways: Shadowsocks packets on a UDP socket, or, with UDP over TCP, packets
 * framed inside a stream that DialContext opens. The stored mode and its settings have to match,
 * since the stream code relies on the pairing.
 */
#include "core/engine/adapter/outbound/shadowsocks.h"

#include <algorithm>
#include <cctype>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/gost/muxconn.h"
#include "core/engine/transport/uot/uot.h"
#include "core/engine/transport/v2ray-plugin/mux.h"

namespace engine::adapter::outbound {

namespace ssm = transport::shadowsocks::method;

const common::structure::Table<shadowTLSOption>& StructureFields(const shadowTLSOption*) {
  using common::structure::F;
  // A function-local static: built once, on first use, and returned by reference afterwards. The
  // tables below work the same way.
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

const common::structure::Table<v2rayObfsOption>& StructureFields(const v2rayObfsOption*) {
  using common::structure::F;
  static const common::structure::Table<v2rayObfsOption> t{
      "outbound.v2rayObfsOption",
      "obfs",
      {
          F("mode,omitempty", &v2rayObfsOption::Mode),
          F("host,omitempty", &v2rayObfsOption::Host),
          F("path,omitempty", &v2rayObfsOption::Path),
          F("tls,omitempty", &v2rayObfsOption::TLS),
          F("ech-opts,omitempty", &v2rayObfsOption::ECHOpts),
          F("fingerprint,omitempty", &v2rayObfsOption::Fingerprint),
          F("certificate,omitempty", &v2rayObfsOption::Certificate),
          F("private-key,omitempty", &v2rayObfsOption::PrivateKey),
          F("headers,omitempty", &v2rayObfsOption::Headers),
          F("skip-cert-verify,omitempty", &v2rayObfsOption::SkipCertVerify),
          F("name-cert-verify,omitempty", &v2rayObfsOption::NameCertVerify),
          F("mux,omitempty", &v2rayObfsOption::Mux),
          F("v2ray-http-upgrade,omitempty", &v2rayObfsOption::V2rayHttpUpgrade),
          F("v2ray-http-upgrade-fast-open,omitempty", &v2rayObfsOption::V2rayHttpUpgradeFastOpen),
      }};
  return t;
}

const common::structure::Table<jlsOption>& StructureFields(const jlsOption*) {
  using common::structure::F;
  static const common::structure::Table<jlsOption> t{"outbound.jlsOption",
                                                     "obfs",
                                                     {
                                                         F("host,omitempty", &jlsOption::Host),
                                                         F("username,omitempty", &jlsOption::Username),
                                                         F("password,omitempty", &jlsOption::Password),
                                                         F("alpn,omitempty", &jlsOption::ALPN),
                                                     }};
  return t;
}

const common::structure::Table<restlsOption>& StructureFields(const restlsOption*) {
  using common::structure::F;
  static const common::structure::Table<restlsOption> t{
      "outbound.restlsOption",
      "obfs",
      {
          F("password,omitempty", &restlsOption::Password),
          F("host,omitempty", &restlsOption::Host),
          F("version-hint,omitempty", &restlsOption::VersionHint),
          F("restls-script,omitempty", &restlsOption::RestlsScript),
          F("fingerprint,omitempty", &restlsOption::Fingerprint),
          F("skip-cert-verify,omitempty", &restlsOption::SkipCertVerify),
          F("name-cert-verify,omitempty", &restlsOption::NameCertVerify),
          F("force-tls12,omitempty", &restlsOption::ForceTLS12),
      }};
  return t;
}

const common::structure::Table<kcpTunOption>& StructureFields(const kcpTunOption*) {
  using common::structure::F;
  // The keys are the block's spelling and need not resemble the field: "nc" fills NoCongestion.
  static const common::structure::Table<kcpTunOption> t{
      "outbound.kcpTunOption",
      "obfs",
      {
          F("key,omitempty", &kcpTunOption::Key),
          F("crypt,omitempty", &kcpTunOption::Crypt),
          F("mode,omitempty", &kcpTunOption::Mode),
          F("conn,omitempty", &kcpTunOption::Conn),
          F("autoexpire,omitempty", &kcpTunOption::AutoExpire),
          F("scavengettl,omitempty", &kcpTunOption::ScavengeTTL),
          F("mtu,omitempty", &kcpTunOption::MTU),
          F("ratelimit,omitempty", &kcpTunOption::RateLimit),
          F("sndwnd,omitempty", &kcpTunOption::SndWnd),
          F("rcvwnd,omitempty", &kcpTunOption::RcvWnd),
          F("datashard,omitempty", &kcpTunOption::DataShard),
          F("parityshard,omitempty", &kcpTunOption::ParityShard),
          F("dscp,omitempty", &kcpTunOption::DSCP),
          F("nocomp,omitempty", &kcpTunOption::NoComp),
          F("acknodelay,omitempty", &kcpTunOption::AckNodelay),
          F("nodelay,omitempty", &kcpTunOption::NoDelay),
          F("interval,omitempty", &kcpTunOption::Interval),
          F("resend,omitempty", &kcpTunOption::Resend),
          F("nc,omitempty", &kcpTunOption::NoCongestion),
          F("sockbuf,omitempty", &kcpTunOption::SockBuf),
          F("smuxver,omitempty", &kcpTunOption::SmuxVer),
          F("smuxbuf,omitempty", &kcpTunOption::SmuxBuf),
          F("framesize,omitempty", &kcpTunOption::FrameSize),
          F("streambuf,omitempty", &kcpTunOption::StreamBuf),
          F("keepalive,omitempty", &kcpTunOption::KeepAlive),
      }};
  return t;
}

Result<simpleObfsOption> DecodeSimpleObfs(const common::structure::Map& opts) {
  simpleObfsOption o;
  // Set before decoding, so a host in the block replaces it. Mode is not checked here;
  // NewShadowSocks accepts "tls" and "http" and refuses the rest.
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
  // The default applies when the list is absent; a list that is present, even an empty one, is
  // taken as it stands.
  s.ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  return s;
}

// The JLS client settings of the "jls" plug-in, with the adapter's ClientHello profile.
Result<std::shared_ptr<const transport::jls::ClientConfig>> DecodeJLS(const common::structure::Map& opts,
                                                                      const std::string& clientFingerprint) {
  jlsOption o;
  if (auto r = common::structure::Decoder(common::structure::ObfsSettings()).Decode(opts, &o); !r) return r.error();
  auto c = transport::jls::NewClientConfig(o.Host, o.Username, o.Password, o.ALPN);
  if (!c) return c.error();
  // Set before the configuration is moved into a pointer to const, after which it can no longer be
  // changed.
  c->ClientFingerprint = clientFingerprint;
  return std::make_shared<const transport::jls::ClientConfig>(std::move(*c));
}

// The Restls configuration of the "restls" plug-in: pinned, or name-checked, as the block says.
Result<transport::restls::ConfigPtr> DecodeRestls(const common::structure::Map& opts,
                                                  const std::string& clientFingerprint) {
  restlsOption o;
  if (auto r = common::structure::Decoder(common::structure::ObfsSettings()).Decode(opts, &o); !r) return r.error();
  auto c = transport::restls::NewRestlsConfig(o.Host, o.Password, o.VersionHint, o.RestlsScript, clientFingerprint);
  if (!c) return c.error();
  (*c)->InsecureSkipVerify = o.SkipCertVerify;
  // The fingerprint takes precedence. With both a fingerprint and a name, SetFingerprint receives
  // the two together and can fail on them; with a name alone, SetNameCertVerify runs; with
  // neither, the configuration keeps what NewRestlsConfig gave it.
  if (!o.Fingerprint.empty()) {
    if (auto r = transport::restls::SetFingerprint(**c, o.Fingerprint, o.NameCertVerify); !r) return r.error();
  } else if (!o.NameCertVerify.empty()) {
    transport::restls::SetNameCertVerify(**c, o.NameCertVerify);
  }
  (*c)->ForceTLS12 = o.ForceTLS12;
  return transport::restls::ConfigPtr(std::move(*c));
}

// Wraps c according to d.mode. The "tls" and "http" wrappers are created without waiting, while
// the other three modes are awaited and can fail here. The settings that belong to the mode must
// be filled in: d.shadowTLS is dereferenced without a check. A mode not named here returns c
// unchanged.
awaitable<Result<ConnPtr>> DisguiseStream(Context ctx, ConnPtr c, const StreamDisguise& d) {
  if (d.mode == "tls") co_return transport::simpleobfs::NewTLSObfs(std::move(c), d.obfsHost);
  if (d.mode == "http") co_return transport::simpleobfs::NewHTTPObfs(std::move(c), d.obfsHost, d.port);
  if (d.mode == "shadow-tls") co_return co_await transport::shadowtls::NewShadowTLS(ctx, c, *d.shadowTLS);
  if (d.mode == "restls") co_return co_await transport::restls::NewRestls(ctx, c, d.restls);
  if (d.mode == "jls") co_return co_await transport::jls::NewClient(ctx, c, d.jls);
  co_return c;
}

namespace {

Result<v2rayObfsOption> DecodeV2rayObfs(const common::structure::Map& opts) {
  v2rayObfsOption o;
  // Same rule as for simple-obfs: the default stands first and the block's host overrides it.
  o.Host = std::string(transport::simpleobfs::kDefaultHost);
  if (auto r = common::structure::Decoder(common::structure::ObfsSettings()).Decode(opts, &o); !r) return r.error();
  return o;
}

// The WebSocket plug-ins' carrier: a WebSocket asking for host, its TLS (ALPN http/1.1)
// presenting a "Host" header's value (any case) when given, else host; no port goes to the
// carrier.
Result<std::shared_ptr<const websocketPlugin>> WebsocketPluginCarrier(const v2rayObfsOption& o, const std::string& addr,
                                                                      constant::DialerPtr dialer, bool gost) {
  CarrierSpec spec;
  spec.network = CarrierNetwork::kWebsocket;
  spec.addr = addr;
  spec.ws.opts.Path = o.Path;
  spec.ws.opts.Headers = o.Headers;
  spec.ws.opts.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
  spec.ws.opts.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  spec.ws.host = o.Host;
  spec.ws.serverName = CarrierWebsocketServerName("", spec.ws.opts, o.Host);
  if (o.TLS) {
    // ECH is the one security block these plug-ins accept; the empty blocks stand for ShadowTLS,
    // Restls, JLS and REALITY.
    auto sec = ParseSecurity(o.ECHOpts, {}, {}, {}, {}, o.Host, "");
    if (!sec) return sec.error();
    // The values follow the member order of CarrierTLS. Several neighbours share a type, so a
    // changed order there would still compile but put values in the wrong members.
    spec.tls = CarrierTLS{true,          o.Host, o.SkipCertVerify, o.NameCertVerify, o.Fingerprint, o.Certificate,
                          o.PrivateKey,  "",     std::nullopt,     std::move(*sec),  nullptr};
  }
  return std::make_shared<const websocketPlugin>(
      websocketPlugin{CarrierChain(std::move(spec), std::move(dialer)), o.Mux, gost});
}

// The KCP tunnel client's settings from the "kcptun" block, field by field.
Result<transport::kcptun::Config> DecodeKcptun(const common::structure::Map& opts) {
  kcpTunOption o;
  if (auto r = common::structure::Decoder(common::structure::ObfsSettings()).Decode(opts, &o); !r) return r.error();
  // The tunnel's built-in default key is public: a tunnel keyed by it hides nothing.
  if (o.Key.empty()) return NewError("key is required");
  // A new key needs three edits to take effect: the field in kcpTunOption, its row in the table
  // above, and a copy here.
  transport::kcptun::Config c;
  c.Key = o.Key;
  c.Crypt = o.Crypt;
  c.Mode = o.Mode;
  c.Conn = o.Conn;
  c.AutoExpire = o.AutoExpire;
  c.ScavengeTTL = o.ScavengeTTL;
  c.MTU = o.MTU;
  c.RateLimit = o.RateLimit;
  c.SndWnd = o.SndWnd;
  c.RcvWnd = o.RcvWnd;
  c.DataShard = o.DataShard;
  c.ParityShard = o.ParityShard;
  c.DSCP = o.DSCP;
  c.NoComp = o.NoComp;
  c.AckNodelay = o.AckNodelay;
  c.NoDelay = o.NoDelay;
  c.Interval = o.Interval;
  c.Resend = o.Resend;
  c.NoCongestion = o.NoCongestion;
  c.SockBuf = o.SockBuf;
  c.SmuxVer = o.SmuxVer;
  c.SmuxBuf = o.SmuxBuf;
  c.FrameSize = o.FrameSize;
  c.StreamBuf = o.StreamBuf;
  c.KeepAlive = o.KeepAlive;
  return c;
}

}  // namespace

// The KCP client is the one thing the adapter itself keeps open between calls. The other modes
// hold settings, and their connections belong to whoever dialled them.
Result<void> ShadowSocks::Close() {
  if (kcptun_) return kcptun_->Close();
  return Ok();
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  // The base does not get the name of the dialer proxy at construction, so it is added from the
  // options here.
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

// Turns a raw stream into one that speaks Shadowsocks to the destination, in two steps: first the
// plug-in's wrapping, then the Shadowsocks request inside it. An empty mode and "kcptun" match no
// branch, so c goes to the second step as it came. DialContext uses this for both of its paths,
// which keeps the request logic in one place.
awaitable<Result<ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // The values follow the member order of StreamDisguise. The port stays empty here because "http"
  // alone has a use for it.
  StreamDisguise d{obfsMode_, obfsOption_.Host, "", shadowTLSOption_, restlsConfig_, jlsConfig_};
  if (obfsMode_ == "tls" || obfsMode_ == "http" || obfsMode_ == "shadow-tls") {
    if (obfsMode_ == "http") {
      // The port is taken from the server address, so a server on port 8388 yields "8388". If the
      // address cannot be split, the port is left empty rather than failing the dial.
      auto hp = SplitHostPort(base_.Addr());
      d.port = hp ? hp->second : "";
    }
    auto s = co_await DisguiseStream(ctx, c, d);
    // Errors of these three modes go up unchanged, while those of websocket, restls and jls gain
    // the server address as a prefix.
    if (!s) co_return s.error();
    c = std::move(*s);
  } else if (obfsMode_ == "websocket") {
    // NewShadowSocks sets the carrier whenever it chooses this mode, so this catches an adapter
    // constructed directly without one.
    if (!websocket_) co_return NewError("plugin options is required");
    auto s = co_await websocket_->chain.Stream(ctx, c);
    if (!s) co_return Errorf("%s connect error: %w", base_.Addr(), s.error());
    // Three outcomes: without mux the WebSocket stream is used as it is; with mux, gost-plugin
    // awaits its own session set-up, which can fail, and v2ray-plugin gets a wrapper that is
    // created without waiting.
    if (!websocket_->mux) {
      c = std::move(*s);
    } else if (websocket_->gost) {
      auto m = co_await transport::gost::NewMuxConn(*s);
      if (!m) co_return Errorf("%s connect error: %w", base_.Addr(), m.error());
      c = std::move(*m);
    } else {
      c = transport::v2rayplugin::NewMux(std::move(*s), {});
    }
  } else if (obfsMode_ == "restls" || obfsMode_ == "jls") {
    auto s = co_await DisguiseStream(ctx, c, d);
    if (!s) co_return Errorf("%s (%s) connect error: %w", base_.Addr(), obfsMode_, s.error());
    c = std::move(*s);
  }
  // Has to be computed after the wrapping, because NeedHandshake looks at the final c. The three
  // named modes count as early whatever it answers; for the rest, such as a plain connection or a
  // WebSocket, its answer decides.
  bool early = obfsMode_ == "shadow-tls" || obfsMode_ == "restls" || obfsMode_ == "jls" || common::net::NeedHandshake(c);

  transport::socks5::Addr dest;
  // With UDP over TCP the request names an agreed domain instead of the real target, which tells
  // the server that packets follow. Both conditions are needed: a TCP connection of the same
  // adapter must still carry its own destination.
  if (metadata.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    auto magic = transport::uot::MagicAddress(option_.UDPOverTCPVersion);
    // SOCKS address layout: type byte, length byte, the name, then two port bytes, here zero. A
    // name of 20 bytes therefore gives 1 + 1 + 20 + 2 = 24 bytes. The length is a single byte, so
    // the name may have at most 255.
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

  // DialEarlyConn is not awaited, so this path returns without waiting for the Shadowsocks request
  // to be written, and the context guard below is not needed.
  if (early) co_return method_->DialEarlyConn(std::move(c), std::move(dest));
  // Ties ctx to the connection while DialConn runs. done has to be awaited on success and on
  // failure alike, or the tie would outlast the dial.
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = co_await method_->DialConn(c, std::move(dest));
  // done gets a pointer to err and may change it, so err, not r, decides the outcome afterwards.
  Error err = r ? Error() : r.error();
  co_await done(&err);
  if (err) co_return err;
  co_return *r;
}

awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context ctx, MetadataPtr metadata) {
  if (!kcptun_) {
    // The callback holds a bare this, so the adapter has to stay alive until the awaited dial is
    // finished.
    co_return co_await DialStream(std::move(ctx), std::move(metadata),
                                  std::bind_front(&ShadowSocks::StreamConnContext, this));
  }
  // A stream of the KCP tunnel in place of a TCP connection; a new session's packets go to the
  // server resolved for UDP through the adapter's dialer.
  auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  // Yields the packet socket together with the address to send to. It captures self, so the
  // adapter lives as long as the closure does, whichever session uses it. The server name is
  // resolved anew on each call, so a later session can follow a changed address.
  auto source = [self](Context c) -> awaitable<Result<std::pair<PacketConnPtr, NetAddr>>> {
    auto server = co_await ResolveUDPAddr(c, self->base_.Addr(), self->base_.Prefer());
    if (!server) co_return server.error();
    auto pc = co_await self->base_.dialer->ListenPacket(c, "udp", "", *server);
    if (!pc) co_return pc.error();
    co_return std::pair<PacketConnPtr, NetAddr>{*pc, NetAddr("udp", *server)};
  };
  auto s = co_await kcptun_->OpenStream(ctx, source);
  if (!s) co_return Errorf("%s connect error: %w", base_.Addr(), s.error());
  // The mode is "kcptun" here, so no plug-in wrapping takes place and the stream gets the
  // Shadowsocks layer alone.
  auto c = co_await StreamConnContext(ctx, *s, *metadata);
  // The stream was opened here, so it is closed here on failure. The tunnel client stays open for
  // later streams and is closed by Close.
  if (!c) {
    (void)(*s)->Close();
    co_return c.error();
  }
  co_return NewConn(*c, *this);
}

// Opens a UDP association in one of two ways. With UDP over TCP the packets are framed inside a
// stream from DialContext, which also covers kcptun, where the option is forced on. Otherwise they
// go as Shadowsocks packets from a local UDP socket to the server. In both cases the result is
// given self, the shared pointer to this adapter.
awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (option_.UDPOverTCP) {
    // Passes the UDP metadata on: its network type is what makes StreamConnContext send the agreed
    // domain as the destination.
    auto c = co_await DialContext(ctx, metadata);
    if (!c) co_return c.error();
    // Must come before dest is built, which reads DstIP. The stream is already open at this point,
    // so a failed resolution has to close it.
    if (auto r = co_await ResolveUDP(ctx, metadata); !r) {
      (void)(*c)->Close();
      co_return r.error();
    }
    NetAddr dest("udp", AddrPort(metadata->DstIP, metadata->DstPort));
    auto pc = transport::uot::NewClientConn(*c, option_.UDPOverTCPVersion, std::move(dest));
    co_return NewPacketConn(std::move(pc), self);
  }
  // No socket exists yet, so the failures of the two lookups can return at once without cleaning
  // up.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  // This resolves the Shadowsocks server, where the packets are sent; the call before it dealt
  // with the target in the metadata.
  auto server = co_await ResolveUDPAddr(ctx, base_.Addr(), base_.Prefer());
  if (!server) co_return server.error();
  auto pc = co_await base_.dialer->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  auto client = method_->DialPacketConn(*pc, NetAddr("udp", *server));
  // On failure no wrapper exists to close the socket later, so it is closed here.
  if (!client) {
    (void)(*pc)->Close();
    co_return client.error();
  }
  co_return NewPacketConn(std::move(*client), self);
}

// Checks the options and settles the plug-in before the adapter exists, so a bad cipher, block,
// mode or version fails at load time instead of at the first dial. Error texts begin with "ss" and
// the server address to tell which proxy is meant.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption o) {
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  // The clock is passed as a function, so the method reads the NTP-based time whenever it needs it
  // instead of one value fixed at load time.
  auto method = ssm::CreateMethod(o.Cipher, o.Password, [] { return ntp::Now(); });
  if (!method) return Errorf("ss %s cipher: %s initialize error: %w", addr, o.Cipher, method.error());

  std::string obfsMode;
  simpleObfsOption obfs;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS;
  std::shared_ptr<const transport::jls::ClientConfig> jls;
  transport::restls::ConfigPtr restls;
  std::shared_ptr<const websocketPlugin> websocket;
  std::shared_ptr<transport::kcptun::Client> kcptun;
  // A reference into o: it must not be used after o is moved into the adapter at the end.
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Shadowsocks, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  // The dialer has to exist before the plug-in branches, because the WebSocket carrier is built
  // around it.
  base.dialer = b.NewDialer(base.GetDialOptions());
  if (o.Plugin == "obfs") {
    auto d = DecodeSimpleObfs(o.PluginOpts);
    if (!d) return Errorf("ss %s initialize obfs error: %w", addr, d.error());
    // There is no default mode: an empty one is refused like an unknown one.
    if (d->Mode != "tls" && d->Mode != "http") return Errorf("ss %s obfs mode error: %s", addr, d->Mode);
    obfsMode = d->Mode;
    obfs = std::move(*d);
  } else if (o.Plugin == "v2ray-plugin" || o.Plugin == "gost-plugin") {
    const bool gost = o.Plugin == "gost-plugin";
    auto d = DecodeV2rayObfs(o.PluginOpts);
    if (!d) return Errorf("ss %s initialize %s error: %w", addr, o.Plugin, d.error());
    if (d->Mode != "websocket") return Errorf("ss %s obfs mode error: %s", addr, d->Mode);
    // The two plug-ins share one option block. For gost-plugin both upgrade switches are cleared,
    // so setting them in the block has no effect.
    if (gost) d->V2rayHttpUpgrade = d->V2rayHttpUpgradeFastOpen = false;
    auto w = WebsocketPluginCarrier(*d, addr, base.dialer, gost);
    if (!w) return Errorf("ss %s initialize %s error: %w", addr, o.Plugin, w.error());
    // Not the plug-in's name: both plug-ins run under one mode, and the gost flag inside the
    // carrier record tells them apart.
    obfsMode = "websocket";
    websocket = std::move(*w);
  } else if (o.Plugin == "shadow-tls") {
    auto d = DecodeShadowTLS(o.PluginOpts, o.ClientFingerprint);
    if (!d) return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, d.error());
    obfsMode = "shadow-tls";
    shadowTLS = std::move(*d);
  } else if (o.Plugin == "restls") {
    auto d = DecodeRestls(o.PluginOpts, o.ClientFingerprint);
    if (!d) return Errorf("ss %s initialize restls-plugin error: %w", addr, d.error());
    // A block that builds is still refused while no Restls library is in the build.
    if (!transport::restls::GetEngine())
      return Errorf("ss %s initialize restls-plugin error: %s", addr, transport::restls::kUnavailable);
    obfsMode = "restls";
    restls = std::move(*d);
  } else if (o.Plugin == "jls") {
    auto d = DecodeJLS(o.PluginOpts, o.ClientFingerprint);
    if (!d) return Errorf("ss %s initialize jls-plugin error: %w", addr, d.error());
    obfsMode = "jls";
    jls = std::move(*d);
  } else if (o.Plugin == "kcptun") {
    auto d = DecodeKcptun(o.PluginOpts);
    if (!d) return Errorf("ss %s initialize kcptun-plugin error: %w", addr, d.error());
    // The tunnel carries streams only: UDP goes inside one.
    o.UDPOverTCP = true;
    obfsMode = "kcptun";
    // This pointer, not the mode string, is what DialContext and Close test to choose the tunnel
    // path.
    kcptun = transport::kcptun::Client::NewClient(std::move(*d));
  }

  // Zero means the version was not given. The check applies even when UDP over TCP is off, so a
  // wrong number is reported in any case. It also has to follow the plug-in branches and precede
  // the move of o, so that the adapter stores the final version.
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = transport::uot::kVersion1;
  if (o.UDPOverTCPVersion != transport::uot::kVersion1 && o.UDPOverTCPVersion != transport::uot::kVersion2)
    return Errorf("ss %s unknown udp over tcp protocol version: %d", addr, o.UDPOverTCPVersion);

  // Without a plug-in the mode is empty and the plug-in settings are unset, which gives plain
  // Shadowsocks.
  return std::make_shared<ShadowSocks>(std::move(base), std::move(o), std::move(*method), std::move(obfsMode),
                                       std::move(obfs), std::move(shadowTLS), std::move(jls), std::move(restls),
                                       std::move(websocket), std::move(kcptun));
}

}  // namespace engine::adapter::outbound
