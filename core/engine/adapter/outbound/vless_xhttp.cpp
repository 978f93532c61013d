/*
 * Turns decoded xhttp options into a client: field tables map the YAML keys, and NewXHTTPClient
 * assembles a config plus a transport factory for each direction. A factory closes over a shared
 * CarrierChain for TCP and TLS and over a QUIC dial function for HTTP/3, so building one dials
 * nothing. Download settings, when present, yield a second config, chain and factory whose unset
 * fields fall back to the upload side. Bad download settings fail the assembly at once, whereas an
 * unusable HTTP/3 set-up is kept inside its dial function and surfaces only when that function is
 * called.
 */
#include "core/engine/adapter/outbound/vless_xhttp.h"

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "core/engine/transport/xhttp/transport.h"

namespace engine::adapter::outbound {

namespace xhttp = transport::xhttp;
using common::structure::F;
using common::structure::Table;

// The unnamed pointer only selects the overload and is not read, so a null pointer of the right
// type will do.
const Table<XHTTPReuseSettings>& StructureFields(const XHTTPReuseSettings*) {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a
  // function-local static thread-safe.
  static const Table<XHTTPReuseSettings> t{"outbound.XHTTPReuseSettings",
                                           "proxy",
                                           {
                                               F("max-concurrency,omitempty", &XHTTPReuseSettings::MaxConcurrency),
                                               F("max-connections,omitempty", &XHTTPReuseSettings::MaxConnections),
                                               F("c-max-reuse-times,omitempty", &XHTTPReuseSettings::CMaxReuseTimes),
                                               F("h-max-request-times,omitempty", &XHTTPReuseSettings::HMaxRequestTimes),
                                               F("h-max-reusable-secs,omitempty", &XHTTPReuseSettings::HMaxReusableSecs),
                                               F("h-keep-alive-period,omitempty", &XHTTPReuseSettings::HKeepAlivePeriod),
                                           }};
  return t;
}

// The fields behind these keys are optionals, which lets NewXHTTPClient tell a key left out from
// one given as empty or false. With skip-cert-verify true on the main entry, false here overrides
// it, while leaving the key out keeps true.
const Table<XHTTPDownloadSettings>& StructureFields(const XHTTPDownloadSettings*) {
  using D = XHTTPDownloadSettings;
  static const Table<D> t{"outbound.XHTTPDownloadSettings",
                          "proxy",
                          {
                              F("path,omitempty", &D::Path),
                              F("host,omitempty", &D::Host),
                              F("headers,omitempty", &D::Headers),
                              F("reuse-settings,omitempty", &D::ReuseSettings),
                              F("server,omitempty", &D::Server),
                              F("port,omitempty", &D::Port),
                              F("tls,omitempty", &D::TLS),
                              F("alpn,omitempty", &D::ALPN),
                              F("ech-opts,omitempty", &D::ECHOpts),
                              F("shadow-tls-opts,omitempty", &D::ShadowTLSOpts),
                              F("restls-opts,omitempty", &D::RestlsOpts),
                              F("jls-opts,omitempty", &D::JLSOpts),
                              F("reality-opts,omitempty", &D::RealityOpts),
                              F("skip-cert-verify,omitempty", &D::SkipCertVerify),
                              F("name-cert-verify,omitempty", &D::NameCertVerify),
                              F("fingerprint,omitempty", &D::Fingerprint),
                              F("certificate,omitempty", &D::Certificate),
                              F("private-key,omitempty", &D::PrivateKey),
                              F("servername,omitempty", &D::ServerName),
                              F("client-fingerprint,omitempty", &D::ClientFingerprint),
                          }};
  return t;
}

const Table<XHTTPOptions>& StructureFields(const XHTTPOptions*) {
  using X = XHTTPOptions;
  static const Table<X> t{"outbound.XHTTPOptions",
                          "proxy",
                          {
                              F("path,omitempty", &X::Path),
                              F("host,omitempty", &X::Host),
                              F("mode,omitempty", &X::Mode),
                              F("headers,omitempty", &X::Headers),
                              F("no-grpc-header,omitempty", &X::NoGRPCHeader),
                              F("x-padding-bytes,omitempty", &X::XPaddingBytes),
                              F("x-padding-obfs-mode,omitempty", &X::XPaddingObfsMode),
                              F("x-padding-key,omitempty", &X::XPaddingKey),
                              F("x-padding-header,omitempty", &X::XPaddingHeader),
                              F("x-padding-placement,omitempty", &X::XPaddingPlacement),
                              F("x-padding-method,omitempty", &X::XPaddingMethod),
                              F("uplink-http-method,omitempty", &X::UplinkHTTPMethod),
                              F("session-placement,omitempty", &X::SessionPlacement),
                              F("session-key,omitempty", &X::SessionKey),
                              F("session-table,omitempty", &X::SessionTable),
                              F("session-length,omitempty", &X::SessionLength),
                              F("seq-placement,omitempty", &X::SeqPlacement),
                              F("seq-key,omitempty", &X::SeqKey),
                              F("uplink-data-placement,omitempty", &X::UplinkDataPlacement),
                              F("uplink-data-key,omitempty", &X::UplinkDataKey),
                              F("uplink-chunk-size,omitempty", &X::UplinkChunkSize),
                              F("sc-max-each-post-bytes,omitempty", &X::ScMaxEachPostBytes),
                              F("sc-min-posts-interval-ms,omitempty", &X::ScMinPostsIntervalMs),
                              F("reuse-settings,omitempty", &X::ReuseSettings),
                              F("download-settings,omitempty", &X::DownloadSettings),
                          }};
  return t;
}

// Brackets are added only to a fallback value. A given host is returned as written, so
// "2001:db8::1" stays bare as host but becomes "[2001:db8::1]" when it comes from server.
std::string XHTTPHost(const std::string& host, const std::string& serverName, const std::string& server) {
  if (!host.empty()) return host;
  std::string h = serverName.empty() ? server : serverName;
  // A domain name does not parse as an address, so the result is tested before Is6 is asked.
  if (auto ip = IP::Parse(h); ip && ip->Is6()) return "[" + h + "]";
  return h;
}

namespace {

// Leaves out HKeepAlivePeriod: the caller converts it to a Duration and hands it to MakerOf, since
// it belongs to the transport and not to the reuse config.
xhttp::ReuseConfigPtr ReuseOf(const XHTTPReuseSettings& r) {
  auto c = std::make_shared<xhttp::ReuseConfig>();
  c->MaxConcurrency = r.MaxConcurrency;
  c->MaxConnections = r.MaxConnections;
  c->CMaxReuseTimes = r.CMaxReuseTimes;
  c->HMaxRequestTimes = r.HMaxRequestTimes;
  c->HMaxReusableSecs = r.HMaxReusableSecs;
  return c;
}

// Returns the first mode set, or an empty string for none, which QUICDialOf takes as permission to
// go on. ECH is not among them because QUICDialOf applies it itself.
std::string SecurityName(const SecuritySettings& s) {
  if (s.shadowTLS) return "ShadowTLS";
  if (s.restls) return "Restls";
  if (s.jls) return "JLS";
  if (s.reality) return "REALITY";
  return "";
}

namespace quic = component::quic;
namespace utls = component::tls::utls;

// One side's HTTP/3 dial: QUIC to its address with its TLS settings and ALPN "h3", 0-RTT when
// a kept ticket allows it. QUIC carries no TLS disguise, and HTTP/3 needs TLS.
xhttp::DialQUICFunc QUICDialOf(const CarrierTLS& t, std::string addr, constant::DialerPtr dialer,
                               std::vector<component::dialer::Option> dialOptions) {
  // Empty means HTTP/3 is possible. The TLS test comes first, so an entry with a disguise but no
  // TLS reports the missing TLS.
  std::string refuse;
  if (!t.on) {
    refuse = "xhttp HTTP/3 requires TLS";
  } else if (std::string m = SecurityName(t.security); !m.empty()) {
    refuse = Sprintf("xhttp HTTP/3 does not support %s", m);
  }
  // Starts as an error and becomes a config only if every step below succeeds. With an empty
  // refusal this first value is a placeholder that both branches overwrite.
  Result<std::shared_ptr<utls::Config>> tls = NewError(refuse);
  if (refuse.empty()) {
    auto plain = std::make_shared<component::tls::stdtls::Config>();
    plain->server_name = t.host;
    plain->insecure_skip_verify = t.skipCertVerify;
    // 0x0304 is TLS 1.3, the lowest version QUIC can run on.
    plain->min_version = 0x0304;
    auto full = component::ca::GetTLSConfig({plain, t.fingerprint, t.nameCertVerify, false, t.certificate, t.privateKey});
    if (full) {
      auto u = component::tls::UConfig(**full);
      u->min_version = 0x0304;
      u->next_protos = {"h3"};
      // Made once per side and outside the lambda, so a ticket stored by one dial can be found by
      // the next. The per-dial ECH copy below copies the pointer and therefore shares this cache;
      // a cache made per dial would never resume.
      u->client_session_cache = std::make_shared<utls::ClientSessionCache>();
      tls = u;
    } else {
      tls = full.error();
    }
  }
  // The coroutine body reads these captures through the closure object and not from its own frame,
  // so the function must stay alive until a dial started from it has finished.
  return [tls, ech = t.security.ech, addr = std::move(addr), dialer = std::move(dialer),
          dialOptions = std::move(dialOptions)](Context ctx, quic::Config cfg) -> awaitable<Result<quic::ConnectionPtr>> {
    // The refusal or certificate error found during set-up is reported here, on each dial, so that
    // an entry that never uses HTTP/3 is not rejected for it.
    if (!tls) co_return tls.error();
    std::shared_ptr<const utls::Config> use = *tls;
    if (ech) {
      // Dials run concurrently: each works on its own copy of the TLS settings.
      auto own = std::make_shared<utls::Config>(**tls);
      if (auto r = co_await component::ech::ClientHandleUTLS(ech, ctx, *own); !r) co_return r.error();
      use = std::move(own);
    }
    transport::tuic::common::DialQuicOption opt;
    opt.Early = true;
    auto r = co_await transport::tuic::common::DialQuic(ctx, addr, dialOptions, dialer, use, std::move(cfg), opt);
    if (!r) co_return r.error();
    // DialQuic yields a pair, of which the caller needs just the connection.
    co_return r->second;
  };
}

// One side's transports: raw TCP to its address through the adapter's dialer, then its TLS
// layer (ALPN h2 for HTTP/2 connections); QUIC for HTTP/3.
xhttp::TransportMaker MakerOf(std::shared_ptr<CarrierChain> chain, xhttp::DialQUICFunc quic, std::vector<std::string> alpn,
                              Duration keepAlive) {
  // Both lambdas hold the chain by shared_ptr, so it lives as long as the last function or
  // transport that refers to it.
  xhttp::DialRawFunc raw = [chain](Context ctx) -> awaitable<Result<ConnPtr>> {
    Result<ConnPtr> c = co_await chain->Dial(ctx);
    co_return c;
  };
  xhttp::WrapTLSFunc wrap = [chain](Context ctx, ConnPtr c, bool h2) -> awaitable<Result<ConnPtr>> {
    Result<ConnPtr> t = co_await chain->StreamTLS(ctx, c, h2);
    co_return t;
  };
  // Each call makes a new transport from copies of the same functions. Transports of one maker
  // thus share the carrier chain and, through quic, one TLS config and its ticket cache.
  return [raw, wrap, quic, alpn, keepAlive] { return xhttp::NewTransport(raw, wrap, quic, alpn, keepAlive); };
}

// A value that is set wins even if it is empty: an optional holding "" gives "" and not def. T is
// deduced from both arguments, so their types must match exactly.
template <class T>
T Or(const std::optional<T>& v, const T& def) {
  return v ? *v : def;
}

}  // namespace

// Builds the upload side first, then the download side from it, and passes both to NewClient.
// Everything kept is copied out of s, so s need not outlive the call.
Result<std::shared_ptr<xhttp::Client>> NewXHTTPClient(const XHTTPSetup& s, constant::DialerPtr dialer) {
  const XHTTPOptions& x = s.opts;
  auto cfg = std::make_shared<xhttp::Config>();
  cfg->Host = XHTTPHost(x.Host, s.serverName, s.server);
  cfg->Path = x.Path;
  cfg->Mode = x.Mode;
  cfg->Headers = x.Headers;
  cfg->NoGRPCHeader = x.NoGRPCHeader;
  cfg->XPaddingBytes = x.XPaddingBytes;
  cfg->XPaddingObfsMode = x.XPaddingObfsMode;
  cfg->XPaddingKey = x.XPaddingKey;
  cfg->XPaddingHeader = x.XPaddingHeader;
  cfg->XPaddingPlacement = x.XPaddingPlacement;
  cfg->XPaddingMethod = x.XPaddingMethod;
  cfg->UplinkHTTPMethod = x.UplinkHTTPMethod;
  cfg->SessionPlacement = x.SessionPlacement;
  cfg->SessionKey = x.SessionKey;
  cfg->SessionTable = x.SessionTable;
  cfg->SessionLength = x.SessionLength;
  cfg->SeqPlacement = x.SeqPlacement;
  cfg->SeqKey = x.SeqKey;
  cfg->UplinkDataPlacement = x.UplinkDataPlacement;
  cfg->UplinkDataKey = x.UplinkDataKey;
  cfg->UplinkChunkSize = x.UplinkChunkSize;
  cfg->ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  cfg->ScMinPostsIntervalMs = x.ScMinPostsIntervalMs;
  // Stays zero without a reuse block, which leaves the transport its default period; a negative
  // value is passed on unchanged.
  Duration keepAlive{};
  if (x.ReuseSettings) {
    cfg->ReuseConfig = ReuseOf(*x.ReuseSettings);
    keepAlive = std::chrono::seconds(x.ReuseSettings->HKeepAlivePeriod);
  }

  CarrierSpec mainSpec;
  mainSpec.network = CarrierNetwork::kTCP;
  mainSpec.addr = s.addr;
  mainSpec.tls = s.carrierTLS;
  auto mainChain = std::make_shared<CarrierChain>(std::move(mainSpec), dialer);
  // The QUIC dial is built whatever the ALPN is. For an entry without TLS it holds only a refusal,
  // which does no harm unless HTTP/3 is dialed.
  xhttp::TransportMaker upload = MakerOf(mainChain, QUICDialOf(s.carrierTLS, s.addr, dialer, s.dialOptions),
                                         s.alpn.value_or(std::vector<std::string>{}), keepAlive);

  // Remains an empty function when there are no download settings, and NewClient is given it in
  // that state.
  xhttp::TransportMaker download;
  if (x.DownloadSettings) {
    // Compares the mode as configured, so an empty mode passes this check.
    if (x.Mode == "stream-one") return NewError("xhttp mode \"stream-one\" cannot be used with download-settings");
    const XHTTPDownloadSettings& d = *x.DownloadSettings;
    const std::string server = Or(d.Server, s.server);
    const uint16_t port = Or(d.Port, s.port);
    const bool tls = Or(d.TLS, s.tls);
    const std::string serverName = Or(d.ServerName, s.serverName);
    const std::string clientFingerprint = Or(d.ClientFingerprint, s.clientFingerprint);
    SecuritySettings sec = s.carrierTLS.security;
    // A block that was not given goes in as default options, and its result is dropped by the
    // guards below. The blocks given here are parsed with the download side's servername and
    // client fingerprint.
    if (d.ECHOpts || d.ShadowTLSOpts || d.RestlsOpts || d.JLSOpts || d.RealityOpts) {
      // Blocks given here are parsed anew; the others keep the main parse.
      auto parsed = ParseSecurity(Or(d.ECHOpts, ECHOptions{}), Or(d.ShadowTLSOpts, ShadowTLSOptions{}),
                                  Or(d.RestlsOpts, RestlsOptions{}), Or(d.JLSOpts, JLSOptions{}),
                                  Or(d.RealityOpts, RealityOptions{}), serverName, clientFingerprint);
      if (!parsed) return parsed.error();
      if (d.ECHOpts) sec.ech = parsed->ech;
      if (d.ShadowTLSOpts) sec.shadowTLS = parsed->shadowTLS;
      if (d.RestlsOpts) sec.restls = parsed->restls;
      if (d.JLSOpts) sec.jls = parsed->jls;
      if (d.RealityOpts) sec.reality = parsed->reality;
    }
    // Checked after merging, because an inherited mode can clash with one given here: REALITY on
    // the main entry plus restls-opts in the download block ends in "Restls, REALITY". ECH may
    // accompany any of them and is not counted.
    std::vector<std::string> modes;
    if (sec.shadowTLS) modes.push_back("ShadowTLS");
    if (sec.restls) modes.push_back("Restls");
    if (sec.jls) modes.push_back("JLS");
    if (sec.reality) modes.push_back("REALITY");
    if (modes.size() > 1) {
      std::string names;
      for (const auto& m : modes) names += (names.empty() ? "" : ", ") + m;
      return NewError("xhttp download-settings security modes are mutually exclusive: " + names);
    }
    // Uses the effective TLS value, so tls: false in the download block fails when a mode such as
    // REALITY is inherited from the main entry.
    if (modes.size() == 1 && !tls) return Errorf("xhttp download-settings: %s requires TLS", modes[0]);

    const std::string addr = JoinHostPort(server, port);
    // Copies the whole upload config so that mode, padding, session and sequence settings agree on
    // both sides; only host, path, headers and reuse can differ.
    auto dcfg = std::make_shared<xhttp::Config>(*cfg);
    dcfg->DownloadConfig = nullptr;
    // A download host is taken as written, even if empty. Otherwise the main host option comes
    // before the download side's servername and server, so a host set on the main entry applies to
    // both directions.
    dcfg->Host = d.Host ? *d.Host : XHTTPHost(x.Host, serverName, server);
    if (d.Path) dcfg->Path = *d.Path;
    // Replaces the inherited headers as a whole; the two maps are not merged.
    if (d.Headers) dcfg->Headers = *d.Headers;
    Duration dKeepAlive = keepAlive;
    // The reuse block is replaced as a whole too. One that omits h-keep-alive-period resets the
    // period to 0 instead of inheriting the main value.
    if (d.ReuseSettings) {
      dcfg->ReuseConfig = ReuseOf(*d.ReuseSettings);
      dKeepAlive = std::chrono::seconds(d.ReuseSettings->HKeepAlivePeriod);
    }
    cfg->DownloadConfig = dcfg;

    CarrierSpec dSpec;
    dSpec.network = CarrierNetwork::kTCP;
    dSpec.addr = addr;
    // Starting from the main TLS settings keeps any field that is not overwritten below.
    dSpec.tls = s.carrierTLS;
    dSpec.tls.on = tls;
    // Without a servername the name comes from the download address, as the main TLS host may
    // belong to another server.
    dSpec.tls.host = serverName.empty() ? CarrierHostOf(addr) : serverName;
    dSpec.tls.skipCertVerify = Or(d.SkipCertVerify, s.skipCertVerify);
    dSpec.tls.nameCertVerify = Or(d.NameCertVerify, s.nameCertVerify);
    dSpec.tls.fingerprint = Or(d.Fingerprint, s.fingerprint);
    dSpec.tls.certificate = Or(d.Certificate, s.certificate);
    dSpec.tls.privateKey = Or(d.PrivateKey, s.privateKey);
    dSpec.tls.clientFingerprint = clientFingerprint;
    // An ALPN list given here wins even if empty. The choice must match the one passed to MakerOf
    // below, or the chain and the transport would disagree on the protocol.
    dSpec.tls.alpn = d.ALPN ? d.ALPN : s.alpn;
    dSpec.tls.security = sec;
    // Must come before the next line, which moves dSpec away together with the TLS settings read
    // here.
    xhttp::DialQUICFunc dQUIC = QUICDialOf(dSpec.tls, addr, dialer, s.dialOptions);
    auto dChain = std::make_shared<CarrierChain>(std::move(dSpec), dialer);
    download = MakerOf(dChain, std::move(dQUIC), (d.ALPN ? d.ALPN : s.alpn).value_or(std::vector<std::string>{}), dKeepAlive);
  }
  // The last flag reflects REALITY on the upload side alone; the download side's own modes do not
  // affect it.
  auto c = xhttp::NewClient(cfg, upload, download, bool(s.carrierTLS.security.reality));
  if (!c) return c.error();
  return std::shared_ptr<xhttp::Client>(std::move(*c));
}

}  // namespace engine::adapter::outbound
