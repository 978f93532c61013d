// The TrustTunnel inbound with the TrustTunnel outbound from its YAML mapping: streams and
// datagrams through our server to local echoes, refusals, the network rules, addresses that
// fail, and the "trusttunnel" kind through the listeners factory.

#include "core/engine/adapter/outbound/trusttunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/listener/trusttunnel/trusttunnel.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::trusttunnel {
namespace {

using namespace std::chrono_literals;
namespace outbound = adapter::outbound;
namespace pki = zup::interop::dialer;

// A coroutine can't use the plain return inside gtest's ASSERT macros, so this records the failure
// and leaves with co_return. It ends only the coroutine it stands in: a failure inside Echo
// returns to the test, which goes on. msg is evaluated only when cond is false, which is why
// callers may pass conn.error().Message() there.
#define CO_REQUIRE(cond, msg)                                                    \
  do {                                                                           \
    if (!(cond)) {                                                               \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                 \
    }                                                                            \
  } while (0)

// The pair is made on the first call and kept, so the records and YAML entries of this program
// carry the same certificate and key.
const pki::TestCert& Cert() {
  static const auto c = [] {
    pki::LeafSpec spec;
    spec.common_name = "trusttunnel.test";
    spec.dns = {"trusttunnel.test", "127.0.0.1"};
    return pki::MakeCert(spec, nullptr);
  }();
  return c;
}

// Port 0 lets the kernel pick a free port. Network stays empty, which means TCP only, so a test
// that needs UDP has to set it. The second password holds a colon because Basic credentials are
// joined as name:password, and only the first colon may split them.
TrustTunnelServer Record(std::string listen = "127.0.0.1:0") {
  TrustTunnelServer r;
  r.Enable = true;
  r.Listen = std::move(listen);
  r.Users = {{"user", "pass"}, {"other", "pa:ss"}};
  r.Certificate = Cert().cert_pem;
  r.PrivateKey = Cert().key_pem;
  return r;
}

// Only the port of addr is used; the host is fixed to 127.0.0.1. addr must be a valid host:port,
// since the split result is read unchecked. extra is pasted in before the closing brace, so it is
// either empty or starts with a comma.
Result<std::shared_ptr<outbound::TrustTunnel>> Client(const std::string& addr, const std::string& extra) {
  auto hp = SplitHostPort(addr);
  auto v = common::structure::LoadYAML("{name: out, type: trusttunnel, server: 127.0.0.1, port: " + hp->second +
                                       ", skip-cert-verify: true, udp: true" + extra + "}");
  if (!v) return v.error();
  auto o = outbound::option::DecodeProxyOption<outbound::TrustTunnelOption>(*v);
  if (!o) return o.error();
  return outbound::NewTrustTunnel(std::move(*o));
}

// The term i * 17 alone repeats every 256 bytes, so i >> 9 adds one for each 512-byte block to
// expose blocks that were swapped or lost. With seed 5, byte 0 is 5, byte 1 is 22, and byte 512 is
// 6 rather than 5.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 17 + seed + (i >> 9));
  return v;
}

// Opens a stream to the local echo port, sends size patterned bytes and expects the same bytes
// back. Failures are recorded in the running test and not returned, so the caller continues either
// way.
awaitable<void> Echo(std::shared_ptr<outbound::TrustTunnel> adapter, uint16_t port, size_t size) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  auto conn = co_await adapter->DialContext(Context(), m);
  CO_REQUIRE(conn, conn.error().Message());
  auto data = Pattern(size, 5);
  // The write runs in its own coroutine while this one reads: with a large payload, awaiting the
  // write first could stall both directions once the buffers fill up. Connection and data are
  // passed as parameters, which live in the coroutine frame, whereas lambda captures would die
  // with the temporary closure.
  Spawn(
      [](constant::ConnPtr c, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await c->Write(d); }(*conn, data));
  std::vector<uint8_t> got(size);
  auto r = co_await ReadFull(**conn, got);
  CO_REQUIRE(r, r.error().Message());
  EXPECT_TRUE(got == data);
  (void)(*conn)->Close();
}

