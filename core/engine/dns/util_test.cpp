/*
 * Checks the cache rules, the TTL rewriting and the log texts of the message helpers on hand-built
 * messages. The store rules run under a frozen clock, so an entry's lifetime can be compared
 * exactly; the other tests need no clock control. Table cases edit a fresh copy of a base reply,
 * store it and read it back, while the remaining tests compare results with values worked out by
 * hand.
 */
#include "core/engine/dns/util.h"
#include "core/engine/dns/test_util.h"

#include <gtest/gtest.h>

namespace engine::dns {
namespace {

using test::P;

// The clock hook is global and captures this fixture, so TearDown has to remove it before the
// object is gone. The time never moves by itself, which makes expire - now equal to the TTL that
// was chosen.
struct CacheTest : ::testing::Test {
  void SetUp() override {
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    SetCacheClockForTesting([this] { return now; });
  }
  void TearDown() override { SetCacheClockForTesting(nullptr); }
  CacheTime now;
};

TEST_F(CacheTest, StoreRules) {
  msg::Question q{"a.example.", msg::TypeA, 1};
  // A reply without records, from which every case starts; each edit adds only what its rule is
  // about.
  Msg base = Msg::Query("a.example.", msg::TypeA);
  base.SetReply(base);
  struct Case {
    const char* what;
    std::function<void(Msg&, msg::Question&)> edit;
    int64_t want_ttl;  // -1: not stored
  };
  const Case cases[] = {
      {"servfail is kept 5 s whatever its records",
       [](Msg& m, msg::Question&) {
         // The record's 600 s must not win over the fixed 5 s for a server failure.
         m.rcode = msg::RcodeServerFailure;
         m.answer.push_back(msg::NewA("a.example.", 600, IP::MustParse("192.0.2.1")));
       },
       5},
      {"nxdomain with SOA uses the record TTL",
       [](Msg& m, msg::Question&) {
         m.rcode = msg::RcodeNameError;
         // The 300 is the record's own TTL; the 60 passed at the end has no influence on the
         // lifetime.
         m.ns.push_back(msg::NewSOA("example.", 300, "ns.example.", "h.example.", 1, 60));
       },
       300},
      {"no record at all", [](Msg&, msg::Question&) {}, -1},
      {"one record of TTL 0",
       [](Msg& m, msg::Question&) {
         m.answer.push_back(msg::NewA("a.example.", 60, IP::MustParse("192.0.2.1")));
         // One zero TTL pulls the minimum to 0, so the whole message is refused although the other
         // record would allow 60 s.
         m.answer.push_back(msg::NewA("a.example.", 0, IP::MustParse("192.0.2.2")));
       },
       -1},
      {"smallest TTL across sections, OPT ignored",
       [](Msg& m, msg::Question&) {
         m.answer.push_back(msg::NewA("a.example.", 600, IP::MustParse("192.0.2.1")));
         m.ns.push_back(msg::NewSOA("example.", 120, "ns.example.", "h.example.", 1, 60));
         // The OPT record is there to show that its TTL field does not enter the minimum and that
         // it is gone from the stored copy.
         m.extra.push_back(msg::NewOPT(1232));
       },
       120},
      {"acme TXT is never stored",
       [](Msg& m, msg::Question& q) {
         // The edit replaces the key as well, because the rule looks at the question and not at
         // the records.
         q = {"_acme-challenge.x.example.", msg::TypeTXT, 1};
         m.answer.push_back(msg::NewTXT(q.name, 60, {"token"}));
       },
       -1},
      {"acme with capitals is stored",
       [](Msg& m, msg::Question& q) {
         q = {"_ACME-challenge.x.example.", msg::TypeTXT, 1};
         m.answer.push_back(msg::NewTXT(q.name, 60, {"token"}));
       },
       60},
      {"acme A answer is stored",
       [](Msg& m, msg::Question& q) {
         q = {"_acme-challenge.x.example.", msg::TypeA, 1};
         m.answer.push_back(msg::NewA(q.name, 60, IP::MustParse("192.0.2.1")));
       },
       60},
  };
  for (const auto& c : cases) {
    // A new cache for each case, so an entry left by one case cannot satisfy the lookup of
    // another.
    auto cache = newCache("", 0);
    Msg m = base;
    msg::Question key = q;
    c.edit(m, key);
    putMsgToCache(*cache, key, m);
    auto [got, expire, found] = getMsgFromCache(*cache, key);
    EXPECT_EQ(found, c.want_ttl >= 0) << c.what;
    if (!found) continue;
    EXPECT_EQ(expire - now, std::chrono::seconds(c.want_ttl)) << c.what;
    EXPECT_EQ(got->IsEdns0(), nullptr) << c.what;
    // Every read is a private copy.
    got->answer.clear();
    // The first copy was emptied just above, so an unchanged size here shows that the stored
    // message was not touched.
    EXPECT_EQ(std::get<0>(getMsgFromCache(*cache, key))->answer.size(), m.answer.size()) << c.what;
  }
}

TEST(Cache, AlgorithmChoiceAndKey) {
  // Only the exact "arc" selects ARC; both keep and clear entries alike from the outside.
  for (const char* algo : {"arc", "ARC", "lru", ""}) {
    auto c = newCache(algo, 2);
    // Three entries go into a cache of size 2 with no reads in between, so storing x2 pushes out
    // x0 under either algorithm.
    for (int i = 0; i < 3; i++) {
      Msg m = Msg::Query("x" + std::to_string(i) + ".example.", msg::TypeA);
      m.answer.push_back(msg::NewA(m.question[0].name, 60, P("192.0.2.1")));
      putMsgToCache(*c, m.question[0], m);
    }
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*c, {"x0.example.", msg::TypeA, 1}))) << algo;
    EXPECT_TRUE(std::get<2>(getMsgFromCache(*c, {"x2.example.", msg::TypeA, 1}))) << algo;
    // The key keeps the letter case and the trailing dot.
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*c, {"X2.example.", msg::TypeA, 1}))) << algo;
    c->Clear();
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*c, {"x2.example.", msg::TypeA, 1}))) << algo;
  }
}

