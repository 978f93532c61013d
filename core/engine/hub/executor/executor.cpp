/*
 * Applying a configuration pushes its sections, one after another, into process-wide state such as
 * the tunnel, the resolver defaults, the NTP service and the log level. ApplyConfig drives it:
 * each step is announced to the observer and then handed to a helper or directly to the module
 * concerned. The callbacks and the kept updater settings sit in one struct behind a plain mutex,
 * while a separate coroutine lock keeps whole applies apart. Provider loads are spawned rather
 * than awaited, so they can still be running when the apply has returned.
 */
#include "core/engine/hub/executor/executor.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/profile/profile.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/component/updater/geo.h"
#include "core/engine/dns/enhancer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/log/log.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/ntp/ntp/service.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::executor {

namespace executor_detail {

// step, loadProvider and updateUpdater copy a callback out under mu and call the copy after
// releasing it, so a callback may itself call one of the setters without deadlocking on this
// non-recursive mutex.
struct Hooks {
  std::mutex mu;
  std::function<void(const std::string&)> loaded;
  std::function<void(std::string_view)> observer;
  UpdaterSettings updater;
  UiUpdaterMaker uiUpdater;
};
// Created on first use and never freed, so it stays valid for callbacks that run as late as static
// destruction.
Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

// Waiting on it suspends the coroutine instead of blocking the thread. That matters because
// ApplyConfig holds it across its co_awaits, where a blocked loop could never finish the apply
// that owns the lock.
AsyncMutex& applyLock() {
  static AsyncMutex* m = new AsyncMutex();
  return *m;
}

// Atomic because Applying() reads it without taking the apply lock.
std::atomic<bool> applying{false};

// The enhancer of the last apply, whose mapping and pool state the next one takes over.
std::shared_ptr<dns::ResolverEnhancer>& lastEnhancer() {
  // Has no lock of its own: updateDNS is its only user and runs under the apply lock.
  static auto* e = new std::shared_ptr<dns::ResolverEnhancer>();
  return *e;
}

void step(std::string_view name) {
  std::function<void(std::string_view)> obs;
  {
    std::lock_guard lock(hooks().mu);
    obs = hooks().observer;
  }
  if (obs) obs(name);
}

// On glibc this hands free heap pages back to the system; the argument 0 keeps no spare room at
// the top of the heap.
void reclaimMemory() { malloc_trim(0); }

void updateCertificates(const config::TLS& tls) {
  // The reset precedes the null check, so a configuration without a custom list goes through it
  // too.
  component::ca::ResetCertificate();
  if (!tls.CustomTrustCert) return;
  for (const auto& cert : *tls.CustomTrustCert) {
    // A rejected certificate is logged and the loop goes on, so one bad entry does not keep the
    // later ones out.
    if (auto r = component::ca::AddCertificate(cert); !r) {
      log::Warnln("%s\nadd error: %s", cert, r.error().Message());
    }
  }
}

void updateExperimental(const config::Experimental& ex) {
  if (ex.QUICGoDisableGSO) setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  if (ex.QUICGoDisableECN) setenv("QUIC_GO_DISABLE_ECN", "true", 1);
  component::resolver::SetIP4PEnable(ex.IP4PEnable);
}

void updateUsers(const std::vector<component::auth::AuthUser>& users) {
  auto authenticator = component::auth::NewAuthenticator(users);
  // A null authenticator is stored as well and replaces the previous one; only the log line
  // depends on having one.
  listener::auth::DefaultAuthStore()->SetAuthenticator(authenticator);
  if (authenticator) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const component::sniffer::Config& sniffer) {
  auto [dispatcher, err] = component::sniffer::NewDispatcher(sniffer);
  if (err) log::Warnln("initial sniffer failed, err:%v", err.Message());
  tunnel::InstallDispatcher(dispatcher);
  if (sniffer.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

void updateDNS(const config::DNS& c, bool generalIPv6, bool allowLan) {
  namespace res = component::resolver;
  // lastEnhancer is left alone on this path, so an apply that turns DNS on again still takes over
  // the state from before it was turned off.
  if (!c.Enable) {
    res::SetDefaultResolver(nullptr);
    res::SetDefaultHostMapper(nullptr);
    res::SetDefaultService(nullptr);
    res::SetProxyServerHostResolver(nullptr);
    res::SetDirectHostResolver(nullptr);
    dns::ReCreateServer("", nullptr, nullptr);
    return;
  }
  // Both switches must be on: general off with DNS on gives the enhancer false.
  const bool ipv6 = generalIPv6 && c.IPv6;
  dns::Config rc = c.Resolver;
  rc.IPv6Timeout = c.IPv6Timeout;
  auto resolvers = dns::NewResolver(rc);
  auto enhancer = dns::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6, c.FakeIPSkipper, c.FakeIPTTL,
                                   c.UseHosts);
  // The old state is taken over before the new enhancer is published as host mapper, so lookups
  // through the mapper never meet it without the earlier mappings.
  if (auto& previous = lastEnhancer(); previous && enhancer) enhancer->PatchFrom(*previous);
  lastEnhancer() = enhancer;
  auto main = std::make_shared<dns::Resolvers>(resolvers);
  auto service = dns::NewService(dns::newHandler(main, enhancer), dns::newCachedHandler(main, enhancer));
  dns::InstallResolvers(resolvers);
  res::SetDefaultHostMapper(enhancer);
  res::SetDefaultService(service);
  res::SetUseSystemHosts(c.UseSystemHosts);
  auto lc = std::make_shared<dns::InboundListenConfig>();
  lc->RoutingMark = c.ListenRoutingMark;
  lc->AllowLan = allowLan;
  // The listener is recreated last, once the resolvers, mapper and service it relies on are
  // installed.
  dns::ReCreateServer(c.Listen, lc, service);
}

}  // namespace executor_detail

ntp::ntp::DatagramDialer NTPDialer(const std::string& proxy, constant::TunnelPtr tunnel) {
  if (proxy.empty()) return {};
  // The proxy is looked up by name at every query, so a changed group is followed.
  auto dialer = component::proxydialer::NewAddrDialer(component::proxydialer::NewByName(proxy, std::move(tunnel)));
  // The coroutine reads dialer from the closure, not from its own frame, so the returned function
  // must outlive each call it starts.
  return [dialer](Context ctx, NetAddr server) -> awaitable<Result<ntp::ntp::DatagramLink>> {
    component::proxydialer::Socksaddr destination;
    if (server.IsIP()) {
      destination.Addr = server.AddrPortValue().Addr();
    } else {
      destination.Fqdn = server.HostName();
    }
    destination.Port = server.Port();
    auto conn = co_await dialer->ListenPacket(std::move(ctx), destination);
    if (!conn) co_return conn.error();
    // The proxy's socket takes the server's name as it is.
    co_return ntp::ntp::DatagramLink{*conn, server};
  };
}

namespace executor_detail {

void updateNTP(const config::NTP& c) {
  if (!c.Enable) {
    ntp::ntp::ReCreateNTPService("", 0, {}, false);
    return;
  }
  std::string host = c.Server;
  // A colon in the host means an IPv6 literal, which needs brackets to keep its port apart:
  // 2001:db8::1 with port 123 becomes [2001:db8::1]:123.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  ntp::ntp::ReCreateNTPService(Sprintf("%s:%d", host, c.Port), c.Interval, NTPDialer(c.DialerProxy, tunnel::DefaultTunnel()),
                               c.WriteToSystem);
}

// Starts one coroutine per provider and returns without waiting, so a slow provider delays neither
// the apply nor the other providers. It is a template because proxy and rule providers come in
// different map types.
template <class Map>
void loadProvider(const Map& providers) {
  for (const auto& [name, p] : providers) {
    auto provider = p;
    // The lambda captures nothing and takes the provider as a parameter: parameters live in the
    // coroutine frame, whereas captures would die with the temporary closure at the end of this
    // statement.
    Spawn([](decltype(provider) pr) -> awaitable<void> {
      const bool proxy = pr->Type() == adapter::provider::ProviderType::Proxy;
      if (pr->VehicleType() == adapter::provider::VehicleType::Compatible) {
        log::Infoln("Start initial compatible provider %s", pr->Name());
      } else {
        log::Infoln("Start initial provider %s", pr->Name());
      }
      auto r = co_await pr->Initial();
      if (!r) {
        if (proxy) {
          log::Warnln("initial proxy provider %s error: %v", pr->Name(), r.error().Message());
        } else {
          log::Warnln("initial rule provider %s error: %v", pr->Name(), r.error().Message());
        }
        co_return;
      }
      // Read only after the load has ended, so a hook set or cleared meanwhile is the one that
      // counts.
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(hooks().mu);
        hook = hooks().loaded;
      }
      if (hook) hook(pr->Name());
    }(provider));
  }
}

