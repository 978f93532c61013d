// The proxy, group and provider routes over a configuration with real members: ss-server
// carries the delay tests to nginx's 204 page; a stand-in proxy answers 0 ms or never.

#include <gtest/gtest.h>

#include <future>

#include "core/engine/common/structure/json.h"
#include "core/engine/hub/route/resources.h"
#include "core/engine/hub/route/resources_testutil_test.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::hub::route {
namespace proxies_testing {

using namespace resources_testing;
using namespace std::chrono_literals;

// A proxy whose delay test answers a fixed delay at once, or waits for its context to end.
class StandInProxy final : public constant::Proxy {
 public:
  // When hang is true the delay is never returned, so tests pass 0 for it.
  StandInProxy(std::string name, bool hang, uint16_t delay) : name_(std::move(name)), hang_(hang), delay_(delay) {}
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    // Dialling is refused because the routes under test reach this proxy through URLTest and never
    // open a connection with it.
    co_return NewError("no dial");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    co_return NewError("no dial");
  }
  // The name is pasted in without escaping, so it must not contain quotes or backslashes.
  Result<std::string> MarshalJSON() const override { return std::string(R"({"name":")" + name_ + R"("})"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  // With no adapter the casts to a group or a selectable give null, so the routes treat this proxy
  // as a plain one.
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  // The URL and the expected statuses are ignored, so the result depends on the constructor's
  // arguments and on the context alone.
  awaitable<Result<uint16_t>> URLTest(Context ctx, std::string, common::utils::IntRanges<uint16_t>) override {
    if (hang_) {
      // Ends when the caller's deadline passes or the context is cancelled; a context with neither
      // would leave the test waiting for good.
      co_await ctx.Wait();
      co_return ctx.Err();
    }
    co_return delay_;
  }

 private:
  std::string name_;
  bool hang_;
  uint16_t delay_;
};

// The members: "ss" through ss-server, "a/b" and "%zz" that nobody dials, a selector, a
// url-test and a fallback group over them.
std::string Profile(uint16_t ss_port, const std::string& url) {
  // The names are picked for the routes: "a/b" can be reached only with its slash escaped, "%zz"
  // is a malformed escape, and the provider member "healthcheck" collides with a fixed route. YAML
  // does not let a plain value begin with a percent sign, hence the quotes round '%zz'. Both ss
  // and m1 use the same port, cipher and password, so one ss-server carries the two. The addresses
  // on port 9 are there to fail.
  return "proxies:\n"
         "  - {name: ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss_port) +
         ", cipher: aes-128-gcm, password: pass-rest}\n"
         "  - {name: a/b, type: socks5, server: 127.0.0.1, port: 9}\n"
         "  - {name: '%zz', type: socks5, server: 127.0.0.1, port: 9}\n"
         "proxy-groups:\n"
         "  - {name: sel, type: select, proxies: [ss, a/b]}\n"
         "  - {name: auto, type: url-test, proxies: [ss, a/b], url: '" + url + "', interval: 0}\n"
         "  - {name: fb, type: fallback, proxies: [ss], url: '" + url + "', interval: 0}\n"
         "proxy-providers:\n"
         "  inline:\n"
         "    type: inline\n"
         "    payload:\n"
         "      - {name: healthcheck, type: socks5, server: 127.0.0.1, port: 9}\n"
         "      - {name: m1, type: ss, server: 127.0.0.1, port: " + std::to_string(ss_port) +
         ", cipher: aes-128-gcm, password: pass-rest}\n"
         "    health-check: {enable: false, url: '" + url + "'}\n"
         "  remote:\n"
         "    type: http\n"
         "    url: 'http://127.0.0.1:9/subscription'\n"
         "    interval: 0\n"
         "rule-providers:\n"
         "  rremote: {type: http, behavior: domain, url: 'http://127.0.0.1:9/rules.yaml', interval: 0}\n"
         "rules:\n"
         "  - MATCH,DIRECT\n";
}

// Gives each test a freshly applied profile, with a site for the delay tests and an ss-server to
// reach it through. Requests then go through Call against the tables that the profile filled.
class RouteResources : public ::testing::Test {
 protected:
  void SetUp() override {
    route_testing::UseTestHome();
    // Both peers are checked before the profile is built, since it needs the port of one and the
    // URL of the other.
    ZUP_NEED_PEER(site_.Ok(), site_.Why());
    ZUP_NEED_PEER(ss_.Ok(), ss_.Why());
    cfg_ = Apply(Profile(ss_.port(), site_.Url("204")));
    // A fatal failure here keeps the test body from running, so the tests may use cfg_ without
    // checking it.
    ASSERT_TRUE(cfg_);
  }
  void TearDown() override {
    ResetTables();
    // TearDown also runs when SetUp stopped early, and then there may be no configuration to
    // close.
    if (cfg_) {
      for (auto& [_, p] : cfg_->Providers) (void)p->Close();
    }
  }
  std::string Url204() const { return site_.Url("204"); }
  std::string Escaped204() const {
    std::string out;
    for (char c : Url204()) {
      if (c == ':' || c == '/') {
        out += c == ':' ? "%3A" : "%2F";
      } else {
        out += c;
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the configuration before the
  // server and the site it points to.
  Site site_;
  SsServer ss_;
  std::shared_ptr<config::Config> cfg_;
};

// Checks the decoding alone, with the parameter set by hand and no route matched. "a+b" keeps its
// plus because this is path decoding, not form decoding, and the cut-off "x%2" comes back as it
// was.
TEST(RouteEscapeParam, Table) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"a%2Fb", "a/b"}, {"%zz", "%zz"}, {"a+b", "a+b"}, {"%41%42", "AB"}, {"x%2", "x%2"}, {"plain", "plain"},
  };
  for (const auto& c : cases) {
    Request req;
    req.params["name"] = c.raw;
    EXPECT_EQ(getEscapeParam(req, "name"), c.want) << c.raw;
  }
}

// Pins the edges of the two parsers: text after the first JSON value is ignored, a missing name is
// empty but still valid, and a number may carry one plus sign but no trailing space.
TEST(RouteEscapeParam, BodiesAndNumbers) {
  EXPECT_EQ(DecodeNameBody(R"({"name":"x"})"), std::optional<std::string>("x"));
  EXPECT_EQ(DecodeNameBody(R"({"name":"x"} trailing)"), std::optional<std::string>("x"));
  EXPECT_EQ(DecodeNameBody("{}"), std::optional<std::string>(""));
  EXPECT_EQ(DecodeNameBody(""), std::nullopt);
  // A name of the wrong type is refused and not turned into text, unlike a missing one, which
  // gives an empty name.
  EXPECT_EQ(DecodeNameBody(R"({"name":1})"), std::nullopt);
  EXPECT_EQ(DecodeNameBody("[]"), std::nullopt);
  EXPECT_EQ(ParseDecimal("+12", -5, 20), std::optional<int64_t>(12));
  EXPECT_EQ(ParseDecimal("-5", -5, 20), std::optional<int64_t>(-5));
  EXPECT_EQ(ParseDecimal("21", -5, 20), std::nullopt);
  EXPECT_EQ(ParseDecimal("", -5, 20), std::nullopt);
  EXPECT_EQ(ParseDecimal("1 ", -5, 20), std::nullopt);
  EXPECT_EQ(ParseDecimal("++1", -5, 20), std::nullopt);
}

// Follows names from the request target through route matching and decoding to the reply, then
// checks the full list.
TEST_F(RouteResources, LookupDecodesEscapesAndKeepsMalformedOnes) {
  struct Case {
    std::string target;
    int status;
    std::string name;
  };
  const Case cases[] = {
      {"/proxies/a%2Fb", 200, "a/b"},
      {"/proxies/%zz", 200, "%zz"},
      {"/proxies/a/b", 404, ""},
      {"/proxies/nope", 404, ""},
      {"/proxies/ss", 200, "ss"},
  };
  for (const auto& c : cases) {
    Reply r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // "/proxies/a/b" is left out of the body check below: its bare slash makes a further path
    // segment, so no pattern matches and the 404 does not come from the lookup.
    if (c.status == 200) {
      auto v = common::structure::LoadJSON(r.body);
      ASSERT_TRUE(v) << r.body;
      EXPECT_EQ(v->AsMap().Find("name")->AsText(), c.name) << c.target;
    } else if (c.target != "/proxies/a/b") {
      EXPECT_EQ(r.body, ErrorBody("Resource not found")) << c.target;
    }
  }
  Reply list = Call("GET", "/proxies");
  ASSERT_EQ(list.status, 200);
  auto v = common::structure::LoadJSON(list.body);
  ASSERT_TRUE(v) << list.body;
  const auto& proxies = v->AsMap().Find("proxies")->AsMap();
  std::vector<std::string> keys;
  for (const auto& [k, _] : proxies) keys.push_back(k);
  // The handler writes the proxies in table order, which is byte order of the names: "%zz" comes
  // before "DIRECT", and "DIRECT" before "a/b".
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const char* want : {"%zz", "DIRECT", "REJECT", "a/b", "auto", "fb", "sel", "ss"})
    EXPECT_NE(proxies.Find(want), nullptr) << want;
}

TEST_F(RouteResources, DelayQueryTable) {
  const std::string url = "url=" + Escaped204();
  struct Case {
    std::string target;
    int status;
  };
  // The value 40000 is above the 32767 allowed for one proxy but fits the wider range for groups,
  // hence 400 and then 200. For a/b the connection fails well before the 5000 ms are over, so the
  // answer is 503 and not 504. The name ss is a proxy but no group, so its group route gives 404.
  const Case cases[] = {
      {"/proxies/ss/delay?" + url + "&timeout=40000", 400},
      {"/proxies/ss/delay?" + url, 400},
      {"/proxies/ss/delay?" + url + "&timeout=abc", 400},
      {"/proxies/ss/delay?" + url + "&timeout=5000&expected=x", 400},
      {"/proxies/ss/delay?" + url + "&timeout=5000", 200},
      {"/proxies/ss/delay?" + url + "&timeout=5000&expected=*", 200},
      {"/proxies/ss/delay?" + url + "&timeout=5000&expected=200/204", 200},
      {"/proxies/ss/delay?" + url + "&timeout=5000&expected=200-299", 200},
      {"/proxies/a%2Fb/delay?" + url + "&timeout=5000", 503},
      {"/group/auto/delay?" + url + "&timeout=40000", 200},
      {"/group/auto/delay?" + url, 400},
      {"/group/auto/delay?" + url + "&timeout=5000&expected=x", 400},
      {"/group/ss/delay?" + url + "&timeout=5000", 404},
  };
  for (const auto& c : cases) {
    Reply r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, ErrorBody("Body invalid")) << c.target;
    }
    if (c.status == 503) {
      EXPECT_EQ(r.body, ErrorBody("An error occurred in the delay test")) << c.target;
    }
    // A group's reply maps member names to delays, so the "delay" key is looked for in the
    // single-proxy replies alone.
    if (c.status == 200 && c.target.starts_with("/proxies")) {
      EXPECT_TRUE(r.body.starts_with(R"({"delay":)")) << r.body;
    }
  }
  // A status outside "expected" still gives a delay, but marks the proxy dead for that URL.
  auto alive = [this] {
    // Reads the state back through the API: "extra" is keyed by the test URL, and a missing entry
    // counts as not alive.
    auto v = common::structure::LoadJSON(Call("GET", "/proxies/ss").body);
    if (!v) return false;
    const auto* extra = v->AsMap().Find("extra");
    const auto* state = extra ? extra->AsMap().Find(Url204()) : nullptr;
    return state && state->AsMap().Find("alive")->AsBool();
  };
  // The page answers 204, which "expected=200" does not cover, so the delay is given but the proxy
  // is marked dead. The next request accepts 200-299, covers 204 and brings it back to life.
  EXPECT_EQ(Call("GET", "/proxies/ss/delay?" + url + "&timeout=5000&expected=200").status, 200);
  EXPECT_FALSE(alive());
  EXPECT_EQ(Call("GET", "/proxies/ss/delay?" + url + "&timeout=5000&expected=200-299").status, 200);
  EXPECT_TRUE(alive());
  // The group answers each member that answered: ss only.
  Reply g = Call("GET", "/group/auto/delay?" + url + "&timeout=5000");
  ASSERT_EQ(g.status, 200) << g.body;
  auto v = common::structure::LoadJSON(g.body);
  ASSERT_TRUE(v) << g.body;
  EXPECT_NE(v->AsMap().Find("ss"), nullptr) << g.body;
  // The member that failed is left out of the reply; it is not listed with a delay of 0.
  EXPECT_EQ(v->AsMap().Find("a/b"), nullptr) << g.body;
}

