/*
 * Runs the tunnel dialer against fakes for the resolver, the outbounds and the router, with real
 * loopback sockets for the direct paths. The fake outbounds keep a copy of the metadata they were
 * given, and the fake router keeps what the rules saw and what was logged; the tests compare these
 * after the dials. Trackers land in the global statistics manager, so tests count them relative to
 * a starting value. The dials run in coroutines under RunFor with a limit of five seconds.
 */
#include "core/engine/dns/tunneldialer/tunneldialer.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
namespace res = component::resolver;
using constant::Metadata;
using constant::MetadataPtr;

IP P(const char* s) { return IP::MustParse(s); }

// Resolves from a fixed table and counts lookups. LookupIP and LookupIPv4 share one path; an IPv6
// lookup fails and is not counted.
class FakeResolver : public res::Resolver {
 public:
  explicit FakeResolver(std::map<std::string, IP> names) : names_(std::move(names)) {}
  void ClearCache() override {}
  awaitable<Result<Msg>> ExchangeContext(Context, Msg) override { co_return NewError("unused"); }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override { return Find(host); }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string host) override { return Find(host); }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override { co_return res::ErrIPNotFound; }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("unused"); }
  int lookups = 0;

 private:
  // Takes host by value because the callers return this coroutine at once: the copy in its frame
  // outlives their own parameter.
  awaitable<Result<std::vector<IP>>> Find(std::string host) {
    lookups++;
    if (auto ip = IP::Parse(host)) co_return std::vector<IP>{*ip};  // as the engine's resolvers do
    auto it = names_.find(host);
    if (it == names_.end()) co_return res::ErrIPNotFound;
    co_return std::vector<IP>{it->second};
  }
  std::map<std::string, IP> names_;
};

// A proxied stream that answers nothing; it remembers what was written.
class FakeConn : public constant::Conn {
 public:
  // The outbound's name opens the chain, so a log line shows which outbound made the connection.
  explicit FakeConn(std::string chain) { chains_.push_back(std::move(chain)); }
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chains_; }
  const constant::Chain& ProviderChains() const override { return provider_; }
  std::string RemoteDestination() const override { return ""; }
  std::vector<uint8_t> written;

 private:
  constant::Chain chains_, provider_;
};

// A proxied packet flow that records where datagrams were sent and echoes them back.
class FakePacketConn : public constant::PacketConn {
 public:
  explicit FakePacketConn(std::string chain) { chains_.push_back(std::move(chain)); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    // One write serves one read: the echo is cleared once read, so a further read without a new
    // write ends with EOF.
    if (echo_.empty()) co_return ErrEOF;
    // A datagram longer than the buffer is cut and the rest is lost with the clear below: 5 bytes
    // read into a buffer of 3 give n = 3.
    size_t n = std::min(b.size(), echo_.size());
    std::copy_n(echo_.begin(), n, b.begin());
    echo_.clear();
    // Names the last destination as the sender, so the echo looks like a reply from the server
    // written to.
    co_return Datagram{n, last_to};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    last_to = addr;
    echo_.assign(b.begin(), b.end());
    co_return b.size();
  }
  awaitable<Result<Packet>> WaitReadFrom() override { co_return ErrEOF; }
  awaitable<Result<void>> ResolveUDP(Context, MetadataPtr) override { co_return Ok(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chains_; }
  const constant::Chain& ProviderChains() const override { return provider_; }
  std::string RemoteDestination() const override { return ""; }
  NetAddr last_to;

 private:
  std::vector<uint8_t> echo_;
  constant::Chain chains_, provider_;
};

// An outbound whose UDP support, IP-layer nature and failure are set by flags. seen stays null
// until a dial or listen reaches it, and pc until a listen succeeds.
class FakeAdapter : public constant::ProxyAdapter {
 public:
  FakeAdapter(std::string name, bool udp, bool l3 = false, bool fail = false)
      : name_(std::move(name)), udp_(udp), l3_(l3), fail_(fail) {}
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, MetadataPtr m) override {
    // Copied before the failure check, so a refused dial is recorded too, and later changes to the
    // shared record do not show.
    seen = std::make_shared<Metadata>(*m);
    if (fail_) co_return NewError("dial refused");
    co_return constant::ConnPtr(std::make_shared<FakeConn>(name_));
  }
  bool IsL3Protocol(const Metadata&) const override { return l3_; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, MetadataPtr m) override {
    seen = std::make_shared<Metadata>(*m);
    if (fail_) co_return NewError("listen refused");
    // Kept so a test can read the last destination after the dialer has wrapped the flow.
    pc = std::make_shared<FakePacketConn>(name_);
    co_return constant::PacketConnPtr(pc);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Socks5; }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  MetadataPtr seen;
  std::shared_ptr<FakePacketConn> pc;

