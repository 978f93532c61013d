/*
 * Builds one proxy group in two passes over the same configuration map: first the options common
 * to the kinds, then those of the kind that `type` names. In between, names are resolved against
 * the caller's maps and the test URL, interval and statuses are settled, so the group constructors
 * get finished options and a ready provider list. The proxy map is only read; the caller must add
 * a group to it before a later entry can name that group. The field tables tell the decoder which
 * key fills which member.
 */
#include "core/engine/adapter/outboundgroup/parser.h"

#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outboundgroup {

using common::structure::F;
using common::structure::Table;

const Error errMissProxy = NewError("`use` or `proxies` missing");
const Error errDuplicateProvider = NewError("duplicate provider name");

// The pointer parameter is never read; its type alone picks the overload. The table is a
// function-local static, built on the first call, so the returned reference stays valid
// afterwards.
const Table<GroupCommonOption>& StructureFields(const GroupCommonOption*) {
  static const Table<GroupCommonOption> t{
      "outboundgroup.GroupCommonOption",
      "group",
      {
          F("name", &GroupCommonOption::Name),
          F("type", &GroupCommonOption::Type),
          F("proxies,omitempty", &GroupCommonOption::Proxies),
          F("use,omitempty", &GroupCommonOption::Use),
          F("url,omitempty", &GroupCommonOption::URL),
          F("interval,omitempty", &GroupCommonOption::Interval),
          F("timeout,omitempty", &GroupCommonOption::TestTimeout),
          F("max-failed-times,omitempty", &GroupCommonOption::MaxFailedTimes),
          F("empty-fallback,omitempty", &GroupCommonOption::EmptyFallback),
          F("lazy,omitempty", &GroupCommonOption::Lazy),
          F("disable-udp,omitempty", &GroupCommonOption::DisableUDP),
          F("filter,omitempty", &GroupCommonOption::Filter),
          F("exclude-filter,omitempty", &GroupCommonOption::ExcludeFilter),
          F("exclude-type,omitempty", &GroupCommonOption::ExcludeType),
          F("expected-status,omitempty", &GroupCommonOption::ExpectedStatus),
          F("include-all,omitempty", &GroupCommonOption::IncludeAll),
          F("include-all-proxies,omitempty", &GroupCommonOption::IncludeAllProxies),
          F("include-all-providers,omitempty", &GroupCommonOption::IncludeAllProviders),
          F("hidden,omitempty", &GroupCommonOption::Hidden),
          F("icon,omitempty", &GroupCommonOption::Icon),
      }};
  return t;
}

const Table<SelectorOption>& StructureFields(const SelectorOption*) {
  static const Table<SelectorOption> t{"outboundgroup.SelectorOption",
                                       "group",
                                       {F("default-selected,omitempty", &SelectorOption::DefaultSelected)}};
  return t;
}

const Table<URLTestOption>& StructureFields(const URLTestOption*) {
  static const Table<URLTestOption> t{
      "outboundgroup.URLTestOption", "group", {F("tolerance,omitempty", &URLTestOption::Tolerance)}};
  return t;
}

const Table<LoadBalanceOption>& StructureFields(const LoadBalanceOption*) {
  static const Table<LoadBalanceOption> t{"outboundgroup.LoadBalanceOption",
                                          "group",
                                          {F("strategy,omitempty", &LoadBalanceOption::Strategy),
                                           F("hash-key,omitempty", &LoadBalanceOption::HashKey)}};
  return t;
}

const Table<FallbackOption>& StructureFields(const FallbackOption*) {
  // No keys of its own, yet the table must exist so that DecodeKind works for this kind as for the
  // others.
  static const Table<FallbackOption> t{"outboundgroup.FallbackOption", "group", {}};
  return t;
}

Result<std::vector<ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& list) {
  std::vector<ProxyPtr> ps;
  ps.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    // One missing name fails the whole list; the proxies gathered so far are dropped.
    if (it == mapping.end()) return Errorf("'%s' not found", name);
    ps.push_back(it->second);
  }
  return ps;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const provider::ProxyProviderMap& mapping,
                                                   const std::vector<std::string>& list) {
  std::vector<ProxyProviderPtr> ps;
  ps.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Errorf("'%s' not found", name);
    // Compatible marks a provider that ParseProxyGroup made for a group. Once group grp with its
    // own proxies is parsed, `use: [grp]` finds that entry and fails here; grp has to be listed
    // under `proxies` instead.
    if (it->second->VehicleType() == provider::VehicleType::Compatible) {
      return Errorf("proxy group %s can't contains in `use`", name);
    }
    ps.push_back(it->second);
  }
  return ps;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const Ranges& expectedStatus, const std::string& filter, unsigned interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& pd : providers) pd->RegisterHealthCheckTask(url, expectedStatus, filter, interval);
}

