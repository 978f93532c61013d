// The OpenVPN outbound against openvpn 2.6 as a server in a network namespace of the test's
// own, over a UDP and a TCP link: TCP and UDP through the tunnel to echoes on the server's
// side (10.8.0.1), two first dials making one session, a silent server ending the session by
// the ping-restart watchdog, a relay that goes silent ending it likewise after pings kept it
// while idle, and RESTART from the server's management interface ending it, after
// which the next dial opens a new session.
// Needs root, openvpn, ncat and socat; without them the test fails.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/openvpn.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/dns/tunneldialer/tunneldialer.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/openvpn/server_fixture_test.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace itd = zup::interop::dialer;
namespace ovt = transport::openvpn::testing;

Duration Scaled(std::chrono::milliseconds d) { return std::chrono::duration_cast<Duration>(itd::ScaledTimeout(d)); }

MetadataPtr To(uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = IP::V4(10, 8, 0, 1);
  m->DstPort = port;
  return m;
}

uint8_t Pattern(size_t i) { return uint8_t((i * 13 + 5) & 0xff); }

// `size` bytes written and read back through the TCP echo; the bytes that came back right.
awaitable<size_t> EchoThrough(std::shared_ptr<OpenVPN> w, size_t size) {
  auto c = co_await w->DialContext(Context(), To(7000));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return 0;
  auto conn = *c;
  auto writer = [](ConnPtr conn, size_t size) -> awaitable<void> {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = Pattern(i);
    for (size_t off = 0; off < size;) {
      auto n = co_await conn->Write(std::span<const uint8_t>(b.data() + off, std::min<size_t>(16384, size - off)));
      if (!n) {
        ADD_FAILURE() << "write at " << off << ": " << n.error().Message();
        co_return;
      }
      off += *n;
    }
  };
  Spawn(writer(conn, size));
  std::vector<uint8_t> b(65536);
  size_t got = 0, good = 0;
  (void)conn->SetReadDeadline(SteadyClock::now() + Scaled(30s));
  while (got < size) {
    auto n = co_await conn->Read(b);
    if (!n) {
      ADD_FAILURE() << "read at " << got << ": " << n.error().Message();
      break;
    }
    for (size_t i = 0; i < *n; ++i) good += b[i] == Pattern(got + i);
    got += *n;
  }
  (void)conn->Close();
  co_return good;
}

// One datagram through the UDP echo; the text that came back.
awaitable<std::string> UdpThrough(std::shared_ptr<OpenVPN> w, std::string text) {
  auto m = To(7001);
  auto pc = co_await w->ListenPacketContext(Context(), m);
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (!pc) co_return "";
  std::vector<uint8_t> b(2000);
  std::string got;
  for (int i = 0; i < 10 && got.empty(); ++i) {
    (void)co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                  NetAddr("udp", AddrPort(IP::V4(10, 8, 0, 1), 7001)));
    (void)(*pc)->SetReadDeadline(SteadyClock::now() + 2s);
    auto d = co_await (*pc)->ReadFrom(b);
    if (d) got.assign(reinterpret_cast<char*>(b.data()), d->n);
  }
  (void)(*pc)->Close();
  co_return got;
}

class OpenVPNOutboundServer : public ::testing::TestWithParam<bool> {};

