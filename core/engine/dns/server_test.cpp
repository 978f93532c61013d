/*
 * Tests the DNS handler chain, the enhancer and the local server against a fake upstream that
 * answers from a function and counts its calls. The chain tests build a handler with newHandler
 * and run it directly through Ask, or wrapped in a Service through Serve. The server tests start
 * real listeners on loopback with ReCreateServer, wait until both are bound, exchange raw packets
 * over UDP and TCP, and stop the server at the end. Hosts and the current server are global state,
 * so the tests put them back before the next one runs.
 */
#include "core/engine/dns/server.h"
#include "core/engine/dns/test_util.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/dns/enhancer.h"
#include "tests/interop/dialer/peer.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
namespace res = component::resolver;
namespace fakeip = component::fakeip;

using test::P;

// The upstream: answers from a function, counts what reaches it.
class FakeResolver : public res::Resolver {
 public:
  using Fn = std::function<Result<Msg>(const Msg&)>;
  explicit FakeResolver(Fn fn) : fn_(std::move(fn)) {}
  void ClearCache() override {}
  awaitable<Result<Msg>> ExchangeContext(Context, Msg m) override {
    // The counter tells a test whether a query got past the earlier steps, and last shows the
    // query as it arrived, with any name the chain has rewritten.
    calls++;
    last = m;
    co_return fn_(m);
  }
  // The names in cached_names are answered at once too, as a cache would.
  std::optional<Msg> ExchangeCached(const Msg& m) override {
    // The counter is left alone here, so CachedChainAgrees can show that an answer at hand does
    // not go through ExchangeContext. Names are compared in wire style, with the final dot.
    if (m.question.empty() || !cached_names.contains(m.question[0].name)) return std::nullopt;
    auto r = fn_(m);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  std::set<std::string> cached_names;
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string) override { co_return NewError("unused"); }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string) override { co_return NewError("unused"); }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override { co_return NewError("unused"); }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("unused"); }
  int calls = 0;
  Msg last;

 private:
  Fn fn_;
};

// Upstream answers: A/AAAA records of the given addresses for any name, TTL 60.
FakeResolver::Fn Upstream(std::vector<IP> ips, uint32_t ttl = 60) {
  // The addresses are captured by value because the returned function outlives this call. It reads
  // the first question, so the query must have one.
  return [ips, ttl](const Msg& q) -> Result<Msg> {
    Msg r;
    r.SetReply(q);
    r.recursion_available = true;
    const auto& qq = q.question[0];
    for (const auto& ip : ips) {
      if (qq.qtype == msg::TypeA && ip.Is4()) r.answer.push_back(msg::NewA(qq.name, ttl, ip));
      if (qq.qtype == msg::TypeAAAA && ip.Is6()) r.answer.push_back(msg::NewAAAA(qq.name, ttl, ip));
      // An MX query gets one TXT record per address, just to have something to count: the two
      // addresses of ChainTest give two answers.
      if (qq.qtype == msg::TypeMX) r.answer.push_back(msg::NewTXT(qq.name, ttl, {"mx"}));
    }
    return r;
  };
}

// An entry holds either addresses, as two.lan does in ChainTest, or a single name, which makes it
// an alias, as for alias.lan.
res::Hosts MakeHosts(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
  auto trie = std::make_shared<res::DomainTrie<res::HostValue>>();
  for (auto& [k, v] : entries) {
    auto hv = res::NewHostValue(v);
    EXPECT_TRUE(hv) << k;
    EXPECT_TRUE(trie->Insert(k, *hv)) << k;
  }
  return res::Hosts(trie);
}

// Creating a pool is awaitable, so it gets a short run of the loop. The result is null if that
// failed, and the test is marked as failed too.
fakeip::PoolPtr MustPool(const char* prefix) {
  fakeip::PoolPtr out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await fakeip::New(*Prefix::Parse(prefix), 1000, false);
    EXPECT_TRUE(r);
    if (r) out = *r;
  }));
  return out;
}

struct Suffix : constant::DomainMatcher {
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  // The suffix given in the tests starts with a dot: ".real.test" matches a.real.test but not
  // real.test itself.
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }
  std::string s_;
};

struct Reply {
  // Starts as an error, so a chain that did not finish is not taken for an empty success.
  Result<Msg> msg = NewError("not run");
  std::string type;
};

// Runs a bare handler with a context of its own and also returns the context's type, which names
// the step that answered. The query and the context live in this frame until the handler has
// ended, as the chain requires.
Reply Ask(const handler& h, Msg q) {
  Reply out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto dctx = context::NewDNSContext(Context::Background());
    out.msg = co_await h(&dctx, q);
    out.type = dctx.Type();
  }));
  return out;
}

// Goes through the Service and not the bare handler, so the OPT record and the check for a
// question are part of the result.
Result<Msg> Serve(const std::shared_ptr<Service>& s, Msg q) {
  Result<Msg> out = NewError("not run");
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { out = co_await s->ServeMsg(Context::Background(), q); }));
  return out;
}

