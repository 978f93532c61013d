/*
 * Keeps each provider's proxy list, its version and its health check together, and implements the
 * handles that callers hold. The handles share a baseProvider, which guards the list with a
 * reader-writer lock. For a pulled provider the fetcher's content goes through the parser, and the
 * resulting list reaches setProxies by a callback, which also passes it to the health check.
 * Subscription figures take a second path: a response hook parses them into a shared cell and
 * stores the raw text in the cache, and Initial falls back on that text when the cell is still
 * empty. Initial is also what starts the periodic health checks.
 */
#include "core/engine/adapter/provider/proxy_provider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/statistic/manager.h"

namespace engine::adapter::provider {
namespace proxy_provider_detail {

// The pointer is taken by value, here and in RunLoop, so the detached task holds its own reference
// and the health check outlives a provider dropped meanwhile.
awaitable<void> RunCheck(HealthCheckPtr hc) { co_await hc->Check(); }
awaitable<void> RunLoop(HealthCheckPtr hc) { co_await hc->Process(); }

// Runs detached, so it owns both strings. Without a cache file the figures are simply not stored.
awaitable<void> StoreSubscription(std::string name, std::string text) {
  auto cache = co_await component::profile::cachefile::CacheAsync();
  if (cache) co_await cache->SetSubscriptionInfo(std::move(name), std::move(text));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace proxy_provider_detail

// Returns a copy made under the shared lock, so callers can walk the list while setProxies
// replaces it.
ProxyList baseProvider::Proxies() const {
  std::shared_lock lk(mutex_);
  return proxies_;
}

int baseProvider::Count() const {
  std::shared_lock lk(mutex_);
  return static_cast<int>(proxies_.size());
}

uint32_t baseProvider::Version() const {
  std::shared_lock lk(mutex_);
  return version_;
}

void baseProvider::setProxies(ProxyList proxies) {
  {
    std::unique_lock lk(mutex_);
    proxies_ = std::move(proxies);
    version_++;
    // Done under the lock so that concurrent calls leave the provider and its health check with
    // the same list. SetProxies must therefore not call back into the locked methods of this
    // provider.
    healthCheck_->SetProxies(proxies_);
  }
  // Fetcher loads call this on the blocking pool; the check runs on the loop.
  if (healthCheck_->Auto()) {
    // Captures the health check and not this, because the provider may be gone by the time the
    // loop runs the posted task.
    Post([hc = healthCheck_] { Spawn(proxy_provider_detail::RunCheck(hc)); });
  }
}

void baseProvider::StartHealthCheck() {
  if (healthCheck_->Auto()) Spawn(proxy_provider_detail::RunLoop(healthCheck_));
}

Result<std::string> baseProvider::MarshalJSON(VehicleType vehicle, std::optional<SystemTime> updated_at,
                                              const std::string& subscription_json) const {
  // Works on a snapshot, so the lock is not held while each proxy writes its JSON. One proxy that
  // fails to do so fails the whole document.
  ProxyList proxies = Proxies();
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(name_);
  w.Key("type");
  w.String(ToString(ProviderType::Proxy));
  w.Key("vehicleType");
  w.String(ToString(vehicle));
  w.Key("proxies");
  w.BeginArray();
  for (const auto& p : proxies) {
    auto j = p->MarshalJSON();
    if (!j) return j.error();
    w.Raw(*j);
  }
  w.EndArray();
  w.Key("testUrl");
  w.String(healthCheck_->URL());
  w.Key("expectedStatus");
  w.String(healthCheck_->ExpectedStatus().String());
  w.Key("updatedAt");
  // The zero time of the record this form was made for, which a time point here cannot hold.
  w.String(updated_at ? FormatTimeRFC3339Nano(*updated_at) : std::string("0001-01-01T00:00:00Z"));
  if (!subscription_json.empty()) {
    w.Key("subscriptionInfo");
    w.Raw(subscription_json);
  }
  w.EndObject();
  return w.Take();
}

awaitable<void> providerHandle::HealthCheck() {
  // The local copy keeps the health check alive across the suspension even if the handle is
  // dropped; nothing after the await touches this object.
  HealthCheckPtr hc = base_->HealthCheck();
  co_await hc->Check();
}

void providerHandle::RegisterHealthCheckTask(std::string url, common::utils::IntRanges<uint16_t> expected_status,
                                             std::string filter, unsigned interval) {
  base_->HealthCheck()->RegisterHealthCheckTask(std::move(url), std::move(expected_status), std::move(filter),
                                                interval);
}

Result<void> providerHandle::Close() {
  // The exchange lets a single caller through, so the health check and CloseMore are closed once
  // even when calls race; later calls just return Ok.
  if (closed_.exchange(true)) return Ok();
  base_->HealthCheck()->Close();
  CloseMore();
  return Ok();
}

// Has to run from the subclass destructor: there the virtual CloseMore still reaches the subclass,
// while in the base destructor the call would land on the empty base version and leave the fetcher
// running.
void providerHandle::Release() {
  if (!closed_.load()) (void)Close();
}

awaitable<Result<void>> CompatibleProvider::Initial() {
  base_->StartHealthCheck();
  co_return Ok();
}

awaitable<Result<void>> CompatibleProvider::Update() { co_return Ok(); }

Result<std::string> CompatibleProvider::MarshalJSON() const {
  return base_->MarshalJSON(VehicleType::Compatible, std::nullopt, {});
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return NewError("provider need one proxy at least");
  auto base = std::make_shared<baseProvider>(std::move(name), std::move(proxies), std::move(hc));
  return std::make_shared<CompatibleProvider>(std::move(base));
}

std::string SubscriptionInfo::MarshalJSON() const {
  return Sprintf("{\"Upload\":%d,\"Download\":%d,\"Total\":%d,\"Expire\":%d}", Upload, Download, Total, Expire);
}

// Tries the whole text as an integer first, which keeps large values exact, and as a real if that
// fails. "1.5e3" stops the integer reading at the dot and gives 1500. "99999999999999999999"
// overflows the integer, reads as a real and ends as the largest int64.
Result<int64_t> parseValue(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+5"
  // gives 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t i = 0;
  if (!digits.empty() && digits.front() != '+') {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (ec == std::errc() && end == digits.data() + digits.size()) return i;
  }
  double f = 0;
  auto [end, ec] = std::from_chars(b, e, f);
  // std::from_chars also reads "inf" and "nan"; the finite test sends those to the error.
  if (ec == std::errc() && end == e && std::isfinite(f)) {
    // 12.9 becomes 12 and -12.9 becomes -12. As a double the upper limit below rounds to 2^63, so
    // the comparison stops every value too large for the cast, whose result would be undefined.
    f = std::trunc(f);
    // Reals beyond the range keep the nearest end of it.
    if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
  }
  return Errorf("failed to parse value '%s'", text);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  text.reserve(header.size());
  for (char c : header) {
    // Blanks are dropped everywhere, not just around the separators, so "Upload=1; Total=2"
    // becomes "upload=1;total=2" and the keys can be compared directly. Tabs stay.
    if (c == ' ') continue;
    text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  SubscriptionInfo info;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    std::string_view part = std::string_view(text).substr(start, semi == std::string::npos ? semi : semi - start);
    size_t eq = part.find('=');
    // A part without "=" is ignored silently, such as the empty one after a trailing ";".
    if (eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      // The value is parsed before the key is looked at, so an unknown key with a bad value is
      // logged too. When a key repeats, its last readable value stays.
      auto value = parseValue(part.substr(eq + 1));
      if (!value) {
        log::Warnln("[Provider] get subscription-userinfo: %s", value.error().Message());
      } else if (key == "upload") {
        info.Upload = *value;
      } else if (key == "download") {
        info.Download = *value;
      } else if (key == "total") {
        info.Total = *value;
      } else if (key == "expire") {
        info.Expire = *value;
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return info;
}

void SubscriptionCell::Set(SubscriptionInfo info) {
  std::lock_guard lk(mu_);
  info_ = info;
}

std::optional<SubscriptionInfo> SubscriptionCell::Get() const {
  std::lock_guard lk(mu_);
  return info_;
}

awaitable<Result<void>> ProxySetProvider::Initial() {
  base_->StartHealthCheck();
  // The coroutine uses local copies after its first suspension instead of members, so it can
  // finish even if the handle is dropped while the load runs.
  auto fetcher = fetcher_;
  auto sub = subscription_;
  const std::string name = Name();
  auto loaded = co_await fetcher->Initial();
  // A failed load leaves at this point, so existing connections stay open, though the health-check
  // loop is already running.
  if (!loaded) co_return loaded.error();
  // Figures a response of this load gave are the newest; their store in the cache file runs
  // on its own and may not have landed, so reading the file back could restore older ones.
  component::profile::cachefile::CacheFilePtr cache;
  if (!sub->Get()) cache = co_await component::profile::cachefile::CacheAsync();
  if (cache) {
    std::string stored = cache->GetSubscriptionInfo(name);
    // The cache holds the header text as it was received, so it goes through the same parsing as a
    // live response.
    if (!stored.empty()) sub->Set(NewSubscriptionInfo(stored));
  }
  // Connections through the proxies this provider held before were made with the old list.
  std::vector<tunnel::statistic::TrackerPtr> stale;
  // Matches are gathered first and closed after the walk, so no Close runs while the manager is
  // iterating. A connection matches when this provider's name stands anywhere in its provider
  // chain.
  tunnel::statistic::GlobalManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    const auto& chain = t->ProviderChains();
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) stale.push_back(t);
    return true;
  });
  for (const auto& t : stale) (void)t->Close();
  co_return Ok();
}

// Success carries no list: the new one is installed by the update callback that
// NewProxySetProvider gave the fetcher.
awaitable<Result<void>> ProxySetProvider::Update() {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->Update();
  if (!r) co_return r.error();
  co_return Ok();
}

awaitable<Result<void>> ProxySetProvider::SideUpdate(std::string content) {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->SideUpdate(std::move(content));
  if (!r) co_return r.error();
  co_return Ok();
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  // Without figures the empty string makes the base leave out "subscriptionInfo".
  auto sub = subscription_->Get();
  return base_->MarshalJSON(VehicleType(), fetcher_->UpdatedAt(), sub ? sub->MarshalJSON() : std::string());
}

InlineProvider::InlineProvider(std::shared_ptr<baseProvider> base)
    : providerHandle(std::move(base)), updateAt_(proxy_provider_detail::NowNanos()) {}

awaitable<Result<void>> InlineProvider::Initial() {
  base_->StartHealthCheck();
  co_return Ok();
}

awaitable<Result<void>> InlineProvider::Update() {
  updateAt_.store(proxy_provider_detail::NowNanos());
  co_return Ok();
}

SystemTime InlineProvider::UpdatedAt() const {
  // The time is kept as an integer count to fit an atomic; the cast goes back to the clock's own
  // resolution, which may be coarser than nanoseconds.
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(updateAt_.load())));
}

Result<std::string> InlineProvider::MarshalJSON() const {
  return base_->MarshalJSON(VehicleType::Inline, UpdatedAt(), {});
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              std::vector<common::structure::Map> payload,
                                                              ProxiesParserPtr parser, VehiclePtr vehicle,
                                                              HealthCheckPtr hc) {
  auto base = std::make_shared<baseProvider>(name, ProxyList{}, hc);
  if (!payload.empty()) {
    auto list = parser->ParseMappings(std::move(payload));
    if (!list) return list.error();
    // The first list, without a version step or a check: nothing uses the provider yet.
    base = std::make_shared<baseProvider>(name, *list, hc);
    // The base above took a copy, so the list can be moved here; swapping the two steps would
    // build the base from a moved-from list.
    hc->SetProxies(std::move(*list));
  }
  auto parse = [parser](std::string_view content) { return parser->Parse(content); };
  // Taken after the payload branch, which may have replaced base. Being weak, it lets a load that
  // ends after the provider is gone drop its list instead of keeping the base alive.
  std::weak_ptr<baseProvider> weak = base;
  auto on_update = [weak](const ProxyList& list) {
    if (auto b = weak.lock()) b->setProxies(list);
  };
  auto sub = std::make_shared<SubscriptionCell>();
  // For other kinds of vehicle the cast gives null and no hook is set. The hook must be in place
  // before the fetcher takes the vehicle, so that the first response is seen.
  if (auto http = std::dynamic_pointer_cast<HTTPVehicle>(vehicle)) {
    http->SetInRead([sub, name](const component::http::Response& resp) {
      std::string text = resp.HeaderValue("subscription-userinfo");
      // A response without the header leaves the earlier figures as they are.
      if (text.empty()) return;
      Spawn(proxy_provider_detail::StoreSubscription(name, text));
      sub->Set(NewSubscriptionInfo(text));
    });
  }
  auto fetcher = NewFetcher<ProxyList>(name, interval, std::move(vehicle), nullptr, std::move(parse),
                                       std::move(on_update));
  return std::make_shared<ProxySetProvider>(std::move(base), std::move(fetcher), std::move(sub));
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          std::vector<common::structure::Map> payload,
                                                          ProxiesParserPtr parser, HealthCheckPtr hc) {
  // ParseMappings reports an empty result as an error, so an inline provider is not created
  // without proxies.
  auto list = parser->ParseMappings(std::move(payload));
  if (!list) return list.error();
  // Copies the list into the health check first, because the next statement moves both the list
  // and hc away.
  hc->SetProxies(*list);
  auto base = std::make_shared<baseProvider>(std::move(name), std::move(*list), std::move(hc));
  return std::make_shared<InlineProvider>(std::move(base));
}

}  // namespace engine::adapter::provider