// Keeps one server, with TCP and UDP on the same port, running over all the client cases, so each
// case has to leave the tunnel's queues empty for the next one.
TEST(TrustTunnelInbound, EndToEnd) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  std::shared_ptr<Listener> l;
  testing::Echoes echoes;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    echoes = testing::StartEchoes();
    // TCP and UDP on one port number: HTTP/2 and HTTP/3 clients name the same address.
    for (int attempt = 0; attempt < 20 && !l; attempt++) {
      // A port reported free can be taken before it is bound, and its UDP side may be in use
      // already, so each attempt asks for a new port and New must get both sockets.
      auto rec = Record("127.0.0.1:" + std::to_string(pki::FreePort()));
      rec.Network = {"tcp", "udp"};
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      if (r) l = *r;
    }
    CO_REQUIRE(l, "no port free for both TCP and UDP");
    co_return;
  }));
  // The TCP address comes first and the UDP one second. Both have the same port, so the first
  // entry serves the QUIC clients as well.
  ASSERT_EQ(l->AddrList().size(), 2u);
  const std::string addr = l->AddrList()[0];
  struct Case {
    std::string extra;
    std::string user;
  };
  // The first three cases run over TCP and the last two over QUIC. Both users appear on each
  // transport, so the name checked in InUser has to come from the credentials and can't be a
  // constant.
  const Case cases[] = {
      {", username: user, password: pass", "user"},
      {", username: other, password: 'pa:ss', max-streams: 1", "other"},
      {", username: user, password: pass, alpn: [h2, http/1.1], health-check: true", "user"},
      {", username: user, password: pass, quic: true", "user"},
      {", username: other, password: 'pa:ss', quic: true, congestion-controller: bbr, cwnd: 16, alpn: [h3]", "other"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto out = Client(addr, c.extra);
      CO_REQUIRE(out, out.error().Message());
      // The large transfer needs many reads and writes, and the single byte checks that a tiny
      // payload is not held back. Each call dials its own stream.
      co_await Echo(*out, echoes.tcpPort, 300 * 1024);
      co_await Echo(*out, echoes.tcpPort, 1);
      // The two Echo calls put two streams in the queue. The first is checked and the second is
      // received and dropped below, or the next case would read this case's metadata.
      auto seen = co_await tunnel->tcp.Receive();
      CO_REQUIRE(seen, "no stream reached the tunnel");
      EXPECT_EQ(seen->metadata->Type, constant::Type::TRUSTTUNNEL) << c.extra;
      EXPECT_EQ(seen->metadata->InUser, c.user) << c.extra;
      // New was called without additions, so the inbound reports its default name. The factory
      // test below expects the entry's own name instead.
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-TRUSTTUNNEL") << c.extra;
      EXPECT_EQ(seen->metadata->DstPort, echoes.tcpPort);
      (void)co_await tunnel->tcp.Receive();
      // Datagrams to the UDP echo, IPv4 on the wire.
      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(127, 0, 0, 1);
      um->DstPort = echoes.udpPort;
      auto pc = co_await (*out)->ListenPacketContext(Context(), um);
      CO_REQUIRE(pc, pc.error().Message());
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
      const NetAddr dst("udp", AddrPort(IP::V4(127, 0, 0, 1), echoes.udpPort));
      std::vector<uint8_t> buf(65536);
      // The sizes cover a single byte, a datagram that fits a usual 1500-byte MTU and one far
      // above it. Each reply is read before the next send, so the order of datagrams plays no
      // part.
      for (size_t n : {size_t(1), size_t(1200), size_t(9000)}) {
        auto p = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(p, dst);
        CO_REQUIRE(w, w.error().Message());
        auto d = co_await (*pc)->ReadFrom(buf);
        CO_REQUIRE(d, d.error().Message());
        // The vector is cut to the length received, so a short or overlong datagram fails as well
        // as changed bytes.
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(d->n)), p) << n;
        EXPECT_EQ(d->addr.String(), dst.String());
      }
      auto first = co_await tunnel->udp.Receive();
      CO_REQUIRE(first, "no datagram reached the tunnel");
      EXPECT_EQ(first->metadata->InUser, c.user);
      (void)(*pc)->Close();
      // Empties the queue of the remaining datagrams, so that the first one seen by the next case
      // is its own.
      while (tunnel->udp.TryReceive()) {
      }
      EXPECT_TRUE((*out)->Close());
    }));
    tunnel->CloseSessions();
  }
  // A wrong password: the dial succeeds, the first read fails with the 407.
  for (const std::string extra : {"", ", quic: true"}) {
  // Run once over TCP and once over QUIC, because the refusal has to look the same to the caller
  // on both.
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto out = Client(addr, ", username: user, password: wrong" + extra);
    CO_REQUIRE(out, out.error().Message());
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = echoes.tcpPort;
    auto conn = co_await (*out)->DialContext(Context(), m);
    CO_REQUIRE(conn, conn.error().Message());
    std::vector<uint8_t> b(8);
    auto r = co_await (*conn)->Read(b);
    CO_REQUIRE(!r, "read through a refused stream");
    EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
    // The cases above emptied this queue, so anything found here would be the refused stream
    // having reached the tunnel.
    EXPECT_FALSE(tunnel->tcp.TryReceive());
    (void)(*conn)->Close();
  }));
  }
  EXPECT_TRUE(l->Close());
}

