// DNS over QUIC against the quic-go harness in its DoQ mode (quicpeer -doq): the framing and
// id the server saw, one connection shared by queries, the retries after a server's idle
// close and their limits, an empty reply, a cancelled caller, and the codes our closes carry.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/tls.h"

namespace engine::dns {
namespace doq_test {

using namespace std::chrono_literals;
using component::quic::udppeer::GoPeer;

// The file is opened and read whole on each call, so a caller that polls sees the lines added
// since its last look. A log that cannot be opened reads as empty text, which the counting helpers
// turn into zero.
std::string ReadLog(const GoPeer& p) {
  std::ifstream f(p.dir.path() + "/peer.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The client addresses of the queries the peer logged: one per connection.
std::set<std::string> Connections(const GoPeer& p) {
  std::set<std::string> out;
  std::istringstream lines(ReadLog(p));
  for (std::string line; std::getline(lines, line);) {
    // The marker " from=" is six characters long, so at + 6 is where the address starts. All that
    // follows is taken, so the address has to be the last field of the line; the set then folds
    // repeated queries from one address into one entry.
    auto at = line.find(" from=");
    if (line.starts_with("doq: query") && at != std::string::npos) out.insert(line.substr(at + 6));
  }
  return out;
}

// Waits until the peer has logged `what` `n` times (the peer writes each line before it
// acts on it); false after a generous limit.
awaitable<bool> WaitLog(const GoPeer& p, std::string what, size_t n = 1) {
  // 6000 rounds of 10 ms give about 60 s, which stays below the 120 s the tests allow a whole run.
  for (int i = 0; i < 6000; i++) {
    if (Count(ReadLog(p), what) >= n) co_return true;
    co_await SleepFor(10ms);
  }
  co_return false;
}

// Members are destroyed in reverse order, so the fixture lets go of its client while the peer
// still exists.
struct Fixture {
  GoPeer peer;
  ClientPtr client;
  // The default parameters switch off certificate checks, so a test gets a working connection
  // without further setup. Passing an empty map leaves the checks on, which is how the certificate
  // test makes the handshake fail.
  bool Start(std::vector<std::string> extra = {}, std::map<std::string, std::string> params = {{"skip-cert-verify", "true"}}) {
    extra.insert(extra.begin(), "-doq");
    // The peer has to be running before the client is built, because Addr() reads peer.port. On
    // failure the client stays unset, so callers must stop there, as the tests do with
    // ASSERT_TRUE.
    if (!peer.Start(extra)) return false;
    client = transform({NameServer{"quic", Addr(), nullptr, "", params, false}}, nullptr)[0];
    // Parallel test runs can hold a handshake past QUIC's usual 5 s.
    SetDoQHandshakeTimeoutForTesting(client, 60s);
    return true;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(peer.port); }
};

// The id is set by hand so that a test can tell whether the reply carries the caller's own value.
Msg Query(const std::string& name, uint16_t id) {
  Msg q = Msg::Query(name, msg::TypeA);
  q.id = id;
  return q;
}

// The text of the TXT record "doq.info." the peer adds to every answer.
std::string Info(const Msg& m) {
  for (const auto& rr : m.extra) {
    if (rr.name != "doq.info." || rr.type != msg::TypeTXT || rr.rdata.empty()) continue;
    // The first byte of TXT data is the length of its first string. Taking the smaller of that and
    // the bytes present keeps the copy inside the record: data of 5, 'a', 'b' gives "ab", not five
    // characters.
    return std::string(rr.rdata.begin() + 1, rr.rdata.begin() + 1 + std::min<size_t>(rr.rdata[0], rr.rdata.size() - 1));
  }
  return "";
}

TEST(DoQ, AnswersCarryTheCallersIdWhileTheServerSeesIdZeroAndFin) {
  Fixture f;
  ASSERT_TRUE(f.Start()) << f.peer.why;
  EXPECT_EQ(f.client->Address(), f.Addr());
  struct Case {
    std::string name;
    uint16_t id;
    uint16_t rcode;
    std::string address;  // "" : no A record
  };
  // The ids cover both ends of the 16-bit range. The last case uses 0, the same id the server sees
  // on the wire, and asks for a.test. again to show that a repeated name works on the same
  // connection.
  const Case cases[] = {
      {"a.test.", 0x1234, msg::RcodeSuccess, "192.0.2.1"},
      {"b.test.", 0xffff, msg::RcodeSuccess, "192.0.2.2"},
      {"nx.test.", 7, msg::RcodeNameError, ""},
      {"a.test.", 0, msg::RcodeSuccess, "192.0.2.1"},
  };
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " id " + std::to_string(c.id));
      // The 90 s deadline is shorter than the 120 s of RunFor, so one stuck exchange ends with its
      // own error before the whole run is given up.
      auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query(c.name, c.id));
      if (!r) {
        // Failures inside these coroutines are recorded with ADD_FAILURE or EXPECT. The ASSERT
        // macros expand to a plain return, which a coroutine may not contain.
        ADD_FAILURE() << r.error().Message() << "\n" << ReadLog(f.peer);
        continue;
      }
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->rcode, c.rcode);
      // The peer reports what it received: DNS over QUIC sends message id 0 and ends the request
      // with the stream's FIN. Together with the check on r->id this shows that the client swaps
      // the id out and back.
      EXPECT_EQ(Info(*r), "id=0 fin=true");
      if (c.address.empty()) {
        EXPECT_TRUE(r->answer.empty());
      } else {
        EXPECT_EQ(r->answer.size(), 1u);
        // The size check above does not stop the test, so this guard keeps an empty answer from
        // being indexed.
        if (!r->answer.empty()) EXPECT_EQ(msg::RRAddress(r->answer[0]).String(), c.address);
      }
    }
  }));
  // All queries shared one connection.
  EXPECT_EQ(Connections(f.peer).size(), 1u) << ReadLog(f.peer);
}

