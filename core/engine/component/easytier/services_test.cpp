/*
 * Checks how the EasyTier services turn bind options into network names, open sockets through a
 * dialer and look names up through the engine's resolvers. Two fakes stand in for the engine: a
 * dialer that records each request and then uses loopback, and a resolver that returns scripted
 * answers and logs its calls. The resolvers are process-wide, so the lookup test swaps them inside
 * a scope object that restores them at the end. Socket and lookup tests run as coroutines on the
 * engine's loop, where a failed precondition ends the body with co_return because gtest's ASSERT
 * macros use a plain return.
 */
#include "core/engine/component/easytier/services.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"

namespace engine::component::easytier {
namespace {

namespace msg = dns::msg;
using namespace std::chrono_literals;

// A dialer that is not the engine's plain dialer (as a dialer-proxy's is): it records what it
// was asked and dials or listens on loopback itself.
struct RecordingDialer final : constant::Dialer {
  // Network and address pairs in call order, exactly as the caller passed them. Dials and packet
  // listens share the list, so one comparison checks both.
  std::vector<std::pair<std::string, std::string>> asked;
  // The requested address is only recorded. The dial itself goes to a fixed loopback port, so a
  // test can name an unreachable remote such as 2001:db8::5 without traffic leaving the machine.
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    asked.emplace_back(network, address);
    co_return co_await dialer::DialContext(std::move(ctx), "tcp4", "127.0.0.1:1");
  }
  // Opens a real UDP socket on a free loopback port whatever address was asked for, so the caller
  // gets a working connection while the record shows the request.
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                AddrPort) override {
    asked.emplace_back(network, address);
    co_return co_await dialer::ListenPacket(std::move(ctx), "udp4", "127.0.0.1:0", AddrPort());
  }
};

// A resolver with fixed answers, recording the lookups.
struct FakeResolver final : resolver::Resolver {
  // One line per lookup, starting with "v4", "v6", "both" or "exchange", which shows the method
  // the code under test chose.
  std::vector<std::string> calls;
  msg::Msg reply;
  // Invalid() returns this value unchanged, and the lookups take true as "can be used". Setting it
  // to false makes them turn to the system resolver.
  bool usable = true;
  void ClearCache() override {}
  // Answers with a copy of the scripted reply, fitted to the question by SetReply. The response
  // code is copied once more afterwards, so the scripted one stands whatever SetReply writes
  // there. A message without a question would throw at at(0).
  awaitable<Result<msg::Msg>> ExchangeContext(Context, msg::Msg m) override {
    calls.push_back("exchange " + m.question.at(0).name + " " + msg::TypeToString(m.question.at(0).qtype));
    msg::Msg r = reply;
    r.SetReply(m);
    r.rcode = reply.rcode;
    co_return r;
  }
  bool Invalid() const override { return usable; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override {
    calls.push_back("both " + host);
    std::vector<IP> ips;
    ips.push_back(IP::MustParse("192.0.2.1"));
    ips.push_back(IP::MustParse("2001:db8::1"));
    co_return ips;
  }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string host) override {
    calls.push_back("v4 " + host);
    std::vector<IP> ips(1, IP::MustParse("192.0.2.1"));
    co_return ips;
  }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string host) override {
    calls.push_back("v6 " + host);
    std::vector<IP> ips(1, IP::MustParse("2001:db8::1"));
    co_return ips;
  }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return std::vector<uint8_t>{}; }
};

// Installs resolvers for one test and puts the old ones back.
struct ResolverScope {
  // These initializers run before the constructor body, so they capture the old values before the
  // new ones are installed.
  resolver::ResolverPtr proxy = resolver::ProxyServerHostResolver(), system = resolver::SystemResolver();
  bool noIPv6 = resolver::DisableIPv6();
  ResolverScope(resolver::ResolverPtr p, resolver::ResolverPtr s) {
    resolver::SetProxyServerHostResolver(std::move(p));
    resolver::SetSystemResolver(std::move(s));
    // IPv6 is switched on explicitly, so the IPv6 lookups do not depend on what ran earlier in the
    // process.
    resolver::SetDisableIPv6(false);
  }
  // Restores the saved values even if the test has since set the resolvers to null, as the lookup
  // test does.
  ~ResolverScope() {
    resolver::SetProxyServerHostResolver(proxy);
    resolver::SetSystemResolver(system);
    resolver::SetDisableIPv6(noIPv6);
  }
};

// Here the version is written 4, 6 or 0 for both families. The bind options in the tests below use
// another scale, where 0 gives IPv4, 1 IPv6 and 2 both.
DNSQuery Q(std::string host, int version = 0) {
  DNSQuery q;
  q.host = std::move(host);
  q.ipVersion = version;
  return q;
}

