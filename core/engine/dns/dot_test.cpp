/*
 * Runs the DNS-over-TLS client against a real TLS server on loopback, both as tasks inside RunFor
 * with a limit of 20 seconds. The server counts connections and answers, and the tests read these
 * counters to see whether the client dialed or reused. Closing the gate holds the answers back, so
 * a test can wait on progress until queries have arrived, act, and then open the gate. The cases
 * cover the size of the pool, the retry after a close by the server, and a caller that leaves
 * early.
 */
#include <gtest/gtest.h>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/tls.h"
#include "core/engine/dns/util.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
namespace stdtls = component::tls::stdtls;

// A DNS-over-TLS server on loopback that answers `per_conn` queries per connection (0: any
// number) and then closes it, as a server closes idle connections. It holds each answer until
// `gate` opens, so tests can line up concurrent exchanges.
struct DoTServer : std::enable_shared_from_this<DoTServer> {
  std::unique_ptr<TCPListener> ln;
  std::shared_ptr<stdtls::Config> cfg = std::make_shared<stdtls::Config>();
  // waiting counts the queries read but held at the gate, and answered those whose reply has been
  // written. progress is notified after either goes up, so waiters check the counters again in a
  // loop.
  int accepted = 0, answered = 0, per_conn = 0, waiting = 0;
  bool gate_open = true;
  WaitQueue gate, progress;

  DoTServer() {
    auto kp = component::ca::NewRandomTLSKeyPair("p256");
    cfg->certificates.push_back(*stdtls::X509KeyPair(kp->cert_pem, kp->key_pem));
    // Port 0 lets the system choose a free port, which Addr then reports.
    ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  }
  std::string Addr() const { return ln->Addr().AddrPortValue().String(); }

  // The tasks hold the server, so it outlives them.
  static awaitable<void> Serve(std::shared_ptr<DoTServer> self) {
    for (;;) {
      auto c = co_await self->ln->Accept();
      // Accept fails once a test closes the listener, and that ends this task.
      if (!c) co_return;
      self->accepted++;
      Spawn(Conn(self, *c));
    }
  }
  // ServeConn is a member coroutine and holds a bare this; the self parameter here keeps the
  // server alive until it finishes.
  static awaitable<void> Conn(std::shared_ptr<DoTServer> self, ConnPtr raw) { co_await self->ServeConn(raw); }
  awaitable<void> ServeConn(ConnPtr raw) {
    auto tls = co_await stdtls::ServerTLS({}, raw, cfg);
    if (!tls) co_return;
    ConnPtr c = *tls;
    // With per_conn 0 the loop runs until a read, unpack or write fails. With 1 it answers a
    // single query and goes on to the close.
    for (int n = 0; per_conn == 0 || n < per_conn; n++) {
      uint8_t len[2];
      if (!co_await ReadFull(*c, len)) break;
      std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
      if (!co_await ReadFull(*c, body)) break;
      auto q = msg::Unpack(body);
      if (!q) break;
      // Raised before the notification, so a test that wakes up already sees this query counted.
      waiting++;
      progress.NotifyAll();
      while (!gate_open) (void)co_await gate.Wait();
      waiting--;
      Msg r;
      r.SetReply(*q);
      r.answer.push_back(msg::NewA(q->question[0].name, 60, IP::MustParse("192.0.2.53")));
      auto wire = *msg::Pack(r);
      // The same framing the client uses: a message of 45 bytes is preceded by 0 and 45.
      std::vector<uint8_t> framed{uint8_t(wire.size() >> 8), uint8_t(wire.size())};
      framed.insert(framed.end(), wire.begin(), wire.end());
      if (!co_await c->Write(framed)) break;
      answered++;
      progress.NotifyAll();
    }
    (void)c->Close();
  }
};

ClientPtr Client(const DoTServer& s, std::map<std::string, std::string> extra = {}) {
  // emplace leaves an existing key alone, so a test that passes its own skip-cert-verify keeps
  // that value.
  extra.emplace("skip-cert-verify", "true");
  return transform({NameServer{"tls", s.Addr(), nullptr, "", extra, false}}, nullptr)[0];
}