 private:
  std::string name_;
  bool udp_, l3_, fail_;
};

// Two values reach the checks: Payload appears in the log line, and RuleType as the tracker's rule
// name IPCIDR.
struct FakeRule : constant::Rule {
  std::string Adapter() const override { return "REJECT"; }
  constant::MatchResult Match(Metadata&, const constant::RuleMatchHelper&) override { return {true, "REJECT"}; }
  std::string Payload() const override { return "192.0.2.0/24"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::IPCIDR; }
};

// The tunnel as the dialer sees it: a proxy table, a rule walk sending everything to one
// outbound, and a log of what would be logged.
class FakeTunnel : public Router {
 public:
  constant::ProxyAdapterPtr Proxy(const std::string& name) const override {
    auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : it->second;
  }
  awaitable<Result<Route>> ResolveMetadata(MetadataPtr m) override {
    // A copy of the record as the rules get it; a null matched after a dial means that the rules
    // were not asked.
    matched = std::make_shared<Metadata>(*m);
    co_return Route{rules_target, rule};
  }
  void LogMetadata(const Metadata& m, const constant::RulePtr& r, const constant::Connection& c) override {
    logs.push_back("ok " + m.SpecialProxy + " " + (r ? r->Payload() : "-") + " " + c.Chains().String());
  }
  void LogMetadataErr(const Metadata&, const constant::RulePtr&, const constant::ProxyAdapterPtr& p,
                      const Error& err) override {
    logs.push_back("err " + (p ? p->Name() : "") + " " + err.Message());
  }
  std::map<std::string, constant::ProxyAdapterPtr> proxies;
  constant::ProxyAdapterPtr rules_target;
  constant::RulePtr rule = std::make_shared<FakeRule>();
  MetadataPtr matched;
  std::vector<std::string> logs;
};

// Counts the trackers in the global manager, which is not reset between tests, so only differences
// mean something. Returning true lets the walk go on.
size_t Tracked() {
  size_t n = 0;
  tunnel::statistic::GlobalManager().Range([&](const tunnel::statistic::TrackerPtr&) {
    n++;
    return true;
  });
  return n;
}

class TunnelDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dns.example leads to loopback, where the tests listen; far.example has an address reserved
    // for documentation, so it is dialed only through fake outbounds.
    resolver = std::make_shared<FakeResolver>(std::map<std::string, IP>{{"dns.example", P("127.0.0.1")},
                                                                        {"far.example", P("192.0.2.53")}});
    fake = std::make_shared<FakeTunnel>();
    proxy = std::make_shared<FakeAdapter>("Proxy", true);
    fake->proxies["Proxy"] = proxy;
    fake->proxies["NoUDP"] = std::make_shared<FakeAdapter>("NoUDP", false);
    // Supports UDP, so a listen gets past that check and fails in the outbound itself.
    fake->proxies["Broken"] = std::make_shared<FakeAdapter>("Broken", true, false, true);
    reject = std::make_shared<FakeAdapter>("REJECT", true);
    fake->rules_target = reject;
  }
  DNSDialerPtr Make(std::string name, ProxyAdapterPtr adapter = nullptr) {
    return NewTunnelDNSDialer(resolver, std::move(adapter), std::move(name), fake);
  }
  std::shared_ptr<FakeResolver> resolver;
  std::shared_ptr<FakeTunnel> fake;
  std::shared_ptr<FakeAdapter> proxy, reject;
};