// Covers outcomes that a real peer cannot give on demand: a delay of 0, a test that never ends by
// itself, and a result that comes after its deadline.
TEST_F(RouteResources, ZeroDelayAndDeadline) {
  auto table = std::make_shared<tunnel::ProxyTable>(cfg_->Proxies);
  (*table)["zero"] = std::make_shared<StandInProxy>("zero", false, 0);
  (*table)["hang"] = std::make_shared<StandInProxy>("hang", true, 0);
  (*table)["fast"] = std::make_shared<StandInProxy>("fast", false, 7);
  tunnel::UpdateProxies(table, std::make_shared<adapter::provider::ProxyProviderMap>(cfg_->Providers));
  EXPECT_EQ(Call("GET", "/proxies/zero/delay?timeout=10000").status, 503);
  Reply hang = Call("GET", "/proxies/hang/delay?timeout=50");
  EXPECT_EQ(hang.status, 504);
  EXPECT_EQ(hang.body, ErrorBody("Timeout"));
  Reply fast = Call("GET", "/proxies/fast/delay?timeout=10000");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, R"({"delay":7})");
  // A deadline already passed when the test returns is a time-out, whatever it gave.
  EXPECT_EQ(Call("GET", "/proxies/fast/delay?timeout=-1").status, 504);
}