TEST_P(OpenVPNOutboundServer, TrafficSessionsAndRestart) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool tcp = GetParam();
  std::string why;
  ASSERT_TRUE(ovt::EnterNamespace(&why)) << why;
  const auto& m = ovt::TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const std::string dir = itd::TempDir::Lasting().path();
  auto tcp_echo = itd::Peer::Start({"ncat", "--listen", "--keep-open", "--exec", "/bin/cat", "0.0.0.0", "7000"},
                                   "127.0.0.1", 7000, dir + "/ncat-tcp.log", &why);
  ASSERT_TRUE(tcp_echo) << why;
  auto udp_echo = itd::Peer::Start({"socat", "UDP4-RECVFROM:7001,fork", "PIPE"}, [] { return true; }, "start",
                                   dir + "/socat-udp.log", &why);
  ASSERT_TRUE(udp_echo) << why;
  const uint16_t port = itd::FreePort();
  // The server pings every second, so only a silent server trips the watchdog.
  const ovt::Server server = ovt::StartServer(
      {tcp ? "outbound-tcp" : "outbound-udp", tcp, port, "AES-128-GCM", "", "tls-crypt", "server", {"--keepalive", "1", "30"}});
  ASSERT_TRUE(server.peer) << server.why;

  OpenVPNOption o;
  o.Name = "ov";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Proto = tcp ? "tcp" : "udp";
  o.CA = ovt::ReadFile(m.dir + "/ca.crt");
  o.Cert = m.client_cert_pem;
  o.Key = m.client_key_pem;
  o.TLSCrypt = ovt::ReadFile(m.dir + "/ta.key");
  o.PingRestart = 3;
  o.Ping = 1;
  auto w = NewOpenVPN(o);
  ASSERT_TRUE(w) << w.error().Message();

  ASSERT_TRUE(RunFor(Scaled(120s), [&]() -> awaitable<void> {
    // Two first dials at once: one session, both through it.
    size_t a = 0, b = 0;
    int done = 0;
    common::net::deadline::Event both;
    auto one = [](std::shared_ptr<OpenVPN> w, size_t* out, int* done, common::net::deadline::Event* ev) -> awaitable<void> {
      *out = co_await EchoThrough(w, 256 << 10);
      if (++*done == 2) ev->Fire();
    };
    Spawn(one(*w, &a, &done, &both));
    Spawn(one(*w, &b, &done, &both));
    (void)co_await common::net::deadline::WaitAny(&both);
    EXPECT_EQ(a, size_t(256 << 10));
    EXPECT_EQ(b, size_t(256 << 10));
    EXPECT_EQ((*w)->SessionsForTest(), 1);
    EXPECT_EQ(co_await UdpThrough(*w, "datagram through the tunnel"), "datagram through the tunnel");
    // Idle for longer than the watchdog period: the server's pings keep the session.
    co_await SleepFor(4s);
    EXPECT_NE((*w)->ClientForTest(), nullptr) << ovt::ReadFile(server.log);

    // A silent server: the watchdog ends the session within two periods.
    ::kill(server.peer->pid(), SIGSTOP);
    const auto stopped = SteadyClock::now();
    while ((*w)->ClientForTest() && SteadyClock::now() - stopped < Scaled(30s)) co_await SleepFor(100ms);
    const auto silent = SteadyClock::now() - stopped;
    ::kill(server.peer->pid(), SIGCONT);
    EXPECT_EQ((*w)->ClientForTest(), nullptr);
    EXPECT_GE(silent, 2s);
    // The next dial opens a new session.
    EXPECT_EQ(co_await EchoThrough(*w, 64 << 10), size_t(64 << 10)) << ovt::ReadFile(server.log);
    EXPECT_EQ((*w)->SessionsForTest(), 2);
  })) << ovt::ReadFile(server.log);
  EXPECT_TRUE((*w)->Close());
}

INSTANTIATE_TEST_SUITE_P(Links, OpenVPNOutboundServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "tcp" : "udp"); });


