/*
 * Drives relays, handshake listeners, early connections and deadline wrappers through stalls,
 * time-outs and cancellations, and checks that each ends with the right error and leaves nothing
 * waiting. Most tests run one coroutine under RunFor, whose result turns a hang into a failure;
 * the first relay test steps the loop by hand to count handlers. Tasks share state through
 * shared_ptr structs with a flag and a WaitQueue: the writer sets the flag and then notifies, and
 * the waiter tests the flag in a loop. Fake connections and listeners stay stuck until the test
 * releases them.
 */
#include <dirent.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/deadline/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/listener.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/testutil_test.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::hardening_net {

using namespace std::chrono_literals;
namespace net = engine::common::net;
using net::testutil::Bytes;
using net::testutil::TCPPair;

// Counts directory entries, which include the dot entries and the descriptor opendir itself uses.
// The number is therefore only good for differences between two calls, where these extras cancel
// out.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// A stream whose reads wait for SetEOF (or Close) and whose writes wait for Release even once
// closed, as a layer does that must still write its close message.
class GatedConn final : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    while (!eof_ && !closed_) co_await readers_.Wait();
    // Closed is tested before end of stream, so a reader that finds both flags set gets
    // ErrNetClosing.
    if (closed_) co_return ErrNetClosing;
    co_return ErrEOF;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Set before the wait, so the test can tell that the relay has reached the write that will
    // block.
    writing = true;
    while (!released_) co_await writers_.Wait();
    co_return b.size();
  }
  Result<void> Close() override {
    // Only readers are woken. A pending write stays blocked until Release, which is the state the
    // relay test depends on.
    closed_ = true;
    readers_.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  // Deadlines are accepted and ignored, so no deadline can free a stuck read or write.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  void SetEOF() {
    eof_ = true;
    readers_.NotifyAll();
  }
  void Release() {
    released_ = true;
    writers_.NotifyAll();
  }
  bool writing = false;

 private:
  bool eof_ = false, closed_ = false, released_ = false;
  WaitQueue readers_, writers_;
};

// Runs ready handlers until none is left or `limit` passes; the number run.
size_t Pump(Duration limit) {
  // An io_context that has run out of work is stopped, and poll_one would return 0 at once without
  // this restart.
  Loop().restart();
  size_t n = 0;
  // The time bound matters when handlers keep posting new ones: the queue then never empties and
  // the break below is not reached.
  auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    size_t k = Loop().poll_one();
    if (k == 0) break;
    n += k;
  }
  return n;
}

// A relay task cancelled while it waits for the other direction (which is stuck writing a
// close message) closes both and then waits: it does not spin the loop until that write ends.
TEST(RelayHardening, CancelledRelayWaitsWithoutSpinning) {
  auto gated = std::make_shared<GatedConn>();
  auto [b, peer] = net::deadline::Pipe();
  auto [ctx, cancel] = WithCancel(Context());
  auto done = std::make_shared<bool>(false);
  // This byte travels through the pipe to the relay, whose reverse direction then blocks writing
  // it to the gated connection.
  Spawn([](ConnPtr peer) -> awaitable<void> { (void)co_await peer->Write(Bytes("x")); }(peer));
  Spawn(ctx, [](ConnPtr l, ConnPtr r, std::shared_ptr<bool> done) -> awaitable<void> {
    co_await net::Relay(l, r);
    *done = true;
  }(gated, b, done));
  auto until = SteadyClock::now() + 5s;
  while (!gated->writing && SteadyClock::now() < until) {
    // Restarted on every turn, because a run that finds no work leaves the loop stopped and later
    // runs would do nothing.
    Loop().restart();
    Loop().run_one_for(10ms);
  }
  ASSERT_TRUE(gated->writing);
  gated->SetEOF();  // the forward direction ends; the relay task now waits for the reverse one
  Pump(1s);
  cancel();
  // Only timers and the cancellation's own handlers may run while the write is stuck.
  size_t handlers = 0;
  auto window = SteadyClock::now() + 100ms;
  Loop().restart();
  while (SteadyClock::now() < window) handlers += Loop().run_one_until(window);
  // A spinning task would run far more than 100 handlers in the 100 ms window, while a waiting one
  // needs only a few, so the limit leaves room for slow machines and stray timers.
  EXPECT_LT(handlers, 100u);
  // The relay must not report its end while one direction is still inside a write.
  EXPECT_FALSE(*done);
  gated->Release();
  until = SteadyClock::now() + 5s;
  while (!*done && SteadyClock::now() < until) {
    Loop().restart();
    Loop().run_one_for(10ms);
  }
  EXPECT_TRUE(*done);
}

