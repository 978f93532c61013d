/*
 * Exercises the resolver's lookup functions, its hosts table, IP4P conversion, the DNS blacklist
 * and the DNS relay. Lookups run against a fake resolver whose fixed addresses show which source
 * answered, and the relay runs against a fake service whose replies are too big for a packet. Much
 * of what is tested reads process-wide settings such as the default hosts, the system resolver and
 * the default service, so a test sets them first and puts neutral values back when it ends.
 * Asynchronous calls run inside RunFor with a limit of five seconds.
 */
#include "core/engine/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/resolver/hosts/hosts.h"

namespace engine::component::resolver {
namespace {

using namespace std::chrono_literals;
namespace msg = dns::msg;

// Answers every lookup with fixed lists and counts the calls.
class FakeResolver : public Resolver {
 public:
  FakeResolver(std::vector<IP> v4, std::vector<IP> v6, bool usable = true) : v4_(v4), v6_(v6), usable_(usable) {}
  void ClearCache() override { clears++; }
  awaitable<Result<Msg>> ExchangeContext(Context, Msg) override { co_return NewError("unused"); }
  // Despite the name, true here marks a resolver that lookups may ask; the case built with false
  // expects to be passed over.
  bool Invalid() const override { return usable_; }
  // IPv4 addresses come before IPv6 ones, and the tests compare whole vectors, so this order is
  // part of the expected results.
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override {
    calls.push_back("ip " + host);
    auto all = v4_;
    all.insert(all.end(), v6_.begin(), v6_.end());
    co_return all;
  }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string host) override {
    calls.push_back("v4 " + host);
    co_return v4_;
  }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string host) override {
    calls.push_back("v6 " + host);
    co_return v6_;
  }
  void ResetConnection() override { resets++; }
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return std::vector<uint8_t>{1}; }

  // One entry per lookup, such as "v4 x.example"; tests read its size to prove that a resolver was
  // or was not asked.
  std::vector<std::string> calls;
  int clears = 0, resets = 0;

 private:
  std::vector<IP> v4_, v6_;
  bool usable_;
};

IP P(const char* s) { return IP::MustParse(s); }

// Builds a hosts table from pairs of a domain pattern and its texts, which are either addresses or
// one alias target. It checks with EXPECT because gtest's ASSERT macros need a function that
// returns void.
Hosts MakeHosts(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
  auto trie = std::make_shared<DomainTrie<HostValue>>();
  for (auto& [k, v] : entries) {
    auto hv = NewHostValue(v);
    EXPECT_TRUE(hv) << k;
    EXPECT_TRUE(trie->Insert(k, *hv)) << k;
  }
  return Hosts(trie);
}

// Gives each test the same global state: IPv6 on, the system hosts file off, a small hosts table
// and a fake system resolver. TearDown drops the fakes, so that later tests in the process don't
// reach them.
struct FacadeTest : ::testing::Test {
  void SetUp() override {
    // These addresses differ from those of the other fakes and of the hosts table, so a result
    // names its source.
    system = std::make_shared<FakeResolver>(std::vector<IP>{P("198.51.100.1")}, std::vector<IP>{P("2001:db8::99")});
    SetSystemResolver(system);
    SetDisableIPv6(false);
    SetUseSystemHosts(false);
    // The entries cover one family only, both families, an alias that resolves within the table
    // and an alias whose target has no entry.
    SetDefaultHosts(MakeHosts({{"v6only.example", {"2001:db8::1"}},
                               {"both.example", {"192.0.2.1", "2001:db8::2"}},
                               {"alias.example", {"both.example"}},
                               {"dangling.example", {"nowhere.example"}}}));
  }
  void TearDown() override {
    SetDefaultHosts(Hosts());
    SetSystemResolver(nullptr);
    SetDisableIPv6(true);
    SetIP4PEnable(false);
  }
  std::shared_ptr<FakeResolver> system;
};