awaitable<void> updateUpdater(const config::General& g, const config::Controller& controller) {
  UiUpdaterMaker make;
  {
    // The scope closes before the co_await below. A std::mutex held over a suspension could block
    // the loop thread as soon as another coroutine on it wanted the same mutex.
    std::lock_guard lock(hooks().mu);
    hooks().updater = {g.GeoAutoUpdate, g.GeoUpdateInterval};
    component::updater::SetGeoAutoUpdate(g.GeoAutoUpdate);
    component::updater::SetGeoUpdateInterval(g.GeoUpdateInterval);
    make = hooks().uiUpdater;
  }
  if (make) co_await make(controller);
}

// Clears the flag on every way out of the apply, exceptions included.
struct ApplyingFlag {
  ApplyingFlag() { applying = true; }
  ~ApplyingFlag() { applying = false; }
};

}  // namespace executor_detail

void SetLoadedHook(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(executor_detail::hooks().mu);
  executor_detail::hooks().loaded = std::move(hook);
}

void SetUiUpdaterMaker(UiUpdaterMaker make) {
  std::lock_guard lock(executor_detail::hooks().mu);
  executor_detail::hooks().uiUpdater = std::move(make);
}

void SetStepObserver(std::function<void(std::string_view step)> observer) {
  std::lock_guard lock(executor_detail::hooks().mu);
  executor_detail::hooks().observer = std::move(observer);
}

