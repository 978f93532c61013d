// dig and kdig against the local DNS server, with unbound as its upstream.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/engine/dns/interop/peer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
namespace res = component::resolver;
namespace fakeip = component::fakeip;

bool OnPath(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The error stream is merged in, so a tool's complaint shows up in the compared output and in the
// failure message.
std::string Shell(const std::string& cmd) { return zup::interop::dialer::CommandOutput(cmd + " 2>&1"); }

// Empty lines are dropped: a short answer of one record gives one element, and a reply without
// records gives an empty list.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::string Records() {
  std::string out = "  local-data: \"web.test. 300 IN A 192.0.2.10\"\n"
                    "  local-data: \"web.test. 300 IN AAAA 2001:db8::10\"\n"
                    "  local-data: \"lan.test. 300 IN A 10.0.0.5\"\n";
  // With its name compressed an A record takes 16 bytes, so the 40 records need 640 and cannot fit
  // into a 512-byte reply.
  for (int i = 1; i <= 40; i++) out += "  local-data: \"big.test. 300 IN A 192.0.2." + std::to_string(i) + "\"\n";
  return out;
}

// One unbound process serves the whole suite, while each test gets its own resolver and a free
// port for the server.
class LocalServerPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream = new interop::Unbound(Records()); }
  static void TearDownTestSuite() {
    delete upstream;
    upstream = nullptr;
  }
  void SetUp() override {
    ZUP_NEED_PROGRAMS("dig", "kdig", "unbound");
    ASSERT_TRUE(upstream->Ready()) << "unbound did not answer";
    Config cfg;
    cfg.NameServer = {NameServer{"udp", upstream->Addr(), nullptr, "", {}, false}};
    resolvers = std::make_shared<Resolvers>(NewResolver(cfg));
    port = interop::FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    RunFor(5s, []() -> awaitable<void> {
      // An empty address stops the server, so the next test starts without one. The call runs
      // inside the loop, where the listeners live.
      ReCreateServer("", nullptr, nullptr);
      co_return;
    });
  }

  // Starts (or swaps the service of) the server, runs the command on the blocking pool while
  // the loop serves, and returns its output.
  std::string Run(const EnhancerPtr& e, const std::string& cmd) {
    std::string out;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      // The first call of a test opens the sockets. Later calls use the same address, so they only
      // swap in the new service.
      ReCreateServer(addr, std::make_shared<InboundListenConfig>(), NewService(newHandler(resolvers, e)));
      // The sockets are bound by tasks of their own, so this polls until both are up, for at most
      // 200 times 10 ms, about 2 seconds.
      for (int i = 0; i < 200; i++) {
        auto s = CurrentServer();
        if (s && s->UDPAddr() && s->TCPAddr()) break;
        co_await SleepFor(10ms);
      }
      auto blocking = [&] { return Shell(cmd); };
      // The command waits for a reply that this loop has to send; run on the loop itself it would
      // block the server it is asking.
      out = co_await RunBlocking(blocking);
    }));
    return out;
  }
  // One attempt, here and in Kdig, so a lost reply fails the test instead of being hidden by a
  // retry.
  std::string Dig(const std::string& args) { return "dig @127.0.0.1 -p " + std::to_string(port) + " +time=3 +tries=1 " + args; }
  std::string Kdig(const std::string& args) { return "kdig @127.0.0.1 -p " + std::to_string(port) + " +time=3 +retry=0 " + args; }

  static interop::Unbound* upstream;
  std::shared_ptr<Resolvers> resolvers;
  uint16_t port = 0;
  std::string addr;
};
interop::Unbound* LocalServerPeers::upstream = nullptr;

TEST_F(LocalServerPeers, UpstreamAnswersOverUDPAndTCP) {
  auto normal = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  struct Case {
    bool kdig;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {false, "+short web.test A", "192.0.2.10"},       {false, "+short +tcp web.test A", "192.0.2.10"},
      {false, "+short web.test AAAA", "2001:db8::10"},  {false, "+short +tcp web.test AAAA", "2001:db8::10"},
      {true, "+short web.test A", "192.0.2.10"},        {true, "+short +tcp web.test A", "192.0.2.10"},
      {true, "+short web.test AAAA", "2001:db8::10"},   {true, "+short +tcp web.test AAAA", "2001:db8::10"},
  };
  for (const auto& c : cases) {
    const std::string cmd = c.kdig ? Kdig(c.args) : Dig(c.args);
    // The whole output has to be the one expected line, so an extra record or a warning fails as
    // well.
    EXPECT_EQ(Lines(Run(normal, cmd)), std::vector<std::string>{c.want}) << cmd;
  }
  // The full answer: the server's reply is authoritative and answers the question asked.
  auto full = Run(normal, Dig("web.test A"));
  EXPECT_NE(full.find("status: NOERROR"), std::string::npos) << full;
  EXPECT_NE(full.find("flags: qr aa rd ra"), std::string::npos) << full;
}