TEST(TTL, Rewrites) {
  Msg m;
  m.answer = {msg::NewA("a.", 300, P("192.0.2.1")), msg::NewA("a.", 600, P("192.0.2.2"))};
  m.ns = {msg::NewSOA("a.", 100, "n.", "h.", 1, 1)};
  m.extra = {msg::NewOPT(1232)};
  // A value that would be a long lifetime in another record but is flags in an OPT; setMsgTTL must
  // leave it alone.
  m.extra[0].ttl = 0x8000;
  Msg u = m;
  // The answers have a minimum of 300, so 258 comes off each: 300 becomes 42 and 600 becomes 342.
  // The authority section starts from its own minimum of 100 and loses only 58.
  updateMsgTTL(u, 42);
  EXPECT_EQ(u.answer[0].ttl, 42u);
  EXPECT_EQ(u.answer[1].ttl, 342u);
  EXPECT_EQ(u.ns[0].ttl, 42u);
  std::vector<RR> low = {msg::NewA("a.", 50, P("192.0.2.1"))};
  // 50 less an excess of 50 would be 0, which is lifted to 1.
  updateTTL(low, 0);
  EXPECT_EQ(low[0].ttl, 1u);
  std::vector<RR> keep = {msg::NewA("a.", 50, P("192.0.2.1"))};
  // The target of 80 is above the current 50, and a TTL is never raised.
  updateTTL(keep, 80);
  EXPECT_EQ(keep[0].ttl, 50u);
  Msg s = m;
  setMsgTTL(s, 1);
  EXPECT_EQ(s.answer[1].ttl, 1u);
  EXPECT_EQ(s.ns[0].ttl, 1u);
  EXPECT_EQ(s.extra[0].ttl, 0x8000u);
}