// Two loopback pairs joined by a relay: client <-> (left | right) <-> server.
struct RelayPairs {
  // The client and left sockets are the two ends of one connection, and right and server those of
  // the other. The relay is given the inner two, and the test plays both outer peers.
  TCPConnPtr client, left, right, server;
  bool Ok() const { return client && left && right && server; }
};

awaitable<RelayPairs> MakeRelayPairs() {
  RelayPairs p;
  auto [c, l] = co_await TCPPair();
  auto [r, s] = co_await TCPPair();
  p.client = c;
  p.left = l;
  p.right = r;
  p.server = s;
  co_return p;
}

TEST(RelayHardening, IdlePairIsClosedAndTrafficKeepsItOpen) {
  bool ok = RunFor(20s, []() -> awaitable<void> {
    auto p = co_await MakeRelayPairs();
    EXPECT_TRUE(p.Ok());
    if (!p.Ok()) co_return;
    net::RelayOptions opts;
    // The sender runs for at least 60 × 20 ms = 1.2 s, longer than this limit. A relay that
    // measured idleness from its start instead of from the last traffic would cut the sender off.
    opts.idle = 1s;
    struct Sender {
      SteadyTime last{};
      bool failed = false;
    };
    auto sender = std::make_shared<Sender>();
    // Bytes for longer than the idle time-out, never silent for long.
    Spawn([](TCPConnPtr c, std::shared_ptr<Sender> s) -> awaitable<void> {
      for (int i = 0; i < 60; i++) {
        if (!co_await c->Write(Bytes("."))) {
          s->failed = true;
          co_return;
        }
        // Stamped after each successful write, so the last value marks the start of the final
        // silence.
        s->last = SteadyClock::now();
        co_await SleepFor(20ms);
      }
    }(p.client, sender));
    Spawn([](TCPConnPtr s) -> awaitable<void> { (void)co_await net::testutil::ReadAll(s); }(p.server));
    auto r = co_await net::RelayContext(Context(), p.left, p.right, opts);
    auto ended = SteadyClock::now();
    // The idle error has to match its own sentinel and also count as a time-out for callers that
    // only ask IsTimeout.
    EXPECT_TRUE(!r && Is(r.error(), net::ErrRelayIdle) && IsTimeout(r.error())) << (r ? "ok" : r.error().Message());
    EXPECT_FALSE(sender->failed);
    // Closing sooner than one full idle period after the last byte would mean that traffic does
    // not restart the timer.
    EXPECT_GE(ended - sender->last, opts.idle);
    uint8_t b[8];
    auto n = co_await p.client->Read(b);  // the relay closed its side
    EXPECT_FALSE(n);
    (void)p.client->Close();
    (void)p.server->Close();
  });
  EXPECT_TRUE(ok);
}

TEST(RelayHardening, HalfClosedPairIsClosedWhenTheOtherSideStaysSilent) {
  bool ok = RunFor(10s, []() -> awaitable<void> {
    auto p = co_await MakeRelayPairs();
    EXPECT_TRUE(p.Ok());
    if (!p.Ok()) co_return;
    net::RelayOptions opts;
    // An hour is far beyond the 10 s test limit, so only the half-close limit can end this relay
    // in time.
    opts.idle = 1h;
    opts.half_close = 150ms;
    EXPECT_TRUE(co_await p.client->Write(Bytes("request")));
    EXPECT_TRUE(p.client->CloseWrite());
    // The server reads the request and its end, and never answers.
    Spawn([](TCPConnPtr s) -> awaitable<void> {
      // ReadAll returns once the stream ends, so getting the text here also shows that the relay
      // passed on the client's CloseWrite and not just its bytes.
      auto got = co_await net::testutil::ReadAll(s);
      EXPECT_EQ(got, "request");
    }(p.server));
    auto r = co_await net::RelayContext(Context(), p.left, p.right, opts);
    EXPECT_TRUE(!r && Is(r.error(), net::ErrRelayHalfClose)) << (r ? "ok" : r.error().Message());
    (void)p.client->Close();
    (void)p.server->Close();
  });
  EXPECT_TRUE(ok);
}

