// The client, its pool and the server together on loopback: TCP and UDP through our server,
// refusals at the first read, the ALPN rules, the pool's picks, the health check on a fake
// clock, the idle limit, and the server's answers to raw HTTP/2 requests.

#include <gtest/gtest.h>

#include "core/engine/transport/trusttunnel/testutil_test.h"

namespace engine::transport::trusttunnel {
namespace {

using namespace testing;

// ASSERT_TRUE leaves only this function, so code after a failed RunLoop call still runs, and a
// table test goes on to its next case. The coroutine bodies passed in can't use ASSERT_*
// themselves, since it expands to a plain return; they use EXPECT_* and then co_return.
void RunLoop(std::function<awaitable<void>()> fn) { ASSERT_TRUE(RunFor(60s, std::move(fn))); }

// The write runs in a task of its own while this coroutine reads. Awaiting a large write first
// could stall for good: the echo would fill the return path, the server would stop reading, and
// the write could not finish. The lambda takes the connection and the bytes as parameters, not
// captures, because parameters are copied into the coroutine's frame while captures die with the
// temporary closure.
awaitable<void> EchoCheck(engine::ConnPtr c, size_t size) {
  Bytes out(size);
  // The byte values go 7, 38, 69 and on, modulo 256. As 31 is odd, all 256 values come up before
  // the pattern repeats, so lost, doubled or swapped pieces show in the comparison unless they are
  // shifted by a multiple of 256.
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 31 + 7);
  Spawn([](engine::ConnPtr c, Bytes out) -> awaitable<void> { (void)co_await c->Write(out); }(c, out));
  Bytes in(size);
  auto r = co_await ReadFull(*c, in);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  EXPECT_TRUE(in == out);
}

// A missing list and an empty one both get the transport's default, h2 or h3 by the QUIC flag. A
// list that was given is only searched for the needed name: its order and its other entries don't
// matter, and it is not completed when the name is missing.
TEST(TrustTunnelClient, ALPNRules) {
  struct Case {
    std::optional<std::vector<std::string>> alpn;
    bool quic;
    std::string err;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, false, "", {"h2"}},
      {std::vector<std::string>{}, false, "", {"h2"}},
      {std::vector<std::string>{"http/1.1"}, false, "require alpn h2", {"http/1.1"}},
      {std::vector<std::string>{"http/1.1", "h2"}, false, "", {"http/1.1", "h2"}},
      {std::vector<std::string>{"h2"}, true, "require alpn h3", {"h2"}},
      {std::nullopt, true, "", {"h3"}},
      {std::vector<std::string>{}, true, "", {"h3"}},
      {std::vector<std::string>{"h2", "h3"}, true, "", {"h2", "h3"}},
      {std::vector<std::string>{"h3"}, false, "require alpn h2", {"h3"}},
  };
  // Nothing is dialled in this test, so the address needs no listener; the rules are applied when
  // the pool is built.
  for (const auto& c : cases) {
    auto o = OptionsFor("127.0.0.1:1");
    o.TLSConfig->NextProtos = c.alpn;
    o.QUIC = c.quic;
    auto pool = NewPoolClient(Context(), o);
    if (c.err.empty()) {
      EXPECT_TRUE(pool) << (pool ? "" : pool.error().Message());
    } else {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool.error().Message(), c.err);
    }
    // Checked for the refused cases too, where the caller's list must come through unchanged.
    ASSERT_TRUE(o.TLSConfig->NextProtos.has_value());
    EXPECT_EQ(*o.TLSConfig->NextProtos, c.want);  // written into the shared record
  }
}

// The colon in the password "b:c" is not escaped; the server's side of that is the case "password
// with a colon" in the Requests test. An empty user with an empty password still gives a header
// value, not an empty text.
TEST(TrustTunnelClient, AuthText) {
  struct Case {
    std::string user, pass, want;
  };
  const Case cases[] = {{"user", "pass", "Basic dXNlcjpwYXNz"}, {"", "", "Basic Og=="}, {"a", "b:c", "Basic YTpiOmM="}};
  for (const auto& c : cases) {
    auto cl = NewClient(Context(), OptionsFor("127.0.0.1:1", c.user, c.pass));
    ASSERT_TRUE(cl);
    EXPECT_EQ((*cl)->Auth(), c.want);
  }
  EXPECT_EQ(TCPUserAgent(), "windows Dravik/1.10.0");
}