TEST_F(FacadeTest, LookupOrderHostsLiteralResolverSystem) {
  auto configured = std::make_shared<FakeResolver>(std::vector<IP>{P("203.0.113.1")}, std::vector<IP>{});
  auto unusable = std::make_shared<FakeResolver>(std::vector<IP>{P("203.0.113.9")}, std::vector<IP>{}, false);
  struct Case {
    const char* what;
    int fn;  // 0 v4, 1 v6, 2 both
    std::string host;
    ResolverPtr r;
    bool ipv6_off;
    std::vector<IP> want;
    // An empty error means that the lookup must succeed with the addresses in want.
    Error err;
  };
  const Case cases[] = {
      {"hosts v6 only, v4 lookup falls to resolver", 0, "v6only.example", configured, false, {P("203.0.113.1")}, {}},
      {"hosts v6 only, both families even with ipv6 off", 2, "v6only.example", configured, true, {P("2001:db8::1")}, {}},
      {"hosts alias followed", 2, "alias.example", configured, false, {P("192.0.2.1"), P("2001:db8::2")}, {}},
      {"literal ::1 for v4", 0, "::1", configured, false, {}, ErrIPVersion},
      {"mapped literal for v4", 0, "::ffff:10.0.0.1", configured, false, {P("10.0.0.1")}, {}},
      {"v4 literal for v6", 1, "10.0.0.1", configured, false, {}, ErrIPVersion},
      {"v6 lookup while ipv6 off", 1, "x.example", configured, true, {}, ErrIPv6Disabled},
      {"usable resolver", 2, "x.example", configured, false, {P("203.0.113.1")}, {}},
      {"unusable resolver passed over", 2, "x.example", unusable, false, {P("198.51.100.1"), P("2001:db8::99")}, {}},
      {"no resolver, literal returned", 2, "::ffff:10.0.0.2", nullptr, false, {P("10.0.0.2")}, {}},
      {"no resolver, ipv6 off asks v4 only", 2, "x.example", nullptr, true, {P("198.51.100.1")}, {}},
  };
  for (const auto& c : cases) {
    // Set for each case, since the switch is global and would otherwise carry over from the case
    // before.
    SetDisableIPv6(c.ipv6_off);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // GCC 12 mishandles co_await inside a conditional expression.
      Result<std::vector<IP>> got = ErrIPNotFound;
      // The starting error is overwritten in each branch; it just gives the result a value before
      // the call is chosen.
      if (c.fn == 0) {
        got = co_await LookupIPv4WithResolver({}, c.host, c.r);
      } else if (c.fn == 1) {
        got = co_await LookupIPv6WithResolver({}, c.host, c.r);
      } else {
        got = co_await LookupIPWithResolver({}, c.host, c.r);
      }
      if (c.err) {
        EXPECT_FALSE(got) << c.what;
        // A plain if guards the access, because ASSERT macros use return, which a coroutine does
        // not allow.
        if (!got) {
          EXPECT_TRUE(Is(got.error(), c.err)) << c.what << ": " << got.error().Message();
        }
      } else {
        EXPECT_TRUE(got) << c.what;
        if (got) EXPECT_EQ(*got, c.want) << c.what;
      }
    })) << c.what;
  }
  // An empty call log shows that the resolver was skipped outright, not asked and then ignored.
  EXPECT_TRUE(unusable->calls.empty());
}

// The dialer's short way for an address's text gives what the lookup of its family gives,
// and leaves to the lookup whatever the lookup would ask further.
TEST_F(FacadeTest, LookupLiteralAnswersAsTheLookup) {
  SetDefaultHosts(MakeHosts({{"v6only.example", {"2001:db8::1"}}, {"192.0.2.77", {"192.0.2.78"}}}));
  auto configured = std::make_shared<FakeResolver>(std::vector<IP>{P("203.0.113.1")}, std::vector<IP>{P("2001:db8::7")});
  const char* hosts[] = {"10.0.0.1", "::1", "::ffff:10.0.0.2", "2001:db8::5", "192.0.2.77", "v6only.example",
                         "x.example"};
  int answered = 0;
  for (bool ipv6_off : {false, true}) {
    SetDisableIPv6(ipv6_off);
    for (const ResolverPtr& r : {ResolverPtr(configured), ResolverPtr()}) {
      for (int family : {4, 6, 0}) {
        for (const char* host : hosts) {
          const std::string what = std::string(host) + " family " + std::to_string(family) +
                                   (ipv6_off ? " ipv6 off" : "") + (r ? " resolver" : "");
          // The result has two layers: an empty optional leaves the host to the lookup, while a
          // filled one holds either the address or the error that the lookup would give.
          auto fast = LookupLiteral(host, family, r);
          // A name, a hosts entry or, for both families, a usable resolver is the lookup's
          // part; a lookup of IPv6 while it is off fails before any of that.
          const bool literal = IP::Parse(host).has_value();
          const bool listed = std::string(host) == "192.0.2.77";
          const bool mine = literal && ((family == 6 && ipv6_off) || (!listed && !(family == 0 && r)));
          EXPECT_EQ(fast.has_value(), mine) << what;
          if (!fast) continue;
          answered++;
          // Taken before the full lookup, so the comparison below shows that a literal answered
          // the short way doesn't reach the configured resolver in the lookup either.
          const size_t calls = configured->calls.size();
          EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
            Result<std::vector<IP>> got = ErrIPNotFound;
            if (family == 4) {
              got = co_await LookupIPv4WithResolver({}, host, r);
            } else if (family == 6) {
              got = co_await LookupIPv6WithResolver({}, host, r);
            } else {
              got = co_await LookupIPWithResolver({}, host, r);
            }
            EXPECT_EQ(got.has_value(), fast->has_value()) << what;
            // The first star opens the optional and the second the result. Mixed outcomes need no
            // branch here, as the comparison above already reports them.
            if (got && *fast) {
              EXPECT_EQ(*got, std::vector<IP>{**fast}) << what;
            } else if (!got && !*fast) {
              EXPECT_EQ(got.error().Message(), fast->error().Message()) << what;
            }
          })) << what;
          EXPECT_EQ(configured->calls.size(), calls) << what;
        }
      }
    }
  }
  // Guards against a loop that compares nothing. By the rule above, 42 of the 84 combinations are
  // answered: 20 with IPv6 on and 22 with it off.
  EXPECT_GT(answered, 20);
}

