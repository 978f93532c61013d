/*
 * Tests the decoding of PATCH and PUT /configs bodies, the TUN and TUIC record patches, the
 * handlers behind them, and the DNS query route with its record text. Decoder and patch tests call
 * the functions directly, while the route tests send requests through Exchange to a handler built
 * by router. Tunnel mode and default resolver belong to the whole process, so a test that changes
 * one restores or clears it before it ends; a new test here has to do the same.
 */
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/route/configs.h"
#include "core/engine/hub/route/connections.h"
#include "core/engine/hub/route/testutil_test.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::route {
namespace {

using route_testing::Exchange;
using route_testing::MakeRequest;

// Runs each body through DecodeConfigSchema for a plain accept or refuse, then looks at the
// decoded values of one mixed body.
TEST(RoutePatchBody, DecodeTable) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"null", true},
      {"{}", true},
      {"{} and then anything", true},
      {"[1]", false},
      {R"({"port": 7890, "socks-port": 0, "mixed-port": 7891})", true},
      {R"({"port": "7890"})", false},
      {R"({"port": 7890.5})", false},
      {R"({"port": 99999999999})", false},
      {R"({"mode": "Global"})", true},
      {R"({"mode": "bogus"})", false},
      {R"({"log-level": "WARNING"})", true},
      {R"({"log-level": "loud"})", false},
      {R"({"find-process-mode": "Always"})", true},
      {R"({"find-process-mode": "sometimes"})", false},
      {R"({"lan-allowed-ips": ["10.0.0.0/8", "::/0"]})", true},
      {R"({"lan-allowed-ips": ["10.0.0.1"]})", false},
      {R"({"skip-auth-prefixes": "10.0.0.0/8"})", false},
      {R"({"allow-lan": 1})", false},
      {R"({"unknown-key": {"deep": [1, 2]}})", true},
      {R"({"tcptun-config": "x", "udptun-config": "y"})", true},
      {R"({"tun": {"stack": "gVisor", "mtu": 1400}})", true},
      {R"({"tun": {"mtu": "x"}})", false},
      {R"({"tun": {"enable": "yes"}})", false},
      {R"({"tun": 5})", false},
      {R"({"tuic-server": {"enable": true, "alpn": ["h3"], "users": {"a": "b"}, "cwnd": 32}})", true},
      {R"({"tuic-server": {"cwnd": "many"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeConfigSchema(c.body).has_value(), c.ok) << c.body;

  // Looks past the verdict: names match in any case, and 0 and false arrive as set values, unlike
  // Port, which was not in the body and stays unset.
  auto s = DecodeConfigSchema(R"({"mode":"Global","log-level":"WARNING","mixed-port":0,"ipv6":false})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s->Mode, tunnel::TunnelMode(tunnel::TunnelMode::Global));
  EXPECT_EQ(*s->LogLevel, log::LogLevel::kWarning);
  EXPECT_EQ(*s->MixedPort, 0);
  EXPECT_EQ(*s->IPv6, false);
  EXPECT_FALSE(s->Port.has_value());
}

TEST(RoutePatchBody, TunAndTuicPatches) {
  // The cases all patch a copy of this base, so finding utun9 or 9000 in a result shows that the
  // old value was kept.
  listener::config::Tun base;
  base.Enable = true;
  base.Device = "utun9";
  base.MTU = 9000;
  base.Stack = constant::TUNStack::System;
  base.Inet4Address = {listener::config::PrefixText{*Prefix::Parse("198.18.0.1/30")}};
  struct Case {
    std::string patch;  // empty: no `tun` object
    bool enable;
    std::string device;
    uint32_t mtu;
    constant::TUNStack stack;
  };
  const Case cases[] = {
      {"", true, "utun9", 9000, constant::TUNStack::System},
      // `enable` is always taken: a patch without it switches the TUN off.
      {R"({"stack":"gvisor"})", false, "utun9", 9000, constant::TUNStack::GVisor},
      {R"({"enable":true,"mtu":1400,"device":"tun7"})", true, "tun7", 1400, constant::TUNStack::System},
      // Keys that cannot be changed here are passed over.
      {R"({"enable":true,"inet4-address":["10.0.0.1/30"],"disable-icmp-forwarding":true})", true, "utun9", 9000,
       constant::TUNStack::System},
  };
  for (const auto& c : cases) {
    std::optional<common::structure::Map> patch;
    // An empty text stands for a null pointer, which is not the same as {}: no patch keeps Enable
    // true, whereas an empty object would switch it off.
    if (!c.patch.empty()) {
      auto v = common::structure::LoadJSON(c.patch);
      ASSERT_TRUE(v.has_value() && v->IsMap()) << c.patch;
      patch = v->AsMap();
    }
    auto t = pointerOrDefaultTun(patch ? &*patch : nullptr, base);
    ASSERT_TRUE(t.has_value()) << c.patch;
    EXPECT_EQ(t->Enable, c.enable) << c.patch;
    EXPECT_EQ(t->Device, c.device) << c.patch;
    EXPECT_EQ(t->MTU, c.mtu) << c.patch;
    EXPECT_EQ(t->Stack, c.stack) << c.patch;
    EXPECT_EQ(t->Inet4Address, base.Inet4Address) << c.patch;
    EXPECT_FALSE(t->DisableICMPForwarding) << c.patch;
  }
  listener::config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:1";
  tuic.ClientAuthType = "request";
  // Mixes two keys that are read with client-auth-type, which is not. Enable is left out, so it
  // has to turn false although the base has it true.
  auto v = common::structure::LoadJSON(R"({"listen":"127.0.0.1:2","cwnd":16,"client-auth-type":"x"})");
  auto t = pointerOrDefaultTuicServer(&v->AsMap(), tuic);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->Enable);
  EXPECT_EQ(t->Listen, "127.0.0.1:2");
  EXPECT_EQ(t->CWND, 16);
  EXPECT_EQ(t->ClientAuthType, "request");
}