// The picks follow from the least loaded client, the earlier one on a tie. With the defaults of 8
// connections and 5 streams, counts {6, 5, 7} give a new client, since 5 is not below 5 and only 3
// connections exist. With 8 clients at {9, 7, 5, 5, 6, 8, 5, 5} no more may be added, so the first
// client holding 5, index 2, is taken. An idle client is reused whatever the limits.
TEST(TrustTunnelPool, Picks) {
  struct Case {
    std::string name;
    int maxConnections, minStreams, maxStreams;
    std::vector<int64_t> counts;  // the clients before the pick
    int want;                     // the picked index; -1: a new client
  };
  const Case cases[] = {
      {"defaults idle", 0, 0, 0, {0}, 0},
      {"defaults below min", 0, 0, 0, {4}, 0},
      {"defaults at min", 0, 0, 0, {5}, -1},
      {"defaults full", 0, 0, 0, {9, 7, 5, 5, 6, 8, 5, 5}, 2},
      {"defaults least loaded", 0, 0, 0, {6, 5, 7}, -1},
      {"min 3 alone adds", 0, 3, 0, {1}, -1},
      {"min 3 alone idle", 0, 3, 0, {2, 0}, 1},
      {"max 2 alone reuses", 0, 0, 2, {1}, 0},
      {"max 2 alone adds", 0, 0, 2, {2}, -1},
      {"max 2 alone picks lower", 0, 0, 2, {2, 1}, 1},
      {"tie keeps earlier", 0, 0, 0, {3, 3}, 0},
      {"tie of idle", 0, 0, 0, {1, 0, 0}, 1},
      {"max 2 connections full", 2, 0, 0, {4, 4}, 0},
  };
  for (const auto& c : cases) {
    auto o = OptionsFor("127.0.0.1:1");
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto pool = NewPoolClient(Context(), o);
    ASSERT_TRUE(pool);
    // The defaults stand in only when all three options are 0. "min 3 alone adds" shows the other
    // side: with no connection limit set, a client with 1 stream is passed over for a new one,
    // though 1 is below 3.
    if (c.maxConnections == 0 && c.minStreams == 0 && c.maxStreams == 0) {
      EXPECT_EQ((*pool)->MaxConnections(), 8);
      EXPECT_EQ((*pool)->MinStreams(), 5);
      EXPECT_EQ((*pool)->MaxStreams(), 0);
    }
    while ((*pool)->Clients().size() < c.counts.size()) ASSERT_TRUE((*pool)->AddClientForTest());
    // The loads are set by hand, so a pick can be tested without opening a stream.
    for (size_t i = 0; i < c.counts.size(); i++) (*pool)->Clients()[i]->AdjustCountForTest(c.counts[i]);
    // A copy taken before the pick, as GetClient may add to the pool's own list. The sizes and the
    // index in want refer to this state.
    auto before = (*pool)->Clients();
    auto picked = (*pool)->GetClient();
    ASSERT_TRUE(picked);
    if (c.want < 0) {
      EXPECT_EQ((*pool)->Clients().size(), before.size() + 1) << c.name;
      // A new client goes to the end of the list, which keeps the indexes of the older ones.
      EXPECT_EQ(*picked, (*pool)->Clients().back()) << c.name;
    } else {
      EXPECT_EQ((*pool)->Clients().size(), before.size()) << c.name;
      EXPECT_EQ(*picked, before[size_t(c.want)]) << c.name;
    }
    // Close has to empty the list even though the counts set above still say that streams are
    // open.
    EXPECT_TRUE((*pool)->Close());
    EXPECT_TRUE((*pool)->Clients().empty());
  }
}

// Dial returns before the server has answered, so the handler's records are read only after an
// echo has gone through on the streams concerned.
TEST(TrustTunnelClient, StreamsThroughOurServer) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server;
    auto pool = NewPoolClient(Context(), OptionsFor(server.Addr()));
    EXPECT_TRUE(pool);
    if (!pool) co_return;
    // The pool holds its first client from the start, before any Dial, so the count can be
    // followed on this one object.
    auto client = (*pool)->Clients().front();
    std::vector<engine::ConnPtr> conns;
    for (int i = 0; i < 3; i++) {
      auto c = co_await (*pool)->Dial(Context(), "192.0.2.1:" + std::to_string(80 + i));
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      conns.push_back(*c);
    }
    EXPECT_EQ(client->Count(), 3);
    EXPECT_EQ((*pool)->Clients().size(), 1u);  // below the 5 streams of the default
    // The streams are used out of the order they were opened in, which shows that each echo
    // returns on its own stream. The two larger sizes exceed HTTP/2's default flow-control window
    // of 65,535 bytes.
    co_await EchoCheck(conns[1], 1);
    co_await EchoCheck(conns[0], 256 * 1024);
    co_await EchoCheck(conns[2], 70000);
    // Guards the indexing below.
    TT_CO_ASSERT((server.handler->seen.size()) == (3u));
    EXPECT_EQ(server.handler->seen[0].Destination.String(), "192.0.2.1:80");
    EXPECT_EQ(server.handler->seen[0].Protocol, "trusttunnel");
    EXPECT_EQ(server.handler->seen[0].User, "user");
    EXPECT_EQ(server.handler->seen[0].Source.HostText(), "127.0.0.1");
    EXPECT_EQ(conns[0]->RemoteAddr().String(), server.Addr());
    // Closing twice lowers the count once.
    (void)conns[0]->Close();
    (void)conns[0]->Close();
    // From 3 streams to 2, not 1. The loop that follows closes this connection a third time, and
    // the count must still end at 0 and not at -1.
    EXPECT_EQ(client->Count(), 2);
    for (auto& c : conns) (void)c->Close();
    EXPECT_EQ(client->Count(), 0);
    // A host name travels as it is, and an IPv4-mapped address arrives unmapped.
    auto named = co_await (*pool)->Dial(Context(), "echo.test:7");
    auto mapped = co_await (*pool)->Dial(Context(), "[::ffff:192.0.2.9]:9");
    EXPECT_TRUE(named && mapped);
    if (!named || !mapped) co_return;
    co_await EchoCheck(*named, 10);
    co_await EchoCheck(*mapped, 10);
    // Indexes 0 to 2 belong to the three streams above, so these two dials are 3 and 4.
    EXPECT_EQ(server.handler->seen[3].Destination.String(), "echo.test:7");
    EXPECT_EQ(server.handler->seen[4].Destination.String(), "192.0.2.9:9");
    (void)(*named)->Close();
    (void)(*mapped)->Close();
    EXPECT_TRUE((*pool)->Close());
  });
}