TEST_F(LocalServerPeers, FakeIPAnswers) {
  fakeip::PoolPtr pool4, pool6;
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The names asked first get the address ending in 4 in their pool; the test relies on that
    // start and on the order of the queries below.
    pool4 = *co_await fakeip::New(*Prefix::Parse("198.18.0.1/16"), 1000, false);
    pool6 = *co_await fakeip::New(*Prefix::Parse("fc00::/64"), 1000, false);
  }));
  auto skipper = std::make_shared<fakeip::Skipper>();
  struct Lan : constant::DomainMatcher {
    bool MatchDomain(std::string_view d) const override { return d == "lan.test"; }
  };
  skipper->Host = {std::make_shared<Lan>()};
  auto fake = NewEnhancer(true, constant::DNSMode::FakeIP, pool4, pool6, skipper, 7, false);

  EXPECT_EQ(Lines(Run(fake, Dig("+short web.test A"))), std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(Lines(Run(fake, Kdig("+short +tcp web.test AAAA"))), std::vector<std::string>{"fc00::4"});
  EXPECT_EQ(Lines(Run(fake, Kdig("+short other.test A"))), std::vector<std::string>{"198.18.0.5"});
  EXPECT_EQ(Lines(Run(fake, Dig("+short WEB.test A"))), std::vector<std::string>{"198.18.0.4"});
  // Filtered: the upstream's real answer.
  EXPECT_EQ(Lines(Run(fake, Dig("+short lan.test A"))), std::vector<std::string>{"10.0.0.5"});
  // The fake TTL.
  auto answer = Lines(Run(fake, Dig("+noall +answer web.test A")));
  ASSERT_EQ(answer.size(), 1u);
  // The 7 is the TTL given to NewEnhancer above.
  EXPECT_NE(answer[0].find("\t7\tIN\tA\t198.18.0.4"), std::string::npos) << answer[0];
  EXPECT_EQ(fake->FindHostByIP(IP::MustParse("198.18.0.4")).first, "web.test");
  // An HTTPS record could carry real address hints, so in fake-IP mode the answer is empty.
  EXPECT_EQ(Lines(Run(fake, Dig("+short web.test HTTPS"))), std::vector<std::string>{});
}

TEST_F(LocalServerPeers, EDNSAndTruncation) {
  auto normal = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  // Without EDNS0 the 40 records do not fit 512 bytes: truncated over UDP.
  auto udp = Run(normal, Dig("+noedns +ignore big.test A"));
  // The +ignore option keeps dig from repeating a truncated query over TCP, which would hide the
  // tc flag.
  EXPECT_NE(udp.find("flags: qr aa tc rd ra;"), std::string::npos) << udp;
  auto tcp = Lines(Run(normal, Dig("+short +tcp +noedns big.test A")));
  // The same query over TCP has no such size limit and brings all the records.
  EXPECT_EQ(tcp.size(), 40u);
  // With EDNS0 the client's size holds, and the reply carries an OPT record.
  auto edns = Run(normal, Dig("+bufsize=4096 +dnssec +ignore big.test A"));
  // With 4096 bytes allowed, the 640 bytes of records fit and no tc flag may appear.
  EXPECT_EQ(edns.find(" tc"), std::string::npos) << edns;
  EXPECT_NE(edns.find("ANSWER: 40"), std::string::npos) << edns;
  EXPECT_NE(edns.find("EDNS: version: 0, flags: do;"), std::string::npos) << edns;
  auto k = Run(normal, Kdig("+edns=0 +bufsize=1232 +dnssec web.test A"));
  EXPECT_NE(k.find("EDNS PSEUDOSECTION"), std::string::npos) << k;
  // The +dnssec option sets the DO bit in the query, and the reply's OPT record has to carry it
  // back.
  EXPECT_NE(k.find("flags: do"), std::string::npos) << k;
  auto kt = Run(normal, Kdig("+tcp +edns=0 web.test A"));
  EXPECT_NE(kt.find("EDNS PSEUDOSECTION"), std::string::npos) << kt;
  EXPECT_NE(kt.find("192.0.2.10"), std::string::npos) << kt;
}

}  // namespace
}  // namespace engine::dns
