// The Hysteria adapter: construction in its order with its texts, the settings it hands the
// client, and dials through the adapter to the protocol's server half.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/hysteria.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria/core/testserver_test.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<Hysteria>> HysteriaFromYAML(const std::string& text) {
  auto v = common::structure::LoadYAML(text);
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<HysteriaOption>(*v);
  if (!o) return o.error();
  return NewHysteria(std::move(*o));
}

TEST(HysteriaAdapter, ConstructionErrorsInOrder) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: accepted
  };
  // The last rows with several faults build on each other. An empty up with auth '%%' reports the
  // base64 error, adding a bad ECH config moves the report to ECH, and a bad pin takes it away
  // from ECH again. That fixes the order as TLS, ECH, authentication, rates.
  const Case cases[] = {
      {"{name: h, server: s, port: 443, up: '10', down: '20'}", ""},
      // The text is checked even when up-speed would replace it; the misspelling is the text's.
      {"{name: h, server: s, port: 443, up: '', up-speed: 100, down: '20'}", "invaild upload speed: "},
      {"{name: h, server: s, port: 443, up: 'fast', down: '20'}", "invaild upload speed: fast"},
      {"{name: h, server: s, port: 443, up: '10', down: 'x', down-speed: 5}", "invaild download speed: x"},
      {"{name: h, server: s, port: 443, up: '10', down: '20', auth: 'not base64!'}", "illegal base64 data"},
      // Strict: non-zero unused bits are refused.
      {"{name: h, server: s, port: 443, up: '10', down: '20', auth: 'YWJjZB=='}", "illegal base64 data"},
      // Authentication before rates.
      {"{name: h, server: s, port: 443, up: '', down: '20', auth: '%%'}", "illegal base64 data"},
      // ECH before authentication.
      {"{name: h, server: s, port: 443, up: '', down: '20', auth: '%%', ech-opts: {enable: true, config: '%%%'}}",
       "base64 decode ech config string failed"},
      // TLS first.
      {"{name: h, server: s, port: 443, up: '', down: '20', fingerprint: 'zz', ech-opts: {enable: true, config: '%%%'}}",
       ""},
      // An unknown carrier is the transport's to refuse, at the first connection.
      {"{name: h, server: s, port: 443, up: '10', down: '20', protocol: faketcp}", ""},
  };
  for (const auto& c : cases) {
    auto h = HysteriaFromYAML(c.yaml);
    // An empty err has two meanings here: the config is accepted, or, if the YAML mentions a
    // fingerprint, it must fail with a text the row does not fix. A new row that has a fingerprint
    // and should be accepted would land in the wrong branch.
    if (c.err.empty() && c.yaml.find("fingerprint") == std::string::npos) {
      EXPECT_TRUE(h) << c.yaml << ": " << (h ? "" : h.error().Message());
    } else if (!c.err.empty()) {
      EXPECT_FALSE(h) << c.yaml;
      if (!h) {
        // The phrase has to open the message, which is stricter than finding it somewhere inside.
        EXPECT_TRUE(h.error().Message().starts_with(c.err)) << c.yaml << ": " << h.error().Message();
      }
    } else {
      // A bad pin fails in the TLS step, before ECH and the rates.
      EXPECT_FALSE(h) << c.yaml;
      if (!h) {
        // The pin's own wording is left open. That neither ECH nor a speed is mentioned shows that
        // construction stopped before those steps.
        EXPECT_EQ(h.error().Message().find("ech"), std::string::npos) << h.error().Message();
        EXPECT_EQ(h.error().Message().find("speed"), std::string::npos) << h.error().Message();
      }
    }
  }
}