// The user-name road: no client certificate, the server's script checks the name and password
// (openvpn answers a wrong pair with AUTH_FAILED), and LZO framing with compressed packets from
// the server (`comp-lzo yes`): the echoed pattern compresses well.
TEST(OpenVPNOutboundServerUser, PasswordAndCompression) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string why;
  ASSERT_TRUE(ovt::EnterNamespace(&why)) << why;
  const auto& m = ovt::TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const std::string dir = itd::TempDir::Lasting().path();
  auto tcp_echo = itd::Peer::Start({"ncat", "--listen", "--keep-open", "--exec", "/bin/cat", "0.0.0.0", "7000"},
                                   "127.0.0.1", 7000, dir + "/ncat-tcp-user.log", &why);
  ASSERT_TRUE(tcp_echo) << why;
  const std::string script = dir + "/openvpn-check-user.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = alice ] && [ \"$(sed -n 2p \"$1\")\" = secret ]\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const uint16_t port = itd::FreePort();
  const ovt::Server server = ovt::StartServer(
      {"outbound-user", false, port, "AES-256-GCM", "", "", "server",
       {"--script-security", "2", "--auth-user-pass-verify", script, "via-file", "--verify-client-cert", "none",
        "--comp-lzo", "yes", "--allow-compression", "yes"}});
  ASSERT_TRUE(server.peer) << server.why;

  auto make = [&](const std::string& password) {
    OpenVPNOption o;
    o.Name = "ov-user";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.CA = ovt::ReadFile(m.dir + "/ca.crt");
    o.Username = "alice";
    o.Password = password;
    o.Cipher = "AES-256-GCM";
    o.CompLZO = "yes";
    return NewOpenVPN(o);
  };
  auto good = make("secret");
  auto bad = make("wrong");
  ASSERT_TRUE(good && bad) << (good ? bad.error().Message() : good.error().Message());
  ASSERT_TRUE(RunFor(Scaled(90s), [&]() -> awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(*good, 512 << 10), size_t(512 << 10)) << ovt::ReadFile(server.log);
    auto c = co_await (*bad)->DialContext(Context(), To(7000));
    EXPECT_FALSE(c) << "a wrong password let through";
    if (!c) {
      EXPECT_NE(c.error().Message().find("openvpn authentication failed"), std::string::npos) << c.error().Message();
    }
    EXPECT_EQ((*bad)->ClientForTest(), nullptr);
  })) << ovt::ReadFile(server.log);
  EXPECT_NE(ovt::ReadFile(server.log).find("alice"), std::string::npos);
  (void)(*good)->Close();
  (void)(*bad)->Close();
}
// With remote-dns-resolve a destination name is resolved by the outbound's own name server
// through the tunnel (dnsmasq on the server's tunnel address), even when the engine already
// holds an address for it; without an IPv6 prefix pushed no AAAA question is asked.
TEST(OpenVPNOutboundServerDns, TunnelResolver) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string why;
  ASSERT_TRUE(ovt::EnterNamespace(&why)) << why;
  config::InitNameServerListParser();
  dns::InstallTunnelDNSDialer();
  const auto& m = ovt::TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const std::string dir = itd::TempDir::Lasting().path();
  auto tcp_echo = itd::Peer::Start({"ncat", "--listen", "--keep-open", "--exec", "/bin/cat", "0.0.0.0", "7000"},
                                   "127.0.0.1", 7000, dir + "/ncat-tcp-dns.log", &why);
  ASSERT_TRUE(tcp_echo) << why;
  const uint16_t port = itd::FreePort();
  const ovt::Server server = ovt::StartServer({"outbound-dns", false, port, "AES-128-GCM", "", "", "server", {}});
  ASSERT_TRUE(server.peer) << server.why;
  // The tunnel address exists now, so dnsmasq can bind to it.
  const std::string dns_log = dir + "/dnsmasq-openvpn.log";
  auto dnsmasq = itd::Peer::Start({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                   "--listen-address=10.8.0.1", "--port=53", "--address=/named.test/10.8.0.1",
                                   "--log-queries", "--log-facility=" + dns_log, "--pid-file="},
                                  [dns_log] { return ovt::ReadFile(dns_log).find("started") != std::string::npos; },
                                  "dnsmasq started", dir + "/dnsmasq-openvpn.out", &why);
  ASSERT_TRUE(dnsmasq) << why;

  OpenVPNOption o;
  o.Name = "ov-dns";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.CA = ovt::ReadFile(m.dir + "/ca.crt");
  o.Cert = m.client_cert_pem;
  o.Key = m.client_key_pem;
  o.RemoteDnsResolve = true;
  o.Dns = {"10.8.0.1"};
  auto w = NewOpenVPN(o);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(Scaled(60s), [&]() -> awaitable<void> {
    auto to = To(7000);
    to->DstIP = IP::V4(192, 0, 2, 99);  // what the engine holds; the tunnel's answer wins
    to->Host = "named.test";
    auto c = co_await (*w)->DialContext(Context(), to);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    const std::string hello = "through the tunnel resolver";
    auto n = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    EXPECT_TRUE(n);
    std::string got;
    std::vector<uint8_t> b(256);
    (void)(*c)->SetReadDeadline(SteadyClock::now() + Scaled(10s));
    while (got.size() < hello.size()) {
      auto r = co_await (*c)->Read(b);
      if (!r) break;
      got.append(reinterpret_cast<char*>(b.data()), *r);
    }
    EXPECT_EQ(got, hello);
    (void)(*c)->Close();
  })) << ovt::ReadFile(server.log);
  const std::string asked = ovt::ReadFile(dns_log);
  EXPECT_NE(asked.find("query[A] named.test from 10.8.0.2"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("query[AAAA]"), std::string::npos) << asked;
  (void)(*w)->Close();
}

