// The OpenVPN outbound without a server: construction in its order with its texts, what the
// entry fills into the client configuration, the parser's row, and a dial that cannot reach
// the server leaving the outbound idle for the next try.

#include "core/engine/adapter/outbound/openvpn.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/dns/client.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// The backslashes are doubled, so this C++ string holds a backslash and an n, not a line break.
// One() puts it inside a YAML double-quoted value, and the YAML reader turns each pair into a real
// newline.
constexpr const char* kPEM = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n";

// Returns a flow mapping that is still open, without its closing brace. Callers append either "}"
// alone or ", key: value}", so one base entry serves each variation.
std::string One() {
  return std::string("{name: ov, server: 192.0.2.1, port: 1194, username: u, password: p, ca: \"") + kPEM + "\"";
}

// Takes the same steps as a real entry: text to YAML, YAML to the option record, record to
// outbound. Decoding and construction errors come back through one Result, so a compared message
// may stem from either step. Text that is not valid YAML also fails the test on the spot.
Result<std::shared_ptr<OpenVPN>> Make(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<OpenVPNOption>(*v);
  if (!o) return o.error();
  return NewOpenVPN(*o);
}

TEST(OpenVPNOutbound, Construction) {
  // The stub looks at the first entry only and answers with a fixed server, so the cases depend on
  // whether the list is parsed at all, not on how addresses are read. It indexes s[0], so it needs
  // a list that is not empty.
  dns::SetNameServerListParser([](const std::vector<std::string>& s) -> Result<std::vector<dns::NameServer>> {
    if (s[0] == "bad") return NewError("DNS NameServer[0] format error: bad");
    return std::vector<dns::NameServer>{dns::NameServer{.Net = "udp", .Addr = "10.8.0.1:53"}};
  });
  struct Case {
    std::string yaml;
    std::string error;  // empty: constructs; else the whole message's start
  };
  const std::string one = One();
  // Rows with several bad keys drop the leading one step by step, which pins the order of the
  // checks. The window limit is that of signed 64-bit nanoseconds: 9223372036 s is
  // 9223372036000000000 ns and fits below 9223372036854775807, while one second more does not.
  const Case cases[] = {
      {one + "}", ""},
      // The first failure in construction order wins.
      {one + ", handshake-timeout: -1, tran-window: -1, ip-stack: {mode: x}}",
       "openvpn handshake timeout must be non-negative"},
      {one + ", tran-window: -1, ip-stack: {mode: x}}", "openvpn tran-window must be non-negative"},
      {one + ", tran-window: 9223372036}", ""},
      {one + ", tran-window: 9223372037}", "openvpn tran-window is too large"},
      {one + ", ip-stack: {mode: system}, dev: tap}", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {one + ", dev: tap}", "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {one + ", proto: sctp}", "unsupported openvpn proto \"sctp\": only udp and tcp are supported"},
      {"{name: ov, server: 192.0.2.1, port: 1194, username: u, ca: nothing}", "inline <ca> block is not PEM"},
      {one + ", tls-auth: x, tls-crypt: y}", "openvpn tls-auth and tls-crypt are mutually exclusive"},
      {one + ", remote-dns-resolve: true, dns: [bad]}", "DNS NameServer[0] format error: bad"},
      // Not parsed unless resolving through the tunnel.
      {one + ", dns: [bad]}", ""},
      {one + ", remote-dns-resolve: true, dns: [10.8.0.1]}", ""},
      {one + ", udp: false, mtu: 0, handshake-timeout: 0}", ""},
  };
  for (const auto& c : cases) {
    auto w = Make(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(w) << c.yaml << ": " << (w ? "" : w.error().Message());
      if (w) (void)(*w)->Close();
    } else {
      // An assertion that stops the test, because the next line reads the error, which only a
      // failed result has.
      ASSERT_FALSE(w) << c.yaml;
      EXPECT_EQ(w.error().Message(), c.error) << c.yaml;
    }
  }
}