// A successful Dial says nothing about the credentials. The status comes out later, and with the
// same text for a read, a write, a datagram read and a health check.
TEST(TrustTunnelClient, RefusalShowsAtTheFirstRead) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server;
    // A wrong password and an unknown user must give the same answer, so a client can't learn from
    // it which user names exist.
    for (auto [user, pass] : std::vector<std::pair<std::string, std::string>>{{"user", "wrong"}, {"nobody", "pass"}}) {
      auto pool = NewPoolClient(Context(), OptionsFor(server.Addr(), user, pass));
      EXPECT_TRUE(pool);
      if (!pool) co_return;
      auto c = co_await (*pool)->Dial(Context(), "192.0.2.1:80");
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      std::vector<uint8_t> buf(16);
      auto r = co_await (*c)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
      }
      // The write comes after the read on purpose: the read has waited for the server's answer, so
      // the status is known by now and the write can report it.
      auto w = co_await (*c)->Write(B("x"));
      EXPECT_FALSE(w);
      if (!w) {
        EXPECT_EQ(w.error().Message(), "unexpected status code: 407");
      }
      // ListenPacket behaves as Dial does: it succeeds, and the refusal waits for the first
      // ReadFrom.
      auto pc = co_await (*pool)->ListenPacket(Context());
      EXPECT_TRUE(pc);
      if (pc) {
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_FALSE(d);
        if (!d) {
          EXPECT_EQ(d.error().Message(), "unexpected status code: 407");
        }
        (void)(*pc)->Close();
      }
      auto hc = co_await (*pool)->Clients().front()->HealthCheck(Context());
      EXPECT_FALSE(hc);
      if (!hc) {
        EXPECT_EQ(hc.error().Message(), "unexpected status code: 407");
      }
      (void)(*c)->Close();
      // A refused request must stop before the handler, for streams and datagrams alike.
      EXPECT_EQ(server.handler->seen.size(), 0u);
    }
  });
}

// Each datagram is sent and its echo read before the next one goes out, so there is one in flight
// at a time and the payload and address can be compared directly.
TEST(TrustTunnelClient, DatagramsThroughOurServer) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server;
    auto pool = NewPoolClient(Context(), OptionsFor(server.Addr()));
    EXPECT_TRUE(pool);
    if (!pool) co_return;
    auto pc = co_await (*pool)->ListenPacket(Context());
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    // A host name is refused at the writer. This comes first so that the check on the handler
    // below also proves that nothing of it reached the server: the first destination seen there is
    // an IP address.
    auto refused = co_await (*pc)->WriteTo(B("x"), NetAddr::Host("udp", "dns.test", 53));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "only support IP");
    }
    const NetAddr targets[] = {NetAddr("udp", AddrPort(IP::V4(198, 51, 100, 7), 53)),
                               NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 5353)),
                               NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 9))};
    std::vector<uint8_t> buf(65535);
    // A running number of the datagram, used only to vary the fill byte.
    size_t size = 0;
    for (const auto& to : targets) {
      // Size 0 is a valid datagram: it must arrive as a read of 0 bytes with the right address,
      // not as an end or an error.
      for (size_t n : {size_t(0), size_t(1), size_t(1400), size_t(16000)}) {
        // The fill byte changes from one target to the next even at the same size. For 1400 bytes
        // it is 1402 mod 256 = 122 with the first target and 1406 mod 256 = 126 with the second,
        // so a payload left over from an earlier round would be noticed.
        Bytes payload(n, uint8_t(n + size++));
        EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(d) << (d ? "" : d.error().Message());
        if (!d) co_return;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), payload) << to.String() << " " << n;
        EXPECT_EQ(d->addr.String(), to.String());
      }
    }
    // All three targets share one stream, so the handler is called once, not once per address.
    TT_CO_ASSERT((server.handler->seen.size()) == (1u));
    EXPECT_EQ(server.handler->seen[0].Destination.String(), "198.51.100.7:53");  // the first datagram's
    EXPECT_EQ(server.handler->seen[0].User, "user");
    (void)(*pc)->Close();
  });
}

// Time that moves only when the test says so.
class FakeClock final : public Clock {
 public:
  SteadyTime Now() const override { return now_; }
  // Every Advance wakes all the sleepers, and each checks its own time again, so a step that is
  // too short puts it back to waiting. An ended context makes Wait fail, which is how a task is
  // freed while the clock stands still. Both ways out lower sleepers_, as the tests rely on it to
  // see that a task has ended.
  awaitable<Result<void>> SleepUntil(Context ctx, SteadyTime t) override {
    sleepers_++;
    while (now_ < t) {
      auto r = co_await wq_.Wait(ctx);
      if (!r) {
        sleepers_--;
        co_return r;
      }
    }
    sleepers_--;
    co_return Ok();
  }
  void Advance(Duration d) {
    // The time must move before the sleepers are woken, or they would compare with the old time
    // and wait again.
    now_ += d;
    wq_.NotifyAll();
  }
  int Sleepers() const { return sleepers_; }

