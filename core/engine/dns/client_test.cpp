/*
 * Checks the option wrappers, record comparison, the parallel exchange, the response-code client
 * and the overlay registry from the outside. Each exchange test puts a fake or built-in client
 * behind the function under test, then looks at the reply, the call count or the last query the
 * fake saw. Coroutines are driven by RunFor under a five second limit, so the test bodies stay
 * synchronous. Whether a wrapper was added is judged by pointer, since rewrapClient hands back the
 * inner client itself when no option takes effect.
 */
#include "core/engine/dns/client.h"
#include "core/engine/dns/test_util.h"

#include <gtest/gtest.h>

#include "core/engine/dns/testing_test.h"
#include "core/engine/dns/util.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Fail;
using testing::FakeClient;

using test::P;

std::shared_ptr<FakeClient> Fake(FakeClient::Handler h, Duration d = {}) {
  return std::make_shared<FakeClient>("fake", std::move(h), d);
}

Result<Msg> Exchange(ClientPtr c, Msg m) {
  // Starts as an error, so an exchange that does not finish in time reads as a failure to the
  // caller, beside the failed expectation below.
  Result<Msg> out = NewError("not run");
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { out = co_await c->ExchangeContext({}, m); }));
  return out;
}

TEST(Wrappers, DisableTypes) {
  // Answers any query with an A record and an AAAA in the additional section, so one fake shows
  // both the blocked query and the filtered reply.
  auto inner = Fake([](const Msg& q) -> Result<Msg> {
    Msg r;
    r.SetReply(q);
    r.answer.push_back(msg::NewA(q.question[0].name, 60, IP::MustParse("192.0.2.1")));
    r.extra.push_back(msg::NewAAAA(q.question[0].name, 60, IP::MustParse("2001:db8::1")));
    return r;
  });
  auto c = rewrapClient(inner, {{"disable-ipv6", "true"}});
  auto aaaa = Exchange(c, Msg::Query("a.example.", msg::TypeAAAA));
  ASSERT_TRUE(aaaa);
  // The suppressed type is answered by the wrapper itself: the inner client is never asked, and
  // the caller gets an empty success instead of an error.
  EXPECT_EQ(inner->calls, 0);
  EXPECT_TRUE(aaaa->authoritative && aaaa->recursion_available && aaaa->answer.empty());
  auto a = Exchange(c, Msg::Query("a.example.", msg::TypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answer.size(), 1u);
  // The A query does reach the inner client, but the AAAA it put in the additional section is
  // filtered from the reply.
  EXPECT_TRUE(a->extra.empty());

  struct Case {
    std::map<std::string, std::string> params;
    bool suppresses_https;
  };
  // Only the exact value "true" switches an option on, so "yes" and "True" leave the client bare,
  // as does a type that is not a number.
  const Case cases[] = {
      {{{"disable-qtype-65", "true"}}, true},
      {{{"disable-qtype-65", "yes"}}, false},
      {{{"disable-qtype-abc", "true"}}, false},
      {{{"disable-qtype-65280", "true"}}, false},  // no record structure for it
      {{{"disable-ipv4", "True"}}, false},
  };
  for (const auto& cs : cases) {
    auto w = rewrapClient(inner, cs.params);
    EXPECT_EQ(w != ClientPtr(inner), cs.suppresses_https) << cs.params.begin()->first;
  }
}

TEST(Wrappers, ClientSubnet) {
  auto inner = Fake(Answer({P("192.0.2.1")}));
  // Gives the first client-subnet option of a message, or nothing when there is no OPT record or
  // the record carries no such option.
  auto ecs_of = [&](const Msg& m) -> std::optional<msg::ClientSubnet> {
    const auto* opt = m.IsEdns0();
    if (!opt) return std::nullopt;
    for (const auto& o : msg::OptOptions(*opt))
      if (o.code == msg::EDNS0Subnet) return *msg::DecodeClientSubnet(o.data);
    return std::nullopt;
  };
  struct Case {
    const char* value;
    bool wrapped;
    const char* addr;
    int bits;
  };
  const Case cases[] = {
      {"192.0.2.1", true, "192.0.2.1", 32},
      {"2001:db8::/56", true, "2001:db8::", 56},
      {"not-an-address", false, "", 0},
  };
  for (const auto& c : cases) {
    auto w = rewrapClient(inner, {{"ecs", c.value}});
    EXPECT_EQ(w != ClientPtr(inner), c.wrapped) << c.value;
    if (!c.wrapped) continue;
    Msg q = Msg::Query("a.example.", msg::TypeA);
    ASSERT_TRUE(Exchange(w, q));
    EXPECT_EQ(q.IsEdns0(), nullptr);  // the caller's message is untouched
    auto cs = ecs_of(inner->last);
    ASSERT_TRUE(cs) << c.value;
    EXPECT_EQ(cs->address, P(c.addr)) << c.value;
    EXPECT_EQ(cs->source_netmask, c.bits) << c.value;
  }

  // An existing option stays unless override is on; a TSIG after OPT gets no second OPT.
  Msg q = Msg::Query("a.example.", msg::TypeA);
  q.extra.push_back(msg::NewOPT(1232));
  // An OPT record without a subnet option is extended in place, so this succeeds even with
  // override off.
  ASSERT_TRUE(setEdns0Subnet(q, *Prefix::Parse("198.51.100.0/24"), false));
  // TSIG has to be the last record of a message, so from here on the OPT record is no longer at
  // the end and must still be found.
  q.extra.push_back(msg::RR{"key.", msg::TypeTSIG, 255, 0, {0}});
  EXPECT_FALSE(setEdns0Subnet(q, *Prefix::Parse("203.0.113.0/24"), false));
  EXPECT_EQ(ecs_of(q)->address, P("198.51.100.0"));
  // With override on, the IPv4 /24 is replaced by the IPv6 /48: the family becomes 2, and the
  // counts below show one OPT record holding one option, not an added second one.
  EXPECT_TRUE(setEdns0Subnet(q, *Prefix::Parse("2001:db8:1::/48"), true));
  EXPECT_EQ(ecs_of(q)->family, 2);
  EXPECT_EQ(ecs_of(q)->source_netmask, 48);
  int opts = 0;
  for (const auto& rr : q.extra) opts += rr.type == msg::TypeOPT;
  EXPECT_EQ(opts, 1);
  EXPECT_EQ(msg::OptOptions(*q.IsEdns0()).size(), 1u);

  // Re-wrapping gives exactly the wrappers the new options ask for.
  auto both = rewrapClient(inner, {{"ecs", "192.0.2.1"}, {"disable-ipv4", "true"}});
  // Old wrappers are peeled off before new ones go on. Had they been stacked, the type filter
  // would survive, and one Unwrap would not reach the inner client.
  auto only_ecs = rewrapClient(both, {{"ecs", "192.0.2.9"}});
  ASSERT_NE(only_ecs->Unwrap(), nullptr);
  EXPECT_EQ(only_ecs->Unwrap(), ClientPtr(inner));
  EXPECT_EQ(rewrapClient(both, {}), ClientPtr(inner));
}

TEST(NameServer, Equality) {
  NameServer a{"tls", "1.1.1.1:853", nullptr, "", {{"ecs", "192.0.2.1"}, {"skip-cert-verify", "true"}}, false};
  NameServer b = a;
  // The subnet is a wrapper option, so changing it breaks full equality but still allows a shared
  // transport; certificate checking belongs to the transport and breaks both.
  b.Params["ecs"] = "192.0.2.2";
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.transportEqual(b));
  b.Params["skip-cert-verify"] = "false";
  EXPECT_FALSE(a.transportEqual(b));
  NameServer c = a;
  c.PreferH3 = true;
  EXPECT_FALSE(a.Equal(c));
  EXPECT_TRUE(a.Equal(a));
}

