/*
 * Checks how ParseProxy turns one YAML proxy entry into a wrapped adapter or an error message. The
 * tests are mostly tables: Yaml loads a short text, ParseProxy takes the value, and the row says
 * which message, name or type must come back. Nothing here dials, so the servers in the entries
 * need not exist. The last test feeds ParseProxy from the link converter instead of YAML text.
 */
#include <gtest/gtest.h>

#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/structure/yaml.h"

namespace engine::adapter::parser {
namespace parser_test {

using common::structure::LoadYAML;
using common::structure::Value;

// A text that does not load is recorded as a failure and yields an empty Value, so the caller goes
// on without dereferencing a failed result.
Value Yaml(std::string_view text) {
  auto v = LoadYAML(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(ParseProxy, Errors) {
  struct Case {
    std::string yaml;
    std::string error;  // exact, or a part after "~"
  };
  // Type names match by exact case, so SS is refused although ss is a kind, and a type that is a
  // number or a list counts as missing. The last row shows that smux options are decoded even when
  // enabled is false: a list for max-connections still fails the entry.
  const Case cases[] = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: [ss]}", "missing type"},
      {"{name: a, type: SS, server: h, port: 1, cipher: aes-128-gcm, password: p}", "unsupport proxy type: SS"},
      {"{name: a, type: wireguard2}", "unsupport proxy type: wireguard2"},
      {"{name: a, type: vmess, server: h, port: 1}", "~uuid"},
      {"{name: a, type: trojan, server: h, port: 1}", "~password"},
      {"{name: a, type: vless, server: h, port: 1}", "~uuid"},
      {"{name: a, type: ss, server: h, port: 1, cipher: aes-128-gcm}", "~password"},
      {"{name: a, type: ss, server: h, port: 1, cipher: no-such-cipher, password: p}", "~no-such-cipher"},
      {"{name: a, type: direct, smux: {enabled: true, protocol: mux}}", "unknown protocol: mux"},
      {"{name: a, type: direct, smux: {enabled: false, max-connections: [1, 2]}}", "~max-connections"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(Yaml(c.yaml));
    // This must be ASSERT, not EXPECT: the lines below read r.error(), which needs a failed
    // result.
    ASSERT_FALSE(r) << c.yaml;
    if (c.error.starts_with("~")) {
      EXPECT_NE(r.error().Message().find(c.error.substr(1)), std::string::npos) << c.yaml << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.error) << c.yaml;
    }
  }
  // A bare switch takes the default protocol, h2mux.
  EXPECT_TRUE(ParseProxy(Yaml("{name: a, type: direct, smux: {enabled: true}}")));
}

// Every ALPN name of an outbound with TLS is 1 to 255 bytes, checked when the entry is read.
TEST(ParseProxy, AlpnNamesAreCheckedWhenRead) {
  const std::string longest(255, 'a');
  const std::string over(256, 'a');
  // Each text holds one %s, which the loop replaces with the ALPN list under test.
  const std::string kinds[] = {
      "{name: a, type: trojan, server: h, port: 1, password: p, alpn: %s}",
      "{name: a, type: anytls, server: h, port: 1, password: p, alpn: %s}",
      "{name: a, type: vless, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, alpn: %s}",
      "{name: a, type: vmess, server: h, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto, tls: true, "
      "alpn: %s}",
  };
  struct Case {
    std::string alpn;
    std::string error;  // empty: accepted
  };
  // An empty list is accepted, but an empty name inside a list is not. The failing rows that start
  // with h2 show that names after the first are checked too.
  const Case cases[] = {
      {"[h2, 'http/1.1']", ""},
      {"[" + longest + "]", ""},
      {"[]", ""},
      {"['']", "alpn: tls: empty ALPN protocol name"},
      {"[h2, '']", "alpn: tls: empty ALPN protocol name"},
      {"[h2, " + over + "]", "alpn: tls: ALPN protocol name of 256 bytes, more than 255"},
  };
  for (const std::string& kind : kinds) {
    for (const Case& c : cases) {
      // Works on a copy, because replace would use up the %s that the next row needs. Four kinds
      // times six rows give 24 entries.
      std::string yaml = kind;
      yaml.replace(yaml.find("%s"), 2, c.alpn);
      auto r = ParseProxy(Yaml(yaml));
      if (c.error.empty()) {
        EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().Message());
      } else {
        ASSERT_FALSE(r) << yaml;
        EXPECT_EQ(r.error().Message(), c.error) << yaml;
      }
    }
  }
}

TEST(ParseProxy, BuiltKinds) {
  struct Case {
    std::string yaml;
    std::string name, type;
  };
  // Several rows pin down lenient input: a quoted port, an smux value that is a list,
  // skip_cert_verify with underscores, and a hysteria2 entry with ports but no port.
  const Case cases[] = {
      {"{name: d, type: direct}", "d", "Direct"},
      {"{name: r, type: reject}", "r", "Reject"},
      {"{name: n, type: dns}", "n", "Dns"},
      {"{name: h, type: http, server: 127.0.0.1, port: '8080'}", "h", "Http"},
      {"{name: s5, type: socks5, server: 127.0.0.1, port: 1080, udp: true}", "s5", "Socks5"},
      {"{name: ss, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}", "ss", "Shadowsocks"},
      {"{name: m, type: direct, smux: [enabled]}", "m", "Direct"},
      {"{name: m2, type: direct, smux: {enabled: false, protocol: smux}}", "m2", "Direct"},
      {"{name: Under, type: socks5, server: 127.0.0.1, port: 1, skip_cert_verify: true}", "Under", "Socks5"},
      {"{name: hy, type: hysteria, server: 127.0.0.1, port: 443, up: '10', down: '20'}", "hy", "Hysteria"},
      {"{name: hy2, type: hysteria2, server: 127.0.0.1, ports: '443,8443-8444', password: p}", "hy2", "Hysteria2"},
      {"{name: at, type: anytls, server: 127.0.0.1, port: 443, password: p, udp: true}", "at", "AnyTLS"},
      {"{name: sn, type: snell, server: 127.0.0.1, port: 6333, psk: k, version: 4, udp: true}", "sn", "Snell"},
      {"{name: r, type: ssr, server: 127.0.0.1, port: 8388, cipher: aes-256-cfb, password: p, obfs: "
       "tls1.2_ticket_auth, obfs-param: a.test, protocol: auth_chain_a, protocol-param: '1:k', udp: true}",
       "r", "ShadowsocksR"},
      {"{name: zt, type: zerotier, network: 8056c2e21c000001, udp: true}", "zt", "ZeroTier"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(Yaml(c.yaml));
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    EXPECT_EQ((*r)->Name(), c.name) << c.yaml;
    EXPECT_EQ(constant::ToString((*r)->Type()), c.type) << c.yaml;
    // No test has run yet, so a new proxy must count as alive for a URL it has never tried.
    EXPECT_TRUE((*r)->AliveForTestUrl("http://x.example/")) << c.yaml;
  }
  // Adding or removing a kind means changing both numbers. The second sum matches the first only
  // while no listed kind is unavailable.
  auto kinds = Kinds();
  EXPECT_EQ(kinds.size(), 28u);
  int available = 0;
  for (auto& k : kinds) available += k.available;
  EXPECT_EQ(available, 28);
}

TEST(ParseProxy, GostRelay) {
  auto a = ParseProxy(Yaml("{name: g, type: gost-relay, server: 127.0.0.1, port: 8080, mux: true, udp: true}"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Type(), constant::AdapterType::GostRelay);
  auto bad = ParseProxy(Yaml("{name: g, type: gost-relay, server: 127.0.0.1, port: 0}"));
  EXPECT_FALSE(bad);
}

TEST(ParseProxy, OptionsAndIndependentWrappers) {
  // Both proxies come from the same Value, so the pointer checks below prove that a parse shares
  // neither the wrapper nor the inner adapter with an earlier one.
  Value m = Yaml("{name: p, type: socks5, server: 127.0.0.1, port: 1080}");
  auto a = ParseProxy(m, {WithProviderName("sub-1")});
  auto b = ParseProxy(m);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE((*a)->Adapter().get(), (*b)->Adapter().get());
  EXPECT_EQ((*a)->ProxyInfo().ProviderName, "sub-1");
  EXPECT_EQ((*b)->ProxyInfo().ProviderName, "");
  auto json = (*a)->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("provider-name":"sub-1")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("history":[])"), std::string::npos) << *json;
}

TEST(ParseProxy, ConvertedLinks) {
  auto maps = common::convert::ConvertsV2Ray(
      "ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#S\n"
      "socks5://127.0.0.1:1080#K\n"
      "http://127.0.0.1:3128#H\n"
      "trojan://pw@127.0.0.1:443#T\n");
  ASSERT_TRUE(maps);
  // Each of the four links must give one map, in a form ParseProxy accepts without further
  // changes.
  ASSERT_EQ(maps->size(), 4u);
  for (size_t i = 0; i < maps->size(); ++i) {
    auto p = ParseProxy(Value((*maps)[i]));
    EXPECT_TRUE(p) << i << ": " << p.error().Message();
  }
}

}  // namespace parser_test
}  // namespace engine::adapter::parser
