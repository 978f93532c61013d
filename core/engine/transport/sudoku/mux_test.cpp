/*
 * Checks the dialer, client and server over in-memory connections. MuxTestServer stands behind the
 * base dial and decides how each dial behaves, MuxRetryWaits takes the place of the maintenance's
 * sleep, and MuxDialerFixture joins the two to a dialer. Test bodies run as coroutines under
 * RunFor with a time limit. They move forward by waiting for counted events such as WaitDials and
 * WaitSeen, or by yielding so that spawned coroutines can reach their next suspension.
 */
#include "core/engine/transport/sudoku/mux.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/kip.h"

namespace engine::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using MuxBytes = std::vector<uint8_t>;

// A carrier whose writes the test can make fail while its reads go on, so the client meets
// a session that only learns on its next write that it is dead.
class MuxBreakableConn final : public Conn {
 public:
  explicit MuxBreakableConn(ConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Only the write fails; the inner connection stays open and a pending read is not disturbed.
    if (broken) co_return NewError("broken pipe");
    co_return co_await inner_->Write(b);
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  bool broken = false;

 private:
  ConnPtr inner_;
};

// The far side of the base dial: each dial is an in-memory pipe to a multiplex server that
// answers every stream with its target and a line feed, then echoes it.
struct MuxTestServer : std::enable_shared_from_this<MuxTestServer> {
  // kServe answers normally and kRefuse fails at once. kHangDial never yields a connection,
  // kHangStart yields one that nobody reads, and kGate holds the dial until OpenGate. The mode is
  // read during each dial, so a test can change it between dials.
  enum class Mode { kServe, kRefuse, kHangDial, kHangStart, kGate };
  Mode mode = Mode::kServe;
  int dials = 0;
  bool gateOpen = false;
  WaitQueue events;
  std::vector<MultiplexServerPtr> servers;
  std::vector<std::shared_ptr<MuxBreakableConn>> carriers;
  std::vector<ConnPtr> farEnds;

  MultiplexBaseDialer Dialer() {
    auto self = shared_from_this();
    // The closure holds the server, so it lives as long as the dialer keeps its base dial.
    return [self](Context ctx) { return Dial(self, std::move(ctx)); };
  }
  // Ends the sessions from the far side, which the client sees as a lost session. The list is
  // emptied so that it afterwards holds only sessions accepted later.
  void KillSessions() {
    for (auto& s : servers) (void)s->Close();
    servers.clear();
  }
  void OpenGate() {
    gateOpen = true;
    events.NotifyAll();
  }
  // Counts dials that have begun, not finished: Dial raises the count before it looks at the mode.
  // A test that needs the resulting client has to wait further.
  awaitable<void> WaitDials(int n) {
    while (dials < n) (void)co_await events.Wait();
  }