TEST(DoQ, ConcurrentQueriesShareOneConnection) {
  Fixture f;
  ASSERT_TRUE(f.Start()) << f.peer.why;
  int ok = 0;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    WaitGroup wg;
    for (int i = 0; i < 8; i++) {
      wg.Add();
      // The lambda captures nothing and receives all it needs as arguments, because a coroutine's
      // parameters live in its frame while captures would die with the temporary lambda. The
      // pointers to ok and wg stay valid since the outer coroutine waits for all eight tasks.
      Spawn([](ClientPtr c, uint16_t id, int* ok, WaitGroup* wg) -> awaitable<void> {
        // The ids run from 100 to 107, so odd ones such as 101 ask for a.test. and even ones for
        // b.test.
        auto r = co_await c->ExchangeContext(WithTimeout(Context(), 90s).first, Query(id % 2 ? "a.test." : "b.test.", id));
        if (r && r->id == id && !r->answer.empty()) (*ok)++;
        wg->Done();
      }(f.client, uint16_t(100 + i), &ok, &wg));
    }
    co_await wg.Wait();
  }));
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(Connections(f.peer).size(), 1u) << ReadLog(f.peer);
}

TEST(DoQ, AServersIdleCloseCostsOneNewConnectionAndTheCallerSeesOnlyTheReply) {
  Fixture f;
  ASSERT_TRUE(f.Start({"-close-idle", "1s"})) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto first = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 1));
    EXPECT_TRUE(first) << (first ? "" : first.error().Message());
    // The peer logs the line before it closes, so the second query may still meet the old
    // connection or already find it gone. Either way the caller should get a normal reply.
    EXPECT_TRUE(co_await WaitLog(f.peer, "doq: idle close")) << ReadLog(f.peer);
    auto second = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("b.test.", 2));
    if (!second) {
      ADD_FAILURE() << second.error().Message();
      co_return;
    }
    EXPECT_EQ(second->id, 2);
    EXPECT_EQ(second->answer.size(), 1u);
    if (!second->answer.empty()) EXPECT_EQ(msg::RRAddress(second->answer[0]).String(), "192.0.2.2");
  }));
  // One address belongs to the first query and one to the replacement. A try on the dying
  // connection would log the first address again and not raise the count.
  EXPECT_EQ(Connections(f.peer).size(), 2u) << ReadLog(f.peer);
}

