/*
 * Turns configuration bytes into a Config record: the bytes become a RawConfig on the blocking
 * pool, and the raw record then passes through a fixed chain of section parsers. ParseRawConfig
 * copies the general section first, takes the process-wide lock and puts those settings in force,
 * so the later parsers run under them. SyncSteps, the DNS coroutine and LateSteps follow, each
 * reading what the ones before left in the shared raw and cfg records. The first failing step ends
 * the chain with its error. On every way out the saved settings return before the lock is
 * released.
 */
#include "core/engine/config/config.h"

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/config/proxies.h"
#include "core/engine/config/ruleparse.h"
#include "core/engine/config/sections.h"
#include "core/engine/constant/path/filepath.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/log/log.h"

namespace engine::config {

namespace config_detail {

// The process-wide settings a configuration's general section decides, as one value.
struct GeneralSettings {
  // These two have no initialiser here, so whoever builds the record must assign them before it is
  // applied; CurrentSettings and SettingsOf both do.
  tunnel::TunnelMode mode;
  component::process::FindProcessMode findProcess;
  bool disableIPv6 = false;
  bool tcpConcurrent = false;
  bool tfo = false;
  bool mptcp = false;
  Duration keepAliveIdle{};
  Duration keepAliveInterval{};
  bool disableKeepAlive = false;
  bool unifiedDelay = false;
  std::string interfaceName;
  int32_t routingMark = 0;
  bool geodataMode = false;
  std::string loader;
  std::string siteMatcher;
  std::string geoIpUrl, mmdbUrl, asnUrl, geoSiteUrl;
  std::string ua;
  bool etag = false;
};

// Reads the live value of each field through the getters that pair with the setters in
// ApplySettings. A field missing here would be restored to its default instead of its earlier
// value, so a new setting needs a line in the struct, here, in SettingsOf and in ApplySettings.
GeneralSettings CurrentSettings() {
  GeneralSettings s;
  s.mode = tunnel::Mode();
  s.findProcess = tunnel::FindProcessMode();
  s.disableIPv6 = component::resolver::DisableIPv6();
  s.tcpConcurrent = component::dialer::GetTcpConcurrent();
  s.tfo = listener::inbound::Tfo();
  s.mptcp = listener::inbound::MPTCP();
  s.keepAliveIdle = component::keepalive::KeepAliveIdle();
  s.keepAliveInterval = component::keepalive::KeepAliveInterval();
  s.disableKeepAlive = component::keepalive::DisableKeepAlive();
  s.unifiedDelay = adapter::UnifiedDelay();
  s.interfaceName = component::dialer::GlobalInterfaceName();
  s.routingMark = component::dialer::GlobalRoutingMark();
  s.geodataMode = component::geodata::GeodataMode();
  s.loader = component::geodata::LoaderName();
  s.siteMatcher = component::geodata::SiteMatcher();
  s.geoIpUrl = component::geodata::GeoIpUrl();
  s.mmdbUrl = component::geodata::MmdbUrl();
  s.asnUrl = component::geodata::ASNUrl();
  s.geoSiteUrl = component::geodata::GeoSiteUrl();
  s.ua = component::http::UA();
  s.etag = adapter::provider::ETag();
  return s;
}

GeneralSettings SettingsOf(const General& g) {
  GeneralSettings s;
  s.mode = g.Mode;
  s.findProcess = g.FindProcessMode;
  // The section says whether IPv6 is on and the resolver whether it is off, so the flag is
  // inverted: IPv6 true gives disableIPv6 false.
  s.disableIPv6 = !g.IPv6;
  s.tcpConcurrent = g.TCPConcurrent;
  s.tfo = g.InboundTfo;
  s.mptcp = g.InboundMPTCP;
  s.keepAliveIdle = std::chrono::seconds(g.KeepAliveIdle);
  s.keepAliveInterval = std::chrono::seconds(g.KeepAliveInterval);
  s.disableKeepAlive = g.DisableKeepAlive;
  s.unifiedDelay = g.UnifiedDelay;
  s.interfaceName = g.Interface;
  s.routingMark = g.RoutingMark;
  s.geodataMode = g.GeodataMode;
  s.loader = g.GeodataLoader;
  s.siteMatcher = g.GeositeMatcher;
  s.geoIpUrl = g.GeoXUrl.GeoIp;
  s.mmdbUrl = g.GeoXUrl.Mmdb;
  s.asnUrl = g.GeoXUrl.ASN;
  s.geoSiteUrl = g.GeoXUrl.GeoSite;
  s.ua = g.GlobalUA;
  s.etag = g.ETagSupport;
  return s;
}

void ApplySettings(const GeneralSettings& s) {
  tunnel::SetMode(s.mode);
  tunnel::SetFindProcessMode(s.findProcess);
  component::resolver::SetDisableIPv6(s.disableIPv6);
  component::dialer::SetTcpConcurrent(s.tcpConcurrent);
  listener::inbound::SetTfo(s.tfo);
  listener::inbound::SetMPTCP(s.mptcp);
  component::keepalive::SetKeepAliveIdle(s.keepAliveIdle);
  component::keepalive::SetKeepAliveInterval(s.keepAliveInterval);
  component::keepalive::SetDisableKeepAlive(s.disableKeepAlive);
  adapter::SetUnifiedDelay(s.unifiedDelay);
  component::dialer::SetGlobalInterfaceName(s.interfaceName);
  component::dialer::SetGlobalRoutingMark(s.routingMark);
  // Runs after the interface name and routing mark are set, on apply and restore alike, so
  // interface data cached under the earlier settings is dropped.
  component::iface::FlushCache();
  component::geodata::SetGeodataMode(s.geodataMode);
  component::geodata::SetLoader(s.loader);
  component::geodata::SetSiteMatcher(s.siteMatcher);
  component::geodata::SetGeoIpUrl(s.geoIpUrl);
  component::geodata::SetMmdbUrl(s.mmdbUrl);
  component::geodata::SetASNUrl(s.asnUrl);
  component::geodata::SetGeoSiteUrl(s.geoSiteUrl);
  component::http::SetUA(s.ua);
  adapter::provider::SetETag(s.etag);
}

// Held from the temporary settings to their restore, so that two parses (the core's apply
// and the control API's update) never interleave their settings.
AsyncMutex& ParseLock() {
  // Allocated on first use and never freed, so the mutex stays valid while statics are destroyed
  // at exit.
  static AsyncMutex* m = new AsyncMutex();
  return *m;
}

// Puts the saved settings back on every path out of the parse.
class RestoreGuard {
 public:
  explicit RestoreGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  // A copy would run the restore twice, the second time perhaps after another parse had set its
  // own values, so copying is ruled out.
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;
  ~RestoreGuard() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// Steps 4 to 17: synchronous, and heavy for a large profile (proxies, rules, geo loads), so
// they run on the blocking pool.
struct SyncSteps {
  RawConfig* raw;
  Config* cfg;

