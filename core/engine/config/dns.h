#pragma once
// The `dns` section checked and turned into what the DNS apply builds from: server records,
// policies, fallback filters, fake-IP ranges, pools and filter. The whole section is checked
// whether or not it is enabled; the first failure ends the parse.

#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/fakeip/pool.h"
#include "core/engine/component/fakeip/skipper.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/config/raw.h"
#include "core/engine/dns/resolver.h"

namespace engine::config {

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::string Listen;
  int ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::optional<Prefix> FakeIPRange;
  std::optional<Prefix> FakeIPRange6;
  // Fake-ip mode only.
  component::fakeip::PoolPtr FakeIPPool;
  component::fakeip::PoolPtr FakeIPPool6;
  component::fakeip::SkipperPtr FakeIPSkipper;
  int FakeIPTTL = 0;
  // Servers, policies, fallback filters and cache settings, as NewResolver takes them.
  dns::Config Resolver;
};

// Runs the checks and the geo work on the blocking pool and makes the pools on the loop.
// `cache` holds the pools under `profile.store-fake-ip` (the process's cache file when null).
awaitable<Result<DNS>> parseDNS(RawConfig raw, adapter::provider::RuleProviderMap providers,
                                component::profile::cachefile::CacheFilePtr cache = nullptr);

// The `fake-ip-filter` of rule mode: "TYPE,payload,fake-ip|real-ip" lines, domain kinds only.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& entries,
                                                        const adapter::provider::RuleProviderMap& providers);

}  // namespace engine::config
