// The clients and the resolver against unbound on loopback.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/tls.h"
#include "core/engine/dns/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/dns/resolver.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
namespace res = component::resolver;

IP P(const char* s) { return IP::MustParse(s); }

// Thirty strings of at least 180 characters make more than 5400 bytes, too much for the UDP
// answer, so the client has to turn to TCP. The leading number makes each record different, since
// a record set holds no duplicates, and each string stays below the 255-byte limit of a TXT
// string.
std::string BigTXT() {
  std::string out;
  for (int i = 0; i < 30; i++)
    out += "  local-data: 'big.test. 60 IN TXT \"" + std::to_string(i) + std::string(180, 'x') + "\"'\n";
  return out;
}

// The tests share one unbound and only query it, so they do not depend on each other through the
// server.
class UnboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each name serves one rule: two.test. has both address families, zero.test. has TTL 0, names
    // below neg.test. do not exist and bring the SOA record along, and refused.test. answers
    // REFUSED. The tests rely on these exact counts and addresses.
    peer = new interop::Unbound("  local-data: \"two.test. 300 IN A 192.0.2.1\"\n"
                                "  local-data: \"two.test. 300 IN A 192.0.2.7\"\n"
                                "  local-data: \"two.test. 300 IN AAAA 2001:db8::7\"\n"
                                "  local-data: \"zero.test. 0 IN A 192.0.2.0\"\n"
                                "  local-zone: \"neg.test.\" static\n"
                                "  local-data: \"neg.test. 300 IN SOA ns.neg.test. h.neg.test. 1 3600 600 86400 60\"\n"
                                "  local-zone: \"refused.test.\" refuse\n" +
                                BigTXT());
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    ZUP_NEED_PEER(peer->Ready(), peer->Why());
  }
  static interop::Unbound* peer;
};
interop::Unbound* UnboundTest::peer = nullptr;

TEST_F(UnboundTest, PlainClientsOverUDPAndTCP) {
  // An empty net stands for UDP, as the address check below shows.
  struct Case {
    const char* net;
    const char* name;
    uint16_t type;
    uint16_t rcode;
    size_t answers;
  };
  const Case cases[] = {
      {"", "two.test.", msg::TypeA, msg::RcodeSuccess, 2},
      {"tcp", "two.test.", msg::TypeAAAA, msg::RcodeSuccess, 1},
      {"", "big.test.", msg::TypeTXT, msg::RcodeSuccess, 30},  // truncated over UDP, whole over TCP
      {"", "x.neg.test.", msg::TypeA, msg::RcodeNameError, 0},
      {"tcp", "a.refused.test.", msg::TypeA, msg::RcodeRefused, 0},
  };
  for (const auto& c : cases) {
    auto client = transform({NameServer{c.net, peer->Addr(), nullptr, "", {}, false}}, nullptr)[0];
    EXPECT_EQ(client->Address(), std::string(*c.net ? c.net : "udp") + "://" + peer->Addr());
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await client->ExchangeContext({}, Msg::Query(c.name, c.type));
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Message());
      // Leaves only this case's coroutine, before the missing result would be dereferenced; the
      // loop goes on with the next case.
      if (!r) co_return;
      EXPECT_EQ(r->rcode, c.rcode) << c.name;
      EXPECT_EQ(r->answer.size(), c.answers) << c.name;
      // For big.test. this shows that the caller gets the full TCP answer and not the cut one from
      // UDP.
      EXPECT_FALSE(r->truncated) << c.name;
    })) << c.name;
  }
}

