#include "core/engine/adapter/provider/proxy_provider.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/provider/testutil_test.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::provider {
namespace proxy_provider_test {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeProxy;
using testing::LogLines;

ProxyList FakeList(std::vector<std::string> names) {
  ProxyList out;
  for (auto& n : names) out.push_back(std::make_shared<FakeProxy>(std::move(n)));
  return out;
}

TEST(CompatibleProvider, RefusesAnEmptyList) {
  auto got = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provider need one proxy at least");
}

TEST(CompatibleProvider, Operations) {
  ProxyList list = FakeList({"a", "b"});
  auto hc = NewHealthCheck(list, "http://t.example/204", 0, 0, true, {{204, 204}});
  auto got = NewCompatibleProvider("group-a", list, hc);
  ASSERT_TRUE(got.has_value());
  auto p = *got;
  EXPECT_EQ(p->Name(), "group-a");
  EXPECT_EQ(p->Type(), ProviderType::Proxy);
  EXPECT_EQ(p->VehicleType(), VehicleType::Compatible);
  EXPECT_EQ(p->Count(), 2);
  EXPECT_EQ(p->Version(), 0u);
  EXPECT_EQ(p->HealthCheckURL(), "http://t.example/204");
  ASSERT_EQ(p->Proxies().size(), 2u);
  EXPECT_EQ(p->Proxies()[1]->Name(), "b");
  // A group registering a task gives the provider's check its interval.
  p->RegisterHealthCheckTask("http://other.example", {}, "", 60);
  EXPECT_TRUE(hc->Auto());
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"name\":\"group-a\",\"type\":\"Proxy\",\"vehicleType\":\"Compatible\",\"proxies\":[{\"name\":\"a\"},"
            "{\"name\":\"b\"}],\"testUrl\":\"http://t.example/204\",\"expectedStatus\":\"204\","
            "\"updatedAt\":\"0001-01-01T00:00:00Z\"}");
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Result<void> up = co_await p->Update();
    EXPECT_TRUE(up.has_value());
    co_await p->HealthCheck();
  }));
  auto* a = static_cast<FakeProxy*>(list[0].get());
  EXPECT_EQ(a->Tests("http://t.example/204"), 1);
  EXPECT_EQ(a->Tests("http://other.example"), 1);
}

TEST(CompatibleProvider, InitialStartsThePeriodicCheck) {
  ProxyList list = FakeList({"a"});
  auto hc = NewHealthCheck(list, "http://t.example/204", 0, 300, false, {});
  auto p = *NewCompatibleProvider("g", list, hc);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Result<void> init = co_await p->Initial();
    EXPECT_TRUE(init.has_value());
    auto* a = static_cast<FakeProxy*>(list[0].get());
    std::function<bool()> tested = [a] { return a->Tests("http://t.example/204") == 1; };
    co_await Eventually(tested);
    EXPECT_TRUE(p->Close().has_value());
  }));
  EXPECT_TRUE(hc->Closed());
}

TEST(CompatibleProvider, DroppedHandleClosesItsHealthCheck) {
  ProxyList list = FakeList({"a"});
  auto hc = NewHealthCheck(list, "http://t.example/204", 0, 0, false, {});
  {
    auto p = *NewCompatibleProvider("g", list, hc);
    std::shared_ptr<ProxyProvider> second = p;  // two holders: the first drop closes nothing
    p.reset();
    EXPECT_FALSE(hc->Closed());
  }
  EXPECT_TRUE(hc->Closed());
}

TEST(BaseProvider, SetProxiesBumpsVersionAndChecksWhenPeriodic) {
  struct Case {
    unsigned interval;
    int want_tests;
  };
  const Case cases[] = {{0, 0}, {300, 1}};
  for (const auto& c : cases) {
    auto hc = NewHealthCheck({}, "http://t.example/204", 0, c.interval, false, {});
    auto base = std::make_shared<baseProvider>("p", ProxyList{}, hc);
    ProxyList list = FakeList({"x"});
    auto* x = static_cast<FakeProxy*>(list[0].get());
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      base->setProxies(list);
      EXPECT_EQ(base->Version(), 1u);
      EXPECT_EQ(base->Count(), 1);
      if (c.want_tests > 0) {
        std::function<bool()> tested = [x] { return x->Tests("http://t.example/204") == 1; };
        co_await Eventually(tested);
      }
      // The health check tests the new list from now on.
      co_await hc->Check();
    })) << c.interval;
    EXPECT_EQ(x->Tests("http://t.example/204"), 1) << c.interval;
    hc->Close();
  }
}

}  // namespace proxy_provider_test
}  // namespace engine::adapter::provider