std::vector<IP> Addrs(const Msg& m) {
  std::vector<IP> out;
  // Other record types are skipped, so the CNAME in front of an alias's addresses does not show
  // up.
  for (const auto& rr : m.answer) {
    if (rr.type == msg::TypeA || rr.type == msg::TypeAAAA) out.push_back(msg::RRAddress(rr));
  }
  return out;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own hosts file must not add names to the results.
    res::SetUseSystemHosts(false);
    // Three cases: a name with two addresses, an alias that the table itself can resolve, and an
    // alias to a name the table lacks, which needs the upstream.
    res::SetDefaultHosts(MakeHosts({{"two.lan", {"10.0.0.1", "10.0.0.2"}},
                                    {"alias.lan", {"two.lan"}},
                                    {"out.lan", {"target.example"}}}));
    upstream = std::make_shared<FakeResolver>(Upstream({P("93.184.216.34"), P("2001:db8::34")}));
  }
  // The hosts table is global and would otherwise leak into the tests that follow.
  void TearDown() override { res::SetDefaultHosts(res::Hosts()); }
  std::shared_ptr<FakeResolver> upstream;
};

// The chain's answers at hand are those of the awaitable chain: hosts, aliases (one whose
// target is cached), AAAA with IPv6 off, cached names with and without EDNS0. A query that
// would wait is left to the awaitable chain before any step has had an effect (no mapping
// recorded). Fake-IP mode has no chain at hand.
TEST_F(ChainTest, CachedChainAgrees) {
  // The name target.example. is listed so that the alias out.lan. can be finished at hand,
  // although its target is not in the hosts table.
  upstream->cached_names = {"cached.example.", "target.example."};
  struct Case {
    const char* name;
    uint16_t type;
    bool edns;
    bool at_hand;  // with IPv6 on
  };
  const Case cases[] = {
      {"two.lan.", msg::TypeA, false, true},          {"alias.lan.", msg::TypeA, false, true},
      {"out.lan.", msg::TypeA, false, true},          {"cached.example.", msg::TypeA, false, true},
      {"cached.example.", msg::TypeA, true, true},    {"cached.example.", msg::TypeAAAA, false, true},
      {"cached.example.", msg::TypeMX, false, true},  {"missing.example.", msg::TypeA, false, false},
      {"missing.example.", msg::TypeAAAA, true, false}, {"missing.example.", msg::TypeMX, false, false},
  };
  // Two modes, IPv6 on and off, and ten queries give 40 combinations, each named by the trace
  // below.
  for (auto mode : {constant::DNSMode::Normal, constant::DNSMode::Mapping}) {
    for (bool ipv6 : {true, false}) {
      auto e = NewEnhancer(ipv6, mode, nullptr, nullptr, nullptr, 1, true);
      auto s = NewService(newHandler(upstream, e), newCachedHandler(upstream, e));
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + (c.edns ? " edns" : "") +
                     (ipv6 ? " ipv6" : " no ipv6") + (mode == constant::DNSMode::Mapping ? " mapping" : " normal"));
        Msg q = Msg::Query(c.name, c.type);
        if (c.edns) q.extra.push_back(msg::NewOPT(4096));
        // Normal mode has no mapping table, which counts as zero entries.
        auto mappedNow = [&] { return e->Mapping() ? e->Mapping()->Len() : 0; };
        const size_t mapped = mappedNow();
        const int calls = upstream->calls;
        // Asked before the full chain, because that one may call the upstream and record mappings,
        // which would spoil the two checks that follow.
        auto at_hand = s->ServeCached(q);
        EXPECT_EQ(upstream->calls, calls) << "nothing at hand asks the upstream";
        // With IPv6 off an AAAA query is answered empty without a lookup, so even missing.example.
        // is at hand then.
        const bool want = c.at_hand || (!ipv6 && c.type == msg::TypeAAAA);
        EXPECT_EQ(bool(at_hand), want);
        if (!at_hand) {
          // Leaving the query to the awaitable chain must not have recorded anything on the way.
          EXPECT_EQ(mappedNow(), mapped);
          continue;
        }
        auto full = Serve(s, q);
        ASSERT_TRUE(full);
        // Both get the same query, so id, question, flags and records have to match in full.
        EXPECT_EQ(*at_hand, *full);
      }
    }
  }
  auto pool = MustPool("198.18.0.1/16");
  auto fake = NewEnhancer(true, constant::DNSMode::FakeIP, pool, nullptr, nullptr, 1, true);
  // An empty function, not one that returns nothing; the Service accepts it and then has no answer
  // at hand, even for a name in the hosts table.
  EXPECT_FALSE(newCachedHandler(upstream, fake));
  EXPECT_FALSE(NewService(newHandler(upstream, fake), nullptr)->ServeCached(Msg::Query("two.lan.", msg::TypeA)));
}