NodeAddr At(const char* ip, uint16_t port) { return NodeAddr{IP::MustParse(ip), port}; }

// Table test of the pure functions that map bind options to a network name and a bind address; no
// socket is opened.
TEST(EasyTierServices, NetworkChoices) {
  struct TCPCase {
    TCPBindOptions o;
    std::string want;
  };
  auto tcp = [](int version, bool v6only, std::optional<NodeAddr> local) {
    TCPBindOptions o;
    o.socket.ipVersion = version;
    o.ipv6Only = v6only;
    o.local = local;
    return o;
  };
  const std::vector<TCPCase> tcpCases = {
      {tcp(0, false, std::nullopt), "tcp4"},       {tcp(1, false, std::nullopt), "tcp6"},
      {tcp(2, false, std::nullopt), "tcp"},        {tcp(0, true, std::nullopt), "tcp6"},
      {tcp(1, true, At("10.0.0.1", 1)), "tcp4"},   {tcp(1, false, At("::ffff:10.0.0.1", 1)), "tcp4"},
      {tcp(2, false, At("fd00::1", 1)), "tcp"},
  };
  for (const auto& tc : tcpCases) EXPECT_EQ(tcpNetwork(tc.o), tc.want);

  struct UDPCase {
    UDPBindOptions o;
    std::string network, address;
  };
  auto udp = [](int version, bool v6only, std::optional<NodeAddr> local) {
    UDPBindOptions o;
    o.socket.ipVersion = version;
    o.ipv6Only = v6only;
    o.local = local;
    return o;
  };
  const std::vector<UDPCase> udpCases = {
      {udp(0, false, std::nullopt), "udp4", "0.0.0.0:0"},
      {udp(1, false, std::nullopt), "udp6", "[::]:0"},
      {udp(0, true, std::nullopt), "udp6", "[::]:0"},
      {udp(2, false, std::nullopt), "udp", ":0"},
      {udp(0, false, At("10.0.0.1", 5)), "udp4", "10.0.0.1:5"},
      {udp(0, false, At("fd00::1", 5)), "udp6", "[fd00::1]:5"},
      {udp(2, false, NodeAddr{IP(), 7}), "udp", ":7"},  // a port without an IP
      {udp(1, false, NodeAddr{IP(), 7}), "udp6", ":7"},
  };
  for (const auto& tc : udpCases) {
    auto [network, address] = udpBind(tc.o);
    EXPECT_EQ(network, tc.network);
    EXPECT_EQ(address, tc.address);
  }
  // Purposes 0 and 2 count as listeners for outside peers and purpose 1 does not. The listener
  // checks in the next test rely on this split.
  EXPECT_TRUE(externalTCPListen(0));
  EXPECT_FALSE(externalTCPListen(1));
  EXPECT_TRUE(externalTCPListen(2));
}