TEST_F(TunnelDialerTest, DirectUDPAndTCP) {
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one.
  auto server = ListenUDP(AddrPort(P("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  auto ln = ListenTCP(AddrPort(P("127.0.0.1"), 0));
  ASSERT_TRUE(ln);
  const uint16_t port = (*server)->LocalAddr().Port();
  const uint16_t tport = (*ln)->Addr().Port();
  const size_t before = Tracked();
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto d = Make("");
    auto c = co_await d->DialContext({}, "udp", "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(c);
    // The ASSERT macros contain a plain return, which a coroutine cannot have, so a failed
    // precondition is left by co_return.
    if (!c) co_return;
    const uint8_t ping[] = {1, 2, 3};
    EXPECT_TRUE(co_await (*c)->Write(ping));
    uint8_t buf[16];
    auto got = co_await (*server)->ReadFrom(buf);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->n, 3u);
    }
    // A direct socket gets no tracker, so the count has not moved.
    EXPECT_EQ(Tracked(), before);
    (void)(*c)->Close();

    // A name resolves through the dialer's resolver; TCP goes to the listener.
    auto t = co_await d->DialContext({}, "tcp", "dns.example:" + std::to_string(tport));
    EXPECT_TRUE(t);
    auto accepted = co_await (*ln)->Accept();
    EXPECT_TRUE(accepted);
    if (t) (void)(*t)->Close();

    auto pc = co_await d->ListenPacket({}, "udp", "dns.example:" + std::to_string(port));
    EXPECT_TRUE(pc);
    if (pc) (void)(*pc)->Close();
  }));
  // Direct dials do not use the router's log or its rules.
  EXPECT_TRUE(fake->logs.empty());
  EXPECT_EQ(fake->matched, nullptr);
}

TEST_F(TunnelDialerTest, NamedProxyIsLoggedAndTracked) {
  const size_t before = Tracked();
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto d = Make("Proxy");
    auto c = co_await d->DialContext({}, "tcp", "dns.example:853");
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_EQ(Tracked(), before + 1);
    EXPECT_TRUE(proxy->seen);
    if (proxy->seen) {
      EXPECT_EQ(proxy->seen->Type, constant::Type::INNER);
      EXPECT_EQ(proxy->seen->NetWork, constant::NetWork::TCP);
      EXPECT_EQ(proxy->seen->SpecialProxy, "Proxy");
      EXPECT_EQ(proxy->seen->Host, "dns.example");  // a stream outbound resolves the name itself
      EXPECT_EQ(proxy->seen->DstPort, 853);
    }
    (void)(*c)->Close();
    // Closing the returned connection takes its tracker out again.
    EXPECT_EQ(Tracked(), before);

    // UDP: the connected datagram socket writes to the server through the outbound.
    auto u = co_await d->DialContext({}, "udp", "far.example:53");
    EXPECT_TRUE(u);
    if (!u) co_return;
    const uint8_t q[] = {9, 9};
    EXPECT_TRUE(co_await (*u)->Write(q));
    // The name was resolved before the listen, so the bound flow sends to the address with port
    // 53.
    EXPECT_EQ(proxy->pc->last_to.String(), "192.0.2.53:53");
    uint8_t buf[8];
    auto n = co_await (*u)->Read(buf);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, 2u);
    }
    (void)(*u)->Close();

    auto pc = co_await d->ListenPacket({}, "udp", "far.example:53");
    EXPECT_TRUE(pc);
    if (pc) {
      // The UDP connection was closed above, so only this flow adds to the count.
      EXPECT_EQ(Tracked(), before + 1);
      (void)(*pc)->Close();
    }
  }));
  // One line each for the TCP dial, the UDP dial and the listen.
  ASSERT_EQ(fake->logs.size(), 3u);
  // The dash shows that a named outbound is chosen without a rule.
  EXPECT_EQ(fake->logs[0], "ok Proxy - Proxy");
  EXPECT_EQ(fake->matched, nullptr);
}