TEST(RelayHardening, ContextCancelledFromAnotherThreadEndsTheRelay) {
  bool ok = RunFor(10s, []() -> awaitable<void> {
    auto p = co_await MakeRelayPairs();
    EXPECT_TRUE(p.Ok());
    if (!p.Ok()) co_return;
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> go{false};
    // The thread waits on a flag in this coroutine's frame, so it has to be joined before the
    // frame goes away. Destroying a std::thread that is still joinable would also terminate the
    // program.
    std::thread t([&go, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    // The thread cancels once the relay has started.
    Spawn([](std::atomic<bool>* go) -> awaitable<void> {
      // The yield puts the store behind the code that follows Spawn, which gives the relay its
      // chance to start first.
      co_await Yield();
      go->store(true);
    }(&go));
    auto r = co_await net::RelayContext(ctx, p.left, p.right);
    t.join();
    EXPECT_TRUE(!r && Is(r.error(), ErrCanceled)) << (r ? "ok" : r.error().Message());
    (void)p.client->Close();
    (void)p.server->Close();
  });
  EXPECT_TRUE(ok);
}

// Pairs that wait for their peers hold no splice pipe: only the loop's few spare ones stay.
TEST(RelayHardening, SplicePipesArePooled) {
  bool ok = RunFor(20s, []() -> awaitable<void> {
    constexpr int kPairs = 8;
    std::vector<RelayPairs> pairs;
    for (int i = 0; i < kPairs; i++) {
      pairs.push_back(co_await MakeRelayPairs());
      EXPECT_TRUE(pairs.back().Ok());
      if (!pairs.back().Ok()) co_return;
    }
    // Taken after all sockets are open, so the later difference shows what the relays add and not
    // the connections themselves.
    int before = OpenDescriptors();
    auto running = std::make_shared<int>(kPairs);
    auto ended = std::make_shared<WaitQueue>();
    for (auto& p : pairs) {
      // The pair is passed by value, so each task holds its own references to the sockets.
      Spawn([](RelayPairs p, std::shared_ptr<int> running, std::shared_ptr<WaitQueue> ended) -> awaitable<void> {
        co_await net::Relay(p.left, p.right);
        --*running;
        ended->NotifyAll();
      }(p, running, ended));
    }
    // One exchange each way through every pair, so every direction has spliced.
    for (auto& p : pairs) {
      uint8_t b[8];
      EXPECT_TRUE(co_await p.client->Write(Bytes("ping")));
      auto n = co_await p.server->Read(b);
      EXPECT_TRUE(n && *n == 4);
      EXPECT_TRUE(co_await p.server->Write(Bytes("pong")));
      n = co_await p.client->Read(b);
      EXPECT_TRUE(n && *n == 4);
    }
    // By now each pair has carried data both ways and is waiting again. If all 16 directions kept
    // a pipe of two descriptors, the difference would be 32; the limit of 4 leaves room for two
    // spare pipes.
    int held = OpenDescriptors() - before;
    EXPECT_LE(held, 4) << "descriptors held by " << kPairs << " waiting pairs";
    for (auto& p : pairs) {
      (void)p.client->Close();
      (void)p.server->Close();
    }
    while (*running > 0) co_await ended->Wait();
  });
  EXPECT_TRUE(ok);
}

// A listener that accepts nothing and whose Close does not interrupt a pending Accept.
class StuckListener final : public net::Listener {
 public:
  awaitable<Result<ConnPtr>> Accept() override {
    while (!released_) co_await q_.Wait();
    co_return ErrNetClosing;
  }
  // Reports success without waking the waiter, so a wrapper that relies on the inner Accept
  // returning would hang.
  Result<void> Close() override { return Ok(); }
  NetAddr Addr() const override { return {}; }
  void Release() {
    released_ = true;
    q_.NotifyAll();
  }

 private:
  bool released_ = false;
  WaitQueue q_;
};

// Shared by a test and its accept task, and notified after each connection and once more at the
// end. It is held by shared_ptr because either side may finish first.
struct AcceptOutcome {
  bool done = false;
  Error err;
  std::vector<ConnPtr> conns;
  WaitQueue q;
};

// Accepts up to count connections and stops at the first error, which it stores. The done flag is
// set either way, so a waiter is released on failure too.
awaitable<void> AcceptInto(net::ListenerPtr l, std::shared_ptr<AcceptOutcome> out, int count) {
  for (int i = 0; i < count; i++) {
    auto c = co_await l->Accept();
    if (!c) {
      out->err = c.error();
      break;
    }
    out->conns.push_back(*c);
    out->q.NotifyAll();
  }
  out->done = true;
  out->q.NotifyAll();
}

TEST(HandshakeListenerHardening, CloseEndsAcceptEvenWhenTheInnerAcceptGoesOn) {
  bool ok = RunFor(5s, []() -> awaitable<void> {
    auto inner = std::make_shared<StuckListener>();
    net::HandshakeFunc handle = [](Context, ConnPtr c) -> awaitable<Result<ConnPtr>> { co_return c; };
    auto l = net::NewHandleContextListener(Context(), inner, handle, nullptr);
    auto out = std::make_shared<AcceptOutcome>();
    Spawn(AcceptInto(l, out, 1));
    // The yields give the spawned task turns on the loop, so that its Accept is already waiting
    // when Close is called.
    co_await Yield();
    co_await Yield();
    EXPECT_TRUE(l->Close());
    while (!out->done) co_await out->q.Wait();
    EXPECT_TRUE(Is(out->err, ErrNetClosing)) << out->err.Message();
    // Closing is lasting: a new Accept must fail as well, not only the one that was pending.
    auto again = co_await l->Accept();
    EXPECT_TRUE(!again && Is(again.error(), ErrNetClosing));
    // Lets the inner Accept return, so that no coroutine is still parked on the stuck listener
    // when the test ends.
    inner->Release();
    co_await Yield();
  });
  EXPECT_TRUE(ok);
}

TEST(HandshakeListenerHardening, SilentClientIsClosedAtTheHandshakeTimeOut) {
  bool ok = RunFor(10s, []() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln);
    if (!ln) co_return;
    auto addr = (*ln)->Addr().AddrPortValue();
    // The handler copies this pointer and records here whether its context had timed out by the
    // time the read returned. That tells a time-out from a connection that ended for another
    // reason.
    auto sawTimeout = std::make_shared<bool>(false);
    net::HandshakeFunc handle = [sawTimeout](Context ctx, ConnPtr raw) -> awaitable<Result<ConnPtr>> {
      uint8_t b[1];
      auto r = co_await raw->Read(b);  // the client never sends
      *sawTimeout = IsTimeout(ctx.Err());
      if (!r) co_return r.error();
      co_return raw;
    };
    net::HandshakeLimits limits;
    limits.timeout = 100ms;
    auto l = net::NewHandleContextListener(Context(), net::NewTCPListener(std::move(*ln)), handle, nullptr, limits);
    auto out = std::make_shared<AcceptOutcome>();
    Spawn(AcceptInto(l, out, 1));
    auto client = co_await DialTCP(Context(), addr);
    EXPECT_TRUE(client);
    if (!client) co_return;
    uint8_t b[1];
    // The client sends nothing and the handler never writes, so this read can only end when the
    // connection is closed from the other side.
    auto n = co_await (*client)->Read(b);
    EXPECT_FALSE(n);  // closed by the listener
    EXPECT_TRUE(*sawTimeout);
    // A connection whose handshake failed must not be handed to Accept.
    EXPECT_TRUE(out->conns.empty());
    (void)l->Close();
    while (!out->done) co_await out->q.Wait();
    (void)(*client)->Close();
  });
  EXPECT_TRUE(ok);
}