TEST_F(UnboundTest, ResolverCacheRulesAgainstRealAnswers) {
  Config cfg;
  cfg.NameServer = {NameServer{"", peer->Addr(), nullptr, "", {}, false}};
  auto rs = NewResolver(cfg);
  // Invalid() is expected to be true for this resolver, which has a name server and answers the
  // lookups below.
  ASSERT_TRUE(rs.Invalid());
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ips = co_await rs.LookupIP({}, "two.test");
    EXPECT_TRUE(ips);
    if (ips) {
      // unbound rotates the order of a record set; IPv4 still comes before IPv6.
      auto got = *ips;
      // Only the first two entries are sorted, so an IPv6 address in front would still fail the
      // comparison. The min keeps the range valid when fewer than two addresses come back.
      std::sort(got.begin(), got.begin() + std::min<long>(2, long(got.size())));
      EXPECT_EQ(got, (std::vector<IP>{P("192.0.2.1"), P("192.0.2.7"), P("2001:db8::7")}));
    }
    // The negative answer is cached for the SOA record's TTL; TTL 0 is never cached.
    auto neg = co_await rs.ExchangeContext({}, Msg::Query("y.neg.test.", msg::TypeA));
    EXPECT_TRUE(neg && neg->rcode == msg::RcodeNameError);
    auto again = co_await rs.ExchangeContext({}, Msg::Query("y.neg.test.", msg::TypeA));
    // The SOA record has to come back with the repeated answer, as its TTL is what the next checks
    // compare.
    EXPECT_TRUE(again && again->ns.size() == 1);
    if (neg && again && !neg->ns.empty() && !again->ns.empty()) {
      // A cached TTL can only count down. With 60 in the first answer, 58 to 60 passes in the
      // second, while 57 fails because 57 + 2 is below 60; the slack covers seconds that pass
      // between the queries.
      EXPECT_LE(again->ns[0].ttl, neg->ns[0].ttl);
      EXPECT_GE(again->ns[0].ttl + 2, neg->ns[0].ttl);
    }
    auto zero = co_await rs.LookupIPv4({}, "zero.test");
    // TTL 0 keeps the record out of the cache but must not keep it from the caller.
    EXPECT_TRUE(zero && *zero == std::vector<IP>{P("192.0.2.0")});
    auto refused = co_await rs.LookupIPv4({}, "a.refused.test");
    // The resolver turns REFUSED into an error, whereas the plain client in the test above hands
    // the reply over with its rcode.
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_NE(refused.error().Message().find("server failure: REFUSED"), std::string::npos);
    }
  }));
}

TEST_F(UnboundTest, FacadeUsesTheInstalledResolver) {
  Config cfg;
  cfg.NameServer = {NameServer{"tcp", peer->Addr(), nullptr, "", {}, false}};
  // The installed resolver and the IPv6 switch are shared by the whole process. No step from here
  // to the end may leave the function early, or the resets at the bottom would be skipped and
  // later tests would run with these settings.
  InstallResolvers(NewResolver(cfg));
  // The AAAA lookup below needs IPv6 to be enabled.
  res::SetDisableIPv6(false);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ip = co_await res::ResolveIPv6WithResolver({}, "two.test", res::DefaultResolver());
    EXPECT_TRUE(ip && *ip == P("2001:db8::7"));
    auto lit = co_await res::LookupIPWithResolver({}, "192.0.2.200", res::DefaultResolver());
    EXPECT_TRUE(lit && *lit == std::vector<IP>{P("192.0.2.200")});
  }));
  res::SetDisableIPv6(true);
  // An empty set replaces the resolver that points at this suite's unbound.
  InstallResolvers(Resolvers());
}

TEST_F(UnboundTest, SecondUpstreamWinsWhenTheFirstRefuses) {
  // dnsmasq applies the address to the domain and the names below it, so a.refused.test. gets
  // 192.0.2.66.
  interop::Dnsmasq second({"/refused.test/192.0.2.66"});
  ZUP_NEED_PEER(second.Ready(), second.Why());
  auto clients = transform({NameServer{"", peer->Addr(), nullptr, "", {}, false},
                            NameServer{"", second.Addr(), nullptr, "", {}, false}},
                           nullptr);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // A REFUSED reply is a well-formed message and may well arrive first. The batch must still not
    // take it as the winner, which the address below proves.
    auto r = co_await batchExchange({}, clients, std::make_shared<const Msg>(Msg::Query("a.refused.test.", msg::TypeA)));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(msgToIP(r->msg), std::vector<IP>{P("192.0.2.66")});
    }
  }));
}