TEST(DoT, PoolKeepsTheEightMostRecentIdleConnections) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto server = std::make_shared<DoTServer>();
    DoTServer& srv = *server;
    Spawn(DoTServer::Serve(server));
    auto c = Client(srv);
    EXPECT_EQ(c->Address(), "tls://" + srv.Addr());
    // With the gate shut no exchange can finish, so no connection gets back to the pool and each
    // of the nine queries has to dial.
    srv.gate_open = false;
    int done = 0;
    WaitQueue wq;
    for (int i = 0; i < 9; i++) {
      // done and wq live in the test's frame. The pointers stay valid because the test waits until
      // all nine tasks have counted themselves.
      Spawn([](ClientPtr c, int* done, WaitQueue* wq) -> awaitable<void> {
        auto r = co_await c->ExchangeContext({}, Msg::Query("pool.example.", msg::TypeA));
        EXPECT_TRUE(r);
        (*done)++;
        wq->NotifyAll();
      }(c, &done, &wq));
    }
    while (srv.waiting < 9) (void)co_await srv.progress.Wait();
    EXPECT_EQ(srv.accepted, 9);
    srv.gate_open = true;
    srv.gate.NotifyAll();
    while (done < 9) (void)co_await wq.Wait();
    // The worker puts its connection back before it delivers the reply, so the count is settled
    // once all nine are done: nine returned, the oldest pushed out, eight left.
    EXPECT_EQ(DoTIdleConnectionsForTesting(c), 8u);
    // Sequential exchanges reuse idle connections: no new dial.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(co_await c->ExchangeContext({}, Msg::Query("again.example.", msg::TypeA)));
    EXPECT_EQ(srv.accepted, 9);
    c->ResetConnection();
    EXPECT_EQ(DoTIdleConnectionsForTesting(c), 0u);
    (void)srv.ln->Close();
  }));
}

TEST(DoT, ServerClosedIdleConnectionIsRetriedUnseen) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto server = std::make_shared<DoTServer>();
    DoTServer& srv = *server;
    srv.per_conn = 1;  // the server closes each connection after one answer
    Spawn(DoTServer::Serve(server));
    auto c = Client(srv);
    for (int i = 0; i < 3; i++) {
      auto r = co_await c->ExchangeContext({}, Msg::Query("idle.example.", msg::TypeA));
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(msgToIP(*r), std::vector<IP>{IP::MustParse("192.0.2.53")});
      }
    }
    // The first exchange dials. The second and third each take the pooled connection the server
    // has closed, fail on it and dial again: 1 + 1 + 1 = 3, with no error reaching the caller.
    EXPECT_EQ(srv.accepted, 3);

    // Without reuse every exchange dials and a failure is returned at once.
    auto no_reuse = Client(srv, {{"disable-reuse", "true"}});
    EXPECT_TRUE(co_await no_reuse->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA)));
    EXPECT_EQ(DoTIdleConnectionsForTesting(no_reuse), 0u);
    (void)srv.ln->Close();
    // The listener is closed, so the dial fails, and a failure without a pooled connection is not
    // retried.
    auto down = co_await no_reuse->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
    EXPECT_FALSE(down);
  }));
}

TEST(DoT, CallerCancellationLeavesTheConnectionPooled) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto server = std::make_shared<DoTServer>();
    DoTServer& srv = *server;
    Spawn(DoTServer::Serve(server));
    auto c = Client(srv, {{"skip-cert-verify", "True"}});  // "True" does not count: verification fails
    auto refused = co_await c->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
    EXPECT_FALSE(refused);
    auto ok = Client(srv);
    srv.gate_open = false;
    auto [ctx, cancel] = WithCancel({});
    // Cancels once the query has reached the server, so the caller leaves while the worker is
    // waiting for the reply. Opening the gate afterwards lets the worker finish.
    Spawn([](CancelFunc cancel, DoTServer* srv) -> awaitable<void> {
      while (srv->waiting < 1) (void)co_await srv->progress.Wait();
      cancel();
      srv->gate_open = true;
      srv->gate.NotifyAll();
    }(cancel, server.get()));
    auto r = co_await ok->ExchangeContext(ctx, Msg::Query("cancel.example.", msg::TypeA));
    EXPECT_FALSE(r);
    while (srv.answered < 1) (void)co_await srv.progress.Wait();
    // answered goes up when the server has written, but the worker still has to read the reply and
    // store the connection. Yielding up to 100 times gives it those turns.
    for (int i = 0; i < 100 && DoTIdleConnectionsForTesting(ok) == 0; i++) co_await Yield();
    EXPECT_EQ(DoTIdleConnectionsForTesting(ok), 1u);
    (void)srv.ln->Close();
  }));
}

}  // namespace
}  // namespace engine::dns
