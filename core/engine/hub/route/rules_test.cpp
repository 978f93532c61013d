// The rule, storage and cache routes: rule records with their counters and switches, the
// JSON store in the cache file with its limits, and both flushes.

#include <gtest/gtest.h>

#include "core/engine/common/structure/json.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/route/resources.h"
#include "core/engine/hub/route/resources_testutil_test.h"
#include "core/engine/rules/wrapper/wrapper.h"

namespace engine::hub::route {
namespace rules_testing {

using namespace resources_testing;

// A geo rule with a known record count.
class GeoStandIn final : public constant::RuleGroup {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  constant::MatchResult Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
  std::string Payload() const override { return "CN"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  // GeoIP is one of the two types whose record count the listing asks for; another type would show
  // size -1.
  constant::RuleType RuleType() const override { return constant::RuleType::GeoIP; }
  int GetRecodeSize() const override { return 42; }
};

// Installs four rules that the tests address by position: 0 and 1 come from the config text, 2 is
// the geo rule in a wrapper and 3 is the same rule bare. With both forms listed, the tests can see
// what depends on the wrapper.
class RouteRules : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = Apply("rules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,REJECT\n");
    ASSERT_TRUE(cfg_);
    // The geo rules go into a copy, so cfg_->Rules keeps only the rules of the config text.
    auto list = std::make_shared<std::vector<constant::RulePtr>>(cfg_->Rules);
    list->push_back(rules::wrapper::NewRuleWrapper(std::make_shared<GeoStandIn>()));
    list->push_back(std::make_shared<GeoStandIn>());
    tunnel::UpdateRules(list, cfg_->SubRules, std::make_shared<adapter::provider::RuleProviderMap>());
  }
  void TearDown() override {
    ResetTables();
  }
  bool Disabled(size_t i) const {
    auto tables = tunnel::CurrentTables();
    auto w = std::dynamic_pointer_cast<constant::RuleWrapper>((*tables->rules)[i]);
    return w && w->IsDisabled();
  }
  std::shared_ptr<config::Config> cfg_;
};

// The body is compared as one text, which also fixes the order of the keys. Rule 2 has a size and
// the extra object, rule 3 the size alone, and rules 0 and 1 show that rules from a config arrive
// already wrapped.
TEST_F(RouteRules, ListWithSizesAndExtras) {
  Reply r = Call("GET", "/rules");
  ASSERT_EQ(r.status, 200);
  const std::string zero = "0001-01-01T00:00:00Z";
  const std::string extra = R"("extra":{"disabled":false,"hitCount":0,"hitAt":")" + zero +
                            R"(","missCount":0,"missAt":")" + zero + R"("})";
  EXPECT_EQ(r.body, R"({"rules":[)"
                    R"({"index":0,"type":"DomainSuffix","payload":"example.com","proxy":"DIRECT","size":-1,)" +
                        extra + "}," +
                        R"({"index":1,"type":"Match","payload":"","proxy":"REJECT","size":-1,)" + extra + "}," +
                        R"({"index":2,"type":"GeoIP","payload":"CN","proxy":"DIRECT","size":42,)" + extra + "}," +
                        R"({"index":3,"type":"GeoIP","payload":"CN","proxy":"DIRECT","size":42}]})");
}

// The cases share one set of tables and run in order, so each starts from the switches the one
// before left. The first six leave rules 0 to 2 enabled, whether refused, empty or naming no rule
// with a switch. The seventh disables 0 and 2; the last enables 2 and names nothing else, so 0 has
// to stay disabled.
TEST_F(RouteRules, DisableTable) {
  struct Case {
    std::string body;
    int status;
    std::vector<bool> want;  // rules 0..2 afterwards
  };
  const Case cases[] = {
      {R"({"-1":true,"99999":true,"3":true})", 204, {false, false, false}},
      {R"({"a":true})", 400, {false, false, false}},
      {R"({"0":"yes"})", 400, {false, false, false}},
      {"not json", 400, {false, false, false}},
      {"", 400, {false, false, false}},
      {"{}", 204, {false, false, false}},
      {R"({"0":true,"2":true})", 204, {true, false, true}},
      {R"({"2":false})", 204, {true, false, false}},
  };
  for (const auto& c : cases) {
    Reply r = Call("PATCH", "/rules/disable", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, ErrorBody("Body invalid")) << c.body;
    }
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(Disabled(i), c.want[i]) << c.body << " rule " << i;
  }
  // Rule 0 is still disabled from the cases above, and the listing has to read the same switch
  // that the PATCH set.
  EXPECT_NE(Call("GET", "/rules").body.find(R"("index":0,"type":"DomainSuffix","payload":"example.com","proxy":"DIRECT","size":-1,"extra":{"disabled":true)"),
            std::string::npos);
}