  static awaitable<Result<ConnPtr>> Dial(std::shared_ptr<MuxTestServer> self, Context ctx) {
    ++self->dials;
    self->events.NotifyAll();
    switch (self->mode) {
      case Mode::kRefuse:
        co_return NewError("connect: connection refused");
      case Mode::kHangDial:
        // Returns only when the creation's context ends, so a test can tell whether closing the
        // dialer really cancels it.
        co_await ctx.Wait();
        co_return ctx.Err();
      case Mode::kGate:
        while (!self->gateOpen) (void)co_await self->events.Wait();
        break;
      default:
        break;
    }
    auto ends = common::net::deadline::Pipe();
    // Nobody reads the far end of a hanging start: its start message never goes out.
    if (self->mode != Mode::kHangStart) Spawn(Serve(self, ends.second));
    // Keeps a reference to the far end, which in kHangStart has no Serve coroutine to hold it.
    self->farEnds.push_back(ends.second);
    auto carrier = std::make_shared<MuxBreakableConn>(ends.first);
    self->carriers.push_back(carrier);
    co_return ConnPtr(carrier);
  }
  // Plays the accepting side: it reads the start message that StartMultiplexClient writes, then
  // hands the same connection to a server session. Any other message, or a failed read, closes the
  // connection.
  static awaitable<void> Serve(std::shared_ptr<MuxTestServer> self, ConnPtr c) {
    auto m = co_await ReadKIPMessage(c.get());
    if (!m || m->Type != KIPTypeStartMux) {
      (void)c->Close();
      co_return;
    }
    auto srv = *AcceptMultiplexServer(c);
    self->servers.push_back(srv);
    for (;;) {
      auto s = co_await srv->AcceptTCP();
      if (!s) {
        // AcceptTCP also fails for a stream with a bad address, so the loop ends only when the
        // session itself is closed.
        if (srv->IsClosed()) co_return;
        continue;
      }
      // Each stream echoes in its own coroutine, so a quiet stream does not hold up the next
      // accept.
      Spawn(Echo(std::move(*s)));
    }
  }
  static awaitable<void> Echo(MultiplexTCP s) {
    std::string head = s.Target + "\n";
    auto w = co_await s.Conn->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    MuxBytes buf(4096);
    // w carries the result of the latest write, so a failed answer or echo ends the loop just as a
    // failed read does.
    while (w) {
      auto r = co_await s.Conn->Read(buf);
      if (!r) break;
      w = co_await s.Conn->Write(std::span(buf).first(*r));
    }
    (void)s.Conn->Close();
  }
};

// The first line a stream answers: the target the server decoded.
awaitable<std::string> MuxFirstLine(ConnPtr c) {
  std::string line;
  // Reads one byte at a time so that nothing after the line feed is taken from the stream. A read
  // error ends the line early and returns what has arrived.
  MuxBytes b(1);
  while (true) {
    auto r = co_await c->Read(b);
    if (!r || b[0] == '\n') break;
    line.push_back(char(b[0]));
  }
  co_return line;
}

// Waits handed to the maintenance: each is noted; the first `free` return at once, later ones
// wait for their context.
struct MuxRetryWaits {
  std::vector<Duration> seen;
  size_t free = 100;
  WaitQueue changed;
  static awaitable<Result<void>> Wait(std::shared_ptr<MuxRetryWaits> w, Context ctx, Duration d) {
    w->seen.push_back(d);
    w->changed.NotifyAll();
    // The wait is noted before the comparison, so free is the number that pass: with free = 8 the
    // ninth makes the size 9 and hangs until its context ends.
    if (w->seen.size() <= w->free) co_return Ok();
    co_await ctx.Wait();
    co_return ctx.Err();
  }
  MultiplexDialerOptions Options(const std::shared_ptr<MuxRetryWaits>& self) {
    MultiplexDialerOptions o;
    o.Sleep = [self](Context ctx, Duration d) { return Wait(self, std::move(ctx), d); };
    o.Session.Keepalive = Duration::zero();
    return o;
  }
  awaitable<void> WaitSeen(size_t n) {
    while (seen.size() < n) (void)co_await changed.Wait();
  }
};

struct MuxDialerFixture {
  std::shared_ptr<MuxTestServer> server = std::make_shared<MuxTestServer>();
  std::shared_ptr<MuxRetryWaits> waits = std::make_shared<MuxRetryWaits>();
  MultiplexDialerPtr dialer;
  // With the default of 0 the first maintenance wait already hangs, so no background rebuild adds
  // to the dial count in tests that do not ask for one.
  explicit MuxDialerFixture(size_t freeWaits = 0) {
    waits->free = freeWaits;
    dialer = *NewMultiplexDialer(server->Dialer(), waits->Options(waits));
  }
};

TEST(MultiplexDialer, TenConcurrentDialsShareOneBaseDial) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    MuxDialerFixture f;
    int finished = 0;
    std::vector<std::string> lines(10);
    WaitQueue done;
    for (int i = 0; i < 10; ++i) {
      // The lambda captures nothing and takes everything as parameters, which are kept in the
      // coroutine's frame after the lambda object is gone. The pointers stay valid because the
      // test waits for all ten to finish.
      Spawn([](MultiplexDialerPtr d, int i, std::string* line, int* finished, WaitQueue* done) -> awaitable<void> {
        std::string target = "host" + std::to_string(i) + ".example:" + std::to_string(1000 + i);
        auto s = co_await d->Dial(Context(), std::move(target));
        if (s) *line = co_await MuxFirstLine(*s);
        ++*finished;
        done->NotifyAll();
      }(f.dialer, i, &lines[i], &finished, &done));
    }
    while (finished < 10) (void)co_await done.Wait();
    // The first dial sets creating_ and the other nine wait for its signal, so ten streams cost
    // one base dial and one server session.
    EXPECT_EQ(f.server->dials, 1);
    EXPECT_EQ(f.server->servers.size(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[i], "host" + std::to_string(i) + ".example:" + std::to_string(1000 + i));
    auto client = f.dialer->Client();
    EXPECT_TRUE(client);
    if (client) { EXPECT_EQ(client->Session()->StreamCount(), 10u); }
    auto closed = co_await f.dialer->Close();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(client && client->IsClosed());
  }));
}