TEST_F(ChainTest, HostsAnswers) {
  auto e = NewEnhancer(true, constant::DNSMode::Mapping, nullptr, nullptr, nullptr, 1, true);
  auto h = newHandler(upstream, e);

  auto a = Ask(h, Msg::Query("two.lan.", msg::TypeA));
  ASSERT_TRUE(a.msg);
  EXPECT_EQ(a.type, "host");
  EXPECT_EQ(Addrs(*a.msg), (std::vector<IP>{P("10.0.0.1"), P("10.0.0.2")}));
  // Records from the hosts table carry a fixed TTL of 10 seconds.
  for (const auto& rr : a.msg->answer) EXPECT_EQ(rr.ttl, 10u);
  EXPECT_TRUE(a.msg->authoritative);
  EXPECT_TRUE(a.msg->recursion_available);
  EXPECT_TRUE(a.msg->response);
  EXPECT_EQ(a.msg->rcode, msg::RcodeSuccess);
  // Hosts answers are remembered for the way back, even private ones.
  EXPECT_EQ(e->FindHostByIP(P("10.0.0.2")).first, "two.lan");

  auto aaaa = Ask(h, Msg::Query("two.lan.", msg::TypeAAAA));
  ASSERT_TRUE(aaaa.msg);
  // The name exists but has IPv4 addresses only: the reply is an empty success and the query is
  // not passed on to the upstream.
  EXPECT_TRUE(aaaa.msg->answer.empty());
  EXPECT_EQ(aaaa.msg->rcode, msg::RcodeSuccess);

  // A CNAME query gets the alias itself; the chain does not go on to the addresses of two.lan.
  auto cname = Ask(h, Msg::Query("alias.lan.", msg::TypeCNAME));
  ASSERT_TRUE(cname.msg);
  ASSERT_EQ(cname.msg->answer.size(), 1u);
  EXPECT_EQ(cname.msg->answer[0].type, msg::TypeCNAME);
  EXPECT_EQ(msg::RRTarget(cname.msg->answer[0]).value_or(""), "two.lan.");
  // Covers the three queries so far: the hosts table has answered them alone.
  EXPECT_EQ(upstream->calls, 0);

  // An alias to a name the table lacks: CNAME first, then the upstream's records of the target.
  Msg q = Msg::Query("out.lan.", msg::TypeA);
  auto out = Ask(h, q);
  ASSERT_TRUE(out.msg);
  // The upstream sees the target's name, while the reply below carries the id and the question the
  // client sent.
  EXPECT_EQ(upstream->last.question[0].name, "target.example.");
  EXPECT_EQ(out.msg->id, q.id);
  EXPECT_EQ(out.msg->question, q.question);
  ASSERT_EQ(out.msg->answer.size(), 2u);
  EXPECT_EQ(out.msg->answer[0].type, msg::TypeCNAME);
  EXPECT_EQ(out.msg->answer[0].name, "out.lan.");
  EXPECT_EQ(msg::RRTarget(out.msg->answer[0]).value_or(""), "target.example.");
  EXPECT_EQ(msg::RRAddress(out.msg->answer[1]), P("93.184.216.34"));
}

TEST_F(ChainTest, FakeIPAnswers) {
  auto skipper = std::make_shared<fakeip::Skipper>();
  // Names under .real.test are exempt from fake addresses.
  skipper->Host = {std::make_shared<Suffix>(".real.test")};
  auto pool = MustPool("198.18.0.1/16");
  auto e = NewEnhancer(true, constant::DNSMode::FakeIP, pool, nullptr, skipper, 0, false);
  auto h = newHandler(upstream, e);

  auto fake = Ask(h, Msg::Query("www.example.com.", msg::TypeA));
  ASSERT_TRUE(fake.msg);
  EXPECT_EQ(fake.type, "fakeip");
  ASSERT_EQ(fake.msg->answer.size(), 1u);
  EXPECT_EQ(msg::RRAddress(fake.msg->answer[0]), P("198.18.0.4"));
  EXPECT_EQ(fake.msg->answer[0].ttl, 1u);  // a TTL of 0 gives 1
  EXPECT_TRUE(fake.msg->authoritative);
  // The way back from the fake address to the name, without the final dot.
  EXPECT_EQ(e->FindHostByIP(P("198.18.0.4")).first, "www.example.com");
  EXPECT_EQ(upstream->calls, 0);

  struct Case {
    const char* name;
    uint16_t type;
    bool reaches_upstream;
    size_t answers;
  };
  const Case cases[] = {
      {"a.real.test.", msg::TypeA, true, 1},       // filtered: the real answer
      {"www.example.com.", msg::TypeHTTPS, false, 0},
      {"www.example.com.", msg::TypeSVCB, false, 0},
      {"www.example.com.", msg::TypeMX, true, 2},  // other types go to the resolver
      {"www.example.com.", msg::TypeAAAA, false, 0},  // no IPv6 pool: empty before the resolver
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + msg::TypeToString(c.type));
    // The counter runs on through the table, so each case looks at the difference.
    const int before = upstream->calls;
    auto r = Ask(h, Msg::Query(c.name, c.type));
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(upstream->calls - before, c.reaches_upstream ? 1 : 0);
    EXPECT_EQ(r.msg->answer.size(), c.answers);
    EXPECT_EQ(r.msg->rcode, msg::RcodeSuccess);
  }
  // The filtered name's real public answer was recorded.
  EXPECT_EQ(e->FindHostByIP(P("93.184.216.34")).first, "a.real.test");
}