TEST_F(FacadeTest, ResolvePicksTheFamily) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Repeated because a single pass could hit the wanted family by chance if the choice among
    // several addresses were random.
    for (int i = 0; i < 20; i++) {
      auto v4 = co_await ResolveIPWithResolver({}, "both.example", nullptr);
      EXPECT_TRUE(v4 && *v4 == P("192.0.2.1"));
      auto v6 = co_await ResolveIPPrefer6WithResolver({}, "both.example", nullptr);
      EXPECT_TRUE(v6 && *v6 == P("2001:db8::2"));
    }
    // This resolver succeeds with an empty list, which the resolve function has to turn into an
    // error that names the host.
    auto empty = std::make_shared<FakeResolver>(std::vector<IP>{}, std::vector<IP>{});
    auto none = co_await ResolveIPv4WithResolver({}, "gone.example", empty);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_TRUE(Is(none.error(), ErrIPNotFound));
      EXPECT_EQ(none.error().Message(), "couldn't find ip: gone.example");
    }
  }));
}

// The second argument of Search selects the mode: false follows aliases to addresses, true asks
// for the alias itself. The returned value can be set even when found is false, so the two are
// checked separately.
TEST_F(FacadeTest, HostsSearch) {
  auto h = DefaultHosts();
  auto [v, found] = h.Search("alias.example", false);
  EXPECT_TRUE(found);
  // The alias was followed to both.example, which holds one address of each family.
  EXPECT_EQ(v->IPs.size(), 2u);
  std::tie(v, found) = h.Search("alias.example", true);
  EXPECT_TRUE(found);
  EXPECT_TRUE(v->IsDomain);
  std::tie(v, found) = h.Search("dangling.example", false);
  EXPECT_FALSE(found);
  // The search failed but still hands back the last value reached, the alias to nowhere.example.
  // ASSERT stops the test before a null value is read.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Domain, "nowhere.example");
  // An entry made of addresses is no match for an alias search, though its value is still
  // returned.
  std::tie(v, found) = h.Search("both.example", true);
  EXPECT_FALSE(found);
  EXPECT_FALSE(v->IsDomain);

  // A wildcard alias whose target falls under itself ends instead of looping.
  auto loop = MakeHosts({{"*.loop.example", {"a.loop.example"}}});
  // x.loop.example leads to a.loop.example, which the same wildcard matches again, so only an end
  // to the following of aliases lets this call return.
  std::tie(v, found) = loop.Search("x.loop.example", false);
  EXPECT_FALSE(found);

  // The system hosts file answers only when switched on, and never for alias searches.
  auto path = std::filesystem::temp_directory_path() / "facade-hosts";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the path is handed over.
  std::ofstream(path) << "192.0.2.50 sys.example\n";
  hosts::System().SetPath(path.string());
  std::tie(v, found) = h.Search("sys.example", false);
  EXPECT_FALSE(found);
  SetUseSystemHosts(true);
  std::tie(v, found) = h.Search("sys.example", false);
  // DisableSystemHosts can keep the file out of use even with the switch on, so the expectation
  // depends on it.
  EXPECT_EQ(found, !DisableSystemHosts());
  if (found) EXPECT_EQ(v->IPs, std::vector<IP>{P("192.0.2.50")});
  std::tie(v, found) = h.Search("sys.example", true);
  EXPECT_FALSE(found);
  // The system hosts object is shared, so its path goes back to the default before the file is
  // removed.
  hosts::System().SetPath(hosts::DefaultPath());
  std::filesystem::remove(path);
}