TEST(RouteStorage, LimitsAndMissingKeys) {
  route_testing::UseTestHome();
  const std::string key = "limits";
  // A JSON text of exactly n bytes: a string literal padded to size.
  auto json_of = [](size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The first three bodies mark the order of the checks: 1048576 bytes pass, one more is refused
  // by size, and the unclosed brace with 1048577 spaces is over the limit too but gets 400, as
  // validity is checked first. The small valid body stands last because the read after the loop
  // expects it.
  const Case cases[] = {
      {json_of(1048576), 204, ""},
      {json_of(1048577), 413, ErrorBody("payload exceeds 1MB limit")},
      {"{" + std::string(1048577, ' '), 400, ErrorBody("Body invalid")},
      {"{\"a\":1} {}", 400, ErrorBody("Body invalid")},
      {"", 400, ErrorBody("Body invalid")},
      {R"({"a":[1,2,{"b":null}]})", 204, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call("PUT", "/storage/" + key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 20) << " (" << c.body.size() << " bytes)";
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 20);
  }
  EXPECT_EQ(Call("GET", "/storage/" + key).body, R"({"a":[1,2,{"b":null}]})");
  auto w = route_testing::Exchange(Tree(), route_testing::MakeRequest("GET", "/storage/" + key));
  EXPECT_EQ(w.Get("Content-Type"), "application/json");

  // An escaped key is stored under its decoded name.
  EXPECT_EQ(Call("PUT", "/storage/a%2Fb", "[1]").status, 204);
  // The escaped slash must not split the path: as two segments the key would no longer fit
  // /storage/{key}.
  EXPECT_EQ(Call("GET", "/storage/a%2Fb").body, "[1]");
  EXPECT_EQ(Call("DELETE", "/storage/a%2Fb").status, 204);
  EXPECT_EQ(Call("GET", "/storage/a%2Fb").body, "null");
  EXPECT_EQ(Call("DELETE", "/storage/never").status, 204);
  EXPECT_EQ(Call("GET", "/storage/never-stored").body, "null");

  // A key over 64 bytes is not kept, though the write is answered as done.
  const std::string long_key(65, 'k');
  EXPECT_EQ(Call("PUT", "/storage/" + long_key, "true").status, 204);
  Reply got = Call("GET", "/storage/" + long_key);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "null");
  // 64 bytes is the longest key that is kept; with the 65 above, the limit is pinned from both
  // sides.
  const std::string max_key(64, 'k');
  EXPECT_EQ(Call("PUT", "/storage/" + max_key, "true").status, 204);
  EXPECT_EQ(Call("GET", "/storage/" + max_key).body, "true");
}

// An enhancer that counts its flushes and fails them on request.
class CountingEnhancer final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const IP&) const override { return {"", false}; }
  awaitable<Result<void>> FlushFakeIP() override {
    // Counted before the outcome is chosen, so a failed flush counts too.
    flushes++;
    if (fail) co_return NewError("store write failed");
    co_return Ok();
  }
  bool IsFakeIP(const IP&) const override { return false; }
  bool MappingEnabled() const override { return false; }
  awaitable<void> StoreFakePoolState() override { co_return; }
  int flushes = 0;
  bool fail = false;
};

// A resolver that counts the cache clears it was asked for.
class ClearCounter final : public component::resolver::Resolver {
 public:
  void ClearCache() override { clears++; }
  // The methods besides ClearCache are here to satisfy the interface; the test reads nothing but
  // the clear count.
  awaitable<Result<dns::msg::Msg>> ExchangeContext(Context, dns::msg::Msg m) override { co_return m; }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string) override { co_return std::vector<IP>{}; }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string) override { co_return std::vector<IP>{}; }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override { co_return std::vector<IP>{}; }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return std::vector<uint8_t>{};
  }
  int clears = 0;
};

TEST(RouteCache, Flushes) {
  // Without fake IPs (no enhancer installed) the flush has nothing to do.
  EXPECT_EQ(Call("POST", "/cache/fakeip/flush").status, 204);
  // The path is registered for POST alone, so another method gives 405 and not 404.
  EXPECT_EQ(Call("GET", "/cache/dns/flush").status, 405);

  auto enhancer = std::make_shared<CountingEnhancer>();
  component::resolver::SetDefaultHostMapper(enhancer);
  EXPECT_EQ(Call("POST", "/cache/fakeip/flush").status, 204);
  enhancer->fail = true;
  Reply failed = Call("POST", "/cache/fakeip/flush");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, ErrorBody("store write failed"));
  // One flush that worked and one that failed; the call made before the enhancer was installed is
  // not among them.
  EXPECT_EQ(enhancer->flushes, 2);
  // The mapper is global state, so it is taken out again before other tests run.
  component::resolver::SetDefaultHostMapper(nullptr);

  // The DNS flush answers at once; the clear runs on the loop right after.
  auto resolver = std::make_shared<ClearCounter>();
  component::resolver::SetDefaultResolver(resolver);
  bool done = RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    route_testing::RecordingWriter w;
    Request req = route_testing::MakeRequest("POST", "/cache/dns/flush");
    co_await Tree()(req, w);
    // Checked before the loop below yields, so the status is known to come from the handler itself
    // and not to wait for the clear.
    EXPECT_EQ(w.status, 204);
    while (resolver->clears == 0) co_await Yield();
  });
  // If the clear never came, the loop above would go on yielding until the ten seconds ran out.
  EXPECT_TRUE(done);
  EXPECT_EQ(resolver->clears, 1);
  component::resolver::SetDefaultResolver(nullptr);
}

}  // namespace rules_testing
}  // namespace engine::hub::route
