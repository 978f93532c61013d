/*
 * Pins the JSON forms of the settings, rule and subscription records, and what their readers do
 * with absent or bad input. Lenient readers are compared with default-built records, while the
 * strict one is checked by the error it throws. The full dump strings also fix key spelling and
 * key order.
 */
#include "client/models/orvex_config.h"
#include "client/models/test_json.h"

#include <gtest/gtest.h>

#include "client/common/json_read.h"
#include "client/models/rule.h"
#include "client/models/subscription_info.h"

namespace zup::models {
namespace {

using test::J;

TEST(Tun, ReaderDefaultsAndRealTun) {
  EXPECT_EQ(Tun::fromJson(J("{}")), Tun());
  EXPECT_EQ(Tun().toJson().dump(),
            R"({"enable":false,"device":"Zup","auto-route":false,"stack":"mixed","dns-hijack":["any:53"],"route-address":[]})");
  // The address is set and auto-route left off, so both changes made by getRealTun become visible
  // below.
  Tun t = Tun::fromJson(J(R"({"enable":true,"stack":"gvisor","route-address":["10.0.0.0/8"]})"));
  EXPECT_EQ(Tun::fromJson(t.toJson()), t);
  // Bad content inside the section gives the whole section's defaults.
  Json bad = J(R"({"enable":true,"stack":"nope"})");
  EXPECT_EQ(Tun::safeFormJson(&bad), Tun());
  EXPECT_EQ(Tun::safeFormJson(nullptr), Tun());
  Tun real = t.getRealTun(enums::RouteMode::config);
  EXPECT_TRUE(real.autoRoute());
  EXPECT_TRUE(real.routeAddress().empty());
  EXPECT_EQ(real.stack(), enums::TunStack::gvisor);
  EXPECT_EQ(t.getRealTun(enums::RouteMode::bypassPrivate), real);
}

TEST(Dns, SafeReaderFallsBackWhole) {
  // "listen" is valid here, yet it is lost with the rest: one bad key discards the whole section.
  Dns d = Dns::safeDnsFromJson(J(R"({"listen":"127.0.0.1:53","nameserver":5})"));
  EXPECT_EQ(d, Dns());
  Dns ok = Dns::fromJson(J(R"({"listen":"127.0.0.1:53","nameserver-policy":{"z":"1","a":"2"}})"));
  EXPECT_EQ(ok.listen(), "127.0.0.1:53");
  ASSERT_EQ(ok.nameserverPolicy().size(), 2u);
  EXPECT_EQ(ok.nameserverPolicy()[0].first, "z");  // order kept
  EXPECT_EQ(Dns::fromJson(ok.toJson()), ok);
  EXPECT_EQ(Dns().toJson()["enhanced-mode"], "fake-ip");
  EXPECT_EQ(Dns().nameserverPolicy().back().first, "geosite:cn");
  EXPECT_EQ(Dns().nameserverPolicy().back().second, Dns().nameserver().front());
}

TEST(Rule, UpdateWith) {
  Rule a({.id = "a", .value = "DOMAIN,a,DIRECT"});
  Rule b({.id = "b", .value = "DOMAIN,b,DIRECT"});
  Rule b2({.id = "b", .value = "DOMAIN,b2,DIRECT"});
  std::vector<Rule> list{a, b};
  // b2 shares its id with b, so it takes index 1; the fresh rule matches neither id and goes to
  // index 0.
  EXPECT_EQ(updateWith(list, b2), (std::vector<Rule>{a, b2}));
  Rule fresh = Rule::value("MATCH,DIRECT");
  EXPECT_EQ(updateWith(list, fresh), (std::vector<Rule>{fresh, a, b}));
  // updateWith works on a copy, so the input still holds the old b.
  EXPECT_EQ(list, (std::vector<Rule>{a, b}));
  EXPECT_EQ(Rule::fromJson(a.toJson()), a);
  EXPECT_THROW(Rule::fromJson(J(R"({"id":"x"})")), common::JsonReadError);
}

TEST(SubscriptionInfo, Json) {
  // The fraction is cut off, 1.5 to 1, and the absent keys read as zero.
  EXPECT_EQ(SubscriptionInfo::fromJson(J(R"({"upload":1.5,"expire":9})")), SubscriptionInfo({.upload = 1, .expire = 9}));
  EXPECT_EQ(SubscriptionInfo().toJson().dump(), R"({"upload":0,"download":0,"total":0,"expire":0})");
}

}  // namespace
}  // namespace zup::models