TEST(HostValue, Construction) {
  struct Case {
    std::vector<std::string> texts;
    bool ok;
    bool domain;
    std::string text;  // the domain, or the error text
  };
  const Case cases[] = {
      {{"192.0.2.1"}, true, false, ""},
      {{"..a.example.."}, true, true, "a.example"},
      {{"single"}, false, false, "invalid domain"},
      {{}, false, false, "value is empty"},
      {{"192.0.2.1", "a.example"}, false, false, "ParseAddr(\"a.example\"): unable to parse IP"},
      {{"::ffff:192.0.2.9", "2001:db8::1"}, true, false, ""},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.texts);
    EXPECT_EQ(bool(v), c.ok) << c.text;
    if (!v) {
      EXPECT_EQ(v.error().Message(), c.text);
      continue;
    }
    EXPECT_EQ(v->IsDomain, c.domain);
    if (c.domain) EXPECT_EQ(v->Domain, c.text);
    for (const auto& ip : v->IPs) EXPECT_FALSE(ip.Is4In6());
  }
  EXPECT_FALSE(NewHostValueByIPs({}));
  // A domain value has no addresses to draw from, so RandIP returns an error instead of an
  // address.
  EXPECT_EQ(NewHostValueByDomain("a.example")->RandIP().error().Message(), "value type is error");
}

// In an IP4P address the sixth group is the port and the last two are the IPv4 address: 1f90 is
// 8080 and 0a00:0001 is 10.0.0.1. The third and fourth groups don't matter, as the dead:beef case
// shows. An address that doesn't qualify, or the switch being off, leaves address and port as they
// came.
TEST(IP4P, Conversion) {
  struct Case {
    bool on;
    const char* in;
    const char* port;
    const char* want_ip;
    const char* want_port;
  };
  const Case cases[] = {
      {true, "2001:0000:0000:0000:0000:1f90:0a00:0001", "443", "10.0.0.1", "8080"},
      {true, "2001:0000:dead:beef:0000:1f90:0a00:0001", "1", "10.0.0.1", "8080"},
      {true, "2001:0db8::1f90:0a00:0001", "443", "2001:db8::1f90:a00:1", "443"},
      {true, "10.0.0.1", "443", "10.0.0.1", "443"},
      {false, "2001:0000:0000:0000:0000:1f90:0a00:0001", "443", "2001::1f90:a00:1", "443"},
  };
  for (const auto& c : cases) {
    SetIP4PEnable(c.on);
    auto [ip, port] = LookupIP4P(P(c.in), c.port);
    EXPECT_EQ(ip.String(), c.want_ip) << c.in;
    EXPECT_EQ(port, c.want_port) << c.in;
  }
  SetIP4PEnable(false);
}