TEST(HandshakeListenerHardening, PendingHandshakesAreCapped) {
  bool ok = RunFor(10s, []() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln);
    if (!ln) co_return;
    auto addr = (*ln)->Addr().AddrPortValue();
    // Handlers park here until open is set. The peak keeps the highest number running at once,
    // while started only grows, so the test can check the cap both during the stall and after it.
    struct Gate {
      int running = 0, peak = 0, started = 0;
      bool open = false;
      WaitQueue startedQ, release;
    };
    auto g = std::make_shared<Gate>();
    net::HandshakeFunc handle = [g](Context, ConnPtr raw) -> awaitable<Result<ConnPtr>> {
      g->running++;
      g->started++;
      g->peak = std::max(g->peak, g->running);
      g->startedQ.NotifyAll();
      while (!g->open) co_await g->release.Wait();
      g->running--;
      co_return raw;
    };
    net::HandshakeLimits limits;
    // Three clients meet a cap of two. The third can still connect, since the kernel completes TCP
    // connections in the listen backlog before anyone accepts them.
    limits.max_pending = 2;
    auto l = net::NewHandleContextListener(Context(), net::NewTCPListener(std::move(*ln)), handle, nullptr, limits);
    auto out = std::make_shared<AcceptOutcome>();
    Spawn(AcceptInto(l, out, 3));
    std::vector<TCPConnPtr> clients;
    for (int i = 0; i < 3; i++) {
      auto c = co_await DialTCP(Context(), addr);
      EXPECT_TRUE(c);
      if (!c) co_return;
      clients.push_back(*c);
    }
    while (g->started < 2) co_await g->startedQ.Wait();
    co_await SleepFor(100ms);  // time for a third handshake to start, were there no cap
    EXPECT_EQ(g->started, 2);
    g->open = true;
    g->release.NotifyAll();
    while (!out->done) co_await out->q.Wait();
    // The cap delays the third client and does not drop it: it starts once a slot is free, so
    // three connections arrive while the peak stays at 2.
    EXPECT_EQ(out->conns.size(), 3u);
    EXPECT_EQ(g->peak, 2);
    for (auto& c : out->conns) (void)c->Close();
    for (auto& c : clients) (void)c->Close();
    (void)l->Close();
  });
  EXPECT_TRUE(ok);
}