TEST_F(ChainTest, ResolverStepAndMapping) {
  // ipv6 off: AAAA that reaches the resolver step is answered empty.
  auto normal = newHandler(upstream, NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false));
  auto r = Ask(normal, Msg::Query("www.example.com.", msg::TypeAAAA));
  ASSERT_TRUE(r.msg);
  // The type set by the resolver step, which sets it even when it answers by itself.
  EXPECT_EQ(r.type, "raw");
  EXPECT_TRUE(r.msg->answer.empty());
  EXPECT_EQ(upstream->calls, 0);
  r = Ask(normal, Msg::Query("www.example.com.", msg::TypeA));
  ASSERT_TRUE(r.msg);
  EXPECT_TRUE(r.msg->authoritative);
  EXPECT_EQ(upstream->calls, 1);

  // redir-host: public answers recorded, private, loopback and link-local ones not.
  auto answers = std::make_shared<FakeResolver>(
      Upstream({P("93.184.216.34"), P("10.1.2.3"), P("127.0.0.5"), P("169.254.1.1"), P("2001:db8::1")}, 0));
  // Mapping mode gives no fake addresses; it records the real ones it sees in answers.
  auto e = NewEnhancer(true, constant::DNSMode::Mapping, nullptr, nullptr, nullptr, 1, false);
  auto h = newHandler(answers, e);
  ASSERT_TRUE(Ask(h, Msg::Query("mixed.example.", msg::TypeA)).msg);
  ASSERT_TRUE(Ask(h, Msg::Query("mixed.example.", msg::TypeAAAA)).msg);
  EXPECT_EQ(e->FindHostByIP(P("93.184.216.34")).first, "mixed.example");
  EXPECT_EQ(e->FindHostByIP(P("2001:db8::1")).first, "mixed.example");
  // Such addresses can belong to a different host on each network, so a name recorded for them
  // would mislead.
  for (const char* ip : {"10.1.2.3", "127.0.0.5", "169.254.1.1"}) EXPECT_FALSE(e->FindHostByIP(P(ip)).second) << ip;
  // With a TTL of 0 taken as it is, the entry would expire the moment it was recorded, and the
  // comparison below would fail.
  auto [_, t, found] = e->Mapping()->GetWithExpire(P("93.184.216.34"));
  ASSERT_TRUE(found);
  EXPECT_GE(t, std::chrono::system_clock::now());  // TTL 0 counts as 1 s

  // Upstream failure is the chain's error.
  auto failing = std::make_shared<FakeResolver>([](const Msg&) -> Result<Msg> { return NewError("upstream down"); });
  auto f = Ask(newHandler(failing, NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false)),
               Msg::Query("x.example.", msg::TypeA));
  ASSERT_FALSE(f.msg);
  // The chain passes the upstream's error on unchanged; it becomes a server failure reply only in
  // ServeDNS.
  EXPECT_EQ(f.msg.error().Message(), "upstream down");
}

TEST_F(ChainTest, ComposeOrderAndStepOrder) {
  std::vector<std::string> trace;
  auto tracer = [&](std::string name) -> middleware {
    return [&trace, name](handler next) -> handler {
      // The step is a coroutine and reads name and next from its closure while it runs. The
      // closure is kept by h, which lives until Ask has returned.
      return [&trace, name, next](context::DNSContext* ctx, const Msg& q) -> awaitable<Result<Msg>> {
        // Recorded before the next step is called, so the trace shows the order in which the query
        // goes in.
        trace.push_back(name);
        co_return co_await next(ctx, q);
      };
    };
  };
  handler last = [&](context::DNSContext*, const Msg& q) -> awaitable<Result<Msg>> {
    trace.push_back("last");
    co_return handleMsgWithEmptyAnswer(q);
  };
  // The list order is the running order; a compose that wrapped from the wrong end would give
  // third, second, first.
  auto h = compose({tracer("first"), tracer("second"), tracer("third")}, last);
  ASSERT_TRUE(Ask(h, Msg::Query("x.", msg::TypeA)).msg);
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second", "third", "last"}));

  // Hosts comes before fake-IP: a name in the table gets its fixed address, not a fake one.
  auto e = NewEnhancer(true, constant::DNSMode::FakeIP, MustPool("198.18.0.0/16"), nullptr, nullptr, 5, true);
  auto both = Ask(newHandler(upstream, e), Msg::Query("two.lan.", msg::TypeA));
  ASSERT_TRUE(both.msg);
  // Both steps could answer this name, and the type shows which one did.
  EXPECT_EQ(both.type, "host");
  EXPECT_EQ(Addrs(*both.msg).front(), P("10.0.0.1"));
  // Without use-hosts the same name gets a fake address.
  auto e2 = NewEnhancer(true, constant::DNSMode::FakeIP, MustPool("198.18.0.0/16"), nullptr, nullptr, 5, false);
  auto fake = Ask(newHandler(upstream, e2), Msg::Query("two.lan.", msg::TypeA));
  ASSERT_TRUE(fake.msg);
  EXPECT_EQ(fake.type, "fakeip");
}

TEST_F(ChainTest, ServiceAddsOPTAndNeedsAQuestion) {
  // No cached handler is passed, so the service can answer through ServeMsg alone.
  auto s = NewService(newHandler(upstream, NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false)));
  Msg q = Msg::Query("www.example.com.", msg::TypeA);
  q.extra.push_back(msg::NewOPT(4096));
  // In an OPT record the TTL field holds flags, and 0x8000 is the DO bit.
  q.extra.back().ttl = 0x8000;  // DO
  auto r = Serve(s, q);
  ASSERT_TRUE(r);
  const RR* opt = r->IsEdns0();
  ASSERT_NE(opt, nullptr);
  // The class field of an OPT record holds a UDP size: the reply states the server's own 1232, not
  // the 4096 of the query.
  EXPECT_EQ(opt->cls, 1232);
  EXPECT_EQ(opt->name, ".");
  EXPECT_EQ(opt->ttl & 0x8000, 0x8000u);
  // Without OPT in the query none is added.
  r = Serve(s, Msg::Query("www.example.com.", msg::TypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IsEdns0(), nullptr);
  Msg empty;
  // The bare service reports an error here; the listeners go through ServeDNS, which checks for
  // the question itself.
  auto none = Serve(s, empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "at least one question is required");
}