 private:
  // Starts an hour past the clock's epoch, so no time in the tests equals a default SteadyTime{}.
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1);
  WaitQueue wq_;
  // The number of SleepUntil calls now in progress.
  int sleepers_ = 0;
};

// Polls in real time, not on the fake clock, for up to 2000 × 5 ms = 10 s, and each sleep lets the
// other tasks run. A condition that never comes true gives false here, well before RunLoop's 60 s
// are over.
awaitable<bool> Until(std::function<bool()> cond) {
  for (int i = 0; i < 2000 && !cond(); i++) co_await SleepFor(5ms);
  co_return cond();
}

// The clock moves only by Advance, so the due times can be compared exactly. The network is real,
// so whatever depends on an answer is awaited with Until.
TEST(TrustTunnelClient, HealthCheckOnAFakeClock) {
  RunLoop([&]() -> awaitable<void> {
    for (bool good : {true, false}) {
      ServerFixture server;
      auto clock = std::make_shared<FakeClock>();
      auto o = OptionsFor(server.Addr(), "user", good ? "pass" : "bad");
      o.HealthCheck = true;
      o.Clock = clock;
      auto client = NewClient(Context(), o);
      EXPECT_TRUE(client);
      if (!client) co_return;
      EXPECT_FALSE((*client)->NextHealthCheck());  // nothing before the first stream
      // The clock stands still until the first Advance, so the stream below opens at exactly t0.
      const SteadyTime t0 = clock->Now();
      auto c = co_await (*client)->Dial(Context(), "192.0.2.1:80");
      EXPECT_TRUE(c);
      if (!c) co_return;
      std::vector<uint8_t> buf(1);
      if (good) {
        co_await EchoCheck(*c, 1);  // the 200 has arrived
      } else {
        EXPECT_FALSE(co_await (*c)->Read(buf));
      }
      // The first stream starts the schedule even when it is refused.
      EXPECT_EQ((*client)->NextHealthCheck(), t0 + 7s);
      // Exactly one task may be waiting for the due time. Seeing it asleep before the clock moves
      // also makes sure that it has started.
      EXPECT_TRUE(co_await Until([&] { return clock->Sleepers() == 1; }));
      // 3 s later a successful stream moves the check on; a refused one does not.
      clock->Advance(3s);
      auto c2 = co_await (*client)->Dial(Context(), "192.0.2.1:81");
      EXPECT_TRUE(c2);
      if (!c2) co_return;
      if (good) {
        co_await EchoCheck(*c2, 1);
      } else {
        EXPECT_FALSE(co_await (*c2)->Read(buf));
      }
      // The second stream opens at t0 + 3 s, so a success puts the check at 3 + 7 = 10 s after t0,
      // while a refusal leaves it at 7 s.
      EXPECT_EQ((*client)->NextHealthCheck(), good ? t0 + 10s : t0 + 7s);
      // The due time passes: one check runs and, passed or failed, sets the next 7 s on.
      const SteadyTime due = *(*client)->NextHealthCheck();
      // The clock stands at t0 + 3 s, so this step is 7 s in the good case and 4 s in the bad one.
      // It lands exactly on the due time, which is why the next check can be expected at due + 7
      // s.
      clock->Advance(due - clock->Now());
      EXPECT_TRUE(co_await Until([&] { return (*client)->NextHealthCheck() == due + 7s; }));
      // The task has gone back to sleep, and there is still only one of it.
      EXPECT_TRUE(co_await Until([&] { return clock->Sleepers() == 1; }));
      (void)(*c)->Close();
      (void)(*c2)->Close();
      // Close ends the check's task.
      EXPECT_TRUE((*client)->Close());
      // The clock does not move here, so the sleep can end only through its context.
      EXPECT_TRUE(co_await Until([&] { return clock->Sleepers() == 0; }));
      EXPECT_FALSE((*client)->NextHealthCheck());
    }
  });
}

TEST(TrustTunnelClient, IdleConnectionsAreClosed) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server;
    auto o = OptionsFor(server.Addr());
    // The test's own dialer counts the connections made, which is how reuse and redialling are
    // told apart below.
    auto dialer = std::static_pointer_cast<TestDialer>(o.Dialer);
    // Short enough to run out within the test; the pauses below are 2.5 and 4 times this limit.
    o.IdleTimeout = 100ms;
    auto client = NewClient(Context(), o);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto c = co_await (*client)->Dial(Context(), "192.0.2.1:80");
    EXPECT_TRUE(c);
    if (!c) co_return;
    co_await EchoCheck(*c, 100);
    // An open stream keeps the connection however long it is quiet.
    co_await SleepFor(250ms);
    co_await EchoCheck(*c, 100);
    (void)(*c)->Close();
    // Opened right after the last stream closed, within the idle limit, so it must find the old
    // connection still there.
    auto c2 = co_await (*client)->Dial(Context(), "192.0.2.1:80");
    EXPECT_TRUE(c2);
    EXPECT_EQ(dialer->dials, 1);
    if (c2) (void)(*c2)->Close();
    // No stream is open now, so this pause lets the limit run out.
    co_await SleepFor(400ms);
    auto c3 = co_await (*client)->Dial(Context(), "192.0.2.1:80");
    EXPECT_TRUE(c3);
    if (!c3) co_return;
    co_await EchoCheck(*c3, 100);
    // The idle limit closes the connection but not the client, which dials a second one when next
    // asked.
    EXPECT_EQ(dialer->dials, 2);
    (void)(*c3)->Close();
  });
}

