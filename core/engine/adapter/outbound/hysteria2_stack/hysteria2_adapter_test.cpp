// The Hysteria2 adapter: construction in its order with its texts, the settings it hands the
// client (ports, hop intervals, rates, obfuscation, MTU, realm), and dials through the
// adapter to the Hysteria 2 library's server half.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/transport/hysteria2/testpeer_test.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace hy2 = transport::hysteria2;

// Builds the adapter from YAML text: the text is parsed, decoded into Hysteria2Option and handed
// to NewHysteria2, and the first step that fails returns its own error. The construction test
// looks only at those errors. The settings test reads ClientOptions() on the built adapter and
// ends with a realm dial that has to fail. The last test starts a server from the same library on
// a loopback socket and takes one adapter through a TCP stream, a UDP flow and Close(), after
// which dialing must fail.
Result<std::shared_ptr<Hysteria2>> FromYAML(const std::string& text) {
  auto v = common::structure::LoadYAML(text);
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<Hysteria2Option>(*v);
  if (!o) return o.error();
  return NewHysteria2(std::move(*o));
}

TEST(Hysteria2Adapter, ConstructionErrorsInOrder) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: accepted
  };
  // Several rows carry two faults at once, and the text that comes back shows which check ran
  // first. With the same bad ECH config, a row that also has the pin zz reports the fingerprint,
  // and the row without it reports the base64 failure.
  const Case cases[] = {
      {"{name: h, server: s, port: 443}", ""},
      {"{name: h, server: s}", "invalid port"},
      {"{name: h, server: s, ports: '*'}", "invalid port"},  // an empty list
      {"{name: h, server: s, ports: '443'}", ""},
      // Before any TLS work: the bad pin is never looked at.
      {"{name: h, server: s, port: 443, obfs: gecko, fingerprint: zz}", "missing obfs password"},
      {"{name: h, server: s, port: 443, obfs: Salamander, obfs-password: p}", "unknown obfs type: Salamander"},
      {"{name: h, server: s, port: 443, obfs: xplus, obfs-password: p, fingerprint: zz}", "unknown obfs type: xplus"},
      // The TLS step before ECH.
      {"{name: h, server: s, port: 443, fingerprint: zz, ech-opts: {enable: true, config: '%%%'}}", "fingerprint"},
      {"{name: h, server: s, port: 443, ech-opts: {enable: true, config: '%%%'}}", "base64 decode ech config string failed"},
      {"{name: h, server: s, ports: 'x-y'}", "invalid range"},
      {"{name: h, server: s, ports: '443', hop-interval: abc}", "invalid range: abc"},
      // The interval is read only with a port list.
      {"{name: h, server: s, port: 443, hop-interval: abc}", ""},
      // The client's range rule.
      {"{name: h, server: s, port: 443, obfs: gecko, obfs-password: p, obfs-min-packet-size: 600, "
       "obfs-max-packet-size: 500}",
       "gecko: invalid packet size range"},
      // Realm settings without enable are not looked at.
      {"{name: h, server: s, port: 443, realm-opts: {enable: false, server-url: x, fingerprint: zz}}", ""},
      {"{name: h, server: s, port: 443, realm-opts: {enable: true, server-url: x, fingerprint: zz}}", "fingerprint"},
      // Bandwidth texts never fail.
      {"{name: h, server: s, port: 443, up: abc, down: '%'}", ""},
  };
  for (const auto& c : cases) {
    auto h = FromYAML(c.yaml);
    if (c.err.empty()) {
      EXPECT_TRUE(h) << c.yaml << ": " << (h ? "" : h.error().Message());
      continue;
    }
    EXPECT_FALSE(h) << c.yaml;
    if (!h) {
      // A substring is enough here, so wording that other layers put around the phrase does not
      // break the row.
      EXPECT_NE(h.error().Message().find(c.err), std::string::npos) << c.yaml << ": " << h.error().Message();
    }
  }
}