// One listed address among those passed is enough for a match, and removal undoes the listing. The
// boolean parser accepts "True" but not "yes", and takes a null pointer as false.
TEST(Blacklist, AnyListedTextCounts) {
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe::2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.1", "fdfe::2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.1"}));
  RemoveSystemDnsBlacklist({"198.18.0.2", "fdfe::2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(ParseBoolEnv("True"));
  EXPECT_FALSE(ParseBoolEnv("yes"));
  EXPECT_FALSE(ParseBoolEnv(nullptr));
}

// Answers every query with many TXT records.
class BigService : public Service {
 public:
  // Each record carries 100 characters of text, so 40 of them exceed 4000 bytes, more than any
  // packet limit tested below. The query must hold a question, because its name is copied into the
  // answers.
  awaitable<Result<Msg>> ServeMsg(Context, Msg m) override {
    Msg r;
    r.SetReply(m);
    for (int i = 0; i < 40; i++) r.answer.push_back(msg::NewTXT(m.question[0].name, 60, {std::string(100, 'x')}));
    co_return r;
  }
};

// The limit is 512 bytes without an OPT record, otherwise the announced size, but no more than
// 2048. So 1232 stays 1232, while 4096 becomes 2048.
TEST(Relay, PacketTruncatesToTheAnnouncedSize) {
  SetDefaultService(std::make_shared<BigService>());
  struct Case {
    uint16_t edns;  // 0: no OPT
    size_t max;
  };
  const Case cases[] = {{0, 512}, {4096, 2048}, {1232, 1232}};
  for (const auto& c : cases) {
    Msg q = Msg::Query("big.example.", msg::TypeTXT);
    if (c.edns) q.extra.push_back(msg::NewOPT(c.edns));
    auto wire = *msg::Pack(q);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // The buffer is larger than each limit in the table, so the size of the reply is set by the
      // relay and not by the space given.
      std::vector<uint8_t> out(4096), own;
      auto r = co_await RelayDnsPacket({}, wire, out, &own);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_LE(r->size(), c.max) << c.edns;
      // One record takes well under 200 bytes, so a reply this close to the limit lost no more
      // records than it had to.
      EXPECT_GT(r->size(), c.max - 200) << c.edns;
      auto reply = msg::Unpack(*r);
      EXPECT_TRUE(reply && reply->truncated && reply->id == q.id);
    }));
  }
  // Clears the global service, which both ends the cases above and sets up the next check.
  SetDefaultService(nullptr);
  // Without a service the relay answers SERVFAIL.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto wire = *msg::Pack(Msg::Query("x.example.", msg::TypeA));
    std::vector<uint8_t> out(512), own;
    auto r = co_await RelayDnsPacket({}, wire, out, &own);
    // The call itself succeeds; the failure travels in the reply's response code, where a DNS
    // client looks for it.
    EXPECT_TRUE(r);
    if (r) EXPECT_EQ(msg::Unpack(*r)->rcode, msg::RcodeServerFailure);
  }));
}

// On a stream each message follows a two-byte length. 0x4001 is 16385, and that announcement ends
// the relay without a reply or an error, whereas three bytes that don't parse as a message end it
// with one.
TEST(Relay, StreamFramesRepliesAndStopsOnOversizeOrGarbage) {
  SetDefaultService(std::make_shared<BigService>());
  struct Case {
    const char* what;
    std::vector<uint8_t> send;
    bool want_reply;
    bool want_err;
  };
  auto q = *msg::Pack(Msg::Query("big.example.", msg::TypeTXT));
  // The length goes high byte first, as DNS over TCP requires.
  std::vector<uint8_t> framed{uint8_t(q.size() >> 8), uint8_t(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  const Case cases[] = {
      {"query", framed, true, false},
      {"announces 16385 bytes", {0x40, 0x01}, false, false},
      {"garbage of valid length", {0x00, 0x03, 1, 2, 3}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      // Port 0 lets the system pick a free port, which the dial below reads back from the
      // listener.
      auto ln = ListenTCP(*AddrPort::Parse("127.0.0.1:0"));
      EXPECT_TRUE(ln);
      // Dialling before Accept doesn't block for good, since the kernel completes the connection
      // from the listener's backlog.
      auto client = co_await DialTCP({}, (*ln)->Addr().AddrPortValue());
      auto server = co_await (*ln)->Accept();
      EXPECT_TRUE(client && server);
      Result<void> relay_result;
      // A flag beside the queue is needed because the relay may finish before anyone waits; the
      // loop below tests it first.
      bool done = false;
      WaitQueue wq;
      // The lambda captures nothing and takes parameters instead: they are copied into the
      // coroutine's frame, while captures would die with the temporary lambda. The pointers refer
      // to locals of this coroutine, which therefore must not end before done is set.
      Spawn([](ConnPtr s, Result<void>* out, bool* done, WaitQueue* wq) -> awaitable<void> {
        *out = co_await RelayDnsConn({}, s, 1s);
        *done = true;
        wq->NotifyAll();
      }(*server, &relay_result, &done, &wq));
      (void)co_await (*client)->Write(c.send);
      if (c.want_reply) {
        uint8_t len[2];
        EXPECT_TRUE(co_await ReadFull(**client, len)) << c.what;
        std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
        EXPECT_TRUE(co_await ReadFull(**client, body)) << c.what;
        auto r = msg::Unpack(body);
        // All 40 records arrive, so the packet limits don't apply to a stream.
        EXPECT_TRUE(r && r->answer.size() == 40 && !r->truncated) << c.what;
      }
      (void)(*client)->CloseWrite();
      while (!done) (void)co_await wq.Wait();
      // For the query case this also shows that a client closing its sending side after a reply is
      // a normal end.
      EXPECT_EQ(bool(relay_result), !c.want_err) << c.what;
      (void)(*client)->Close();
    })) << c.what;
  }
  SetDefaultService(nullptr);
}

}  // namespace
}  // namespace engine::component::resolver