namespace parser_detail {

// Intervals and time-outs come from signed configuration values; a negative one means none.
unsigned NonNegative(int v) { return v < 0 ? 0u : static_cast<unsigned>(v); }

// Decodes the whole map again into a fresh option, so keys left out keep the defaults of R. A
// decoder error is passed on with its own text, unlike the one for the common options.
template <class R>
Result<R> DecodeKind(const common::structure::Map& config) {
  R option{};
  common::structure::Decoder decoder(common::structure::GroupSettings());
  auto r = decoder.Decode(config, &option);
  if (!r) return r.error();
  return option;
}

// The %w keeps err inside the new error, so Is() still matches errMissProxy or
// errDuplicateProvider behind the group name.
Result<ProxyGroupPtr> Named(const std::string& name, const Error& err) { return Errorf("%s: %w", name, err); }

}  // namespace parser_detail

Result<ProxyGroupPtr> ParseProxyGroup(const common::structure::Map& config, const ProxyMap& proxyMap,
                                      provider::ProxyProviderMap& providersMap,
                                      const std::vector<std::string>& allProxies,
                                      const std::vector<std::string>& allProviders) {
  using parser_detail::Named;
  // 1. The common options; the decoder's own text is not shown.
  GroupCommonOption option;
  {
    common::structure::Decoder decoder(common::structure::GroupSettings());
    auto r = decoder.Decode(config, &option);
    // Later messages use the name as their prefix and step 11 branches on the type, so both must
    // be present before going on.
    if (!r || option.Name.empty() || option.Type.empty()) return NewError("format error");
  }
  const std::string groupName = option.Name;

  // 2. Keys that belong on the proxies now.
  if (config.Contains("routing-mark")) {
    // Logging is all that happens for these three keys: the field tables here do not list them, so
    // parsing goes on without their values.
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 groupName);
  }
  if (config.Contains("interface-name")) {
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead",
        groupName);
  }
  if (config.Contains("dialer-proxy")) {
    log::Errorln("The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
                 groupName);
  }

  // 3. The empty fallback: a proxy of the map, never a group.
  if (option.EmptyFallback.empty()) option.EmptyFallback = "COMPATIBLE";
  ProxyPtr emptyFallback;
  {
    auto it = proxyMap.find(option.EmptyFallback);
    // A null entry or a group is treated like a missing name and gives the same "not found"
    // message. This runs before include-all because that step may use the fallback's name as a
    // member.
    if (it != proxyMap.end() && it->second &&
        dynamic_cast<const ProxyGroup*>(it->second->Adapter().get()) == nullptr) {
      emptyFallback = it->second;
    }
    if (!emptyFallback) return Errorf("%s: empty fallback proxy '%s' not found", groupName, option.EmptyFallback);
  }

  // 4. to 6. include-all.
  if (option.IncludeAll) {
    option.IncludeAllProxies = true;
    option.IncludeAllProviders = true;
  }
  // Replaces the entry's own `use` list, while the proxies below are appended to the ones already
  // named.
  if (option.IncludeAllProviders) option.Use = allProviders;
  if (option.IncludeAllProxies) {
    if (!option.Filter.empty()) {
      auto regs = CompileFilters(option.Filter);
      if (!regs) return Errorf("%s: invalid filter regex: %w", groupName, regs.error());
      for (const auto& name : allProxies) {
        for (const auto& re : *regs) {
          // There is no break after a match, so a name is added once per matching pattern. With
          // HK-1, JP-1, US-1 and the patterns HK and -1, the result is HK-1, HK-1, JP-1, US-1.
          if (re->MatchString(name)) option.Proxies.push_back(name);
        }
      }
    } else {
      option.Proxies.insert(option.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // Reached when the filter matched nothing or there were no proxies to include. The fallback
    // then becomes an ordinary member, which keeps step 7 from rejecting the group.
    if (option.Proxies.empty() && option.Use.empty()) option.Proxies = {option.EmptyFallback};
  }

  // 7.
  if (option.Proxies.empty() && option.Use.empty()) return Named(groupName, errMissProxy);

  // 8. Expected statuses, kept as trimmed text.
  auto ranges = common::utils::NewUnsignedRanges<uint16_t>(option.ExpectedStatus);
  if (!ranges) return Named(groupName, ranges.error());
  option.ExpectedStatus = std::string(common::utils::TrimSpace(option.ExpectedStatus));
  // Set after the ranges were parsed, so the star is only the text kept in the options; the health
  // checks use the parsed ranges.
  if (option.ExpectedStatus.empty()) option.ExpectedStatus = "*";

  // 9. Used providers.
  std::vector<ProxyProviderPtr> providers;
  if (!option.Use.empty()) {
    auto used = getProviders(providersMap, option.Use);
    if (!used) return Named(groupName, used.error());
    // With a URL of its own, the group registers an extra check on the used providers. Without
    // one, it adopts the first non-empty URL among them, in `use` order, and registers nothing.
    if (!option.URL.empty()) {
      addTestUrlToProviders(*used, option.URL, *ranges, option.Filter, parser_detail::NonNegative(option.Interval));
    } else {
      for (const auto& pd : *used) {
        std::string u = pd->HealthCheckURL();
        if (!u.empty()) {
          option.URL = std::move(u);
          break;
        }
      }
      if (option.URL.empty()) option.URL = DefaultTestURL();
    }
    providers = std::move(*used);
  }

  // 10. The group's own provider over the proxies it names.
  if (!option.Proxies.empty()) {
    // Groups count as proxies here, provided they are already in the map.
    auto ps = getProxies(proxyMap, option.Proxies);
    if (!ps) return Named(groupName, ps.error());
    // Must come before the map is written below, where the assignment would replace an existing
    // provider of that name.
    if (providersMap.count(groupName)) return Named(groupName, errDuplicateProvider);
    // Still empty only if no providers are used, since step 9 leaves a URL set.
    if (option.URL.empty()) option.URL = DefaultTestURL();
    // Only an exact 0 gets the default. An interval of -5 skips it and is then clamped to 0 for
    // the health check.
    if (option.Type != "select" && option.Type != "relay" && option.Interval == 0) option.Interval = 300;
    auto hc = provider::NewHealthCheck(*ps, option.URL, parser_detail::NonNegative(option.TestTimeout),
                                       parser_detail::NonNegative(option.Interval), option.Lazy, *ranges);
    auto pd = provider::NewCompatibleProvider(groupName, *ps, hc);
    if (!pd) return Named(groupName, pd.error());
    // Placed in front, so the group's named proxies come before those of the used providers.
    providers.insert(providers.begin(), *pd);
    providersMap[groupName] = *pd;
  }

  // 11. The kind.
  if (option.Type == "relay") {
    log::Warnln("The group [%s] with relay type was removed, please using dialer-proxy instead", groupName);
    // A null group with no error. Step 10 has already run, so the relay's own provider stays in
    // the map.
    return ProxyGroupPtr();
  }
  if (option.Type == "select") {
    auto o = parser_detail::DecodeKind<SelectorOption>(config);
    if (!o) return o.error();
    // The options passed on are the common ones as changed by the steps above, not as decoded.
    // Moving the providers is fine because each branch returns.
    auto g = NewSelector(o->DefaultSelected, emptyFallback, std::move(providers), option);
    if (!g) return g.error();
    return ProxyGroupPtr(*g);
  }
  if (option.Type == "fallback") {
    auto o = parser_detail::DecodeKind<FallbackOption>(config);
    if (!o) return o.error();
    auto g = NewFallback(option, emptyFallback, std::move(providers));
    if (!g) return g.error();
    return ProxyGroupPtr(*g);
  }
  if (option.Type == "url-test") {
    auto o = parser_detail::DecodeKind<URLTestOption>(config);
    if (!o) return o.error();
    auto g = NewURLTest(option, o->Tolerance, emptyFallback, std::move(providers));
    if (!g) return g.error();
    return ProxyGroupPtr(*g);
  }
  if (option.Type == "load-balance") {
    auto o = parser_detail::DecodeKind<LoadBalanceOption>(config);
    if (!o) return o.error();
    // Strategy and hash-key go through as plain text; an unknown strategy comes back as an error
    // from this call.
    auto g = NewLoadBalance(option, o->Strategy, o->HashKey, emptyFallback, std::move(providers));
    if (!g) return g.error();
    return ProxyGroupPtr(*g);
  }
  // The type is compared exactly, so "Select" ends here.
  return NewError("unsupported type: " + option.Type);
}

}  // namespace engine::adapter::outboundgroup