TEST(MultiplexDialer, ACancelledWaiterLeavesTheCreationToTheOthers) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    MuxDialerFixture f;
    f.server->mode = MuxTestServer::Mode::kGate;
    // Both start as errors, so a dial that never wrote its result cannot pass for a success.
    Result<ConnPtr> first = NewError("not yet"), second = NewError("not yet");
    int finished = 0;
    WaitQueue done;
    auto dial = [](MultiplexDialerPtr d, Context ctx, Result<ConnPtr>* out, int* finished,
                   WaitQueue* done) -> awaitable<void> {
      *out = co_await d->Dial(ctx, "example.com:443");
      ++*finished;
      done->NotifyAll();
    };
    Spawn(dial(f.dialer, Context(), &first, &finished, &done));
    // Once the base dial has begun, the first dial owns the creation, and the second can only
    // become a waiter.
    co_await f.server->WaitDials(1);
    auto cancellable = WithCancel(Context());
    Spawn(dial(f.dialer, cancellable.first, &second, &finished, &done));
    // Gives the second dial a turn to reach its wait before it is cancelled.
    co_await Yield();
    cancellable.second();
    while (finished < 1) (void)co_await done.Wait();
    // The gate is still shut, so the one dial that has finished must be the cancelled one.
    EXPECT_FALSE(second);
    if (!second) { EXPECT_TRUE(IsCanceled(second.error())) << second.error().Message(); }
    f.server->OpenGate();
    while (finished < 2) (void)co_await done.Wait();
    EXPECT_TRUE(first);
    // A count of 2 would mean that the cancelled waiter had disturbed the creation and forced
    // another.
    EXPECT_EQ(f.server->dials, 1);
    (void)co_await f.dialer->Close();
  }));
}

TEST(MultiplexDialer, ADeadSessionIsDroppedAndTheDialTriedOnceMore) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    MuxDialerFixture f;
    auto s = co_await f.dialer->Dial(Context(), "a.example:1");
    EXPECT_TRUE(s);
    auto old = f.dialer->Client();
    // The session learns of the broken carrier only from the open frame of the next dial.
    f.server->carriers.back()->broken = true;
    // The first attempt gets the old client, fails to open its stream and finds the session
    // closed, so it drops the client; the second attempt makes a new base dial. The maintenance
    // cannot be the one that dialed, since its first wait hangs here.
    auto again = co_await f.dialer->Dial(Context(), "b.example:2");
    EXPECT_TRUE(again);
    if (again) { EXPECT_EQ(co_await MuxFirstLine(*again), "b.example:2"); }
    EXPECT_EQ(f.server->dials, 2);
    EXPECT_TRUE(old->IsClosed());
    // old still holds the first client, so its address cannot be reused and the pointer comparison
    // is reliable.
    EXPECT_NE(f.dialer->Client(), old);
    (void)co_await f.dialer->Close();
  }));
}

TEST(MultiplexDialer, ATargetErrorOnALiveSessionIsNotRetried) {
  struct Case {
    std::string target;
    std::string error;
  };
  // The first target fails the blank check and the second the encoding, its host being 256 + 8 =
  // 264 characters long. For the second only the prefix is given, because the rest of the message
  // comes from the encoder.
  const Case cases[] = {
      {"   ", "target address cannot be empty"},
      {std::string(256, 'a') + ".example:80", "encode target address failed: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(20s, [&c]() -> awaitable<void> {
      MuxDialerFixture f;
      auto r = co_await f.dialer->Dial(Context(), c.target);
      EXPECT_FALSE(r) << c.target;
      if (!r) { EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error); }
      // The target is checked by the client, after the session has been made, so even a refused
      // target costs one base dial. A second would mean that the error had been retried.
      EXPECT_EQ(f.server->dials, 1);
      EXPECT_FALSE(f.dialer->Client()->IsClosed());
      (void)co_await f.dialer->Close();
    })) << c.error;
  }
}