TEST(OpenVPNOutbound, ConfigurationFromEntry) {
  const std::string one = One();
  {
    auto w = Make(one + ", ping: 10, ping-restart: 60, tran-window: 9223372036}");
    ASSERT_TRUE(w) << w.error().Message();
    const auto& c = (*w)->ConfigForTest();
    EXPECT_EQ(c.PingInterval, 10s);
    EXPECT_EQ(c.PingRestart, 60s);
    EXPECT_TRUE(c.TransitionWindowSet);
    // Counted in nanoseconds to show that the largest accepted window survives the conversion
    // without wrapping or rounding.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(c.TransitionWindow).count(),
              int64_t(9223372036) * 1000000000);
    // The defaults of the preparation.
    EXPECT_EQ(c.Proto, "udp");
    EXPECT_EQ(c.Cipher, "AES-128-GCM");
    EXPECT_EQ(c.Auth, "SHA256");
    EXPECT_EQ((*w)->Type(), AdapterType::OpenVPN);
    EXPECT_EQ((*w)->Addr(), "192.0.2.1:1194");
    EXPECT_TRUE((*w)->SupportUDP()) << "UDP is always offered";
    EXPECT_TRUE((*w)->IsL3Protocol(Metadata{}));
  }
  {
    // Absent: unset (the client's default window); 0: an explicit zero.
    auto absent = Make(one + "}");
    auto zero = Make(one + ", tran-window: 0}");
    ASSERT_TRUE(absent && zero);
    EXPECT_FALSE((*absent)->ConfigForTest().TransitionWindowSet);
    EXPECT_TRUE((*zero)->ConfigForTest().TransitionWindowSet);
    EXPECT_EQ((*zero)->ConfigForTest().TransitionWindow, Duration::zero());
  }
  {
    auto w = Make(std::string(one).replace(one.find("192.0.2.1"), 9, "'2001:db8::1'") + ", proto: tcp4-client}");
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ((*w)->ConfigForTest().Proto, "tcp");
    EXPECT_EQ((*w)->Addr(), "[2001:db8::1]:1194");
  }
  // Through the parser's row.
  auto v = common::structure::LoadYAML("{type: openvpn, " + one.substr(1) + "}");
  ASSERT_TRUE(v);
  // ParseProxy needs the type key to choose the kind, which Make() skips by naming the record
  // itself. The text above therefore cuts the opening brace off the base entry and puts type in
  // front.
  auto p = parser::ParseProxy(*v);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), AdapterType::OpenVPN);
}

TEST(OpenVPNOutbound, FailedStartLeavesIdleAndCloseIsFinal) {
  // A TCP link to a port that refuses: the dial fails with the link's text, nothing sticks.
  auto w = Make(One() + ", proto: tcp, server: 127.0.0.1, port: 9}");
  // The appended server and port repeat keys that One() already wrote, so this also relies on
  // repeated keys being accepted.
  ASSERT_TRUE(w) << w.error().Message();
  auto m = std::make_shared<Metadata>();
  m->DstIP = IP::V4(10, 8, 0, 1);
  m->DstPort = 80;
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // The second round shows that a failed start neither blocks the next dial nor changes its
    // error.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await (*w)->DialContext(Context(), m);
      // The gtest ASSERT macros contain a plain return, which a coroutine may not have, hence
      // ADD_FAILURE followed by co_return.
      if (c) {
        ADD_FAILURE() << "dialled through a server that refuses";
        co_return;
      }
      // rfind with position 0 is a prefix test; the rest of the message depends on the system.
      EXPECT_EQ(c.error().Message().rfind("connect OpenVPN server: ", 0), 0u) << c.error().Message();
      EXPECT_EQ((*w)->ClientForTest(), nullptr);
    }
    EXPECT_TRUE((*w)->Close());
    auto c = co_await (*w)->DialContext(Context(), m);
    if (c) {
      ADD_FAILURE() << "dialled after Close";
      co_return;
    }
    // A cancellation instead of the connect error shows that the closed outbound did not try the
    // server again.
    EXPECT_TRUE(IsCanceled(c.error())) << c.error().Message();
    auto r = co_await (*w)->ResolveUDP(Context(), m);
    EXPECT_FALSE(r);
  }));
  EXPECT_EQ((*w)->SessionsForTest(), 0);
}

}  // namespace
}  // namespace engine::adapter::outbound