// The same streams over HTTP/3: one QUIC connection carries TCP streams, the UDP multiplex and
// the health check, beside HTTP/2 clients of the same service; refusals show as over HTTP/2.
TEST(TrustTunnelQUIC, StreamsDatagramsAndRefusals) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server({{"user", "pass"}}, true, true);
    auto o = OptionsFor(server.Addr());
    o.QUIC = true;
    auto dialer = std::static_pointer_cast<TestDialer>(o.Dialer);
    auto pool = NewPoolClient(Context(), o);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().Message());
    if (!pool) co_return;
    auto client = (*pool)->Clients().front();
    std::vector<engine::ConnPtr> conns;
    for (int i = 0; i < 3; i++) {
      auto c = co_await (*pool)->Dial(Context(), "192.0.2.1:" + std::to_string(80 + i));
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      conns.push_back(*c);
    }
    EXPECT_EQ(client->Count(), 3);
    co_await EchoCheck(conns[1], 1);
    co_await EchoCheck(conns[0], 256 * 1024);
    co_await EchoCheck(conns[2], 70000);
    // The dialer counts packet sockets and stream dials apart, so the 1 here and the 0 below also
    // prove that nothing fell back to TCP.
    EXPECT_EQ(dialer->packets, 1);  // one QUIC connection for all of them
    EXPECT_EQ(dialer->dials, 0);
    TT_CO_ASSERT(server.handler->seen.size() == 3u);
    EXPECT_EQ(server.handler->seen[2].Destination.String(), "192.0.2.1:82");
    EXPECT_EQ(server.handler->seen[0].User, "user");
    EXPECT_EQ(server.handler->seen[0].Source.HostText(), "127.0.0.1");
    EXPECT_EQ(conns[0]->RemoteAddr().String(), server.Addr());
    for (auto& c : conns) (void)c->Close();
    EXPECT_EQ(client->Count(), 0);

    auto pc = co_await (*pool)->ListenPacket(Context());
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    auto refused = co_await (*pc)->WriteTo(B("x"), NetAddr::Host("udp", "dns.test", 53));
    EXPECT_FALSE(refused);
    const NetAddr targets[] = {NetAddr("udp", AddrPort(IP::V4(198, 51, 100, 7), 53)),
                               NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 5353))};
    std::vector<uint8_t> buf(65535);
    for (const auto& to : targets) {
      // The datagrams travel as length-prefixed frames inside a stream, so their size is not bound
      // to what one QUIC packet holds.
      for (size_t n : {size_t(0), size_t(1200), size_t(16000)}) {
        Bytes payload(n, uint8_t(n + 3));
        EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(d) << (d ? "" : d.error().Message());
        if (!d) co_return;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), payload) << to.String() << " " << n;
        EXPECT_EQ(d->addr.String(), to.String());
      }
    }
    (void)(*pc)->Close();
    EXPECT_TRUE(co_await client->HealthCheck(Context()));
    // Still 1: the datagrams and the health check used the connection of the first streams.
    EXPECT_EQ(dialer->packets, 1);

    // HTTP/2 clients of the same service meanwhile.
    auto h2 = NewPoolClient(Context(), OptionsFor(server.Addr()));
    EXPECT_TRUE(h2);
    if (!h2) co_return;
    auto c2 = co_await (*h2)->Dial(Context(), "192.0.2.2:80");
    EXPECT_TRUE(c2);
    if (c2) co_await EchoCheck(*c2, 1000);

    // A wrong password: Dial succeeds, the first read fails with the status.
    auto wo = OptionsFor(server.Addr(), "user", "wrong");
    wo.QUIC = true;
    auto wrong = NewPoolClient(Context(), wo);
    EXPECT_TRUE(wrong);
    if (!wrong) co_return;
    auto w = co_await (*wrong)->Dial(Context(), "192.0.2.1:80");
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    if (w) {
      auto r = co_await (*w)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
      }
      (void)(*w)->Close();
    }
    // The health check sends a request of its own, so the password is refused here again, apart
    // from the stream above.
    auto hc = co_await (*wrong)->Clients().front()->HealthCheck(Context());
    EXPECT_FALSE(hc);
    if (!hc) {
      EXPECT_EQ(hc.error().Message(), "unexpected status code: 407");
    }
    EXPECT_TRUE((*wrong)->Close());
    if (c2) (void)(*c2)->Close();
    EXPECT_TRUE((*h2)->Close());
    EXPECT_TRUE((*pool)->Close());
    // A closed client dials no more.
    auto late = co_await client->Dial(Context(), "192.0.2.1:80");
    EXPECT_FALSE(late);
  });
}