// The server's management interface ends the session with RESTART (client-kill): the
// outbound's session stops, and the next dial opens a new one through which data flows.
TEST(OpenVPNOutboundServerKill, RestartThenRedial) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string why;
  ASSERT_TRUE(ovt::EnterNamespace(&why)) << why;
  const auto& m = ovt::TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const std::string dir = itd::TempDir::Lasting().path();
  auto tcp_echo = itd::Peer::Start({"ncat", "--listen", "--keep-open", "--exec", "/bin/cat", "0.0.0.0", "7000"},
                                   "127.0.0.1", 7000, dir + "/ncat-tcp-kill.log", &why);
  ASSERT_TRUE(tcp_echo) << why;
  const uint16_t port = itd::FreePort();
  const uint16_t mport = itd::FreePort();
  const ovt::Server server = ovt::StartServer({"outbound-kill", false, port, "AES-128-GCM", "", "", "server",
                                               {"--management", "127.0.0.1", std::to_string(mport)}});
  ASSERT_TRUE(server.peer) << server.why;
  OpenVPNOption o;
  o.Name = "ov-kill";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.CA = ovt::ReadFile(m.dir + "/ca.crt");
  o.Cert = m.client_cert_pem;
  o.Key = m.client_key_pem;
  auto w = NewOpenVPN(o);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(Scaled(60s), [&]() -> awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(*w, 64 << 10), size_t(64 << 10));
    const auto first = (*w)->ClientForTest();
    EXPECT_NE(first, nullptr);
    const std::string cid = ovt::ManagedClientID(mport);
    EXPECT_FALSE(cid.empty()) << ovt::Manage(mport, "status 2");
    if (cid.empty()) co_return;
    EXPECT_NE(ovt::Manage(mport, "client-kill " + cid).find("SUCCESS"), std::string::npos);
    const auto killed = SteadyClock::now();
    while ((*w)->ClientForTest() == first && SteadyClock::now() - killed < Scaled(10s)) co_await SleepFor(20ms);
    EXPECT_NE((*w)->ClientForTest(), first) << "the session outlived RESTART";
    if (first) {
      EXPECT_NE(first->LastRekeyError().Message().find("openvpn server terminated the control session: RESTART"),
                std::string::npos)
          << first->LastRekeyError().Message();
    }
    EXPECT_EQ(co_await EchoThrough(*w, 64 << 10), size_t(64 << 10)) << ovt::ReadFile(server.log);
    EXPECT_EQ((*w)->SessionsForTest(), 2);
  })) << ovt::ReadFile(server.log);
  (void)(*w)->Close();
}

// A UDP relay between the client and the server that counts the client's datagrams and can
// go silent (then it drops everything, both ways).
struct SilentRelay {
  UDPConnPtr front, back;
  NetAddr server, client;
  bool silent = false;
  int from_client = 0;