TEST(Enhancer, FakeIPRangeAndModes) {
  auto pool = MustPool("198.18.0.1/16");
  auto pool6 = MustPool("fc00::/64");
  auto fake = NewEnhancer(true, constant::DNSMode::FakeIP, pool, pool6, nullptr, 3, false);
  // Has a pool but runs in Mapping mode, so no address counts as fake.
  auto redir = NewEnhancer(true, constant::DNSMode::Mapping, pool, nullptr, nullptr, 3, false);
  // IPv6 off drops the IPv6 pool even though one is passed, and the negative TTL is raised to 1.
  auto no6 = NewEnhancer(false, constant::DNSMode::FakeIP, pool, pool6, nullptr, -5, false);
  struct Case {
    const char* ip;
    bool fake, redir, no6;
  };
  const Case cases[] = {
      {"198.18.0.1", false, false, false},  {"198.18.255.255", false, false, false},
      {"198.18.0.2", true, false, true},    {"198.18.3.7", true, false, true},
      {"198.19.0.4", false, false, false},  {"fc00::9", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fake->IsFakeIP(P(c.ip)), c.fake) << c.ip;
    EXPECT_EQ(redir->IsFakeIP(P(c.ip)), c.redir) << c.ip;
    EXPECT_EQ(no6->IsFakeIP(P(c.ip)), c.no6) << c.ip;
  }
  EXPECT_EQ(no6->FakeIPPool6(), nullptr);
  EXPECT_EQ(no6->FakeIPTTL(), 1u);
  EXPECT_TRUE(fake->MappingEnabled());
  EXPECT_TRUE(redir->MappingEnabled());
  EXPECT_FALSE(redir->FakeIPEnabled());

  auto normal = NewEnhancer(true, constant::DNSMode::Normal, pool, pool6, nullptr, 3, true);
  // Normal mode ignores the pools it is given: there is nothing to map back and nothing to flush,
  // and the flush still reports success.
  EXPECT_FALSE(normal->MappingEnabled());
  EXPECT_EQ(normal->Mapping(), nullptr);
  EXPECT_FALSE(normal->FindHostByIP(P("198.18.0.4")).second);
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await normal->FlushFakeIP()); }));
}

TEST(Enhancer, PatchFromCarriesMappings) {
  auto old_pool = MustPool("198.18.0.0/16");
  auto before = NewEnhancer(true, constant::DNSMode::FakeIP, old_pool, nullptr, nullptr, 1, false);
  IP kept;
  // Takes an address from the old pool, which the new enhancer has to know after the patch.
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { kept = co_await old_pool->Lookup("kept.example"); }));
  // The expiry time is already reached when the entry is looked up below, yet the name is still
  // expected: an old entry is better than none for a connection that is still open.
  before->Mapping()->SetWithExpire(P("93.184.216.34"), "real.example", std::chrono::system_clock::now());

  auto new_pool = MustPool("198.18.0.0/16");
  auto after = NewEnhancer(true, constant::DNSMode::FakeIP, new_pool, nullptr, nullptr, 1, false);
  // Carries over both kinds of entry, the fake addresses of the pool and the real ones of the
  // mapping table.
  after->PatchFrom(*before);
  EXPECT_EQ(after->FindHostByIP(kept).first, "kept.example");
  EXPECT_EQ(after->FindHostByIP(P("93.184.216.34")).first, "real.example");
  IP again;
  // The new pool has to return the address carried over and not allocate another one, whatever the
  // case of the name.
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { again = co_await new_pool->Lookup("KEPT.example"); }));
  EXPECT_EQ(again, kept);

  // The mapping holds 4096 entries: the least recently used leave first.
  auto e = NewEnhancer(true, constant::DNSMode::Mapping, nullptr, nullptr, nullptr, 1, false);
  for (int i = 0; i < 4097; i++) {
    IP ip = IP::V4(93, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    e->Mapping()->SetWithExpire(ip, "n" + std::to_string(i), std::chrono::system_clock::now());
  }
  // Entry 0 was the oldest and had to leave for entry 4096; entry 1 is still there.
  EXPECT_FALSE(e->FindHostByIP(IP::V4(93, 0, 0, 0)).second);
  EXPECT_EQ(e->FindHostByIP(IP::V4(93, 0, 16, 0)).first, "n4096");
  EXPECT_EQ(e->FindHostByIP(IP::V4(93, 0, 0, 1)).first, "n1");
}

// The server over real sockets on loopback.
uint16_t FreePort() { return zup::interop::dialer::FreePort(); }

// ReCreateServer returns before its tasks have bound the sockets. This polls for up to 200 times
// 10 ms, about 2 seconds, and gives false if either listener is missing by then or there is no
// server.
awaitable<bool> WaitListening(std::shared_ptr<Server> s) {
  for (int i = 0; i < 200; i++) {
    if (s && s->UDPAddr() && s->TCPAddr()) co_return true;
    co_await SleepFor(10ms);
  }
  co_return false;
}