  Result<void> operator()() const {
    auto controller = parseController(*raw);
    if (!controller) return controller.error();
    cfg->Controller = std::move(*controller);
    const auto& ex = raw->Experimental;
    // Filled by position, so the order must follow the fields of Experimental. All three are
    // bools, and a swap would still compile.
    cfg->Experimental = {ex.QUICGoDisableGSO, ex.QUICGoDisableECN, ex.IP4PEnable};
    const auto& ipt = raw->IPTables;
    cfg->IPTables = {ipt.Enable, ipt.InboundInterface, ipt.Bypass, ipt.DNSRedirect};
    cfg->NTP = raw->NTP;
    cfg->Profile = raw->Profile;
    cfg->TLS = raw->TLS;

    auto proxies = parseProxies(*raw);
    if (!proxies) return proxies.error();
    cfg->Proxies = std::move(proxies->Proxies);
    cfg->Providers = std::move(proxies->Providers);

    auto listeners = parseListeners(*raw);
    if (!listeners) return listeners.error();
    cfg->Listeners = std::move(*listeners);

    log::Infoln("Geodata Loader mode: %s", component::geodata::LoaderName());
    log::Infoln("Geosite Matcher implementation: %s", component::geodata::SiteMatcher());

    auto ruleProviders = parseRuleProviders(*raw);
    if (!ruleProviders) return ruleProviders.error();
    cfg->RuleProviders = std::move(*ruleProviders);

    // Takes the proxies and rule providers built above, and its result goes into parseRules below,
    // so these sections cannot be reordered.
    auto subRules = parseSubRules(*raw, cfg->Proxies, cfg->RuleProviders);
    if (!subRules) return subRules.error();
    cfg->SubRules = std::move(*subRules);

    auto rules = parseRules(raw->Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules");
    if (!rules) return rules.error();
    cfg->Rules = std::move(*rules);

    auto hosts = parseHosts(raw->Hosts);
    if (!hosts) return hosts.error();
    cfg->Hosts = std::move(*hosts);

    // verifyIP6 is called only when the document turns IPv6 on. The check edits the raw record, so
    // it must come before the DNS section and parseTun read it.
    applyIPv6Check(*raw, raw->IPv6 && verifyIP6());

    // What the later steps no longer read, so the DNS step's copy of the record stays small.
    raw->Rule = {};
    raw->ProxyGroup = {};
    raw->SubRules.reset();
    raw->Hosts = {};
    raw->ProxyProvider.reset();
    raw->RuleProvider.reset();
    raw->Listeners.reset();
    return Ok();
  }
};

// Steps 19 to 23, after the DNS section.
struct LateSteps {
  RawConfig* raw;
  Config* cfg;