TEST(HysteriaAdapter, SpeedTable) {
  struct Case {
    std::string up, down;
    int upSpeed, downSpeed;
    uint64_t send, recv;
  };
  // A non-zero up-speed or down-speed replaces the rate from the text and counts in Mbit/s: 8
  // gives 8,000,000 / 8 = 1,000,000 bytes per second, where the text '1' alone would give 125,000.
  // Units are case-sensitive in effect: 10 MBps is bytes and stays 10,000,000, while 1 Gbps is
  // bits and becomes 125,000,000.
  const Case cases[] = {
      {"100", "200", 0, 0, 12'500'000, 25'000'000},     // a bare number is Mbit/s
      {"100", "200", 100, 0, 12'500'000, 25'000'000},   // up-speed 100: 12 500 000 bytes/s
      {"1", "1", 8, 16, 1'000'000, 2'000'000},
      {"10 MBps", "1 Gbps", 0, 0, 10'000'000, 125'000'000},
  };
  for (const auto& c : cases) {
    std::string yaml = "{name: h, server: s, port: 443, up: '" + c.up + "', down: '" + c.down + "'";
    // A speed of 0 leaves the key out of the YAML, so the rate comes from the text alone.
    if (c.upSpeed) yaml += ", up-speed: " + std::to_string(c.upSpeed);
    if (c.downSpeed) yaml += ", down-speed: " + std::to_string(c.downSpeed);
    auto h = HysteriaFromYAML(yaml + "}");
    ASSERT_TRUE(h) << yaml << ": " << h.error().Message();
    EXPECT_EQ((*h)->TransportClient().options().sendBPS, c.send) << yaml;
    EXPECT_EQ((*h)->TransportClient().options().recvBPS, c.recv) << yaml;
  }
}