// Our HTTP/3 server under requests framed by hand (QPACK static references and literals, no
// encoder of ours): the UDP multiplex's first frame to 198.51.100.7:53 and the echoed server
// frame checked byte for byte, a TCP stream's echo, and a request without credentials.
namespace hand {

// Writes an integer as HPACK and QPACK do: in the low `bits` bits of the first byte if it fits,
// otherwise with those bits all set and the rest in groups of 7 bits, lowest first. With 7 bits,
// 300 gives 0x7f, then 300 - 127 = 173 as 0xad 0x01. A value equal to max takes the long form too,
// followed by a 0 byte. The low bits of flags must be 0, as they are merged with the number.
void PutPrefixed(Bytes& out, uint8_t flags, int bits, size_t n) {
  const size_t max = (size_t(1) << bits) - 1;
  if (n < max) {
    out.push_back(uint8_t(flags | n));
    return;
  }
  out.push_back(uint8_t(flags | max));
  n -= max;
  while (n >= 128) {
    out.push_back(uint8_t(n & 127) | 128);
    n >>= 7;
  }
  out.push_back(uint8_t(n));
}
// A frame length as a QUIC varint of one or two bytes.
void PutVarint(Bytes& out, size_t n) {
  // The top two bits of the first byte give the length: 00 for one byte, 01 for two. So 63 is
  // 0x3f, 64 is 0x40 0x40 and 300 is 0x41 0x2c. The caller must keep n below 16384, since two
  // bytes leave 14 bits for the number.
  if (n < 64) {
    out.push_back(uint8_t(n));
  } else {
    out.push_back(uint8_t(0x40 | (n >> 8)));
    out.push_back(uint8_t(n));
  }
}
void PutText(Bytes& out, std::string_view s) {
  PutPrefixed(out, 0x00, 7, s.size());  // no Huffman coding
  out.insert(out.end(), s.begin(), s.end());
}
// The HEADERS frame of CONNECT to authority, with Basic credentials unless auth is empty.
Bytes ConnectHeaders(std::string_view authority, std::string_view auth) {
  // These two prefix bytes come before the first field line, which is why the tests look for an
  // answer's status at head[2]. A CONNECT request carries no :scheme and no :path, so :method and
  // :authority are all the pseudo-headers it needs.
  Bytes f = {0x00, 0x00};  // Required Insert Count 0, Base 0
  f.push_back(0xc0 | 15);  // :method CONNECT (static 15)
  f.push_back(0x50 | 0);   // :authority (static 0), literal value
  PutText(f, authority);
  if (!auth.empty()) {
    // The name is 19 bytes long and a 3-bit prefix holds at most 6 in its short form, so this
    // writes 0x27 and then 19 - 7 = 12 as 0x0c.
    PutPrefixed(f, 0x20, 3, std::string_view("proxy-authorization").size());  // literal name
    const std::string_view name = "proxy-authorization";
    f.insert(f.end(), name.begin(), name.end());
    PutText(f, auth);
  }
  // Frame type HEADERS. The length goes before the fields but is known only once they are built,
  // hence the second buffer.
  Bytes frame = {0x01};
  PutVarint(frame, f.size());
  frame.insert(frame.end(), f.begin(), f.end());
  return frame;
}
// Type 0x00 is a DATA frame. The 52-byte client frame below gets a one-byte length, so 2 bytes are
// put before it.
Bytes Data(const Bytes& payload) {
  Bytes frame = {0x00};
  PutVarint(frame, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace hand

// The expected bytes are written out here and not made by our own writers, so an error shared by
// our writer and our reader can't hide. All the requests use one connection, a stream each.
TEST(TrustTunnelQUIC, HandFramedRequests) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server({{"user", "pass"}}, true, true);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    TT_CO_ASSERT(bool(u));
    auto tls = std::make_shared<component::tls::utls::Config>();
    tls->server_name = "trusttunnel.test";
    tls->insecure_skip_verify = true;
    tls->next_protos = {"h3"};
    auto q = co_await component::quic::Dial(Context(), *u, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), server.port)),
                                             tls, component::quic::Config{}, std::nullopt, true);
    TT_CO_ASSERT(bool(q));
    auto conn = *q;
    auto ctl = conn->OpenUniStream();
    TT_CO_ASSERT(bool(ctl));
    // HTTP/3 wants SETTINGS as the first frame of the control stream. The bytes are the stream
    // type 0x00, the frame type 0x04 and the length 0.
    const uint8_t preface[] = {0x00, 0x04, 0x00};  // control stream, empty SETTINGS
    EXPECT_TRUE(co_await (*ctl)->Write(preface));

    // Reads a stream to its end (or `want` DATA bytes) with the product's frame splitter.
    struct Answer {
      Bytes head, data;
    };
    // With want above 0 it returns once that much DATA is in, which the datagram stream needs
    // because it stays open. With 0 it reads to the end of the stream. A failed read or a bad
    // frame returns what was collected so far, and the checks on the result then decide.
    auto read = [](component::quic::StreamPtr st, size_t want) -> awaitable<Answer> {
      Answer a;
      http3::FrameReader r(http3::FrameReader::kResponse);
      std::vector<uint8_t> buf(65536);
      while (a.data.size() < want || want == 0) {
        auto n = co_await st->Read(buf);
        if (!n) break;
        std::span<const uint8_t> in(buf.data(), *n);
        // One read may hold several frames or a part of one, so the splitter is called until the
        // input is used up, and DATA is joined from its pieces. It keeps its state between reads.
        while (!in.empty()) {
          auto ev = r.Next(in);
          if (!ev) co_return a;
          if (ev->type == http3::FrameReader::Event::kHeaders && a.head.empty()) {
            a.head.assign(ev->payload.begin(), ev->payload.end());
          } else if (ev->type == http3::FrameReader::Event::kData) {
            a.data.insert(a.data.end(), ev->payload.begin(), ev->payload.end());
          }
        }
      }
      co_return a;
    };

    // "_udp2": the client frame of 5 bytes to 198.51.100.7:53 with the 6-byte name.
    auto udp = conn->OpenStream();
    TT_CO_ASSERT(bool(udp));
    Bytes req = hand::ConnectHeaders("_udp2", "Basic dXNlcjpwYXNz");
    // The length 48 counts what follows it: 16 + 2 bytes of source address and port, left zero, 16
    // + 2 of destination, 1 for the name's length, 6 for the name and 5 of payload. An IPv4
    // address fills the last 4 of its 16 bytes, after 12 zeros.
    const Bytes clientFrame = {0, 0, 0, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,
                               0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 7, 0, 53, 6, 'D', 'r', 'a',
                               'v', 'i', 'k', 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(clientFrame.size(), 52u);
    const Bytes data = hand::Data(clientFrame);
    req.insert(req.end(), data.begin(), data.end());
    EXPECT_TRUE(co_await (*udp)->Write(req));
    // The way back has no name: 16 + 2 + 16 + 2 + 5 = 41. The target is now the source, and the
    // destination is left zero.
    const Bytes serverFrame = {0, 0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 7, 0,   53,  0,
                               0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,  'h', 'e', 'l', 'l', 'o'};
    auto a = co_await read(*udp, serverFrame.size());
    // Needed before head[2] is read, as a failed request can leave the head empty.
    TT_CO_ASSERT(a.head.size() >= 3);
    EXPECT_EQ(a.head[2], 0xc0 | 25);  // :status 200 (static 25)
    EXPECT_EQ(a.data, serverFrame);
    (*udp)->Reset(0x10c);

    // A TCP stream: its bytes come back as DATA.
    auto tcp = conn->OpenStream();
    TT_CO_ASSERT(bool(tcp));
    req = hand::ConnectHeaders("192.0.2.1:80", "Basic dXNlcjpwYXNz");
    const Bytes ping = hand::Data(B("ping"));
    req.insert(req.end(), ping.begin(), ping.end());
    // The headers and the first data go out in one write, before any answer, so the server must
    // keep data that arrives along with the request.
    EXPECT_TRUE(co_await (*tcp)->Write(req));
    a = co_await read(*tcp, 4);
    TT_CO_ASSERT(a.head.size() >= 3);
    EXPECT_EQ(a.head[2], 0xc0 | 25);
    EXPECT_EQ(a.data, B("ping"));
    EXPECT_TRUE((*tcp)->CloseWrite());

    // No credentials: 407 and nothing else; "_check": 200 and the stream's end.
    for (auto [host, auth, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"192.0.2.1:80", "", "407"}, {"_check", "Basic dXNlcjpwYXNz", "200"}, {"_icmp", "Basic dXNlcjpwYXNz", "501"}}) {
      auto st = conn->OpenStream();
      TT_CO_ASSERT(bool(st));
      EXPECT_TRUE(co_await (*st)->Write(hand::ConnectHeaders(host, auth)));
      EXPECT_TRUE((*st)->CloseWrite());
      // Reads to the end of the stream, so the empty body checked below is the whole body.
      a = co_await read(*st, 0);
      // A new decoder for each answer has no dynamic table entries, so the answer must decode from
      // static entries and literals alone.
      http3::QpackDecoder dec;
      auto fields = dec.Decode(int64_t((*st)->StreamID()), a.head);
      TT_CO_ASSERT(bool(fields));
      TT_CO_ASSERT(!fields->empty());
      EXPECT_EQ((*fields)[0].name, ":status") << host;
      EXPECT_EQ((*fields)[0].value, status) << host;
      EXPECT_TRUE(a.data.empty()) << host;
    }
    // Still the two from the streams above: the refused, the check and the ICMP requests must not
    // reach the handler.
    TT_CO_ASSERT(server.handler->seen.size() == 2u);
    EXPECT_EQ(server.handler->seen[0].Destination.String(), "198.51.100.7:53");
    EXPECT_EQ(server.handler->seen[1].Destination.String(), "192.0.2.1:80");
    (void)conn->CloseWithError(0x100, "");
  });
}