// Walks through choosing, fixing and clearing members. The requests share one configuration, so
// their order matters: the checks after the table rely on the two PUT requests that succeeded in
// it.
TEST_F(RouteResources, SelectAndUnfix) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"PUT", "/proxies/DIRECT", "", 400, ErrorBody("Body invalid")},
      {"PUT", "/proxies/DIRECT", R"({"name":"ss"})", 400, ErrorBody("Must be a Selector")},
      {"PUT", "/proxies/sel", R"({"name":"nope"})", 400, ErrorBody("Selector update error: proxy not exist")},
      {"PUT", "/proxies/sel", R"({"name":"a/b"})", 204, ""},
      {"DELETE", "/proxies/sel", "", 400, ErrorBody("Body invalid")},
      {"DELETE", "/proxies/DIRECT", "", 400, ErrorBody("Body invalid")},
      {"PUT", "/proxies/auto", R"({"name":"a/b"})", 204, ""},
      {"GET", "/group/DIRECT", "", 404, ErrorBody("Resource not found")},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
  // A selector shows its choice under "now", while the url-test group also shows the name that was
  // forced on it under "fixed".
  EXPECT_NE(Call("GET", "/group/sel").body.find(R"("now":"a/b")"), std::string::npos);
  EXPECT_NE(Call("GET", "/group/auto").body.find(R"("fixed":"a/b")"), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/proxies/auto").status, 204);
  // An empty "fixed" is the sign that the group chooses by delay again.
  EXPECT_NE(Call("GET", "/group/auto").body.find(R"("fixed":"")"), std::string::npos);

  // The group test clears the fixed member before it reads the query, so a refused test
  // still lets the group choose by delay again.
  EXPECT_EQ(Call("PUT", "/proxies/fb", R"({"name":"ss"})").status, 204);
  EXPECT_NE(Call("GET", "/group/fb").body.find(R"("fixed":"ss")"), std::string::npos);
  // The 400 proves that no test was run, so the cleared member seen next must come from the step
  // before the query is read.
  EXPECT_EQ(Call("GET", "/group/fb/delay?timeout=zz").status, 400);
  EXPECT_NE(Call("GET", "/group/fb").body.find(R"("fixed":"")"), std::string::npos);
}

