// The dedicated tests' fixture: the fake panel with the shop and its dedicated machines, a
// panel context settled on it whose requests time out after 20 s of the fake clock, the
// service over it with a recorded language, a signed-in account, and the notifier over the
// service with a foreground switch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/pannel/dedicated/dedicated_notifier.h"
#include "client/pannel/dedicated/dedicated_service.h"
#include "client/pannel/order/order_service.h"
#include "client/pannel/panel_test_support.h"
#include "client/testing/fake_panel_dedicated.h"
#include "client/testing/fake_panel_shop.h"

namespace zup::pannel::dedicated::testsupport {

inline constexpr const char* kToken = "tok-dedicated";
inline constexpr const char* kUserAgent = "Zup/v1.0.0+7 Platform/windows";
using Jo = zup::testing::FakeDedicated::Jo;

class DedicatedTest : public pannel::testsupport::PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    panel_ = NewPanel();
    shop_ = std::make_unique<zup::testing::FakeShop>(*panel_);
    fake_ = std::make_unique<zup::testing::FakeDedicated>(*panel_, *shop_);
    shop_->addAccount(kToken, "user@example.com");
    context_ = SettledOn(*panel_);
    handler_.signOutHook = [this] { ++signOuts_; };
    handler_.clock = &clock_;
    service_ = std::make_shared<DedicatedService>(
        HttpService(context_), [] { return std::string(kUserAgent); }, [this] { return locale_; }, &handler_);
  }

  std::unique_ptr<DedicatedNotifier> MakeNotifier() {
    DedicatedNotifierOptions o;
    o.service = service_;
    o.token = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> copy = token_;
      co_return copy;
    };
    o.foreground = [this]() -> QCoro::Task<bool> { co_return foreground_; };
    o.orders = [this](std::string token) -> QCoro::Task<std::vector<Order>> {
      OrderService orders(HttpService(context_), &handler_);
      co_return co_await orders.fetchUserOrders(std::move(token));
    };
    o.clock = &clock_;
    return std::make_unique<DedicatedNotifier>(std::move(o));
  }

  // A machine as the panel lists it.
  static Jo Machine(std::int64_t id, const std::string& status, Jo more = Jo::object()) {
    Jo m = {{"id", id}, {"name", "Tokyo Pro"}, {"kind", "lightsail"}, {"region", "ap-northeast-1"},
            {"region_country", "jp"}, {"status", status}, {"provisioning_budget_minutes", 30}};
    for (auto& [k, v] : more.items()) m[k] = v;
    return m;
  }
  // The Tokyo offer: 30 a month, 300 a year.
  static Jo TokyoOffer() {
    return {{"id", 3}, {"name", "[AWS] Tokyo Pro #2"}, {"provider", "lightsail"}, {"region", "ap-northeast-1"},
            {"prices", {{"monthly", 3000}, {"yearly", 30000}}},
            {"regions", Jo::array({{{"id", "ap-northeast-1"}, {"city", "tokyo"}, {"country_code", "jp"}}})}};
  }

  std::unique_ptr<zup::testing::FakePanel> panel_;
  std::unique_ptr<zup::testing::FakeShop> shop_;
  std::unique_ptr<zup::testing::FakeDedicated> fake_;
  std::shared_ptr<PanelContext> context_;
  AuthResponseHandler handler_;
  int signOuts_ = 0;
  QLocale locale_{QStringLiteral("en_US")};
  std::shared_ptr<DedicatedService> service_;
  std::optional<std::string> token_ = std::string(kToken);
  bool foreground_ = true;
};

}  // namespace zup::pannel::dedicated::testsupport