TEST(Hysteria2Adapter, WhatTheClientGets) {
  struct Case {
    std::string extra;
    std::vector<uint16_t> ports;
    std::chrono::seconds hop, hopMax;
  };
  // Ports are expanded in the order written and duplicates stay, so 1000-1002/1001 yields four
  // entries with 1001 twice. A single interval sets both bounds: 40 gives 40s and 40s, while 3 and
  // 1 are raised to 5s. A reversed range is put in order, so 60-10 becomes 10s to 60s, and 0 or no
  // interval gives 30s. With only a port, the list stays empty.
  const Case cases[] = {
      {"ports: '1000-1002/1001'", {1000, 1001, 1002, 1001}, 30s, 30s},
      {"ports: '443,8443-8444'", {443, 8443, 8444}, 30s, 30s},
      {"ports: '443', hop-interval: '3'", {443}, 5s, 5s},
      {"ports: '443', hop-interval: '1'", {443}, 5s, 5s},
      {"ports: '443', hop-interval: '10-60'", {443}, 10s, 60s},
      {"ports: '443', hop-interval: '60-10'", {443}, 10s, 60s},
      {"ports: '443', hop-interval: '0'", {443}, 30s, 30s},
      {"ports: '443', hop-interval: '40'", {443}, 40s, 40s},
      {"port: 443", {}, 30s, 30s},
  };
  for (const auto& c : cases) {
    auto h = FromYAML("{name: h, server: 'example.com', " + c.extra + "}");
    ASSERT_TRUE(h) << c.extra << ": " << h.error().Message();
    const auto& o = (*h)->ClientOptions();
    EXPECT_EQ(o.serverPorts, c.ports) << c.extra;
    EXPECT_EQ(o.hopInterval, c.hop) << c.extra;
    EXPECT_EQ(o.hopIntervalMax, c.hopMax) << c.extra;
  }
  auto h = FromYAML(
      "{name: h, server: '::1', port: 8443, up: '100 Mbps', down: abc, password: secret, obfs: gecko, "
      "obfs-password: op, obfs-min-packet-size: 600, obfs-max-packet-size: 900, sni: hy2.test, alpn: [h3, x], "
      "initial-stream-receive-window: 1000, max-connection-receive-window: 3000, handshake-timeout: 7, "
      "realm-opts: {enable: false, realm-id: r}}");
  ASSERT_TRUE(h) << h.error().Message();
  const auto& o = (*h)->ClientOptions();
  // The bare IPv6 literal is put in brackets before the port is joined on, since ::1:8443 could be
  // read as an address by itself. The adapter and its client must hold the same text.
  EXPECT_EQ(o.serverAddr, "[::1]:8443");
  EXPECT_EQ((*h)->Addr(), "[::1]:8443");
  // Mbps counts bits: 100,000,000 / 8 = 12,500,000 bytes per second.
  EXPECT_EQ(o.sendBPS, 12'500'000u);
  // The unreadable text abc turns into a rate of 0 and not into an error.
  EXPECT_EQ(o.recvBPS, 0u);
  EXPECT_EQ(o.password, "secret");
  // The obfs type decides which password field is filled, and the other one stays empty. The
  // salamander config further down checks the reverse.
  EXPECT_EQ(o.geckoPassword, "op");
  EXPECT_EQ(o.salamanderPassword, "");
  EXPECT_EQ(o.geckoMinPacketSize, 600);
  EXPECT_EQ(o.geckoMaxPacketSize, 900);
  EXPECT_EQ(o.tls->server_name, "hy2.test");
  // 0x0304 is TLS 1.3, the lowest version QUIC can run on.
  EXPECT_EQ(o.tls->min_version, 0x0304);
  EXPECT_EQ(o.tls->next_protos, (std::vector<std::string>{"h3", "x"}));
  EXPECT_EQ(o.quic.initial_stream_receive_window, 1000u);
  EXPECT_EQ(o.quic.max_connection_receive_window, 3000u);
  EXPECT_EQ(o.handshakeTimeout, 7s);
  // The YAML sets no udp-mtu, so this is the default. It is also written back into the stored
  // option, which keeps Option() and the client in agreement.
  EXPECT_EQ(o.udpMTU, 1197u);
  EXPECT_EQ((*h)->Option().UdpMTU, 1197);
  EXPECT_FALSE(o.realm);
  // The BBR hook is handed over even though up gave a fixed rate of 12,500,000.
  EXPECT_TRUE(o.setBBR);
  EXPECT_TRUE((*h)->SupportUDP());

  auto s = FromYAML("{name: h, server: s, port: 1, obfs: salamander, obfs-password: pw12, udp-mtu: 1300}");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ClientOptions().salamanderPassword, "pw12");
  EXPECT_EQ((*s)->ClientOptions().geckoPassword, "");
  EXPECT_EQ((*s)->ClientOptions().udpMTU, 1300u);
  EXPECT_EQ((*s)->ClientOptions().tls->server_name, "s");  // the server when sni is empty
  EXPECT_EQ((*s)->ClientOptions().tls->next_protos, std::vector<std::string>{"h3"});  // the library's default

  // The realm record only with enable; until the realm client exists a dial says so.
  auto r = FromYAML(
      "{name: h, server: 127.0.0.1, port: 1, realm-opts: {enable: true, server-url: 'https://realm.test', token: t, "
      "realm-id: r1, stun-servers: ['127.0.0.1:3478'], sni: realm.test}}");
  ASSERT_TRUE(r) << r.error().Message();
  const auto& ro = (*r)->ClientOptions().realm;
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->serverURL, "https://realm.test");
  EXPECT_EQ(ro->token, "t");
  EXPECT_EQ(ro->realmID, "r1");
  EXPECT_EQ(ro->stunServers, std::vector<std::string>{"127.0.0.1:3478"});
  EXPECT_EQ(ro->http.tls->server_name, "realm.test");
  // The realm's HTTP client has TLS settings separate from the proxy's: its server name comes from
  // realm-opts, and no minimum version is set, unlike the 0x0304 on the QUIC side.
  EXPECT_EQ(ro->http.tls->min_version, 0);
  EXPECT_EQ(ro->http.maxIdleConns, 100);
  EXPECT_EQ(ro->http.idleConnTimeout, 90s);
  EXPECT_EQ(ro->http.tlsHandshakeTimeout, 10s);
  EXPECT_EQ(ro->http.expectContinueTimeout, 1s);
  EXPECT_TRUE(ro->http.attemptHTTP2);
  EXPECT_EQ(ro->ipVersion, 0);
  // Construction accepts the realm settings, so the failure has to come from the dial, as an error
  // that mentions the realm and within the time limit.
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = 80;
    auto c = co_await (*r)->DialContext(Context(), m);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_NE(c.error().Message().find("realm"), std::string::npos) << c.error().Message();
    }
  }));
}