// Two factories are compared: one over the recording dialer, which counts as a custom dialer, and
// one over the engine's plain dialer.
TEST(EasyTierServices, SocketsThroughTheDialer) {
  RunUntilComplete([]() -> awaitable<void> {
    auto recording = std::make_shared<RecordingDialer>();
    SocketFactory viaProxy(recording);
    // Fake TCP is refused before the remote address is looked at.
    TCPConnectOptions fake;
    // No remote is set either, so the error that comes back shows which check runs first.
    fake.purpose = 1;
    auto r1 = co_await viaProxy.ConnectTCP(Context(), fake);
    EXPECT_EQ(r1.error().Message(), "easytier: FakeTCP is not supported");
    auto r2 = co_await viaProxy.ConnectTCP(Context(), TCPConnectOptions{});
    EXPECT_EQ(r2.error().Message(), "easytier: TCP connect is missing a remote address");
    // Both refusals must happen before the dialer is called, so nothing may have been recorded
    // yet.
    EXPECT_TRUE(recording->asked.empty());

    // A real connection through the engine's plain dialer to a listener here.
    auto listener = co_await dialer::Listen(Context(), "tcp4", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    SocketFactory plain(dialer::NewDialer());
    TCPConnectOptions to;
    // The listener was opened on port 0, so the port the system picked has to be read back from
    // it.
    to.remote = NodeAddr{IP::MustParse("127.0.0.1"), (*listener)->Addr().AddrPortValue().Port()};
    auto conn = co_await plain.ConnectTCP(Context(), to);
    EXPECT_TRUE(conn) << conn.error().Message();
    // The connection is already complete in the listen backlog, so connecting first and accepting
    // afterwards works within a single coroutine.
    auto accepted = co_await (*listener)->Accept();
    EXPECT_TRUE(accepted);

    // The network follows the bind options; the address is the remote's text.
    TCPConnectOptions six;
    // The result of this dial is dropped, because only the recorded request matters. Version 1
    // must give "tcp6", and the IPv6 address must be bracketed before the port.
    six.remote = At("2001:db8::5", 443);
    six.bind.socket.ipVersion = 1;
    (void)co_await viaProxy.ConnectTCP(Context(), six);
    UDPBindOptions unbound;
    auto packet = co_await viaProxy.BindUDP(Context(), unbound);
    EXPECT_TRUE(packet);
    // The whole list is compared, which also proves that the refused calls above left no entry.
    EXPECT_EQ(recording->asked, (std::vector<std::pair<std::string, std::string>>{
                                    {"tcp6", "[2001:db8::5]:443"}, {"udp4", "0.0.0.0:0"}}));

    // Through the plain dialer: a real socket on every IPv4 address.
    auto bound = co_await plain.BindUDP(Context(), unbound);
    EXPECT_TRUE(bound);
    if (bound) EXPECT_EQ((*bound)->LocalAddr().AddrPortValue().Addr(), IP::MustParse("0.0.0.0"));

    // Listeners: no namespaces; none from outside through a proxy; others with reuse only.
    TCPListenOptions ns;
    // A namespace is refused even with the plain dialer, so this rule does not depend on the kind
    // of dialer.
    ns.bind.socket.netns = "blue";
    EXPECT_EQ((co_await plain.ListenTCP(Context(), ns)).error().Message(),
              "easytier: network namespaces are not supported");
    for (int purpose : {0, 2}) {
      TCPListenOptions outside;
      outside.purpose = purpose;
      EXPECT_EQ((co_await viaProxy.ListenTCP(Context(), outside)).error().Message(),
                "easytier: TCP listeners are unavailable through a proxy or custom dialer");
    }
    TCPListenOptions inner;
    // Purpose 1 is not an outside listener, so the custom dialer is no obstacle. The same factory
    // that refused purposes 0 and 2 must open this one.
    inner.purpose = 1;
    inner.bind.local = At("127.0.0.1", 0);
    inner.bind.reusePort = true;
    auto l1 = co_await viaProxy.ListenTCP(Context(), inner);
    EXPECT_TRUE(l1) << l1.error().Message();
    TCPListenOptions outside;
    outside.bind.local = At("127.0.0.1", 0);
    auto l2 = co_await plain.ListenTCP(Context(), outside);
    EXPECT_TRUE(l2) << l2.error().Message();
    // Port 0 was asked for, so a non-zero port shows that the address reported is the one really
    // bound.
    if (l2) EXPECT_NE((*l2)->Addr().AddrPortValue().Port(), 0);
  });
}

// Runs the lookups against two fake resolvers. The parts build on each other, since the scripted
// reply and the recorded calls carry over from one step to the next.
TEST(EasyTierServices, Lookups) {
  auto proxy = std::make_shared<FakeResolver>();
  auto system = std::make_shared<FakeResolver>();
  ResolverScope scope(proxy, system);
  RunUntilComplete([&]() -> awaitable<void> {
    DNSResolver dns;
    auto literal = co_await dns.LookupIP(Context(), Q("::ffff:10.0.0.1", 6));
    EXPECT_EQ(*literal, std::vector<IP>{IP::MustParse("10.0.0.1")});
    EXPECT_TRUE(proxy->calls.empty());
    (void)co_await dns.LookupIP(Context(), Q("node.example", 4));
    (void)co_await dns.LookupIP(Context(), Q("node.example", 6));
    auto both = co_await dns.LookupIP(Context(), Q("node.example", 0));
    EXPECT_EQ(both->size(), 2u);
    // Versions 4, 6 and 0 must each reach their own resolver method, with the host name passed on
    // unchanged.
    EXPECT_EQ(proxy->calls, (std::vector<std::string>{"v4 node.example", "v6 node.example", "both node.example"}));

    // TXT: the first record's strings joined; SRV: every record in order.
    proxy->calls.clear();
    proxy->reply = msg::Msg{};
    proxy->reply.answer = {msg::NewTXT("t.example.", 60, {"v=1;", "peer=a"}), msg::NewTXT("t.example.", 60, {"second"})};
    auto txt = co_await dns.LookupTXT(Context(), Q("t.example"));
    EXPECT_EQ(*txt, "v=1;peer=a");
    // The query goes out with a fully qualified name, so "t.example" gains a final dot.
    EXPECT_EQ(proxy->calls, std::vector<std::string>{"exchange t.example. TXT"});
    auto rr = [](uint16_t prio, uint16_t weight, uint16_t port, std::vector<uint8_t> name) {
      msg::RR r;
      r.name = "_et._tcp.example.";
      r.type = msg::TypeSRV;
      r.ttl = 60;
      // SRV data in wire form: priority, weight and port as two bytes each, high byte first,
      // followed by the target name. Port 11010 becomes the bytes 43 and 2, as 43 * 256 + 2 =
      // 11010.
      r.rdata = {uint8_t(prio >> 8), uint8_t(prio), uint8_t(weight >> 8), uint8_t(weight), uint8_t(port >> 8),
                 uint8_t(port)};
      r.rdata.insert(r.rdata.end(), name.begin(), name.end());
      return r;
    };
    // Each label of a name is preceded by its length and a zero ends the name, so 1 'a' 7
    // "example" 0 reads as "a.example.". The helper takes priority, weight, port, while
    // ServiceRecord lists target, port, priority, weight.
    proxy->reply.answer = {rr(10, 5, 11010, {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}),
                           rr(20, 0, 11011, {1, 'b', 0})};
    auto srv = co_await dns.LookupSRV(Context(), Q("_et._tcp.example."));
    EXPECT_EQ(*srv, (std::vector<ServiceRecord>{{"a.example.", 11010, 10, 5}, {"b.", 11011, 20, 0}}));
    // A name that already ends in a dot is sent as it is, without a second one.
    EXPECT_EQ(proxy->calls.back(), "exchange _et._tcp.example. SRV");

    // No records, an error code, and the system resolver when the proxy-server one is unusable.
    proxy->reply.answer.clear();
    // The message quotes the name as the caller wrote it, without the dot added for the query.
    EXPECT_EQ((co_await dns.LookupTXT(Context(), Q("t.example"))).error().Message(),
              "easytier: DNS TXT query for \"t.example\" returned no records");
    EXPECT_EQ((co_await dns.LookupSRV(Context(), Q("s.example"))).error().Message(),
              "easytier: DNS SRV query for \"s.example\" returned no records");
    // The answer list is still empty here, so getting NXDOMAIN instead of "returned no records"
    // shows that the response code is checked first.
    proxy->reply.rcode = msg::RcodeNameError;
    EXPECT_EQ((co_await dns.LookupTXT(Context(), Q("gone.example"))).error().Message(),
              "easytier: DNS query for \"gone.example\" returned NXDOMAIN");
    proxy->usable = false;
    // The proxy-server resolver still holds its NXDOMAIN reply, so this text can only have come
    // from the system one.
    system->reply.answer = {msg::NewTXT("t.example.", 60, {"from system"})};
    EXPECT_EQ(*(co_await dns.LookupTXT(Context(), Q("t.example"))), "from system");
  });
  // With both resolvers gone the exchange must return an error instead of calling through a null
  // pointer. The scope object puts the real ones back when the test ends.
  resolver::SetProxyServerHostResolver(nullptr);
  resolver::SetSystemResolver(nullptr);
  RunUntilComplete([]() -> awaitable<void> {
    auto none = co_await exchangeDNS(Context(), "x.example", msg::TypeTXT);
    EXPECT_EQ(none.error().Message(), "easytier: DNS resolver is unavailable");
  });
}

TEST(EasyTierServices, LocalAddressTowardsARemote) {
  RunUntilComplete([]() -> awaitable<void> {
    ConnectorEnvironment env(dialer::NewDialer());
    EXPECT_EQ((co_await env.LocalAddrForRemote(Context(), std::nullopt, {})).error().Message(),
              "easytier: missing remote address");
    // The test starts nothing on this port, so finding the local address must not need a peer that
    // answers. The result has to be the loopback address with a real port.
    auto local = co_await env.LocalAddrForRemote(Context(), At("127.0.0.1", 9), {});
    EXPECT_TRUE(local) << local.error().Message();
    if (local) {
      EXPECT_EQ(local->ip, IP::MustParse("127.0.0.1"));
      EXPECT_NE(local->port, 0);
    }
    // The bundle must come with all three services set, while its snapshot starts without public
    // addresses or protected ports.
    auto s = Services(dialer::NewDialer());
    EXPECT_TRUE(s.sockets && s.dns && s.environment);
    EXPECT_TRUE(s.snapshot.publicAddresses.empty() && s.snapshot.protectedTCPPorts.empty());
  });
}

}  // namespace
}  // namespace engine::component::easytier