// Checks what the options turn into without dialing, so the address is only a value to fill the
// mapping and needs no server behind it.
TEST(TrustTunnelOutbound, Construction) {
  struct Case {
    std::string extra;
    std::string err;
    std::vector<std::string> alpn;
  };
  // Without alpn the list defaults to h2, or to h3 with quic. A given list must contain that same
  // protocol and is then kept whole and in its order, as in h2, h3.
  const Case cases[] = {
      {"", "", {"h2"}},
      {", alpn: [http/1.1]", "require alpn h2", {}},
      {", alpn: [h2, http/1.1]", "", {"h2", "http/1.1"}},
      {", quic: true, alpn: [h2]", "require alpn h3", {}},
      {", quic: true", "", {"h3"}},
      {", quic: true, alpn: [h2, h3]", "", {"h2", "h3"}},
  };
  for (const auto& c : cases) {
    auto a = Client("127.0.0.1:443", c.extra);
    if (!c.err.empty()) {
      ASSERT_FALSE(a) << c.extra;
      EXPECT_EQ(a.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << c.extra << ": " << a.error().Message();
    EXPECT_EQ((*a)->TLS().NextProtos, c.alpn);
    // With no sni key the TLS host falls back to the server address; the sni case further down
    // replaces it.
    EXPECT_EQ((*a)->TLS().Host, "127.0.0.1");
    EXPECT_EQ((*a)->Type(), constant::AdapterType::TrustTunnel);
    EXPECT_TRUE((*a)->SupportUOT());
    EXPECT_EQ((*a)->Client()->MaxConnections(), 8);
    EXPECT_EQ((*a)->Client()->MinStreams(), 5);
  }
  // Giving min-streams turns off the default pair of 8 connections and 5 streams: the connection
  // limit then reads 0, not 8, and the minimum is the 3 from the mapping.
  auto sni = Client("127.0.0.1:443", ", sni: tunnel.example, min-streams: 3");
  ASSERT_TRUE(sni);
  EXPECT_EQ((*sni)->TLS().Host, "tunnel.example");
  EXPECT_EQ((*sni)->Client()->MaxConnections(), 0);
  EXPECT_EQ((*sni)->Client()->MinStreams(), 3);
  // The proxy parser builds the kind.
  auto v = common::structure::LoadYAML("{name: p, type: trusttunnel, server: 127.0.0.1, port: 443}");
  ASSERT_TRUE(v);
  auto p = adapter::parser::ParseProxy(v->AsMap());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::TrustTunnel);
}

// Whether this process holds a socket of the kernel's table ("tcp", "udp6", ...) bound to the
// port: the table's entries matched against the process's own descriptors. Binding the port to
// see whether it is free races with every other program that may take it meanwhile (a
// connection's own port, on a machine running many tests at once).
bool HoldsSocketOn(const std::string& table, uint16_t port) {
  // Inode numbers of the sockets this process has open, kept as text because the kernel's table is
  // read as text too.
  std::set<std::string> own;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link target looks like socket:[12345]. Skipping the 8 characters of the prefix and
    // dropping the closing bracket leaves 12345: the length is 14, and 14 - 9 gives 5 characters.
    if (!ec && target.rfind("socket:[", 0) == 0) own.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream f("/proc/self/net/" + table);
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    // The columns are split on blanks, and every one before the inode has to be read to reach it.
    // The state is not compared, so an accepted connection on the port counts as much as a
    // listener.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || !own.count(inode)) continue;
    // Addresses are written in hexadecimal, as in 0100007F:1F90, where the part after the last
    // colon is port 8080.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}
// Both tables are read because an IPv6 socket, even one that also takes IPv4 traffic, is listed
// only in tcp6. Free means that this process holds no socket there, not that a bind would succeed.
bool PortFree(uint16_t port) { return !HoldsSocketOn("tcp", port) && !HoldsSocketOn("tcp6", port); }
bool UDPPortFree(uint16_t port) { return !HoldsSocketOn("udp", port) && !HoldsSocketOn("udp6", port); }

TEST(TrustTunnelInbound, Networks) {
  struct Case {
    std::vector<std::string> network;
    std::string err;
    size_t tcp, udp;  // sockets of a successful New
  };
  // The names match in any letter case and with a 4 or 6 at the end. An unknown name such as quic
  // is ignored beside a known one but is an error alone, and an empty list means TCP.
  const Case cases[] = {
      {{}, "", 1, 0},
      {{"tcp6"}, "", 1, 0},
      {{"TCP", "quic"}, "", 1, 0},
      {{"quic"}, std::string(kNoNetwork), 0, 0},
      {{"UDP"}, "", 0, 1},
      {{"udp6", "Tcp4"}, "", 1, 1},
      {{"tcp", "udp", "quic"}, "", 1, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      const uint16_t port = pki::FreePort();
      auto rec = Record("127.0.0.1:" + std::to_string(port));
      rec.Network = c.network;
      auto r = New(inbound::ListenConfig(), rec, std::make_shared<testing::FakeTunnel>());
      if (!c.err.empty()) {
        CO_REQUIRE(!r, "New succeeded");
        EXPECT_EQ(r.error().Message(), c.err);
        EXPECT_TRUE(PortFree(port));
        co_return;
      }
      CO_REQUIRE(r, r.error().Message());
      EXPECT_EQ((*r)->AddrList().size(), c.tcp + c.udp);
      // TCP and UDP of one address share a single service, so the count stays 1 even where two
      // sockets are open.
      EXPECT_EQ((*r)->Services().size(), 1u);
      // Compares in both directions: the port must be held when a TCP socket is expected and must
      // not be when none is. For UDP alone, c.tcp is 0 and PortFree has to be true.
      EXPECT_EQ(PortFree(port), c.tcp == 0);
      EXPECT_EQ(UDPPortFree(port), c.udp == 0);
      EXPECT_TRUE((*r)->Close());
      EXPECT_TRUE(PortFree(port));
      EXPECT_TRUE(UDPPortFree(port));
    }));
  }
}