TEST_F(RouteResources, GroupList) {
  Reply r = Call("GET", "/group");
  ASSERT_EQ(r.status, 200);
  auto v = common::structure::LoadJSON(r.body);
  ASSERT_TRUE(v) << r.body;
  std::vector<std::string> names;
  for (const auto& g : v->AsMap().Find("proxies")->AsList()) names.push_back(g.AsMap().Find("name")->AsText());
  // Sorted here so that the check does not depend on the order of the reply; capitals sort first,
  // which puts GLOBAL in front. The profile does not define GLOBAL, yet it is listed with the
  // groups.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GLOBAL", "auto", "fb", "sel"})) << r.body;

  // A table with nothing but DIRECT has no group, so the handler never opens its array and writes
  // null.
  auto table = std::make_shared<tunnel::ProxyTable>();
  (*table)["DIRECT"] = cfg_->Proxies.at("DIRECT");
  tunnel::UpdateProxies(table, std::make_shared<adapter::provider::ProxyProviderMap>());
  EXPECT_EQ(Call("GET", "/group").body, R"({"proxies":null})");
}

// Goes through the provider routes from lookup to update, over an inline provider, two remote ones
// that cannot be fetched, and those that belong to groups.
TEST_F(RouteResources, ProviderRoutes) {
  // The fixed health-check route wins over the member named "healthcheck".
  EXPECT_EQ(Call("GET", "/providers/proxies/inline/healthcheck").status, 204);
  Reply member = Call("GET", "/providers/proxies/inline/m1");
  EXPECT_EQ(member.status, 200) << member.body;
  EXPECT_NE(member.body.find(R"("name":"m1")"), std::string::npos);
  EXPECT_EQ(Call("GET", "/providers/proxies/inline/nope").status, 404);
  EXPECT_EQ(Call("GET", "/providers/proxies/nope").status, 404);
  EXPECT_EQ(Call("GET", "/providers/proxies/nope/m1").status, 404);
  // The trailing "healthcheck" after a member name runs the same handler as /proxies/{name}/delay,
  // so the bounds of the timeout are the same too and 40000 is refused below.
  Reply d = Call("GET", "/providers/proxies/inline/m1/healthcheck?timeout=5000&url=" + Escaped204());
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(Call("GET", "/providers/proxies/inline/m1/healthcheck?timeout=40000").status, 400);
  // The first "healthcheck" is the member's name and the second is the route's fixed end. The
  // member points at port 9, so its test fails with 503.
  EXPECT_EQ(Call("GET", "/providers/proxies/inline/healthcheck/healthcheck?timeout=2000&url=" + Escaped204()).status,
            503);

  // An inline provider's update moves only "updatedAt".
  auto without_time = [](std::string body) {
    size_t at = body.find(R"("updatedAt":")");
    EXPECT_NE(at, std::string::npos) << body;
    if (at == std::string::npos) return body;
    // The searched text, with its opening quote, is 13 characters long, so the search starts at
    // the time itself and finds its closing quote. Erasing up to and including that quote removes
    // key and value, and the rest can be compared.
    size_t end = body.find('"', at + 13);
    return body.erase(at, end + 1 - at);
  };
  Reply before = Call("GET", "/providers/proxies/inline");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(Call("PUT", "/providers/proxies/inline").status, 204);
  Reply after = Call("GET", "/providers/proxies/inline");
  // The bodies must differ as a whole and agree without the time; together the two checks show
  // that the time moved and nothing else did.
  EXPECT_NE(before.body, after.body);
  EXPECT_EQ(without_time(before.body), without_time(after.body));
  EXPECT_EQ(before.body.find("subscriptionInfo"), std::string::npos);

  // A group's own (compatible) provider was never updated: the zero time, and PUT changes
  // nothing.
  Reply list = Call("GET", "/providers/proxies");
  ASSERT_EQ(list.status, 200);
  auto v = common::structure::LoadJSON(list.body);
  ASSERT_TRUE(v) << list.body;
  bool saw_compatible = false;
  for (const auto& [name, p] : v->AsMap().Find("providers")->AsMap()) {
    // The profile's own providers have other vehicle types and are covered above, so the loop
    // passes over them.
    if (p.AsMap().Find("vehicleType")->AsText() != "Compatible") continue;
    saw_compatible = true;
    EXPECT_EQ(p.AsMap().Find("updatedAt")->AsText(), "0001-01-01T00:00:00Z") << name;
    std::string target = "/providers/proxies/" + name;
    Reply one = Call("GET", target);
    EXPECT_EQ(Call("PUT", target).status, 204) << name;
    EXPECT_EQ(Call("GET", target).body, one.body) << name;
  }
  // Without this check the loop would also pass if no such provider were listed at all.
  EXPECT_TRUE(saw_compatible) << list.body;
  EXPECT_EQ(Call("PUT", "/providers/rules/nope").status, 404);
  // A fetch that fails answers 503 with its text and leaves the provider as it was.
  Reply remote = Call("PUT", "/providers/proxies/remote");
  EXPECT_EQ(remote.status, 503) << remote.body;
  // The message depends on how the fetch failed, so just the start of the error object is
  // compared.
  EXPECT_TRUE(remote.body.starts_with(R"({"message":")")) << remote.body;
  Reply rules = Call("PUT", "/providers/rules/rremote");
  EXPECT_EQ(rules.status, 503) << rules.body;
  Reply rule_list = Call("GET", "/providers/rules");
  // The profile has a single rule provider, so it comes first in the reply and a prefix is enough.
  // Its behavior is written "domain" in the profile and comes back as "Domain". The entry is still
  // listed after the failed update.
  EXPECT_TRUE(rule_list.body.starts_with(R"({"providers":{"rremote":{"behavior":"Domain",)")) << rule_list.body;
}

// The same routes through a running server, with curl as the client.
TEST_F(RouteResources, CurlAgainstTheServer) {
  ZUP_NEED_PROGRAMS("curl");
  Config c;
  // Port 0 lets the system pick a free port, so the real address has to be read back once the
  // server is up.
  c.Addr = "127.0.0.1:0";
  c.Secret = "s3cret";
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateServerAndWait(c); }));
  const std::string addr = ServerAddr(ServerKind::kTCP);
  ASSERT_FALSE(addr.empty());
  std::string got_name, got_put, got_bad;
  // The curl calls run one after another in a single coroutine, and each lambda lives in its frame
  // until the awaited call is over, so capturing addr by reference is fine.
  bool done = RunFor(30s, [&]() -> awaitable<void> {
    auto name = [&] { return peers::CommandOutput("curl -s -w ' %{http_code}' -H 'Authorization: Bearer s3cret' 'http://" + addr + "/proxies/a%2Fb'"); };
    got_name = co_await RunBlocking(name);
    auto put = [&] {
      // The -w option adds a space and the status after the body, so a 204 without a body gives
      // exactly " 204".
      return peers::CommandOutput("curl -s -w ' %{http_code}' -X PUT -H 'Authorization: Bearer s3cret' -d '{\"name\":\"ss\"}' 'http://" +
                                  addr + "/proxies/sel'");
    };
    got_put = co_await RunBlocking(put);
    // This request carries no Authorization header, so it must be stopped with 401 before it gets
    // to the handler.
    auto bad = [&] { return peers::CommandOutput("curl -s -w ' %{http_code}' 'http://" + addr + "/proxies'"); };
    got_bad = co_await RunBlocking(bad);
    // Closing is part of the same run, so done is true only if the servers have also shut down
    // within the 30 seconds.
    co_await CloseAll();
  });
  EXPECT_TRUE(done);
  EXPECT_NE(got_name.find(R"("name":"a/b")"), std::string::npos) << got_name;
  EXPECT_TRUE(got_name.ends_with(" 200")) << got_name;
  EXPECT_EQ(got_put, " 204");
  EXPECT_TRUE(got_bad.ends_with(" 401")) << got_bad;
  // The choice made by curl is read back through Call, which shows that the server and the
  // in-process routes work on the same groups.
  EXPECT_NE(Call("GET", "/group/sel").body.find(R"("now":"ss")"), std::string::npos);
}

}  // namespace proxies_testing
}  // namespace engine::hub::route