TEST(Helpers, AddressesAndLogTexts) {
  Msg m = Msg::Query("a.example.", msg::TypeA);
  // The CNAME has no address and is skipped, and the mapped IPv6 address is expected back as plain
  // IPv4, in the order of the records.
  m.answer = {msg::NewCNAME("a.example.", 60, "b.example."), msg::NewA("b.example.", 60, P("192.0.2.1")),
              msg::NewA("b.example.", 60, P("192.0.2.7")), msg::NewAAAA("b.example.", 60, P("::ffff:198.51.100.1"))};
  EXPECT_EQ(msgToIP(m), (std::vector<IP>{P("192.0.2.1"), P("192.0.2.7"), P("198.51.100.1")}));
  EXPECT_EQ(msgToLogString(m), "[192.0.2.1 192.0.2.7 198.51.100.1] A");
  EXPECT_EQ(msgToDomain(m), "a.example");

  Msg h = Msg::Query("svc.example.", msg::TypeHTTPS);
  EXPECT_EQ(msgToLogString(h), "[] HTTPS");
  msg::SVCB s;
  s.priority = 1;
  s.target = ".";
  // ALPN ids are stored with a length byte before each, so this value holds "h3" and "h2".
  s.params.push_back({msg::SVCBKeyAlpn, {2, 'h', '3', 2, 'h', '2'}});
  s.params.push_back({msg::SVCBKeyIPv4Hint, {192, 0, 2, 1}});
  h.answer.push_back(RR{"svc.example.", msg::TypeHTTPS, 1, 60, msg::EncodeSVCB(s)});
  EXPECT_EQ(msgToHTTPSRRInfo(h), "alpn:h3,h2;ipv4hint");
  // An ECH list gives its public name; an empty ipv6hint counts for nothing.
  std::vector<uint8_t> ech = {0x00, 0x1a, 0xfe, 0x0d, 0x00, 0x16, 0x01, 0x00, 0x20, 0x00, 0x01, 0xaa,
                              0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 'p', 'u', 'b', '.', 'e', 'x', 0x00, 0x00};
  // A list whose length does not match its bytes gives no public name.
  std::vector<uint8_t> bad = ech;
  bad[1]++;
  s.params.push_back({msg::SVCBKeyECH, bad});
  s.params.push_back({msg::SVCBKeyIPv6Hint, {}});
  // The record holds encoded bytes, so every change to s has to be encoded again before it shows.
  h.answer[0].rdata = msg::EncodeSVCB(s);
  EXPECT_EQ(msgToHTTPSRRInfo(h), "alpn:h3,h2;ipv4hint");
  // Index 2 is the ECH parameter, the third one added. Its name appears before ipv4hint in the
  // text although the parameter comes after it, since the output order is fixed.
  s.params[2].value = ech;
  h.answer[0].rdata = msg::EncodeSVCB(s);
  EXPECT_EQ(msgToHTTPSRRInfo(h), "alpn:h3,h2;pn:pub.ex;ipv4hint");
  EXPECT_EQ(msgToLogString(h), "[alpn:h3,h2;pn:pub.ex;ipv4hint] HTTPS");
}

TEST(Helpers, EmptyAnswerAndIPRequest) {
  Msg req;
  req.id = 77;
  req.recursion_desired = true;
  req.checking_disabled = true;
  // Two questions go in, and the reply is expected to keep only the first.
  req.question = {{"a.example.", msg::TypeAAAA, 1}, {"b.example.", msg::TypeA, 1}};
  Msg r = handleMsgWithEmptyAnswer(req);
  EXPECT_EQ(r.id, 77);
  EXPECT_TRUE(r.response && r.authoritative && r.recursion_available && r.recursion_desired && r.checking_disabled);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.example.");
  EXPECT_TRUE(r.answer.empty());
  EXPECT_TRUE(isIPRequest({"a.", msg::TypeCNAME, 1}));
  // An A question outside the Internet class does not count as an IP request.
  EXPECT_FALSE(isIPRequest({"a.", msg::TypeA, 3}));
  EXPECT_FALSE(isIPRequest({"a.", msg::TypeTXT, 1}));
}

}  // namespace
}  // namespace engine::dns