TEST(Batch, FirstGoodAnswerWins) {
  auto q = std::make_shared<const Msg>(Msg::Query("a.example.", msg::TypeA));
  struct Case {
    const char* what;
    std::vector<ClientPtr> clients;
    bool ok;
    bool cacheable;
    std::string err;
  };
  auto servfail = Fake(Answer({}, 60, msg::RcodeServerFailure));
  auto good = Fake(Answer({P("192.0.2.1")}), 20ms);
  auto slow_fail = Fake(Fail("second broke"), 30ms);
  auto first_fail = Fake(Fail("first broke"));
  auto nx = Fake(Answer({}, 60, msg::RcodeNameError));
  // SERVFAIL and REFUSED count as failures and let another client win, whereas NXDOMAIN is a valid
  // result. When all fail, the first error is reported, which is why the second failing client has
  // the longer duration. An answer from the response-code client is marked not cacheable.
  const Case cases[] = {
      {"servfail then noerror", {servfail, good}, true, true, ""},
      {"both fail", {first_fail, slow_fail}, false, false, "all DNS requests failed, first error: first broke"},
      {"refused counts as failure",
       {Fake(Answer({}, 60, msg::RcodeRefused))},
       false,
       false,
       "all DNS requests failed, first error: server failure: REFUSED"},
      {"nxdomain is an answer", {nx}, true, true, ""},
      {"rcode client first answers at once", {newRCodeClient("name_error"), good}, true, false, ""},
      {"no client", {}, false, false, "all DNS requests failed"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await batchExchange({}, c.clients, q);
      EXPECT_EQ(bool(r), c.ok) << c.what;
      if (r) {
        // Cacheability has a meaning only for a reply, so the false in the failing rows is not
        // checked.
        EXPECT_EQ(r->cacheable, c.cacheable) << c.what;
      } else {
        EXPECT_EQ(r.error().Message(), c.err) << c.what;
      }
    })) << c.what;
  }
}

TEST(Clients, RCodeAndOverlay) {
  Msg q = Msg::Query("x.example.", msg::TypeA);
  auto r = Exchange(newRCodeClient("name_error"), q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode, msg::RcodeNameError);
  EXPECT_EQ(r->id, q.id);
  EXPECT_EQ(r->question, q.question);
  EXPECT_EQ(newRCodeClient("refused")->Address(), "rcode://refused");

  auto ts = newTailscaleClient("ts1");
  EXPECT_EQ(ts->Address(), "tailscale://ts1");
  // The registry is consulted at each exchange, not at construction: this same client fails now,
  // works once a client is registered under its name, and fails again after the last removal.
  auto missing = Exchange(ts, q);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "proxy \"ts1\" does not provide Tailscale DNS");
  auto first = RegisterTailscaleDnsClient("ts1", Fake(Answer({P("100.64.0.1")})));
  auto second = RegisterTailscaleDnsClient("ts1", Fake(Answer({P("100.64.0.2")})));
  // An unregister function removes its own registration only, so a late call from a replaced
  // outbound cannot take down its successor.
  first();  // the later registration survives
  auto got = Exchange(ts, q);
  ASSERT_TRUE(got);
  EXPECT_EQ(msgToIP(*got), std::vector<IP>{P("100.64.0.2")});
  second();
  EXPECT_FALSE(Exchange(ts, q));
  EXPECT_EQ(Exchange(newEasyTierClient("et"), q).error().Message(), "proxy \"et\" does not provide EasyTier DNS");
}

}  // namespace
}  // namespace engine::dns