  static awaitable<void> Forward(SilentRelay* r) {
    std::vector<uint8_t> b(65536);
    while (true) {
      auto d = co_await r->front->ReadFrom(b);
      if (!d) co_return;
      r->client = d->addr;
      ++r->from_client;
      if (!r->silent) (void)co_await r->back->WriteTo(std::span<const uint8_t>(b.data(), d->n), r->server);
    }
  }
  static awaitable<void> Back(SilentRelay* r) {
    std::vector<uint8_t> b(65536);
    while (true) {
      auto d = co_await r->back->ReadFrom(b);
      if (!d) co_return;
      if (!r->silent) (void)co_await r->front->WriteTo(std::span<const uint8_t>(b.data(), d->n), r->client);
    }
  }
};

// Keep-alive through a relay: an idle session sends a ping within 1-2 ping periods; when the
// relay goes silent the ping-restart watchdog ends the session between 1 and 2 of its periods
// after the last packet, and once the relay passes packets again the next dial opens a new
// session.
TEST(OpenVPNOutboundServerRelay, PingsAndSilence) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string why;
  ASSERT_TRUE(ovt::EnterNamespace(&why)) << why;
  const auto& m = ovt::TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const std::string dir = itd::TempDir::Lasting().path();
  auto tcp_echo = itd::Peer::Start({"ncat", "--listen", "--keep-open", "--exec", "/bin/cat", "0.0.0.0", "7000"},
                                   "127.0.0.1", 7000, dir + "/ncat-tcp-relay.log", &why);
  ASSERT_TRUE(tcp_echo) << why;
  const uint16_t port = itd::FreePort();
  // The server pings every second, so only a silent relay trips the watchdog.
  const ovt::Server server = ovt::StartServer(
      {"outbound-relay", false, port, "AES-128-GCM", "", "", "server", {"--keepalive", "1", "30"}});
  ASSERT_TRUE(server.peer) << server.why;
  SilentRelay relay;
  auto front = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto back = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(front && back);
  relay.front = *front;
  relay.back = *back;
  relay.server = NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
  OpenVPNOption o;
  o.Name = "ov-relay";
  o.Server = "127.0.0.1";
  o.Port = relay.front->LocalAddr().Port();
  o.CA = ovt::ReadFile(m.dir + "/ca.crt");
  o.Cert = m.client_cert_pem;
  o.Key = m.client_key_pem;
  o.Ping = 1;
  o.PingRestart = 3;
  auto w = NewOpenVPN(o);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(RunFor(Scaled(90s), [&]() -> awaitable<void> {
    Spawn(Context(), SilentRelay::Forward(&relay));
    Spawn(Context(), SilentRelay::Back(&relay));
    EXPECT_EQ(co_await EchoThrough(*w, 16 << 10), size_t(16 << 10));
    // Idle: pings only (and the acknowledgements of the server's control packets).
    co_await SleepFor(500ms);
    const int before = relay.from_client;
    co_await SleepFor(4500ms);
    const int idle = relay.from_client - before;
    EXPECT_GE(idle, 2) << "no pings from an idle session";
    EXPECT_LE(idle, 8) << "more than pings from an idle session";
    EXPECT_NE((*w)->ClientForTest(), nullptr) << "the server's pings did not keep the session";

    relay.silent = true;
    const auto silenced = SteadyClock::now();
    while ((*w)->ClientForTest() && SteadyClock::now() - silenced < Scaled(30s)) co_await SleepFor(50ms);
    const auto took = SteadyClock::now() - silenced;
    EXPECT_EQ((*w)->ClientForTest(), nullptr);
    EXPECT_GE(took, 2s);  // at least one period after the last packet, which came within a second
    EXPECT_LT(took, Scaled(9s));
    // The next session comes from a new port, as an openvpn client's would: the relay's side
    // towards the server takes one too.
    (void)relay.back->Close();
    auto fresh = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(fresh);
    if (!fresh) co_return;
    relay.back = *fresh;
    Spawn(Context(), SilentRelay::Back(&relay));
    relay.silent = false;
    EXPECT_EQ(co_await EchoThrough(*w, 16 << 10), size_t(16 << 10)) << ovt::ReadFile(server.log);
    EXPECT_EQ((*w)->SessionsForTest(), 2);
    (void)relay.front->Close();
    (void)relay.back->Close();
  })) << ovt::ReadFile(server.log);
  (void)(*w)->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound
