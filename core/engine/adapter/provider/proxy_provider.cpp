#include "core/engine/adapter/provider/proxy_provider.h"

#include <mutex>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/json.h"

namespace engine::adapter::provider {
namespace proxy_provider_detail {

awaitable<void> RunCheck(HealthCheckPtr hc) { co_await hc->Check(); }
awaitable<void> RunLoop(HealthCheckPtr hc) { co_await hc->Process(); }

}  // namespace proxy_provider_detail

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
    healthCheck_->SetProxies(proxies_);
  }
  if (healthCheck_->Auto()) Spawn(proxy_provider_detail::RunCheck(healthCheck_));
}

void baseProvider::StartHealthCheck() {
  if (healthCheck_->Auto()) Spawn(proxy_provider_detail::RunLoop(healthCheck_));
}

Result<std::string> baseProvider::MarshalJSON(VehicleType vehicle, std::optional<SystemTime> updated_at,
                                              const std::string& subscription_json) const {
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
  HealthCheckPtr hc = base_->HealthCheck();
  co_await hc->Check();
}

void providerHandle::RegisterHealthCheckTask(std::string url, common::utils::IntRanges<uint16_t> expected_status,
                                             std::string filter, unsigned interval) {
  base_->HealthCheck()->RegisterHealthCheckTask(std::move(url), std::move(expected_status), std::move(filter),
                                                interval);
}

Result<void> providerHandle::Close() {
  if (closed_.exchange(true)) return Ok();
  base_->HealthCheck()->Close();
  CloseMore();
  return Ok();
}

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

}  // namespace engine::adapter::provider