// Sends patches through the router and compares the process-wide mode and log level before and
// after.
TEST(RoutePatch, HandlerAppliesOrRefusesWhole) {
  const Handler h = router(false, "", "", Cors{});
  const auto before = tunnel::Mode();
  const auto level = log::Level();
  // The log level is valid and the mode is not. The level must stay unchanged as well, which
  // proves that nothing is applied from a body that is refused in part.
  auto bad = Exchange(h, MakeRequest("PATCH", "/configs", {}, R"({"mode":"bogus","log-level":"error"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(tunnel::Mode(), before);
  EXPECT_EQ(log::Level(), level);
  auto ok = Exchange(h, MakeRequest("PATCH", "/configs", {}, R"({"mode":"Direct","mixed-port":0})"));
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode(tunnel::TunnelMode::Direct));
  // Puts the mode back, since it outlives this test.
  tunnel::SetMode(before);
  // An empty patch is accepted and still goes through the listener re-creation with the current
  // values.
  EXPECT_EQ(Exchange(h, MakeRequest("PATCH", "/configs", {}, "{}")).status, 204);
}

// The listed requests all end in 400 before the executor is reached, so no configuration is
// applied by this test.
TEST(RoutePut, Table) {
  route_testing::UseTestHome();
  route_testing::TestFolder folder;
  // The list is left open, so the file can be read but does not parse.
  const std::string broken = folder.Write("broken.yaml", "mixed-port: [\n");
  const Handler h = router(false, "", "", Cors{});
  struct Case {
    std::string body;
    int want;
    std::string message;  // empty: any text but "Body invalid"
  };
  // Absolute but outside the home directory, so it passes the first path check and fails at
  // IsSafePath.
  const std::string outside = "/etc/zup-not-here.yaml";
  const Case cases[] = {
      {"not json", 400, "Body invalid"},
      {R"({"path": 5})", 400, "Body invalid"},
      {R"({"path": "relative.yaml"})", 400, "path is not a absolute path"},
      {R"({"path": ")" + outside + R"("})", 400, constant::Path().ErrNotSafePath(outside).Message()},
      {R"({"path": ")" + broken + R"("})", 400, ""},
      {R"({"path": ")" + folder.path() + R"(/missing.yaml"})", 400, ""},
      // The payload wins over the path, which is then not looked at at all.
      {R"({"path": "relative.yaml", "payload": "mixed-port: [\n"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = Exchange(h, MakeRequest("PUT", "/configs?force=TRUE", {}, c.body));
    EXPECT_EQ(w.status, c.want) << c.body;
    if (!c.message.empty()) {
      // The expected text is built with the JSON writer because a message can hold characters that
      // need escaping, such as the line break in the one for a path outside the home directory.
      common::structure::JSONWriter j;
      j.BeginObject();
      j.Key("message");
      j.String(c.message);
      j.EndObject();
      EXPECT_EQ(w.body, j.Text() + "\n") << c.body;
    } else {
      // Any message will do except the decoder's, which shows that the body was accepted and the
      // failure came later, from reading or parsing.
      EXPECT_EQ(w.body.find("{\"message\":\""), 0u) << c.body;
      EXPECT_EQ(w.body.find("Body invalid"), std::string::npos) << c.body;
    }
  }
  // The table compares the reply with the output of ErrNotSafePath itself and would not notice a
  // change of wording, so the text is pinned here.
  EXPECT_NE(constant::Path().ErrNotSafePath(outside).Message().find(
                "path is not subpath of home directory or SAFE_PATHS: " + outside + " \n allowed paths: ["),
            std::string::npos);
}

using route_testing::FixedResolver;

TEST(RouteDNSQuery, Table) {
  const Handler h = router(false, "", "", Cors{});
  // With no default resolver the route has to answer 500 and must not touch a null pointer.
  component::resolver::SetDefaultResolver(nullptr);
  auto off = Exchange(h, MakeRequest("GET", "/dns/query?name=example.com"));
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "{\"message\":\"DNS section is disabled\"}\n");

  auto fixed = std::make_shared<FixedResolver>();
  component::resolver::SetDefaultResolver(fixed);
  struct Case {
    std::string query;
    int want;
    std::string name;
    uint16_t qtype;
  };
  // A name gets its trailing dot if it lacks one, no name means the root ".", and no type means A.
  // Type names are matched exactly, so aaaa and the numeric form TYPE28 are refused.
  const Case cases[] = {
      {"?name=example.com", 200, "example.com.", dns::msg::TypeA},
      {"?name=example.com.&type=AAAA", 200, "example.com.", dns::msg::TypeAAAA},
      {"?name=example.com&type=MX", 200, "example.com.", dns::msg::TypeMX},
      {"?type=ANY", 200, ".", dns::msg::TypeANY},
      {"?name=example.com&type=aaaa", 400, "", 0},
      {"?name=example.com&type=TYPE28", 400, "", 0},
      {"?name=example.com&type=BOGUS", 400, "", 0},
  };
  for (const auto& c : cases) {
    // The resolver records the questions it is asked; clearing them lets the count of 1 below
    // speak for this case alone.
    fixed->asked.clear();
    auto w = Exchange(h, MakeRequest("GET", "/dns/query" + c.query));
    EXPECT_EQ(w.status, c.want) << c.query;
    if (c.want == 400) {
      EXPECT_EQ(w.body, "{\"message\":\"invalid query type\"}\n") << c.query;
      // A bad type has to be refused before the resolver is asked.
      EXPECT_TRUE(fixed->asked.empty()) << c.query;
      continue;
    }
    ASSERT_EQ(fixed->asked.size(), 1u) << c.query;
    EXPECT_EQ(fixed->asked[0].name, c.name) << c.query;
    EXPECT_EQ(fixed->asked[0].qtype, c.qtype) << c.query;
  }
  auto w = Exchange(h, MakeRequest("GET", "/dns/query?name=example.com"));
  // Compares the whole reply, so the key order, the flags and the closing line break are all
  // fixed.
  EXPECT_EQ(w.body,
            "{\"AD\":false,\"Answer\":[{\"TTL\":300,\"data\":\"192.0.2.7\",\"name\":\"example.com.\",\"type\":1}],"
            "\"CD\":false,\"Question\":[{\"Name\":\"example.com.\",\"Qclass\":1,\"Qtype\":1}],\"RA\":true,"
            "\"RD\":true,\"Status\":0,\"TC\":false}\n");
  // Clears the shared default, so later tests do not get answers from this resolver.
  component::resolver::SetDefaultResolver(nullptr);
}

// TXT data is expected in quotes, while addresses and names stand bare.
TEST(RouteDNSQuery, RecordDataTable) {
  struct Case {
    dns::msg::RR rr;
    std::string want;
  };
  const Case cases[] = {
      {dns::msg::NewA("a.example.", 1, IP::MustParse("192.0.2.1")), "192.0.2.1"},
      {dns::msg::NewAAAA("a.example.", 1, IP::MustParse("2001:db8::1")), "2001:db8::1"},
      {dns::msg::NewCNAME("a.example.", 1, "b.example."), "b.example."},
      {dns::msg::NewTXT("a.example.", 1, {"hello world"}), "\"hello world\""},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordData(c.rr), c.want) << c.want;
}

}  // namespace
}  // namespace engine::hub::route