// Whenever New fails, the sockets it had already opened must be closed again. The addresses are
// ordered so that the good one comes first and is open by the time the second fails.
TEST(TrustTunnelInbound, FailuresLeaveNothingOpen) {
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    const uint16_t free1 = pki::FreePort();
    auto taken = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(taken, taken.error().Message());
    const uint16_t busy = (*taken)->Addr().Port();
    auto r = New(inbound::ListenConfig(),
                 Record("127.0.0.1:" + std::to_string(free1) + ",127.0.0.1:" + std::to_string(busy)),
                 std::make_shared<testing::FakeTunnel>());
    CO_REQUIRE(!r, "a taken address");
    EXPECT_TRUE(PortFree(free1));
    // With UDP on, a second address whose UDP port is taken: the first's two sockets go too.
    const uint16_t free2 = pki::FreePort();
    // Only the UDP side of this port is occupied, so the TCP listener on the same number can open
    // before the UDP socket fails.
    auto udpTaken = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(udpTaken, udpTaken.error().Message());
    const uint16_t busyUDP = (*udpTaken)->LocalAddr().Port();
    auto both = Record("127.0.0.1:" + std::to_string(free2) + ",127.0.0.1:" + std::to_string(busyUDP));
    both.Network = {"udp", "tcp"};
    auto r2 = New(inbound::ListenConfig(), both, std::make_shared<testing::FakeTunnel>());
    CO_REQUIRE(!r2, "a taken UDP address");
    EXPECT_TRUE(PortFree(free2));
    EXPECT_TRUE(UDPPortFree(free2));
    EXPECT_TRUE(PortFree(busyUDP));  // its TCP listener, opened before the UDP socket failed

    auto noCert = Record();
    noCert.Certificate.clear();
    noCert.PrivateKey.clear();
    auto nc = New(inbound::ListenConfig(), noCert, std::make_shared<testing::FakeTunnel>());
    CO_REQUIRE(!nc, "no certificate");
    EXPECT_EQ(nc.error().Message(), kNoCertificate);

    // The private key stays valid and only the certificate is broken. The error text is left
    // unchecked, as only the failure matters here.
    auto badCert = Record();
    badCert.Certificate = "not a certificate";
    EXPECT_FALSE(New(inbound::ListenConfig(), badCert, std::make_shared<testing::FakeTunnel>()));
    co_return;
  }));
}