TEST_F(TunnelDialerTest, RulesRouteByResolvedAddress) {
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto d = Make("RULES");
    auto c = co_await d->DialContext({}, "tcp", "far.example:53");
    EXPECT_TRUE(c);
    if (c) {
      // The REJECT outbound's connection is handed over, tracked, with the matching rule.
      auto tracker = std::dynamic_pointer_cast<tunnel::statistic::tcpTracker>(*c);
      // The cast works because the dialer returns the tracker itself as the connection.
      EXPECT_NE(tracker, nullptr);
      if (tracker) {
        EXPECT_EQ(tracker->Info()->Rule, "IPCIDR");
      }
      (void)(*c)->Close();
    }
  }));
  ASSERT_TRUE(fake->matched);
  EXPECT_EQ(fake->matched->DstIP, P("192.0.2.53"));  // resolved before the rules ran
  EXPECT_EQ(fake->matched->Type, constant::Type::INNER);
  // choose sets SpecialProxy only for an outbound found by name, so it stays empty with RULES.
  EXPECT_TRUE(fake->matched->SpecialProxy.empty());
  ASSERT_EQ(fake->logs.size(), 1u);
  EXPECT_EQ(fake->logs[0], "ok  192.0.2.0/24 REJECT");
}

// The cases fail at different stages: the lookup, the address parse, the UDP check or the outbound
// itself. Only the last kind is logged, because only there an outbound was tried.
TEST_F(TunnelDialerTest, Failures) {
  struct Case {
    const char* proxy;
    const char* network;
    const char* address;
    const char* error;
    bool logged;
  };
  const Case cases[] = {
      {"", "udp", "nowhere.example:53", "couldn't find ip", false},
      {"RULES", "tcp", "nowhere.example:53", "couldn't find ip", false},
      {"Proxy", "udp", "no-port", "address no-port: missing port in address", false},
      {"NoUDP", "udp", "192.0.2.1:53", "proxy adapter [NoUDP] UDP is not supported", false},
      {"Broken", "tcp", "192.0.2.1:53", "dial refused", true},
      {"Broken", "udp", "192.0.2.1:53", "listen refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + " " + c.network + " " + c.address);
    fake->logs.clear();
    fake->matched.reset();
    // Taken anew for each case, since the resolver's counter runs on through the loop.
    const int lookups = resolver->lookups;
    // Matches no expected message, so a dial that never ran would fail the message check.
    Result<ConnPtr> r = NewError("not run");
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto d = Make(c.proxy);
      r = co_await d->DialContext({}, c.network, c.address);
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(fake->logs.size(), c.logged ? 1u : 0u);
    EXPECT_EQ(fake->matched, nullptr);  // no outbound chosen before the name resolved
    // Exactly one lookup: in the UDP case DialContext makes it, in the RULES case choose does, and
    // a failure ends the dial with no retry.
    if (std::string(c.address).starts_with("nowhere")) {
      EXPECT_EQ(resolver->lookups, lookups + 1);
    }
  }
}

TEST_F(TunnelDialerTest, InterfaceAndLayerThree) {
  auto ln = ListenTCP(AddrPort(P("127.0.0.1"), 0));
  ASSERT_TRUE(ln);
  const std::string addr = "127.0.0.1:" + std::to_string((*ln)->Addr().Port());
  // Supports UDP and works at the IP layer; it is handed over as a fixed adapter and is not in the
  // proxy table.
  auto l3 = std::make_shared<FakeAdapter>("wg", true, true);
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // A name the proxy table lacks binds the direct socket to that interface.
    auto bad = co_await Make("zup-no-such0")->DialContext({}, "tcp", addr);
    // The dial has to fail here; success would mean that the socket was used without being bound
    // to the named interface.
    EXPECT_FALSE(bad);
    auto lo = co_await Make("lo")->DialContext({}, "tcp", addr);
    EXPECT_TRUE(lo) << (lo ? std::string() : lo.error().Message());
    if (lo) (void)(*lo)->Close();

    // An IP-layer outbound gets the address, not the name.
    auto c = co_await Make("", l3)->DialContext({}, "tcp", "far.example:53");
    EXPECT_TRUE(c);
    if (c) (void)(*c)->Close();
  }));
  ASSERT_TRUE(l3->seen);
  // DialContext resolved far.example into DstIP and then cleared Host before calling the adapter.
  EXPECT_TRUE(l3->seen->Host.empty());
  EXPECT_EQ(l3->seen->DstIP, P("192.0.2.53"));
  EXPECT_TRUE(l3->seen->SpecialProxy.empty());  // a fixed adapter is not a special proxy
}

}  // namespace
}  // namespace engine::dns