TEST(MultiplexDialer, AFailedBaseDialFailsTheDialAsItIs) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    MuxDialerFixture f;
    f.server->mode = MuxTestServer::Mode::kRefuse;
    auto r = co_await f.dialer->Dial(Context(), "example.com:443");
    EXPECT_FALSE(r);
    // The error of the base dial passes through createClient, getOrCreateClient and Dial without a
    // prefix.
    if (!r) { EXPECT_EQ(r.error().Message(), "connect: connection refused"); }
    EXPECT_EQ(f.server->dials, 1);
    EXPECT_TRUE(f.waits->seen.empty());  // no maintenance without a first stream
    (void)co_await f.dialer->Close();
  }));
}

TEST(MultiplexDialer, MaintenanceReplacesADroppedCarrier) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    // One wait may pass: the 250 ms pause after the session's death. Any further one would hang,
    // and the comparison with seen below would show it.
    MuxDialerFixture f(1);
    auto s = co_await f.dialer->Dial(Context(), "a.example:1");
    EXPECT_TRUE(s);
    auto old = f.dialer->Client();
    f.server->KillSessions();
    co_await f.server->WaitDials(2);
    // The second dial has only begun at this point; the client appears once the start message is
    // written and the session made. The bound keeps a failed rebuild from looping here until the
    // time limit.
    for (int i = 0; i < 10 && !f.dialer->Client(); ++i) co_await Yield();
    EXPECT_EQ(f.waits->seen, std::vector<Duration>{250ms});
    auto now = f.dialer->Client();
    EXPECT_TRUE(now && now != old && !now->IsClosed());
    // The next dial takes the new client without a base dial of its own.
    auto again = co_await f.dialer->Dial(Context(), "b.example:2");
    EXPECT_TRUE(again);
    EXPECT_EQ(f.server->dials, 2);
    (void)co_await f.dialer->Close();
  }));
}

TEST(MultiplexDialer, MaintenanceBacksOffUpToFiveSeconds) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    // Eight waits pass and the ninth hangs, which stops the maintenance at a known point where the
    // counts can be compared.
    MuxDialerFixture f(8);
    auto s = co_await f.dialer->Dial(Context(), "a.example:1");
    EXPECT_TRUE(s);
    // Set before the sessions are killed, so that the very first rebuild is refused.
    f.server->mode = MuxTestServer::Mode::kRefuse;
    f.server->KillSessions();
    co_await f.waits->WaitSeen(9);
    // The first 250 ms is the pause after the session's death. The other eight each follow a
    // refused dial: 250 ms doubles to 4 s, and the next step, 8 s, is cut to 5 s.
    const std::vector<Duration> want = {250ms, 250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s};
    EXPECT_EQ(f.waits->seen, want);
    // One dial made the first session, and one refused dial came before each of waits two to nine.
    EXPECT_EQ(f.server->dials, 1 + 8);
    auto closed = co_await f.dialer->Close();  // ends the ninth wait and the task
    EXPECT_TRUE(closed);
    // Still nine: the maintenance left after its wait was cancelled and did not begin another
    // round.
    EXPECT_EQ(f.waits->seen.size(), 9u);
    auto late = co_await f.dialer->Dial(Context(), "a.example:1");
    EXPECT_FALSE(late);
    if (!late) { EXPECT_TRUE(Is(late.error(), ErrNetClosing)); }
  }));
}

TEST(MultiplexDialer, CloseDuringACreationStopsIt) {
  // The two modes stop the creation at different points. In kHangDial the base dial sees its
  // context end; in kHangStart the connection exists already, and closing it is what ends the
  // blocked start.
  for (auto mode : {MuxTestServer::Mode::kHangDial, MuxTestServer::Mode::kHangStart}) {
    ASSERT_TRUE(RunFor(20s, [mode]() -> awaitable<void> {
      MuxDialerFixture f;
      f.server->mode = mode;
      Result<ConnPtr> r = NewError("not yet");
      bool finished = false;
      Spawn([](MultiplexDialerPtr d, Result<ConnPtr>* r, bool* finished) -> awaitable<void> {
        *r = co_await d->Dial(Context(), "example.com:443");
        *finished = true;
      }(f.dialer, &r, &finished));
      co_await f.server->WaitDials(1);
      // The base dial has only begun, so a few turns let the creation go on to where it hangs.
      for (int i = 0; i < 3; ++i) co_await Yield();
      EXPECT_FALSE(finished);
      // No stream was ever opened, so there is no maintenance to wait for, and Close can return
      // before the dial has unwound. The yields below give the dial time to finish.
      auto closed = co_await f.dialer->Close();
      EXPECT_TRUE(closed);
      for (int i = 0; i < 20 && !finished; ++i) co_await Yield();
      EXPECT_TRUE(finished);
      EXPECT_FALSE(r);
      // The creation ends with an error of its own, but getOrCreateClient finds closed_ set and
      // reports the closing instead.
      if (!r) { EXPECT_TRUE(Is(r.error(), ErrNetClosing)) << r.error().Message(); }
      EXPECT_FALSE(f.dialer->Client());
      auto late = co_await f.dialer->Dial(Context(), "example.com:443");
      EXPECT_FALSE(late);
      // The late dial is turned away before it reaches the base dial, so the count stays at one.
      EXPECT_EQ(f.server->dials, 1);
    })) << int(mode);
  }
}