// One UDP exchange with a raw socket, so that truncation is seen as sent.
awaitable<Result<Msg>> RawUDP(uint16_t port, Msg q, Duration limit = 3s) {
  // Port 0 lets the system choose the client's port.
  auto u = ListenUDP(AddrPort(P("127.0.0.1"), 0));
  if (!u) co_return u.error();
  auto wire = msg::Pack(q);
  (void)co_await (*u)->WriteTo(*wire, NetAddr("udp", AddrPort(P("127.0.0.1"), port)));
  (void)(*u)->SetReadDeadline(SteadyClock::now() + limit);
  // Large enough for any datagram, so a short reply was cut by the server and not by this read.
  std::vector<uint8_t> buf(65535);
  auto d = co_await (*u)->ReadFrom(buf);
  (void)(*u)->Close();
  // With no server behind the port this ends in an error, at the latest when the deadline passes.
  if (!d) co_return d.error();
  co_return msg::Unpack(std::span<const uint8_t>(buf.data(), d->n));
}

awaitable<Result<Msg>> RawTCP(uint16_t port, Msg q) {
  auto c = co_await DialTCP(Context::Background(), AddrPort(P("127.0.0.1"), port));
  if (!c) co_return c.error();
  auto wire = msg::Pack(q);
  // DNS over TCP puts the length in front as two bytes, high byte first.
  std::vector<uint8_t> framed{static_cast<uint8_t>(wire->size() >> 8), static_cast<uint8_t>(wire->size())};
  framed.insert(framed.end(), wire->begin(), wire->end());
  (void)co_await (*c)->Write(framed);
  (void)(*c)->SetReadDeadline(SteadyClock::now() + 3s);
  uint8_t len[2];
  auto r = co_await ReadFull(**c, len);
  if (!r) co_return r.error();
  // Sized from the prefix the server sent, so a prefix larger than its body makes the second read
  // fail.
  std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
  r = co_await ReadFull(**c, body);
  (void)(*c)->Close();
  if (!r) co_return r.error();
  co_return msg::Unpack(body);
}

TEST(LocalServer, ListensKeepsAndStops) {
  // Forty addresses: more than 512 bytes of answer.
  std::vector<IP> many;
  // The reply for big.example. takes a 12-byte header, 17 bytes of question and 40 records of 16
  // bytes with compressed names: 669 bytes, over the 512 allowed without EDNS0.
  for (int i = 1; i <= 40; i++) many.push_back(IP::V4(192, 0, 2, static_cast<uint8_t>(i)));
  auto first = std::make_shared<FakeResolver>(Upstream(many));
  auto second = std::make_shared<FakeResolver>(Upstream({P("198.51.100.7")}));
  auto enh = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  auto lc = std::make_shared<InboundListenConfig>();
  const uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    ReCreateServer(addr, lc, NewService(newHandler(first, enh)));
    auto s = CurrentServer();
    EXPECT_TRUE(co_await WaitListening(s));
    // The ASSERT macros use a plain return, which a coroutine cannot have, so the checks here are
    // EXPECT with an explicit way out.
    if (!s || !s->UDPAddr()) co_return;
    EXPECT_EQ(s->UDPAddr()->Port(), port);

    auto udp = co_await RawUDP(port, Msg::Query("big.example.", msg::TypeA));
    EXPECT_TRUE(udp);
    if (udp) {
      EXPECT_TRUE(udp->truncated);
      // The exact number depends on the packing; what counts is that some were left out and the
      // flag says so.
      EXPECT_LT(udp->answer.size(), 40u);
    }
    auto tcp = co_await RawTCP(port, Msg::Query("big.example.", msg::TypeA));
    EXPECT_TRUE(tcp);
    if (tcp) {
      EXPECT_FALSE(tcp->truncated);
      EXPECT_EQ(tcp->answer.size(), 40u);
    }
    // With EDNS0 the client's size holds over UDP.
    Msg big = Msg::Query("big.example.", msg::TypeA);
    big.extra.push_back(msg::NewOPT(4096));
    auto edns = co_await RawUDP(port, big);
    EXPECT_TRUE(edns);
    if (edns) {
      EXPECT_FALSE(edns->truncated);
      EXPECT_EQ(edns->answer.size(), 40u);
    }

    // Same address: the sockets stay, the new service answers.
    ReCreateServer(addr, lc, NewService(newHandler(second, enh)));
    // The same object, so the server was kept and not started again.
    EXPECT_EQ(CurrentServer(), s);
    auto swapped = co_await RawUDP(port, Msg::Query("x.example.", msg::TypeA));
    EXPECT_TRUE(swapped);
    if (swapped) {
      EXPECT_EQ(Addrs(*swapped), std::vector<IP>{P("198.51.100.7")});
    }

    // Port 0: nothing listens, the old sockets are closed.
    ReCreateServer("127.0.0.1:0", lc, NewService(newHandler(second, enh)));
    EXPECT_EQ(CurrentServer(), nullptr);
    // No reply is expected, so a short limit keeps the test from waiting the usual 3 seconds.
    auto gone = co_await RawUDP(port, Msg::Query("x.example.", msg::TypeA), 300ms);
    EXPECT_FALSE(gone);

    // Back on, then off with an empty address.
    ReCreateServer(addr, lc, NewService(newHandler(second, enh)));
    EXPECT_TRUE(co_await WaitListening(CurrentServer()));
    EXPECT_TRUE(co_await RawTCP(port, Msg::Query("x.example.", msg::TypeA)));
    ReCreateServer("", lc, nullptr);
    EXPECT_EQ(CurrentServer(), nullptr);
    // Nothing accepts on the port any more, so the exchange fails.
    EXPECT_FALSE(co_await RawTCP(port, Msg::Query("x.example.", msg::TypeA)));
    ReCreateServer("not an address", lc, NewService(newHandler(second, enh)));
    // An address that cannot be split into host and port starts nothing and leaves no current
    // server.
    EXPECT_EQ(CurrentServer(), nullptr);
  }));
}

