/*
 * Checks how YAML text for transport blocks turns into option records, and what the carrier
 * helpers derive from those records. Each decoding case goes through one loader that parses the
 * text, runs the option decoder and hands back a plain record to compare. The remaining cases
 * build records or flags directly and pin the derived pool limits, the host text and the exact
 * wording of security errors.
 */
#include "core/engine/adapter/outbound/carrier.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/structure/yaml.h"

// Test records name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace engine::adapter::outbound {
namespace {

template <class R>
R CarrierDecode(const std::string& text) {
  auto v = common::structure::LoadYAML(text);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed parse
  // therefore still decodes an empty value, and a failed decode yields a default R, so the
  // caller's comparisons run on.
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Message());
  auto r = option::DecodeProxyOption<R>(v ? *v : common::structure::Value());
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Message());
  return r ? *r : R{};
}

TEST(CarrierOptions, DecodeBlocks) {
  auto ws = CarrierDecode<WSOptions>(
      "{path: '/ws?ed=2048', headers: {host: cdn.example, x-a: '1'}, max-early-data: 10, early-data-header-name: E, "
      "v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: true}");
  EXPECT_EQ(ws.Path, "/ws?ed=2048");
  EXPECT_EQ(ws.MaxEarlyData, 10);
  EXPECT_EQ(ws.EarlyDataHeaderName, "E");
  EXPECT_TRUE(ws.V2rayHttpUpgrade);
  EXPECT_TRUE(ws.V2rayHttpUpgradeFastOpen);
  // The lower-case keys "host" and "x-a" must come back as "Host" and "X-A", each value wrapped in
  // a one-element list.
  auto wh = WSHeaders(ws);
  EXPECT_EQ(wh["Host"], std::vector<std::string>{"cdn.example"});
  EXPECT_EQ(wh["X-A"], std::vector<std::string>{"1"});

  auto h2 = CarrierDecode<HTTP2Options>("{host: [a.example, b.example], path: /h2}");
  EXPECT_EQ(h2.Host, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(h2.Path, "/h2");
  // Without a host key the list must not be empty: it holds the placeholder alone.
  EXPECT_EQ(H2Hosts(CarrierDecode<HTTP2Options>("{path: /}")), std::vector<std::string>{std::string(kH2PlaceholderHost)});

  auto http = CarrierDecode<HTTPOptions>("{method: POST, path: [/a, /b], headers: {Host: [x.example, y.example]}}");
  EXPECT_EQ(http.Method, "POST");
  EXPECT_EQ(http.Path.size(), 2u);
  EXPECT_EQ(http.Headers["Host"].size(), 2u);

  auto grpc = CarrierDecode<GrpcOptions>(
      "{grpc-service-name: svc, grpc-user-agent: ua, ping-interval: 15, max-connections: 3, min-streams: 2, max-streams: 4}");
  EXPECT_EQ(grpc.GrpcServiceName, "svc");
  EXPECT_EQ(grpc.GrpcUserAgent, "ua");
  EXPECT_EQ(grpc.PingInterval, 15);
  EXPECT_EQ(grpc.MaxConnections, 3);
  EXPECT_EQ(grpc.MinStreams, 2);
  EXPECT_EQ(grpc.MaxStreams, 4);
}

TEST(CarrierOptions, GunSetUp) {
  struct Case {
    GrpcOptions o;
    GunPoolLimits want;
  };
  // With nothing set the pool gets one connection; setting only MaxStreams leaves MaxConnections
  // at 0 instead of 1.
  const Case cases[] = {
      {{}, {1, 0, 0}},
      {{.MaxStreams = 4}, {0, 0, 4}},
      {{.MaxConnections = 3, .MinStreams = 2}, {3, 2, 0}},
  };
  for (const auto& c : cases) {
    auto l = GunPool(c.o);
    EXPECT_EQ(l.MaxConnections, c.want.MaxConnections);
    EXPECT_EQ(l.MinStreams, c.want.MinStreams);
    EXPECT_EQ(l.MaxStreams, c.want.MaxStreams);
  }
  EXPECT_EQ(GunHost("sni.example", "1.2.3.4", 443), "sni.example");
  EXPECT_EQ(GunHost("", "1.2.3.4", 443), "1.2.3.4:443");
  // An IPv6 literal needs brackets, or its colons would run into the port.
  EXPECT_EQ(GunHost("", "2001:db8::1", 443), "[2001:db8::1]:443");
}

TEST(CarrierOptions, SecurityModeTexts) {
  EXPECT_TRUE(CheckSecurityRequiresTLS(true, false, true, false, false, false));
  EXPECT_TRUE(CheckSecurityRequiresTLS(false, false, false, false, false, false));
  auto r = CheckSecurityRequiresTLS(false, false, true, false, false, false);
  // Must be fatal, since the next line reads an error that exists only on failure.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Restls requires TLS");
  auto m = CheckSecurityModes(false, false, true, true, false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "security modes are mutually exclusive: JLS, REALITY");
}

}  // namespace
}  // namespace engine::adapter::outbound

#pragma GCC diagnostic pop