// Raw requests against the server over our HTTP/2 client.
awaitable<std::pair<int, http2::StreamPtr>> RawRequest(std::string addr, http2::Request req) {
  // Opens a new TLS connection for each call and returns the status with the stream, so the caller
  // can go on to the body. If the connection or the stream can't be opened, the result is status 0
  // and a null stream, which callers must test before use.
  auto a = NetAddr::Parse("tcp", addr);
  auto tcp = co_await DialTCP(Context(), a->AddrPortValue());
  EXPECT_TRUE(tcp);
  if (!tcp) co_return std::make_pair(0, http2::StreamPtr());
  vmess::TLSConfig tls;
  tls.Host = "trusttunnel.test";
  tls.SkipCertVerify = true;
  tls.NextProtos = std::vector<std::string>{"h2"};
  auto tc = co_await vmess::StreamTLSConn(Context(), *tcp, tls);
  EXPECT_TRUE(tc);
  if (!tc) co_return std::make_pair(0, http2::StreamPtr());
  auto cc = http2::ClientConn::New(*tc);
  EXPECT_TRUE(cc);
  auto st = (*cc)->Open(std::move(req));
  EXPECT_TRUE(st);
  if (!st) co_return std::make_pair(0, http2::StreamPtr());
  auto h = co_await (*st)->WaitHeaders(Context());
  EXPECT_TRUE(h);
  co_return std::make_pair((*st)->Status(), *st);
}