TEST(TrustTunnelKind, EntriesThroughTheFactory) {
  // The kind has to be registered before ParseListener can find it by the type in the entry.
  Install();
  auto parse = [](const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    // A lambda that returns a value can't use ASSERT_TRUE, which returns nothing, so a bad YAML
    // text is only recorded here.
    EXPECT_TRUE(v) << yaml;
    return manager::ParseListener(v->AsMap());
  };
  // PEM texts inline, as double-quoted YAML scalars.
  auto quoted = [](const std::string& pem) {
    // A line break becomes the two characters \n, which YAML turns back into a break inside double
    // quotes. PEM text has no quotes or backslashes, so nothing else needs escaping.
    std::string out = "\"";
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  const std::string cert = quoted(Cert().cert_pem), key = quoted(Cert().key_pem);
  const uint16_t port = pki::FreePort();
  // The closing brace is left off so that each use can add keys before it. User a is listed twice
  // on purpose.
  const std::string entry = "{type: trusttunnel, name: tt, listen: 127.0.0.1, port: " + std::to_string(port) +
                            ", certificate: " + cert + ", private-key: " + key +
                            ", users: [{username: a, password: one}, {username: b, password: two}, "
                            "{username: a, password: three}], network: [tcp], cwnd: 9, bbr-profile: p, "
                            "congestion-controller: cubic";
  auto l = parse(entry + "}");
  ASSERT_TRUE(l) << l.error().Message();
  auto cfg = std::dynamic_pointer_cast<const TrustTunnelOption>((*l)->Config());
  ASSERT_TRUE(cfg);
  // The parsed configuration is const, so a copy is made to build a base and the server record
  // from it.
  auto option = std::make_shared<TrustTunnelOption>(*cfg);
  auto base = kinds::NewBase(option->BaseOpt, option);
  ASSERT_TRUE(base);
  const TrustTunnelServer built = BuildTrustTunnelServer(*option, **base);
  EXPECT_TRUE(built.Enable);
  EXPECT_EQ(built.Listen, "127.0.0.1:" + std::to_string(port));
  // The later entry of a user name wins.
  EXPECT_EQ(built.Users, (std::map<std::string, std::string>{{"a", "three"}, {"b", "two"}}));
  EXPECT_EQ(built.Network, std::vector<std::string>{"tcp"});
  EXPECT_EQ(built.CWND, 9);
  EXPECT_EQ(built.BBRProfile, "p");
  EXPECT_EQ(built.CongestionController, "cubic");
  auto again = parse(entry + "}");
  ASSERT_TRUE(again);
  // Two separate parses of the same text must compare equal by content, not by identity.
  EXPECT_TRUE((*l)->Config()->Equal(*(*again)->Config()));
  // The entry already has a network key, so this one repeats it, and the inequality expects the
  // later value to count.
  auto other = parse(entry + ", network: [udp]}");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*l)->Config()->Equal(*(*other)->Config()));

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  testing::Echoes echoes;
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    echoes = testing::StartEchoes();
    // The address is empty until Listen has opened a socket.
    EXPECT_EQ((*l)->Address(), "");
    auto r = (*l)->Listen(tunnel);
    CO_REQUIRE(r, r.error().Message());
    EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(port));
    // Logging in with the later password of user a shows that the replacement reaches the running
    // server and not just the record.
    auto out = Client("127.0.0.1:" + std::to_string(port), ", username: a, password: three");
    CO_REQUIRE(out, out.error().Message());
    co_await Echo(*out, echoes.tcpPort, 1000);
    auto seen = co_await tunnel->tcp.Receive();
    CO_REQUIRE(seen, "no stream");
    EXPECT_EQ(seen->metadata->InName, "tt");
    EXPECT_EQ(seen->metadata->InUser, "a");
    EXPECT_TRUE((*out)->Close());
    EXPECT_TRUE((*l)->Close());
  }));
}

}  // namespace
}  // namespace engine::listener::trusttunnel