// A server that closes with code 0 on a query: an error worth a retry, tried again only on a
// connection that was there before the exchange, and at most twice.
TEST(DoQ, RetriesOnlyOnAnEarlierConnectionAndAtMostTwice) {
  struct Case {
    const char* what;
    bool warm;
    // Counts every time the query reaches the peer, the first try included. A fresh client stops
    // at 1, since its connection was opened for this very exchange; with an earlier connection it
    // is 1 try plus 2 retries, so 3.
    size_t attempts;
  };
  for (const Case& c : {Case{"fresh client", false, 1}, Case{"client with a connection", true, 3}}) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.Start()) << f.peer.why;
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      // This query leaves an open connection behind, so the failing one below starts on a
      // connection that was there before it.
      if (c.warm) {
        auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 1));
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      }
      auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("close0.test.", 2));
      EXPECT_FALSE(r);
      // The final error is still of the kind worth a retry, so it was the limit that ended the
      // attempts and not a different failure.
      if (!r) EXPECT_TRUE(isQUICRetryError(r.error())) << r.error().Message();
    }));
    EXPECT_EQ(Count(ReadLog(f.peer), "name=close0.test."), c.attempts) << ReadLog(f.peer);
  }
}

TEST(DoQ, AnEmptyReplyFailsWithItsTextAndClosesWithCodeOne) {
  Fixture f;
  ASSERT_TRUE(f.Start()) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("empty.test.", 3));
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().Message(), "received empty response from " + f.Addr());
    // Waiting for the close keeps the next query from racing with it, so the count of two
    // connections below is exact.
    EXPECT_TRUE(co_await WaitLog(f.peer, "doq: closed by client with code 1")) << ReadLog(f.peer);
    // The next exchange starts on a fresh connection.
    auto next = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 4));
    EXPECT_TRUE(next) << (next ? "" : next.error().Message());
  }));
  EXPECT_EQ(Connections(f.peer).size(), 2u) << ReadLog(f.peer);
}

TEST(DoQ, ACancelledCallersReadEndsAtOnceAndTheConnectionClosesWithCodeOne) {
  Fixture f;
  ASSERT_TRUE(f.Start()) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithCancel(Context());
    bool finished = false;
    // Starts out as an error, so a result that was never filled in cannot pass for a reply.
    Result<Msg> got = NewError("not yet");
    WaitQueue ended;
    // The exchange runs as its own task so that this coroutine stays free to cancel it while the
    // read is pending.
    Spawn([](ClientPtr c, Context ctx, Result<Msg>* got, bool* finished, WaitQueue* ended) -> awaitable<void> {
      *got = co_await c->ExchangeContext(ctx, Query("hold.test.", 5));
      *finished = true;
      // The flag is set before the wake-up, so whoever wakes finds it already true.
      ended->NotifyAll();
    }(f.client, ctx, &got, &finished, &ended));
    // The server holds the stream without answering, so only the cancel can end the read.
    EXPECT_TRUE(co_await WaitLog(f.peer, "name=hold.test.")) << ReadLog(f.peer);
    // Shows that the exchange is still waiting just before the cancel, so its end can be put down
    // to the cancel.
    EXPECT_FALSE(finished);
    cancel();
    auto [wctx, wcancel] = WithTimeout(Context(), 10s);
    // The flag is tested before each wait, so an exchange that ended before the first wait is not
    // missed. A wait that fails, for instance after the 10 s of wctx, leaves the loop and is
    // reported below.
    while (!finished) {
      if (!co_await ended.Wait(wctx)) break;
    }
    wcancel();
    if (!finished) {
      ADD_FAILURE() << "the exchange did not end after the cancel";
      co_return;
    }
    EXPECT_FALSE(got);
    // The interrupted exchange may report either the cancel itself or a time-out, and both are
    // accepted.
    if (!got) EXPECT_TRUE(Is(got.error(), ErrCanceled) || IsTimeout(got.error())) << got.error().Message();
    EXPECT_TRUE(co_await WaitLog(f.peer, "doq: closed by client with code 1")) << ReadLog(f.peer);
  }));
  // Not retried: the caller had gone.
  EXPECT_EQ(Count(ReadLog(f.peer), "name=hold.test."), 1u) << ReadLog(f.peer);
}