// unbound serving DNS over TLS and over HTTPS (HTTP/2) with a certificate for "dns.test"
// that the test adds to the engine's roots.
class UnboundTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::filesystem::temp_directory_path() / ("zup-dns-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The certificate names dns.test and leaves out 127.0.0.1. The strict client below depends on
    // that: with the address in the list, its refusal would no longer be tested.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dns.test"
                      " -addext subjectAltName=DNS:dns.test -keyout " + (dir / "key.pem").string() +
                      " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    // peer stays null, and SetUp reports it.
    if (std::system(cmd.c_str()) != 0) return;
    dot_port = interop::FreePort();
    doh_port = interop::FreePort();
    // Each port appears twice, once as an interface to listen on and once as tls-port or
    // https-port, which decides what is spoken there. The idle timeout is in milliseconds.
    std::string extra = "  interface: 127.0.0.1@" + std::to_string(dot_port) + "\n  interface: 127.0.0.1@" +
                        std::to_string(doh_port) + "\n  tls-port: " + std::to_string(dot_port) + "\n  https-port: " +
                        std::to_string(doh_port) + "\n  tls-service-key: \"" + (dir / "key.pem").string() +
                        "\"\n  tls-service-pem: \"" + (dir / "cert.pem").string() +
                        "\"\n  tcp-idle-timeout: 1500\n  local-data: \"tls.test. 60 IN A 192.0.2.43\"\n";
    peer = new interop::Unbound(extra);
    std::ifstream in(dir / "cert.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // The root is added for the whole process, so the teardown has to take it out again.
    added = bool(component::ca::AddCertificate(pem));
  }
  static void TearDownTestSuite() {
    // unbound goes before the directory that holds its key and certificate.
    delete peer;
    peer = nullptr;
    component::ca::ResetCertificate();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void SetUp() override {
    // Checked first, so that a missing openssl is not reported as a failed certificate.
    ZUP_NEED_PROGRAMS("openssl");
    ASSERT_TRUE(peer) << "openssl could not make the test certificate";
    ZUP_NEED_PEER(peer->Ready(), peer->Why());
    ASSERT_TRUE(added) << "the test CA was not added";
  }
  static inline interop::Unbound* peer = nullptr;
  static inline std::filesystem::path dir;
  static inline uint16_t dot_port = 0, doh_port = 0;
  static inline bool added = false;
};

TEST_F(UnboundTLSTest, DoTAndDoHAnswerWithVerifiedCertificates) {
  std::map<std::string, std::string> verify = {{"name-cert-verify", "dns.test"}};
  struct Case {
    const char* what;
    NameServer ns;
  };
  const Case cases[] = {
      {"dot", NameServer{"tls", "127.0.0.1:" + std::to_string(dot_port), nullptr, "", verify, false}},
      {"doh h2", NameServer{"https", "https://127.0.0.1:" + std::to_string(doh_port) + "/dns-query", nullptr, "", verify, false}},
  };
  for (const auto& c : cases) {
    auto client = transform({c.ns}, nullptr)[0];
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // Repeated queries on one client also cover the ones after the first connection is made, and
      // the other name in the middle keeps them from being all alike. two.test. is not among the
      // records given to this unbound, so only the arrival of a reply and its id are checked, not
      // the rcode.
      for (int i = 0; i < 3; i++) {
        Msg q = Msg::Query(i == 1 ? "two.test." : "tls.test.", msg::TypeA);
        auto r = co_await client->ExchangeContext({}, q);
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().Message());
        if (r) {
          EXPECT_EQ(r->id, q.id) << c.what;
        }
      }
    })) << c.what;
  }
  // Without the name check the certificate (for dns.test, not 127.0.0.1) is refused.
  auto strict = transform({NameServer{"tls", "127.0.0.1:" + std::to_string(dot_port), nullptr, "", {}, false}}, nullptr)[0];
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await strict->ExchangeContext({}, Msg::Query("tls.test.", msg::TypeA));
    EXPECT_FALSE(r);
  }));
}

TEST_F(UnboundTLSTest, DoTSurvivesTheServerClosingIdleConnections) {
  auto client = transform({NameServer{"tls", "127.0.0.1:" + std::to_string(dot_port), nullptr, "",
                                      {{"name-cert-verify", "dns.test"}}, false}},
                          nullptr)[0];
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto first = co_await client->ExchangeContext({}, Msg::Query("tls.test.", msg::TypeA));
    EXPECT_TRUE(first);
    // After the exchange the connection is kept for the next query. Without it the rest of the
    // test would not meet a connection that the server has closed.
    EXPECT_EQ(DoTIdleConnectionsForTesting(client), 1u);
    // unbound closes idle connections after 1.5 s (long enough for a fresh connection on a
    // loaded machine); wait for that close on a probe of our own.
    auto probe = co_await DialTCP({}, AddrPort(IP::MustParse("127.0.0.1"), dot_port));
    EXPECT_TRUE(probe);
    // The probe is opened after the client's connection went idle, so once unbound drops the
    // probe, the older idle connection has passed its limit as well.
    if (probe) {
      std::vector<uint8_t> b(64);
      (void)(*probe)->SetReadDeadline(SteadyClock::now() + 5s);
      auto n = co_await (*probe)->Read(b);  // ends when unbound drops the silent connection
      EXPECT_FALSE(n);
    }
    // The kept connection is dead by now, so this query has to succeed on a new one.
    auto second = co_await client->ExchangeContext({}, Msg::Query("tls.test.", msg::TypeA));
    EXPECT_TRUE(second) << (second ? "" : second.error().Message());
    // Still one: the dead connection must not stay in the pool beside its replacement.
    EXPECT_EQ(DoTIdleConnectionsForTesting(client), 1u);
  }));
}

