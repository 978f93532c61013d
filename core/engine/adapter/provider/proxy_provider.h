#pragma once
// The three proxy providers. A pulled provider (ProxySetProvider) keeps its list from a local
// file or a subscription URL through a Fetcher; an inline provider holds the list its payload
// gave; a compatible provider holds a fixed list of proxies built elsewhere (a group's named
// proxies, the global group's "default"). Each owns a HealthCheck.
//
// The returned objects are the handles: when the last holder drops one that was not closed,
// it closes its provider (health check and fetcher) then; an explicit Close first disarms that.
// Thread-safe.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/fetcher.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/proxies_parser.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/structure/value.h"

namespace engine::adapter::provider {

using ProxyList = std::vector<constant::ProxyPtr>;

// The list, its version and its health check, shared by the provider kinds.
class baseProvider {
 public:
  baseProvider(std::string name, ProxyList proxies, HealthCheckPtr hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(hc)) {}

  const std::string& Name() const { return name_; }
  ProxyList Proxies() const;
  int Count() const;
  uint32_t Version() const;
  const HealthCheckPtr& HealthCheck() const { return healthCheck_; }
  // Under the write lock: the new list, the version one up, the list handed to the health
  // check; then one check in a task of its own when the check is periodic.
  void setProxies(ProxyList proxies);
  // Starts the periodic health-check loop in a task of its own when it is set.
  void StartHealthCheck();
  // The JSON form with the given vehicle type and update time (none: the unset time) and an
  // optional "subscriptionInfo" object already in JSON form.
  Result<std::string> MarshalJSON(VehicleType vehicle, std::optional<SystemTime> updated_at,
                                  const std::string& subscription_json) const;

 private:
  const std::string name_;
  mutable std::shared_mutex mutex_;
  ProxyList proxies_;
  const HealthCheckPtr healthCheck_;
  uint32_t version_ = 0;
};

// The operations every kind forwards to its base, and the once-only close.
class providerHandle : public ProxyProvider {
 public:
  explicit providerHandle(std::shared_ptr<baseProvider> base) : base_(std::move(base)) {}
  ~providerHandle() override = default;

  std::string Name() const override { return base_->Name(); }
  ProviderType Type() const override { return ProviderType::Proxy; }
  int Count() const override { return base_->Count(); }
  awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return base_->HealthCheck()->URL(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return base_->Proxies(); }
  void RegisterHealthCheckTask(std::string url, common::utils::IntRanges<uint16_t> expected_status,
                               std::string filter, unsigned interval) override;
  void Touch() override { base_->HealthCheck()->Touch(); }
  uint32_t Version() const override { return base_->Version(); }
  Result<void> Close() override;

  const std::shared_ptr<baseProvider>& Base() const { return base_; }

 protected:
  // What Close stops beyond the health check.
  virtual void CloseMore() {}
  // Subclasses' destructors call it: the release step of a handle dropped unclosed.
  void Release();

  std::shared_ptr<baseProvider> base_;

 private:
  std::atomic<bool> closed_{false};
};

class CompatibleProvider final : public providerHandle {
 public:
  using providerHandle::providerHandle;
  ~CompatibleProvider() override { Release(); }
  awaitable<Result<void>> Initial() override;
  awaitable<Result<void>> Update() override;
  provider::VehicleType VehicleType() const override { return VehicleType::Compatible; }
  Result<std::string> MarshalJSON() const override;
};

// "provider need one proxy at least" for an empty list. The caller made hc over the same list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr hc);

// Usage figures a subscription server sends in "subscription-userinfo".
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;  // Unix seconds
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
  // {"Upload":..,"Download":..,"Total":..,"Expire":..}
  std::string MarshalJSON() const;
};
// Keys ignore case and blanks; a value that reads neither as an integer nor as a real is
// logged ("[Provider] get subscription-userinfo: failed to parse value '%s'") and left 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);
// A signed decimal integer, else a real truncated toward zero; "failed to parse value '%s'".
Result<int64_t> parseValue(std::string_view text);

// The latest figures, swapped whole: readers see the old or the new ones.
class SubscriptionCell {
 public:
  void Set(SubscriptionInfo info);
  std::optional<SubscriptionInfo> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<SubscriptionInfo> info_;
};

class ProxySetProvider final : public providerHandle {
 public:
  using ProxyFetcher = provider::Fetcher<ProxyList>;
  ProxySetProvider(std::shared_ptr<baseProvider> base, std::shared_ptr<ProxyFetcher> fetcher,
                   std::shared_ptr<SubscriptionCell> subscription)
      : providerHandle(std::move(base)), fetcher_(std::move(fetcher)), subscription_(std::move(subscription)) {}
  ~ProxySetProvider() override { Release(); }

  // The health-check loop, the fetcher's first load, the stored subscription figures, and
  // the end of live connections that went through this provider's previous proxies.
  awaitable<Result<void>> Initial() override;
  awaitable<Result<void>> Update() override;
  provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Result<std::string> MarshalJSON() const override;

  // Content pushed by the core, taken as if fetched.
  awaitable<Result<void>> SideUpdate(std::string content);
  const std::shared_ptr<ProxyFetcher>& Fetcher() const { return fetcher_; }
  std::optional<SystemTime> UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::string Path() const { return fetcher_->Vehicle()->Path(); }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const { return subscription_->Get(); }

 protected:
  void CloseMore() override { (void)fetcher_->Close(); }

 private:
  std::shared_ptr<ProxyFetcher> fetcher_;
  std::shared_ptr<SubscriptionCell> subscription_;
};

class InlineProvider final : public providerHandle {
 public:
  InlineProvider(std::shared_ptr<baseProvider> base);
  ~InlineProvider() override { Release(); }
  awaitable<Result<void>> Initial() override;
  // Stamps the update time; the payload is not parsed again.
  awaitable<Result<void>> Update() override;
  provider::VehicleType VehicleType() const override { return VehicleType::Inline; }
  Result<std::string> MarshalJSON() const override;
  SystemTime UpdatedAt() const;

 private:
  std::atomic<int64_t> updateAt_;  // system-clock nanoseconds
};

// The payload's proxies (when any) are the first list; the fetcher loads the rest. An HTTP
// vehicle gets the response hook that keeps the subscription figures (and stores them in the
// cache file under the provider's name).
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              std::vector<common::structure::Map> payload,
                                                              ProxiesParserPtr parser, VehiclePtr vehicle,
                                                              HealthCheckPtr hc);
// The payload must yield proxies (one of the parser's errors otherwise).
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          std::vector<common::structure::Map> payload,
                                                          ProxiesParserPtr parser, HealthCheckPtr hc);

}  // namespace engine::adapter::provider