TEST(Hysteria2Adapter, DialsThroughTheLibraryServer) {
  const char* obfs[] = {"", "salamander"};
  for (const char* ob : obfs) {
    auto handler = std::make_shared<hy2::testing::EchoHandler>();
    hy2::ServerOptions so;
    so.tls = hy2::testing::ServerTLS();
    // The password a client logs in with selects the user name the handler sees, which is why
    // carol is expected in handler->users below.
    so.users = {{"secret", "carol"}};
    so.handler = handler;
    if (*ob) so.salamanderPassword = "obfs-pw";
    auto srv = hy2::NewServer(so);
    ASSERT_TRUE(srv);
    // Port 0 lets the system pick a free port, which is read back for the YAML.
    auto sock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(sock);
    ASSERT_TRUE((*srv)->Start(*sock));
    std::string yaml = "{name: h, server: 127.0.0.1, port: " + std::to_string((*sock)->LocalAddr().Port()) +
                       ", password: secret, sni: hy2.test, skip-cert-verify: true, handshake-timeout: 30";
    if (*ob) yaml += ", obfs: salamander, obfs-password: obfs-pw";
    auto h = FromYAML(yaml + "}");
    ASSERT_TRUE(h) << h.error().Message();
    auto a = *h;
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "echo.test";
      m->DstPort = 7;
      auto c = co_await a->DialContext(Context(), m);
      if (!c) {
        // ASSERT macros contain a plain return, which a coroutine may not use, so the failure is
        // recorded and co_return leaves.
        ADD_FAILURE() << ob << ": " << c.error().Message();
        co_return;
      }
      std::vector<uint8_t> data(200'000);
      // The pattern repeats only every 256 bytes, so most lost or swapped pieces of the stream
      // show up in the comparison.
      for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
      EXPECT_TRUE(co_await (*c)->Write(data));
      std::vector<uint8_t> back(data.size());
      EXPECT_TRUE(co_await ReadFull(**c, back));
      EXPECT_EQ(back, data);
      (void)(*c)->Close();

      // With neither host nor IP, the dial may succeed or fail. What counts is the address the
      // server records, checked after the run as <nil>:80.
      auto none = std::make_shared<constant::Metadata>();
      none->DstPort = 80;
      auto n = co_await a->DialContext(Context(), none);
      if (n) (void)(*n)->Close();

      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(192, 0, 2, 1);
      um->DstPort = 53;
      auto pc = co_await a->ListenPacketContext(Context(), um);
      if (!pc) {
        ADD_FAILURE() << pc.error().Message();
        co_return;
      }
      const NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 1), 53));
      // At the default UDP MTU of 1197, 5000 bytes cannot fit one datagram and need at least five
      // pieces, so the echo also exercises splitting and joining.
      std::vector<uint8_t> big(5000, 0x5a), got(65535);
      bool echoed = false;
      // Datagrams may be lost, and one lost piece loses the whole message, so it is sent up to ten
      // times. Ten waits of 3s stay well inside the 120s limit.
      for (int i = 0; i < 10 && !echoed; i++) {
        auto w = co_await (*pc)->WriteTo(big, to);
        EXPECT_TRUE(w) << (w ? "" : w.error().Message());
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 3s);
        auto r = co_await (*pc)->ReadFrom(got);
        if (!r) continue;
        echoed = true;
        EXPECT_EQ(r->n, big.size());
        EXPECT_EQ(r->addr.String(), "192.0.2.1:53");
      }
      EXPECT_TRUE(echoed);
      (void)(*pc)->Close();

      EXPECT_TRUE(a->Close());
      // A closed adapter must not reconnect: the same metadata that worked at the start now gets
      // the close reason as its error.
      auto after = co_await a->DialContext(Context(), m);
      EXPECT_FALSE(after);
      if (!after) {
        EXPECT_EQ(after.error().Message(), "proxy removed");
      }
    }));
    // The size is asserted first because the lines below index the records, which follow the order
    // of the dials: the echo stream, then the one without a destination.
    ASSERT_GE(handler->addrs.size(), 2u);
    EXPECT_EQ(handler->addrs[0], "echo.test:7");
    EXPECT_EQ(handler->addrs[1], "<nil>:80");
    EXPECT_EQ(handler->users[0], "carol");
    (void)(*srv)->Close();
    (void)(*sock)->Close();
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