TEST(LocalServer, BurstOnDualStackWildcard) {
  // Bound to every interface with LAN access off: loopback senders are answered, and a burst
  // of queries drained in batches gets every reply back at the IPv4 sender's address.
  auto upstream = std::make_shared<FakeResolver>(Upstream({P("198.51.100.9")}));
  auto enh = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  auto lc = std::make_shared<InboundListenConfig>();
  // With this off, a server on every interface checks its senders, and the loopback queries below
  // have to pass that check.
  lc->AllowLan = false;
  const uint16_t port = FreePort();
  constexpr int kQueries = 200;
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    ReCreateServer(":" + std::to_string(port), lc, NewService(newHandler(upstream, enh)));
    EXPECT_TRUE(co_await WaitListening(CurrentServer()));
    auto u = ListenUDP(AddrPort(P("127.0.0.1"), 0));
    EXPECT_TRUE(u);
    if (!u) co_return;
    // A set, because the query ids may repeat; the loop below waits for as many replies as there
    // are distinct ids.
    std::set<uint16_t> want;
    for (int i = 0; i < kQueries; i++) {
      Msg q = Msg::Query("n" + std::to_string(i) + ".example.", msg::TypeA);
      want.insert(q.id);
      // The queries are sent without waiting for replies, so that they can pile up in the server's
      // socket and be read in batches.
      auto wire = msg::Pack(q);
      (void)co_await (*u)->WriteTo(*wire, NetAddr("udp", AddrPort(P("127.0.0.1"), port)));
    }
    (void)(*u)->SetReadDeadline(SteadyClock::now() + 5s);
    std::vector<uint8_t> buf(4096);
    int answered = 0;
    while (answered < static_cast<int>(want.size())) {
      auto d = co_await (*u)->ReadFrom(buf);
      // The deadline covers the whole loop; after a lost reply the read fails here and the count
      // below comes out short.
      if (!d) break;
      auto m = msg::Unpack(std::span<const uint8_t>(buf.data(), d->n));
      if (m && want.count(m->id) && Addrs(*m) == std::vector<IP>{P("198.51.100.9")}) answered++;
    }
    // Queries with equal ids are possible; all distinct ones got their answer.
    EXPECT_EQ(answered, static_cast<int>(want.size()));
    (void)(*u)->Close();

    // Same address with LAN access turned on: the sockets stay, the new setting holds.
    auto s = CurrentServer();
    EXPECT_FALSE(s->AllowLan());
    auto open_lc = std::make_shared<InboundListenConfig>();
    open_lc->AllowLan = true;
    ReCreateServer(":" + std::to_string(port), open_lc, NewService(newHandler(upstream, enh)));
    EXPECT_EQ(CurrentServer(), s);
    // The setting is read for each query, so the kept sockets follow it from the next one on.
    EXPECT_TRUE(s->AllowLan());
    ReCreateServer("", nullptr, nullptr);
  }));
  // No cached handler is set, so each query that arrives goes to the upstream once; a smaller
  // number means that datagrams were lost on the way in.
  EXPECT_EQ(upstream->calls, kQueries);
}