// A reader whose wait for another reader's response check is cancelled gets an error, not a
// stream whose response nobody checked.
TEST(EarlyConnHardening, CancelledResponseWaitIsAnError) {
  bool ok = RunFor(5s, []() -> awaitable<void> {
    auto [a, b] = net::deadline::Pipe();
    struct Shared {
      bool open = false;
      WaitQueue gate;
      bool secondDone = false;
      Result<void> second;
      WaitQueue secondQ;
    };
    auto sh = std::make_shared<Shared>();
    // The check blocks on the gate, which keeps the first caller inside it while the second one
    // waits for its outcome.
    net::earlyConn::ResponseFunc resp = [sh]() -> awaitable<Result<void>> {
      while (!sh->open) co_await sh->gate.Wait();
      co_return Ok();
    };
    auto early = std::make_shared<net::earlyConn>(a, resp);
    Spawn([](std::shared_ptr<net::earlyConn> e) -> awaitable<void> { (void)co_await e->Response(); }(early));
    auto [ctx, cancel] = WithCancel(Context());
    // Only this task runs under the cancellable context, so the cancel hits the second waiter and
    // leaves the check itself running.
    Spawn(ctx, [](std::shared_ptr<net::earlyConn> e, std::shared_ptr<Shared> sh) -> awaitable<void> {
      sh->second = co_await e->Response();
      sh->secondDone = true;
      sh->secondQ.NotifyAll();
    }(early, sh));
    co_await Yield();
    co_await Yield();
    cancel();
    while (!sh->secondDone) co_await sh->secondQ.Wait();
    EXPECT_TRUE(!sh->second && Is(sh->second.error(), ErrCanceled));
    // The check has not finished, so the cancelled wait must not have marked the response as
    // accepted.
    EXPECT_FALSE(early->Success());
    // Opened at the end so that the first task can leave the check before the pipes are closed.
    sh->open = true;
    sh->gate.NotifyAll();
    co_await Yield();
    (void)a->Close();
    (void)b->Close();
  });
  EXPECT_TRUE(ok);
}

// Dropping a deadline wrapper whose background read is still running ends that read: the
// wrapped connection does not stay open without a deadline.
TEST(DeadlineConnHardening, DroppedWrapperEndsItsBackgroundRead) {
  bool ok = RunFor(5s, []() -> awaitable<void> {
    auto [a, b] = net::deadline::Pipe();
    auto w = net::deadline::NewConn(a);
    EXPECT_FALSE(w->Disabled());
    (void)w->SetReadDeadline(SteadyClock::now() + 20ms);
    uint8_t buf[8];
    // The deadline ends the wait of the caller, while the read the wrapper started on the pipe
    // goes on in the background.
    auto r = co_await w->Read(buf);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    // Both of the test's references to this end are dropped without a Close, so it ends only if
    // destroying the wrapper also stops its background read.
    w.reset();
    a.reset();
    // The peer sees its stream end instead of a reader that never finishes.
    auto n = co_await b->Write(Bytes("late"));
    EXPECT_FALSE(n);
    (void)b->Close();
  });
  EXPECT_TRUE(ok);
}

}  // namespace engine::hardening_net