TEST(MultiplexClient, StartMessageAndItsFailures) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    // A missing base dial or connection is reported as an error, before anything is written or any
    // session started.
    EXPECT_EQ(NewMultiplexDialer(nullptr).error().Message(), "nil multiplex base dialer");
    auto none = co_await StartMultiplexClient(Context(), nullptr);
    EXPECT_EQ(none.error().Message(), "nil conn");
    EXPECT_EQ(AcceptMultiplexServer(nullptr).error().Message(), "nil conn");
    multiplex::SessionOptions quiet;
    quiet.Keepalive = Duration::zero();
    // The start message is the bare "kip" header of type 17; the first stream's open frame
    // follows with the target in the address form.
    auto conn = std::make_shared<ScriptedConn>(MuxBytes{});
    auto c = co_await StartMultiplexClient(Context(), conn, quiet);
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_EQ(conn->writes.at(0), (MuxBytes{'k', 'i', 'p', 17, 0, 0}));
    // The scripted input ends at once: the session is closed when its read loop has run.
    co_await (*c)->Done().Wait();
    auto r = co_await (*c)->Dial(Context(), "example.com:443");
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().Message(), "multiplex session is closed"); }
    // A client without a session counts as closed, and its Done context has already ended, so code
    // waiting on it does not hang.
    MultiplexClient empty(nullptr);
    EXPECT_TRUE(empty.IsClosed());
    EXPECT_TRUE(empty.Done().Done());
  }));
}

TEST(MultiplexServer, AStreamWithoutAnAddressIsClosedAndTheSessionGoesOn) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto ends = common::net::deadline::Pipe();
    multiplex::SessionOptions quiet;
    quiet.Keepalive = Duration::zero();
    // Both sessions are made directly on the pipe, with no start message. AcceptMultiplexServer
    // does not read one; that is its caller's task, as in Serve.
    auto client = *multiplex::NewClientSession(ends.first, quiet);
    auto server = *AcceptMultiplexServer(ends.second, quiet);
    MuxBytes notAnAddress = {9, 1, 2};
    // The type byte 1, four address bytes and the port with its high byte first: 0x01bb is 1 * 256
    // + 187 = 443.
    MuxBytes loopback443 = {1, 127, 0, 0, 1, 0x01, 0xbb};
    auto bad = co_await client->OpenStream(std::move(notAnAddress));
    auto good = co_await client->OpenStream(std::move(loopback443));
    EXPECT_TRUE(bad && good);
    // The bad stream was opened first, so it is also accepted first. Its error must not keep the
    // next call from returning the good stream.
    auto first = co_await server->AcceptTCP();
    EXPECT_FALSE(first);
    auto second = co_await server->AcceptTCP();
    EXPECT_TRUE(second);
    if (second) { EXPECT_EQ(second->Target, "127.0.0.1:443"); }
    EXPECT_FALSE(server->IsClosed());
    // The refused stream was closed: the opener reads its end.
    MuxBytes buf(4);
    if (bad) {
      auto r = co_await (*bad)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) { EXPECT_TRUE(Is(r.error(), ErrEOF)); }
    }
    // Without a session the accept returns an error at once instead of suspending.
    MultiplexServer empty(nullptr);
    auto none = co_await empty.AcceptTCP();
    EXPECT_EQ(none.error().Message(), "nil session");
    (void)client->Close();
    (void)server->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::sudoku