bool Applying() { return executor_detail::applying.load(); }

UpdaterSettings LastUpdaterSettings() {
  std::lock_guard lock(executor_detail::hooks().mu);
  return executor_detail::hooks().updater;
}

void patchSelectGroup(const tunnel::ProxyTable& proxies) {
  auto cache = component::profile::cachefile::Cache();
  if (!cache) return;
  auto saved = cache->SelectedMap();
  if (!saved) return;
  for (const auto& [name, proxy] : proxies) {
    // Plain proxies, and proxies whose Adapter() is null, give a null cast result and are skipped.
    auto selectable = std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(proxy->Adapter());
    if (!selectable) continue;
    auto it = saved->find(name);
    if (it == saved->end()) continue;
    selectable->ForceSet(it->second);
  }
}

awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg, bool force) {
  using namespace executor_detail;
  (void)force;
  AsyncMutex::Guard lock = co_await applyLock().Lock();
  // Declared after the lock and therefore destroyed before it is released; otherwise the ending
  // apply could write false over the true of the next one.
  ApplyingFlag flag;
  // cfg is held by value in the coroutine frame, which keeps this reference valid across the
  // suspensions.
  const auto& c = *cfg;

  step("log-level");
  log::SetLevel(c.General.LogLevel);
  step("suspend");
  tunnel::OnSuspend();
  step("certificates");
  updateCertificates(c.TLS);
  step("experimental");
  updateExperimental(c.Experimental);
  step("users");
  updateUsers(c.Users);
  step("proxies");
  // The tunnel gets its own copy of the table, but the entries point to the same proxies, so
  // patchSelectGroup(c.Proxies) further down also changes the groups the tunnel uses.
  tunnel::UpdateProxies(std::make_shared<const tunnel::ProxyTable>(c.Proxies),
                        std::make_shared<const adapter::provider::ProxyProviderMap>(c.Providers));
  step("rules");
  tunnel::UpdateRules(std::make_shared<const std::vector<constant::RulePtr>>(c.Rules), c.SubRules,
                      std::make_shared<const adapter::provider::RuleProviderMap>(c.RuleProviders));
  step("sniffer");
  updateSniffer(c.Sniffer);
  step("hosts");
  component::resolver::SetDefaultHosts(component::resolver::Hosts(c.Hosts));
  step("general");
  updateGeneral(c.General, true);
  step("dns");
  updateDNS(c.DNS, c.General.IPv6, c.General.AllowLan);
  step("ntp");
  updateNTP(c.NTP);
  step("tunnels");
  co_await listener::manager::PatchTunnel(c.Tunnels, tunnel::DefaultTunnel());
  step("inner");
  tunnel::OnInnerLoading();
  step("inner-tcp");
  listener::inner::New(tunnel::DefaultTunnel());
  step("proxy-providers");
  loadProvider(c.Providers);
  step("profile");
  component::profile::StoreSelected = c.Profile.StoreSelected;
  if (c.Profile.StoreSelected) patchSelectGroup(c.Proxies);
  step("rule-providers");
  loadProvider(c.RuleProviders);
  step("reclaim");
  reclaimMemory();
  step("running");
  tunnel::OnRunning();
  step("updater");
  // Awaited after the tunnel is running, so a slow download holds up the end of this apply and the
  // start of the next, not the move to running.
  co_await updateUpdater(c.General, c.Controller);
  step("reset-dns");
  component::resolver::ResetConnection();
}

awaitable<void> Shutdown() {
  co_await listener::manager::Cleanup();
  // With DNS disabled updateDNS sets a null mapper, and then there is no pool state to store.
  if (auto mapper = component::resolver::DefaultHostMapper()) co_await mapper->StoreFakePoolState();
  log::Warnln("Dravik shutting down");
}

}  // namespace engine::hub::executor