TEST(HysteriaAdapter, SettingsHandedToTheClient) {
  const std::string base = "{name: h, server: s, port: 443, up: '10', down: '20'";
  struct Case {
    std::string extra;
    std::string protocol;
    uint64_t streamInit, streamMax, connInit, connMax;
    std::string auth;
    int hop;
  };
  // By default each initial window is a tenth of its maximum, rounded down: 15,728,640 gives
  // 1,572,864 and 67,108,864 gives 6,710,886. A configured value replaces the initial and the
  // maximum alike; recv-window-conn sets the stream pair and recv-window the connection pair.
  // Where both are given, obfs-protocol wins over protocol, and the decoded auth wins over
  // auth-str, so YWJj with other yields abc.
  const Case cases[] = {
      {"", "udp", 1'572'864, 15'728'640, 6'710'886, 67'108'864, "", 10},
      {", recv-window-conn: 1000", "udp", 1000, 1000, 6'710'886, 67'108'864, "", 10},
      {", recv-window: 5000", "udp", 1'572'864, 15'728'640, 5000, 5000, "", 10},
      {", protocol: udp, obfs-protocol: wechat-video", "wechat-video", 1'572'864, 15'728'640, 6'710'886, 67'108'864, "", 10},
      {", protocol: wechat-video, hop-interval: 3", "wechat-video", 1'572'864, 15'728'640, 6'710'886, 67'108'864, "", 3},
      {", auth: 'YWJj', auth-str: other", "udp", 1'572'864, 15'728'640, 6'710'886, 67'108'864, "abc", 10},
      {", auth-str: plain", "udp", 1'572'864, 15'728'640, 6'710'886, 67'108'864, "plain", 10},
  };
  for (const auto& c : cases) {
    auto h = HysteriaFromYAML(base + c.extra + "}");
    ASSERT_TRUE(h) << c.extra << ": " << h.error().Message();
    const auto& o = (*h)->TransportClient().options();
    EXPECT_EQ(o.protocol, c.protocol) << c.extra;
    EXPECT_EQ(o.quicConfig.initial_stream_receive_window, c.streamInit) << c.extra;
    EXPECT_EQ(o.quicConfig.max_stream_receive_window, c.streamMax) << c.extra;
    EXPECT_EQ(o.quicConfig.initial_connection_receive_window, c.connInit) << c.extra;
    EXPECT_EQ(o.quicConfig.max_connection_receive_window, c.connMax) << c.extra;
    EXPECT_EQ(std::string(o.auth.begin(), o.auth.end()), c.auth) << c.extra;
    EXPECT_EQ(o.hopInterval, std::chrono::seconds(c.hop)) << c.extra;
    // The keep-alive, datagram support and congestion factory do not depend on the row, so they
    // are checked against fixed expectations.
    EXPECT_EQ(o.quicConfig.keep_alive_period, std::chrono::seconds(10));
    EXPECT_GT(o.quicConfig.max_datagram_frame_size, 0u) << "datagrams on";
    EXPECT_TRUE(o.congestionFactory);
  }
  auto h = HysteriaFromYAML(
      "{name: h, server: '2001:db8::1', port: 443, up: '10', down: '20', obfs: key, ports: '1000-1002', "
      "fast-open: true, disable-mtu-discovery: true, alpn: [h3, x]}");
  ASSERT_TRUE(h) << h.error().Message();
  const auto& a = **h;
  // The address needs brackets around the IPv6 literal to set off the port. The TLS server name,
  // checked below, is the same literal without them.
  EXPECT_EQ(a.Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(a.TransportClient().options().serverAddr, "[2001:db8::1]:443");
  // The port list reaches the client as text and is not expanded into numbers at this point.
  EXPECT_EQ(a.TransportClient().options().serverPorts, "1000-1002");
  EXPECT_TRUE(a.TransportClient().options().fastOpen);
  EXPECT_TRUE(a.TransportClient().options().quicConfig.disable_path_mtu_discovery);
  EXPECT_TRUE(a.ProxyInfo().TFO) << "fast-open is also the base's fast open";
  auto* x = dynamic_cast<transport::hysteria::obfs::XPlusObfuscator*>(a.TransportClient().options().obfuscator.get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(std::string(x->Key().begin(), x->Key().end()), "key");
  EXPECT_EQ(a.TLSConfig().next_protos, (std::vector<std::string>{"h3", "x"}));
  EXPECT_EQ(a.TLSConfig().min_version, 0x0304);
  EXPECT_EQ(a.TLSConfig().server_name, "2001:db8::1");
  EXPECT_EQ(a.Type(), constant::AdapterType::Hysteria);
  EXPECT_TRUE(a.SupportUDP());
  EXPECT_FALSE(a.SupportUOT());
  auto d = HysteriaFromYAML("{name: h, server: s, port: 443, up: '10', down: '20', sni: n.example}");
  ASSERT_TRUE(d);
  // Without alpn in the YAML the single protocol hysteria is offered; a configured list, as in the
  // config above, replaces it.
  EXPECT_EQ((*d)->TLSConfig().next_protos, std::vector<std::string>{"hysteria"});
  EXPECT_EQ((*d)->TLSConfig().server_name, "n.example");
  EXPECT_FALSE((*d)->ProxyInfo().TFO);
}

TEST(HysteriaAdapter, CongestionFactoryFigures) {
  // 1 MB/s: the pacer starts with its largest burst, ten 1252-byte datagrams (2 ms at this
  // rate is less); at 12.5 MB/s 2 ms of the rate is the larger.
  struct Case {
    uint64_t bps, budget;
  };
  // Two milliseconds at 1,000,000 bytes per second is 2,000 bytes, below the floor of 10 * 1252 =
  // 12,520, so the floor applies. At 12,500,000 it is 25,000 bytes, which exceeds the floor.
  const Case cases[] = {{1'000'000, 12'520}, {12'500'000, 25'000}};
  for (const auto& c : cases) {
    auto cc = NewHysteriaCongestion(c.bps);
    ASSERT_NE(cc, nullptr);
    auto* b = dynamic_cast<transport::hysteria::congestion::BrutalSender*>(cc.get());
    ASSERT_NE(b, nullptr);
    // The acknowledgement rate starts at 1.0, so before any loss is seen the pacing rate equals
    // the configured one.
    EXPECT_EQ(b->AckRate(), 1.0);
    EXPECT_EQ(b->PacingRate(), c.bps) << "the rate over an acknowledgement rate of 1.0";
    EXPECT_EQ(b->Pacer().Budget(0), c.budget) << c.bps;
    EXPECT_EQ(b->Pacer().MaxDatagramSize(), 1252);
  }
  // A rate of zero produces no sender, so callers get null.
  EXPECT_EQ(NewHysteriaCongestion(0), nullptr);
}

TEST(HysteriaAdapter, ParserBuildsTheKind) {
  auto v = common::structure::LoadYAML("{name: h, type: hysteria, server: s, port: 443, up: '10', down: '20'}");
  ASSERT_TRUE(v);
  // This goes through the general parser, where the type key in the YAML selects the adapter, and
  // not through the helper above.
  auto p = parser::ParseProxy(*v);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Hysteria);
}

TEST(HysteriaAdapter, DialsThroughTheServerHalf) {
  // A real TCP echo stands behind the server, so the first dial below crosses the whole path:
  // adapter, server half, echo and back.
  auto echo = transport::hysteria::testing::StartTCPEcho();
  for (const char* obfs : {"", "xplus-key"}) {
    SCOPED_TRACE(obfs);
    auto sock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(sock);
    PacketConnPtr serverSide = *sock;
    if (*obfs) {
      serverSide = std::make_shared<transport::hysteria::conns::udp::ObfsUDPConn>(
          serverSide, std::make_shared<transport::hysteria::obfs::XPlusObfuscator>(
                          std::vector<uint8_t>(obfs, obfs + std::strlen(obfs))));
    }
    auto server = transport::hysteria::testing::TestServer::Start(serverSide);
    ASSERT_TRUE(server);
    std::string yaml = "{name: h, server: 127.0.0.1, port: " + std::to_string((*sock)->LocalAddr().Port()) +
                       ", up: '100', down: '100', auth: 'YWJj', sni: hysteria.test, skip-cert-verify: true";
    if (*obfs) yaml += std::string(", obfs: ") + obfs;
    auto h = HysteriaFromYAML(yaml + "}");
    ASSERT_TRUE(h) << h.error().Message();
    auto a = *h;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echo->port;
      auto c = co_await a->DialContext(Context(), m);
      // ASSERT macros contain a plain return, which a coroutine may not use, so HY_REQUIRE stands
      // in for them inside this lambda.
      HY_REQUIRE(c, c.error().Message());
      std::vector<uint8_t> data(50'000);
      for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
      HY_REQUIRE(co_await (*c)->Write(data), "write");
      std::vector<uint8_t> back(data.size());
      // A stream may hand back the echo in pieces, so reading goes on until all 50,000 bytes have
      // arrived.
      HY_REQUIRE(co_await ReadFull(**c, back), "read");
      EXPECT_EQ(back, data);

      // Neither host nor IP: the host text "<nil>".
      auto none = std::make_shared<constant::Metadata>();
      none->DstPort = 80;
      auto n = co_await a->DialContext(Context(), none);
      HY_REQUIRE(!n, "the server cannot reach <nil>");
      EXPECT_TRUE(n.error().Message().starts_with("connection rejected: ")) << n.error().Message();
      // The records are in dial order, so index 1 is the request without a destination. The size
      // check keeps that index valid.
      HY_REQUIRE(server->requests.size() >= 2, "two requests");
      const auto& req = server->requests[1];
      // In the recorded request three bytes come before the host text and two after it, so <nil>
      // makes a request of 3 + 5 + 2 = 10 bytes.
      EXPECT_EQ(std::string(req.begin() + 3, req.end() - 2), "<nil>");

      // A 2000-byte datagram into a 1500-byte buffer: 1500 bytes, the rest lost.
      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(192, 0, 2, 1);
      um->DstPort = 53;
      auto pc = co_await a->ListenPacketContext(Context(), um);
      HY_REQUIRE(pc, pc.error().Message());
      std::vector<uint8_t> big(2000, 0x5a);
      auto w = co_await (*pc)->WriteTo(big, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)));
      // The write reports all 2000 bytes; the cut to 1500 happens only at the reader's buffer.
      HY_REQUIRE(w && *w == 2000, (w ? "" : w.error().Message()));
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
      std::vector<uint8_t> small(1500);
      auto r = co_await (*pc)->ReadFrom(small);
      HY_REQUIRE(r, r.error().Message());
      EXPECT_EQ(r->n, 1500u);
      EXPECT_EQ(r->addr.String(), "192.0.2.1:53");
      // An IPv6 destination uses the same flow. Getting exactly 3 bytes from the next read also
      // shows that the 500 bytes cut off earlier do not turn up later.
      auto w6 = co_await (*pc)->WriteTo(std::vector<uint8_t>(3, 1), NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 443)));
      HY_REQUIRE(w6, w6.error().Message());
      auto r6 = co_await (*pc)->WaitReadFrom();
      HY_REQUIRE(r6, r6.error().Message());
      EXPECT_EQ(r6->data.size(), 3u);
      EXPECT_EQ(r6->addr.String(), "[2001:db8::1]:443");
      (void)(*pc)->Close();
      (void)(*c)->Close();

      EXPECT_TRUE(a->Close());
      // The metadata is the one that worked at the start, so the error can only come from the
      // adapter being closed.
      auto after = co_await a->DialContext(Context(), m);
      HY_REQUIRE(!after, "closed adapter");
      EXPECT_EQ(after.error().Message(), "closed");
      server->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