// A UDP server of our own that first sends a late answer with another id, then a forged
// answer for another name with the right id, then the real one.
TEST(UDPClient, DropsLateAndMismatchedAnswers) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto srv = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
    EXPECT_TRUE(srv);
    auto addr = (*srv)->LocalAddr().AddrPortValue();
    // The socket is passed as a parameter and not captured. Parameters are kept in the coroutine's
    // own frame, while the lambda object is a temporary that ends with this statement, so captures
    // would dangle after the first suspension.
    Spawn([](UDPConnPtr s) -> awaitable<void> {
      std::vector<uint8_t> buf(512);
      auto d = co_await s->ReadFrom(buf);
      if (!d) co_return;
      auto q = *msg::Unpack(std::span(buf.data(), d->n));
      Msg late;
      late.SetReply(q);
      // The id is changed after SetReply, which fills it in from the query. At 65535 the sum wraps
      // to 0 and still differs.
      late.id = q.id + 1;
      late.answer.push_back(msg::NewA(q.question[0].name, 60, IP::MustParse("203.0.113.66")));
      // This reply is built from a query of its own, so its question names evil.example.; only the
      // id is taken from the real query.
      Msg forged = Msg::Query("evil.example.", msg::TypeA);
      forged.SetReply(forged);
      forged.id = q.id;
      forged.answer.push_back(msg::NewA("evil.example.", 60, IP::MustParse("203.0.113.77")));
      Msg real;
      real.SetReply(q);
      real.answer.push_back(msg::NewA(q.question[0].name, 60, IP::MustParse("192.0.2.10")));
      // The real answer goes last, so a client that takes the first packet, or checks just the id,
      // returns a wrong address. The late one fails the id check in ExchangeConn and the forged
      // one the question check.
      for (const Msg* m : {&late, &forged, &real}) (void)co_await s->WriteTo(*msg::Pack(*m), d->addr);
    }(*srv));
    auto client = transform({NameServer{"", addr.String(), nullptr, "", {}, false}}, nullptr)[0];
    auto r = co_await client->ExchangeContext({}, Msg::Query("good.example.", msg::TypeA));
    EXPECT_TRUE(r);
    if (r) {
      // Each of the three replies carries its own address, so this tells which one was accepted.
      EXPECT_EQ(msg::RRAddress(r->answer.at(0)), IP::MustParse("192.0.2.10"));
    }
    (void)(*srv)->Close();
  }));
}

TEST(UDPClient, CallerDeadlineEndsTheExchangeAtOnce) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto srv = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));  // never answers
    auto client = transform({NameServer{"", (*srv)->LocalAddr().AddrPortValue().String(), nullptr, "", {}, false}},
                            nullptr)[0];
    // 200 ms is far below the 5 s that ExchangeConn allows a read, so the caller's limit has to be
    // the one that ends the wait.
    auto [ctx, cancel] = WithTimeout({}, 200ms);
    auto start = SteadyClock::now();
    auto r = co_await client->ExchangeContext(ctx, Msg::Query("slow.example.", msg::TypeA));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    }
    // The bound lies between the two limits: wide enough for a slow machine, yet short of the 5 s
    // read deadline.
    EXPECT_LT(SteadyClock::now() - start, 3s);
    cancel();
  }));
  // No query is sent here; the check is that the brackets around an IPv6 address survive in
  // Address().
  auto c = newClient("[2001:db8::1]:53", nullptr, "", {}, nullptr, "");
  EXPECT_EQ(c->Address(), "udp://[2001:db8::1]:53");
}

}  // namespace
}  // namespace engine::dns