TEST(DoQ, ResetConnectionClosesWithCodeZeroAndTheNextQueryConnectsAnew) {
  Fixture f;
  ASSERT_TRUE(f.Start()) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 1));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // A reset carries no error and so closes with code 0, unlike the failed exchanges in the tests
    // above, which close with 1. The log is awaited before the next query so that it cannot slip
    // onto the old connection.
    f.client->ResetConnection();
    EXPECT_TRUE(co_await WaitLog(f.peer, "doq: closed by client with code 0")) << ReadLog(f.peer);
    auto again = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 2));
    EXPECT_TRUE(again) << (again ? "" : again.error().Message());
  }));
  EXPECT_EQ(Connections(f.peer).size(), 2u) << ReadLog(f.peer);
}

TEST(DoQ, AnUntrustedCertificateFailsTheConnection) {
  Fixture f;
  ASSERT_TRUE(f.Start({}, {})) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 1));
    EXPECT_FALSE(r);
    // Only the prefix is compared, since the rest is the text of the underlying failure.
    if (!r) EXPECT_TRUE(r.error().Message().starts_with("opening quic connection to " + f.Addr() + ": ")) << r.error().Message();
  }));
  // The connection failed before any query was sent on it.
  EXPECT_EQ(Count(ReadLog(f.peer), "doq: query"), 0u);
}

// The settings of later connections: 20 s keep-alive and a token store for 1 server and 10
// tokens, replaced by an empty one only when a connection closes over refused 0-RTT.
TEST(DoQ, SettingsAndTheirResetAfterRefusedEarlyData) {
  struct Case {
    const char* what;
    Error err;
    // True when the close has to put a new token store in place of the old one.
    bool reset;
    const char* logged;
  };
  const Case cases[] = {
      {"refused 0-RTT, wrapped", Errorf("opening stream: %w", component::quic::ErrEarlyDataRejected), true,
       "doq: closed by client with code 1"},
      {"another error", NewError("reading response from x: EOF"), false, "doq: closed by client with code 1"},
      {"no error", Error(), false, "doq: closed by client with code 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.Start()) << f.peer.why;
    // Taken before the first connection, as the reference for what the close may change.
    auto before = DoQSettingsForTesting(f.client);
    EXPECT_EQ(before.keep_alive_period, std::chrono::seconds(20));
    EXPECT_FALSE(before.early_data);
    ASSERT_TRUE(before.token_store);
    EXPECT_EQ(before.token_store->MaxServers(), 1u);
    EXPECT_EQ(before.token_store->MaxTokensPerServer(), 10u);
    EXPECT_FALSE(DoQCloseForTesting(f.client, c.err)) << "no connection yet";
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto r = co_await f.client->ExchangeContext(WithTimeout(Context(), 90s).first, Query("a.test.", 1));
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      // The first close finds the connection and forgets it, so the second has nothing left to
      // close. The error passed in decides the close code: an empty one gives 0, the others give
      // 1.
      EXPECT_TRUE(DoQCloseForTesting(f.client, c.err));
      EXPECT_FALSE(DoQCloseForTesting(f.client, c.err)) << "the connection is forgotten";
      EXPECT_TRUE(co_await WaitLog(f.peer, c.logged)) << ReadLog(f.peer);
    }));
    auto after = DoQSettingsForTesting(f.client);
    ASSERT_TRUE(after.token_store);
    // Compares the store pointers, not their contents, so a replacement shows even when both
    // stores are empty.
    EXPECT_EQ(after.token_store != before.token_store, c.reset);
    EXPECT_EQ(after.token_store->MaxServers(), 1u);
    EXPECT_EQ(after.token_store->MaxTokensPerServer(), 10u);
    EXPECT_EQ(after.keep_alive_period, std::chrono::seconds(20));
    // The 60 s were set by Fixture::Start, so finding them here shows that they survived the
    // change of store.
    EXPECT_EQ(after.handshake_idle_timeout, std::chrono::seconds(60));  // the rest is copied
    // A new store must not bring along tokens from the connection that was refused.
    if (c.reset) EXPECT_TRUE(after.token_store->Servers().empty());
  }
}

}  // namespace doq_test
}  // namespace engine::dns