// A burst drained and answered in rounds: every reply leaves with its own bytes (id,
// question and records of its own query), whatever the sizes of the replies around it, and
// only those over the requester's size are cut down (512 bytes without EDNS0).
TEST(LocalServer, BurstRepliesKeepTheirOwnBytes) {
  // q<i> gets i % 45 + 1 addresses: up to about 30 fit into 512 bytes.
  auto upstream = std::make_shared<FakeResolver>([](const Msg& q) -> Result<Msg> {
    Msg r;
    r.SetReply(q);
    const std::string& name = q.question[0].name;
    // The number stands between the q and the first dot: in "q17.example." the dot is at 3, so two
    // characters are read and give 17.
    const int i = std::stoi(name.substr(1, name.find('.') - 1));
    // For q17 that is 17 % 45 + 1 = 18 records. Neighbouring replies differ in length, so a wrong
    // offset in the shared buffer would show up as foreign or broken bytes.
    for (int k = 0; k < i % 45 + 1; k++) r.answer.push_back(msg::NewA(name, 60, IP::V4(192, 0, 2, uint8_t(k + 1))));
    return r;
  });
  auto enh = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  auto lc = std::make_shared<InboundListenConfig>();
  const uint16_t port = FreePort();
  constexpr int kQueries = 150;
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    ReCreateServer("127.0.0.1:" + std::to_string(port), lc, NewService(newHandler(upstream, enh)));
    EXPECT_TRUE(co_await WaitListening(CurrentServer()));
    auto u = ListenUDP(AddrPort(P("127.0.0.1"), 0));
    EXPECT_TRUE(u);
    if (!u) co_return;
    for (int i = 0; i < kQueries; i++) {
      Msg q = Msg::Query("q" + std::to_string(i) + ".example.", msg::TypeA);
      // The id carries the index plus one, so a reply finds its query without regard to the order
      // of arrival: id 18 belongs to q17.
      q.id = static_cast<uint16_t>(i + 1);
      // Every third query allows 4096 bytes, so full and cut replies leave in the same rounds.
      if (i % 3 == 0) q.extra.push_back(msg::NewOPT(4096));
      auto wire = msg::Pack(q);
      (void)co_await (*u)->WriteTo(*wire, NetAddr("udp", AddrPort(P("127.0.0.1"), port)));
    }
    (void)(*u)->SetReadDeadline(SteadyClock::now() + 5s);
    std::vector<uint8_t> buf(65535);
    std::vector<int> seen(kQueries, 0);
    int truncated = 0;
    for (int got = 0; got < kQueries; got++) {
      auto d = co_await (*u)->ReadFrom(buf);
      if (!d) break;
      auto m = msg::Unpack(std::span<const uint8_t>(buf.data(), d->n));
      EXPECT_TRUE(m);
      if (!m) continue;
      const int i = int(m->id) - 1;
      EXPECT_TRUE(i >= 0 && i < kQueries) << m->id;
      // EXPECT does not stop the pass, so an id out of range must not reach the seen list.
      if (i < 0 || i >= kQueries) continue;
      seen[i]++;
      const std::string name = "q" + std::to_string(i) + ".example.";
      EXPECT_EQ(m->question.size(), 1u);
      if (!m->question.empty()) EXPECT_EQ(m->question[0].name, name);
      const size_t want = size_t(i % 45 + 1);
      const bool edns = i % 3 == 0;
      if (edns) EXPECT_LE(d->n, 4096u) << name;
      else EXPECT_LE(d->n, 512u) << name;
      // Header and question of q17 take 29 bytes, which leaves room for 30 records of 16 bytes
      // within 512. Counts from 26 to 31 lie near that edge and are not checked for truncation.
      // With EDNS0 even 45 records fit easily.
      if (edns || want <= 25) {
        EXPECT_FALSE(m->truncated) << name;
        EXPECT_EQ(m->answer.size(), want) << name;
      } else if (want >= 32) {
        EXPECT_TRUE(m->truncated) << name;
        EXPECT_LT(m->answer.size(), want) << name;
      }
      if (m->truncated) truncated++;
      for (const auto& rr : m->answer) EXPECT_EQ(rr.name, name);
    }
    // Exactly one reply per query: neither lost nor sent twice.
    for (int i = 0; i < kQueries; i++) EXPECT_EQ(seen[i], 1) << "q" << i;
    // Makes sure the path that cuts a reply and packs it again was really taken, for example by
    // q31 with its 32 records and no EDNS0.
    EXPECT_GT(truncated, 0);
    (void)(*u)->Close();
    ReCreateServer("", nullptr, nullptr);
  }));
}

TEST(LocalServer, FailuresAndSenders) {
  Msg q = Msg::Query("x.example.", msg::TypeA);
  Msg fail;
  // Without a service the reply is still complete enough for the client to match it: it has the
  // query's id and a server failure.
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { fail = co_await ServeDNS(nullptr, q, true); }));
  EXPECT_EQ(fail.rcode, msg::RcodeServerFailure);
  EXPECT_EQ(fail.id, q.id);
  EXPECT_TRUE(fail.answer.empty());
  auto failing = std::make_shared<FakeResolver>([](const Msg&) -> Result<Msg> { return NewError("down"); });
  auto svc = NewService(newHandler(failing, NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false)));
  // The chain's error ends in the same reply as a missing service.
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { fail = co_await ServeDNS(svc, q, false); }));
  EXPECT_EQ(fail.rcode, msg::RcodeServerFailure);

  struct Case {
    const char* bound;
    bool allow_lan;
    const char* sender;
    bool answered;
  };
  // With LAN access off, a wildcard bind answers loopback, private and link-local senders, IPv4
  // ones in mapped form included, and turns public ones away. The last two rows show the ways
  // around the check: LAN access on, or a bind to one specific address.
  const Case cases[] = {
      {"0.0.0.0", false, "127.0.0.1", true},    {"0.0.0.0", false, "192.168.1.9", true},
      {"0.0.0.0", false, "10.2.3.4", true},     {"::", false, "fe80::1", true},
      {"::", false, "::ffff:172.16.0.1", true}, {"", false, "fd00::5", true},
      {"0.0.0.0", false, "203.0.113.9", false}, {"::", false, "2001:db8::9", false},
      {"", false, "8.8.8.8", false},            {"0.0.0.0", true, "203.0.113.9", true},
      {"192.0.2.1", false, "203.0.113.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsSender(c.bound, c.allow_lan, P(c.sender)), c.answered) << c.bound << " " << c.sender;
  }
}

}  // namespace
}  // namespace engine::dns