// The table fixes the order of the server's checks. Credentials come before the method, so a GET
// gets 405 only with good ones and 407 otherwise. The credentials split at the first colon, so
// user "user" with password "pa" does not match "pa:ss". An empty user list refuses everyone and
// does not open the server to all.
TEST(TrustTunnelServer, Requests) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> users;
    std::string method, host, auth;
    int status;
  };
  const std::string good = "Basic dXNlcjpwYXNz";       // user:pass
  const std::string colon = "Basic dXNlcjpwYTpzcw==";  // user:pa:ss
  const Case cases[] = {
      {"get with credentials", {{"user", "pass"}}, "GET", "example.test:80", good, 405},
      {"get without credentials", {{"user", "pass"}}, "GET", "example.test:80", "", 407},
      {"get with a wrong password", {{"user", "pass"}}, "GET", "example.test:80", "Basic dXNlcjp4", 407},
      {"lower-case scheme", {{"user", "pass"}}, "CONNECT", "_check", "basic dXNlcjpwYXNz", 200},
      {"password with a colon", {{"user", "pa:ss"}}, "CONNECT", "_check", colon, 200},
      {"password cut at the colon", {{"user", "pa"}}, "CONNECT", "_check", colon, 407},
      {"empty users", {}, "CONNECT", "_check", good, 407},
      {"empty credentials", {{"", ""}}, "CONNECT", "_check", "Basic Og==", 200},
      {"check", {{"user", "pass"}}, "CONNECT", "_check", good, 200},
      {"icmp without handler", {{"user", "pass"}}, "CONNECT", "_icmp", good, 501},
      {"destination without port", {{"user", "pass"}}, "CONNECT", "example.test", good, 400},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      // A new server for each case, as the users differ and its handler must start with nothing
      // seen.
      ServerFixture server(c.users);
      http2::Request req;
      req.method = c.method;
      // In HTTP/2 a CONNECT request must leave out :scheme and :path, so the request's own values
      // are cleared.
      if (c.method == "CONNECT") {
        req.scheme.clear();
        req.path.clear();
      }
      req.authority = c.host;
      // An empty auth sends no header at all, which is a different case from a header with empty
      // credentials.
      if (!c.auth.empty()) req.headers.push_back({"proxy-authorization", c.auth});
      auto [status, st] = co_await RawRequest(server.Addr(), req);
      EXPECT_EQ(status, c.status) << c.name;
      if (!st) co_return;
      std::vector<uint8_t> buf(64);
      auto r = co_await st->Read(buf);  // every one of these answers has an empty body
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrEOF)) << c.name << ": " << r.error().Message();
      }
      // None of these requests names a destination to connect to, so the handler must stay unused
      // even where the status is 200.
      EXPECT_TRUE(server.handler->seen.empty()) << c.name;
    });
  }
}

// A 200 on the datagram stream does not yet mean that the handler runs: it needs the first frame,
// whose destination it is given.
TEST(TrustTunnelServer, ShortFirstDatagramEndsTheStream) {
  RunLoop([&]() -> awaitable<void> {
    ServerFixture server;
    http2::Request req;
    req.method = "CONNECT";
    req.scheme.clear();
    req.path.clear();
    req.authority = "_udp2";
    req.headers.push_back({"proxy-authorization", "Basic dXNlcjpwYXNz"});
    // Keeps the request's side open after the headers, so the frame can be written below.
    req.body = true;
    auto [status, st] = co_await RawRequest(server.Addr(), req);
    EXPECT_EQ(status, 200);  // sent before the first frame is read
    if (!st) co_return;
    // The first 4 zero bytes declare a length of 0, but a client frame needs at least 16 + 2 + 16
    // + 2 bytes of addresses and 1 for the name's length, 37 in all.
    EXPECT_TRUE(co_await st->Write(Bytes(20, 0)));
    EXPECT_TRUE(st->CloseWrite());
    std::vector<uint8_t> buf(64);
    // Only the failure is checked, so a plain end and a reset of the stream both pass.
    auto r = co_await st->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_TRUE(server.handler->seen.empty());
  });
}

// Built from in-memory parts, with a recording writer below and a fixed body to read, so it shows
// exactly which writes get through the wrapper.
TEST(TrustTunnelServer, LateWritesFailThroughTheWrapper) {
  RunLoop([&]() -> awaitable<void> {
    auto w = std::make_shared<RecordingWriter>();
    auto inner = std::make_shared<TcpConn>(w);
    inner->Setup(std::make_shared<MemBody>(B("in")), {});
    H2ConnWrapper wrapper(common::buf::ToExtended(inner));
    EXPECT_TRUE(co_await wrapper.Write(B("early")));
    wrapper.CloseWrapper();
    auto late = co_await wrapper.Write(B("late"));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().Message(), "use of closed network connection");
    }
    // The buffer holds no data, yet the write must fail: the closed state is checked whatever the
    // size.
    auto lateBuf = co_await wrapper.WriteBuffer(common::buf::Buffer::FromPool(8));
    EXPECT_FALSE(lateBuf);
    std::vector<uint8_t> buf(8);
    auto r = co_await wrapper.Read(buf);  // reads are not affected
    EXPECT_TRUE(r);
    // Only "early" reached the writer; both late writes were stopped in the wrapper.
    EXPECT_EQ(w->writes.size(), 1u);
  });
}

}  // namespace
}  // namespace engine::transport::trusttunnel