  Result<void> operator()() const {
    // Needs the finished DNS record, which is why TUN is parsed here and not in SyncSteps.
    cfg->General.Tun = parseTun(raw->Tun, cfg->DNS);

    const auto& t = raw->TuicServer;
    auto& tuic = cfg->General.TuicServer;
    tuic = {};
    tuic.Enable = t.Enable;
    tuic.Listen = t.Listen;
    tuic.Token = t.Token;
    tuic.Users = t.Users;
    tuic.Certificate = t.Certificate;
    tuic.PrivateKey = t.PrivateKey;
    tuic.CongestionController = t.CongestionController;
    tuic.MaxIdleTime = t.MaxIdleTime;
    tuic.AuthenticationTimeout = t.AuthenticationTimeout;
    tuic.ALPN = t.ALPN;
    tuic.MaxUdpRelayPacketSize = t.MaxUdpRelayPacketSize;
    tuic.CWND = t.CWND;

    auto users = parseAuthentication(raw->Authentication);
    if (!users) return users.error();
    cfg->Users = std::move(*users);

    if (raw->Tunnels) {
      for (const auto& tn : *raw->Tunnels) {
        // A tunnel may leave its proxy empty, but a name that is given must be in the proxy table.
        // The whole list is checked before it is copied, so one unknown name fails the parse with
        // cfg->Tunnels untouched.
        if (!tn.Proxy.empty() && !cfg->Proxies.contains(tn.Proxy)) return Errorf("tunnel proxy %s not found", tn.Proxy);
      }
      cfg->Tunnels = *raw->Tunnels;
    }

    auto sniffer = parseSniffer(raw->Sniffer, cfg->RuleProviders);
    if (!sniffer) return sniffer.error();
    cfg->Sniffer = std::move(*sniffer);
    return Ok();
  }
};

struct UnmarshalStep {
  const std::string* bytes;
  Result<RawConfig> operator()() const { return UnmarshalRawConfig(*bytes); }
};

}  // namespace config_detail

// The live settings are read before the new ones are applied, since reversing the two would save
// the temporary values. The returned function owns its copy, so it can be called after general is
// gone.
std::function<void()> temporaryUpdateGeneral(const General& general) {
  auto saved = config_detail::CurrentSettings();
  config_detail::ApplySettings(config_detail::SettingsOf(general));
  return [saved = std::move(saved)] { config_detail::ApplySettings(saved); };
}

// Copies field by field and leaves Tun and TuicServer at their defaults; LateSteps fills those two
// once DNS is known. The removed fingerprint key is logged as an error but does not stop the
// parse.
General parseGeneral(const RawConfig& raw) {
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  }
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.AllowLan = raw.AllowLan;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = raw.GeoXUrl;
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// Both UI paths are checked before anything is copied, and an empty value skips its check, so a
// document without an external UI passes.
Result<Controller> parseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI)) {
    return constant::Path().ErrNotSafePath(raw.ExternalUI);
  }
  if (!raw.ExternalUIName.empty() && !constant::filepath::IsLocal(raw.ExternalUIName)) {
    return Errorf("external UI name is not local: %s", raw.ExternalUIName);
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.Secret = raw.Secret;
  c.ExternalControllerRoutingMark = raw.ExternalControllerRoutingMark;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Cors = raw.ExternalControllerCors;
  return c;
}

awaitable<Result<Config>> ParseRawConfig(RawConfig raw) {
  using namespace config_detail;
  Config cfg;
  log::Infoln("Start initial configuration in progress");
  // Taken before the lock, so the logged time includes any wait for another parse.
  const auto start = SteadyClock::now();
  cfg.General = parseGeneral(raw);

  // Must come before temporaryUpdateGeneral: without the lock, the settings saved below could be
  // another parse's temporary ones. It is also declared before restore, and locals die in reverse
  // order, so the old settings are back before the next parse gets in.
  AsyncMutex::Guard lock = co_await ParseLock().Lock();
  RestoreGuard restore(temporaryUpdateGeneral(cfg.General));

  // Both step objects hold bare pointers to raw and cfg, which stay valid because this coroutine
  // is suspended, with its frame alive, until the pool finishes.
  SyncSteps first{&raw, &cfg};
  Result<void> early = co_await RunBlocking(first);
  if (!early) co_return early.error();

  // Awaited directly instead of through RunBlocking, because parseDNS is a coroutine that sends
  // its own heavy parts to the pool. It receives copies of raw and the rule providers.
  Result<DNS> dns = co_await parseDNS(raw, cfg.RuleProviders);
  if (!dns) co_return dns.error();
  cfg.DNS = std::move(*dns);

  LateSteps late{&raw, &cfg};
  Result<void> rest = co_await RunBlocking(late);
  if (!rest) co_return rest.error();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(ms));
  co_return cfg;
}

awaitable<Result<Config>> Parse(std::string bytes) {
  config_detail::UnmarshalStep step{&bytes};
  Result<RawConfig> raw = co_await RunBlocking(step);
  if (!raw) co_return raw.error();
  co_return co_await ParseRawConfig(std::move(*raw));
}

}  // namespace engine::config
