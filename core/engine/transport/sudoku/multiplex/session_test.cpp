/*
 * Drives a session against a wire that records each write and hands the session the bytes a test
 * feeds it, so a test plays the peer by hand and compares exact frames. Most cases build a client
 * or server with keepalive off, feed frames, wait until a number of writes has been made or the
 * session is done, and then check streams, counters and errors. The keepalive case swaps in a
 * clock that moves only on command, and the last case joins two real sessions by a pipe. Each body
 * runs as a coroutine under RunFor, whose time limit turns a hang into a failure.
 */
#include "core/engine/transport/sudoku/multiplex/session.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/wire_conn.h"

namespace engine::transport::sudoku::multiplex {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Until the session has made n writes in all; a failure after 10 s.
awaitable<void> ExpectWrites(std::shared_ptr<WireConn> wire, size_t n) {
  const bool wrote = co_await wire->WaitWrites(n);
  EXPECT_TRUE(wrote) << wire->writes.size() << " writes of " << n;
}

// Time moves only when the test says so.
struct MuxFakeClock {
  // Starts an hour past the epoch, so a time point left at its default value is never equal to the
  // current time.
  SteadyTime now = SteadyTime{} + 1h;
  int sleeps = 0;
  WaitQueue sleepers, sleepCalls;

  // The clock is taken by value as a shared pointer, so the coroutine keeps it alive while it is
  // suspended. Advance wakes every sleeper whether or not its time has come, hence the loop: a 15
  // s sleep woken after 14 s waits again and returns after one more second. A failed wait ends the
  // sleep with that error.
  static awaitable<Result<void>> Sleep(std::shared_ptr<MuxFakeClock> c, Context ctx, Duration d) {
    const SteadyTime until = c->now + d;
    // Counts sleeps begun, not sleeps finished, and must rise before the notification, because
    // WaitSleeps tests this number again when it wakes.
    ++c->sleeps;
    c->sleepCalls.NotifyAll();
    while (c->now < until) {
      auto r = co_await c->sleepers.Wait(ctx);
      if (!r) co_return r;
    }
    co_return Ok();
  }
  static SessionClock Of(const std::shared_ptr<MuxFakeClock>& c) {
    return SessionClock{[c] { return c->now; }, [c](Context ctx, Duration d) { return Sleep(c, std::move(ctx), d); }};
  }
  // The time has to move before the sleepers are woken, since each of them compares the new time
  // with its own end.
  void Advance(Duration d) {
    now += d;
    sleepers.NotifyAll();
  }
  // Until the keepalive has gone back to sleep n times in all (it has handled its tick).
  awaitable<void> WaitSleeps(int n) {
    while (sleeps < n) (void)co_await sleepCalls.Wait();
  }
};

// An interval of zero turns the keepalive off, so the recorded writes hold only the frames a test
// has caused and can be compared as a whole.
SessionOptions NoKeepalive() {
  SessionOptions o;
  o.Keepalive = Duration::zero();
  return o;
}

// The test shares ownership of the wire with its session, so the writes and the closed state can
// still be inspected after the session has closed.
struct WiredSession {
  std::shared_ptr<WireConn> wire = std::make_shared<WireConn>();
  SessionPtr session;
};

// The result is dereferenced without a check, which holds because the wire is never null here. The
// default options have no keepalive; a test that wants one passes its own.
WiredSession Client(SessionOptions o = NoKeepalive()) {
  WiredSession w;
  w.session = *NewClientSession(w.wire, std::move(o));
  return w;
}
WiredSession Server(SessionOptions o = NoKeepalive()) {
  WiredSession w;
  w.session = *NewServerSession(w.wire, std::move(o));
  return w;
}

// A frame as the peer writes it.
Bytes Frame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  // The length is taken from the payload, so header and payload agree by construction; a payload
  // of 262144 bytes gives the length bytes 00 04 00 00. A test that needs a header on its own
  // builds the bytes itself or uses Header.
  Bytes f = {type,
             uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
             uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8),
             uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
// The temporary vector from B lives until the end of the return statement, long enough for the
// other overload to copy the bytes out of the span.
Bytes Frame(uint8_t type, uint32_t id, std::string_view payload = {}) { return Frame(type, id, B(payload)); }

// Only an end of file yields the collected text. Any other error is returned in its place and the
// text read so far is dropped, so a test that wants both the data and the reset reason has to loop
// by itself.
awaitable<Result<std::string>> ReadAll(ConnPtr c) {
  std::string out;
  Bytes buf(70000);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) {
      if (Is(r.error(), ErrEOF)) co_return out;
      co_return r.error();
    }
    out.append(buf.begin(), buf.begin() + long(*r));
  }
}

TEST(MuxSession, OpenFramesCarryIdsOneThenTwo) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto a = co_await w.session->OpenStream(B("ab"));
    auto b = co_await w.session->OpenStream(B("c"));
    EXPECT_TRUE(a && b);
    // Header and payload reach the wire as two separate writes, so two opens with payloads make
    // four entries. The last four header bytes are the payload length, 2 and then 1.
    const std::vector<Bytes> want = {
        {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, {'a', 'b'},
        {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}, {'c'},
    };
    EXPECT_EQ(w.wire->writes, want);
    (void)w.session->Close();
    EXPECT_TRUE(w.wire->closed());
  }));
}

TEST(MuxSession, WriteSplitsIntoDataFramesOf128KiB) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto s = co_await w.session->OpenStream(Bytes());
    EXPECT_TRUE(s);
    // Gtest's ASSERT macros leave by a plain return, which a coroutine may not contain, so the
    // bodies use EXPECT and then leave with co_return before a missing stream is dereferenced.
    if (!s) co_return;
    Bytes data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    auto n = co_await (*s)->Write(data);
    EXPECT_TRUE(n && *n == 300000);
    // The open frame (an empty payload is one write), then three headers and payloads.
    EXPECT_EQ(w.wire->writes.size(), 7u);
    if (w.wire->writes.size() != 7) co_return;
    // 300000 bytes split into 131072 + 131072 + 37856. The length bytes 00 02 00 00 are 131072 and
    // 00 00 93 e0 are 37856. Headers sit at the odd indexes and payloads at the even ones, after
    // the open frame at index 0.
    EXPECT_EQ(w.wire->writes[1], (Bytes{0x02, 0, 0, 0, 1, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(w.wire->writes[3], (Bytes{0x02, 0, 0, 0, 1, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(w.wire->writes[5], (Bytes{0x02, 0, 0, 0, 1, 0x00, 0x00, 0x93, 0xe0}));
    Bytes joined;
    for (size_t i : {2, 4, 6}) joined.insert(joined.end(), w.wire->writes[i].begin(), w.wire->writes[i].end());
    EXPECT_EQ(w.wire->writes[2].size(), 131072u);
    EXPECT_EQ(w.wire->writes[6].size(), 37856u);
    EXPECT_EQ(joined, data);
    (void)w.session->Close();
  }));
}

TEST(MuxSession, KeepaliveOnlyAfterFifteenQuietSeconds) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto clock = std::make_shared<MuxFakeClock>();
    SessionOptions o;
    o.Clock = MuxFakeClock::Of(clock);
    auto w = Client(o);
    // A keepalive is an empty data frame on stream 0, an id that no stream has.
    const Bytes keepalive = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The keepalive task must have entered its first sleep before the clock moves. Otherwise its
    // end would be reckoned from the later time and the tick would not fall at 15 s.
    co_await clock->WaitSleeps(1);
    clock->Advance(14s);  // no tick yet
    clock->Advance(1s);   // the tick at 15 s, nothing written since the start
    co_await clock->WaitSleeps(2);
    EXPECT_EQ(w.wire->writes, std::vector<Bytes>{keepalive});
    clock->Advance(5s);
    auto s = co_await w.session->OpenStream(Bytes());  // written at 20 s
    EXPECT_TRUE(s);
    clock->Advance(10s);  // the tick at 30 s: 10 s since the open frame
    co_await clock->WaitSleeps(3);
    // The two writes are the first keepalive and the open frame. The tick at 30 s wrote nothing,
    // because only 10 of the required 15 quiet seconds had passed, yet it started a new sleep of
    // the full interval, so ticks stay at multiples of 15 s.
    EXPECT_EQ(w.wire->writes.size(), 2u);
    clock->Advance(15s);  // the tick at 45 s: 25 s
    co_await clock->WaitSleeps(4);
    EXPECT_EQ(w.wire->writes.size(), 3u);
    if (w.wire->writes.size() == 3) { EXPECT_EQ(w.wire->writes[2], keepalive); }
    (void)w.session->Close();
  }));
}

TEST(MuxSession, KeepaliveChangesNothingAtTheReceiver) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Server();
    w.wire->Feed(Frame(frameOpen, 1));
    auto a = co_await w.session->AcceptStream();
    EXPECT_TRUE(a);
    if (!a) co_return;
    w.wire->Feed({0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    // Frames are handled in the order they arrive, so reading this byte proves that the keepalive
    // before it has been processed. The empty write list then shows that stream 0 was not answered
    // with a reset.
    w.wire->Feed(Frame(frameData, 1, "x"));
    Bytes buf(8);
    auto n = co_await a->Stream->Read(buf);
    EXPECT_TRUE(n && *n == 1 && buf[0] == 'x');
    EXPECT_FALSE(w.session->IsClosed());
    EXPECT_EQ(w.session->StreamCount(), 1u);
    EXPECT_TRUE(w.wire->writes.empty());
    (void)w.session->Close();
  }));
}

TEST(MuxSession, FrameLengthBound) {
  struct Case {
    uint32_t length;
    bool closes;
  };
  // The bound is inclusive: 262144 is kMaxFramePayload and passes, one byte more closes the whole
  // session and not just the stream.
  for (const Case c : {Case{262144, false}, Case{262145, true}}) {
    ASSERT_TRUE(RunFor(10s, [c]() -> awaitable<void> {
      auto w = Server();
      w.wire->Feed(Frame(frameOpen, 1));
      auto a = co_await w.session->AcceptStream();
      EXPECT_TRUE(a);
      if (!a) co_return;
      const Bytes header = {0x02, 0, 0, 0, 1, uint8_t(c.length >> 24), uint8_t(c.length >> 16),
                            uint8_t(c.length >> 8), uint8_t(c.length)};
      w.wire->Feed(header);
      w.wire->Feed(Bytes(c.length, 'z'));
      if (c.closes) {
        co_await w.session->Done().Wait();
        EXPECT_EQ(w.session->CloseError().Message(), "invalid mux frame length: 262145") << c.length;
        Bytes buf(8);
        auto r = co_await a->Stream->Read(buf);
        EXPECT_FALSE(r);
        if (!r) { EXPECT_EQ(r.error().Message(), "invalid mux frame length: 262145"); }
      } else {
        // Reads up to a known count instead of to the end, since no close frame is fed and a
        // further read would wait. One read returns at most 100000 bytes, so 262144 bytes take at
        // least three.
        auto all = co_await [](ConnPtr s, size_t want) -> awaitable<size_t> {
          Bytes buf(100000);
          size_t got = 0;
          while (got < want) {
            auto r = co_await s->Read(buf);
            if (!r) break;
            got += *r;
          }
          co_return got;
        }(a->Stream, c.length);
        EXPECT_EQ(all, c.length);
        EXPECT_FALSE(w.session->IsClosed());
      }
      (void)w.session->Close();
    })) << c.length;
  }
}

TEST(MuxSession, ResetReasonsAndDataBeforeTheReset) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  // Whitespace around the reason is trimmed, and a reason with nothing left becomes "reset". Inner
  // spaces stay, as in "gone away".
  const Case cases[] = {{"", "reset"}, {"  \r\n", "reset"}, {" bad ", "bad"}, {"\tgone away\n", "gone away"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&c]() -> awaitable<void> {
      auto w = Client();
      auto s = co_await w.session->OpenStream(Bytes());
      EXPECT_TRUE(s);
      if (!s) co_return;
      w.wire->Feed(Frame(frameData, 1, "before"));
      w.wire->Feed(Frame(frameReset, 1, c.payload));
      // A reset is followed by a close frame on the wire. That close must not turn the reason into
      // an ordinary end of file, which ReadAll would report as success.
      w.wire->Feed(Frame(frameClose, 1));
      auto got = co_await ReadAll(*s);
      EXPECT_FALSE(got) << c.payload;
      if (!got) { EXPECT_EQ(got.error().Message(), c.reason) << c.payload; }
      Bytes buf(16);
      // The error is lasting: a second read fails as well, and a later write reports the same
      // reason.
      auto again = co_await (*s)->Read(buf);
      EXPECT_FALSE(again);
      EXPECT_EQ(w.session->StreamCount(), 0u);
      auto wr = co_await (*s)->Write(B("late"));
      EXPECT_FALSE(wr);
      if (!wr) { EXPECT_EQ(wr.error().Message(), c.reason); }
      EXPECT_FALSE(w.session->IsClosed());
      (void)w.session->Close();
    })) << c.payload;
  }
}

TEST(MuxSession, DataBeforeAResetIsStillRead) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto s = co_await w.session->OpenStream(Bytes());
    EXPECT_TRUE(s);
    if (!s) co_return;
    w.wire->Feed(Frame(frameData, 1, "hello "));
    w.wire->Feed(Frame(frameData, 1, "world"));
    w.wire->Feed(Frame(frameReset, 1, " bad "));
    Bytes buf(64);
    std::string got;
    // Loops by hand because ReadAll would drop the text when the reset comes. Both data frames
    // must come out before the reason does.
    for (;;) {
      auto r = co_await (*s)->Read(buf);
      if (!r) {
        EXPECT_EQ(r.error().Message(), "bad");
        break;
      }
      got.append(buf.begin(), buf.begin() + long(*r));
    }
    EXPECT_EQ(got, "hello world");
    (void)w.session->Close();
  }));
}

TEST(MuxSession, EOFAfterTheCloseFrameAndWritesGoOn) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto s = co_await w.session->OpenStream(Bytes());
    EXPECT_TRUE(s);
    if (!s) co_return;
    w.wire->Feed(Frame(frameData, 1, "last words"));
    w.wire->Feed(Frame(frameClose, 1));
    auto got = co_await ReadAll(*s);
    EXPECT_TRUE(got);
    if (got) { EXPECT_EQ(*got, "last words"); }
    // The peer's close frame ends only the reading side, so this write must still succeed and
    // reach the wire.
    auto wr = co_await (*s)->Write(B("still"));
    EXPECT_TRUE(wr);
    EXPECT_EQ(w.wire->writes.back(), B("still"));
    // Our close frame ends the stream both ways and takes it out of the session.
    const size_t before = w.wire->writes.size();
    EXPECT_TRUE((*s)->Close());
    // Close returns without being awaited, and its frame is written afterwards by the loop, so the
    // test has to wait for that write before it looks at the list.
    co_await ExpectWrites(w.wire, before + 1);
    EXPECT_EQ(w.wire->writes.size(), before + 1);
    EXPECT_EQ(w.wire->writes.back(), (Bytes{0x03, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(w.session->StreamCount(), 0u);
    (void)w.session->Close();
  }));
}

TEST(MuxSession, HalfCloseSendsOneCloseFrame) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto s = co_await w.session->OpenStream(Bytes());
    EXPECT_TRUE(s);
    if (!s) co_return;
    const size_t before = w.wire->writes.size();
    EXPECT_TRUE((*s)->CloseWrite());
    co_await ExpectWrites(w.wire, before + 1);
    EXPECT_EQ(w.wire->writes.back(), (Bytes{0x03, 0, 0, 0, 1, 0, 0, 0, 0}));
    auto wr = co_await (*s)->Write(B("x"));
    EXPECT_FALSE(wr);
    if (!wr) { EXPECT_TRUE(Is(wr.error(), ErrClosedPipe)); }
    // Still readable until the peer closes too; then it leaves the session.
    w.wire->Feed(Frame(frameData, 1, "reply"));
    w.wire->Feed(Frame(frameClose, 1));
    auto got = co_await ReadAll(*s);
    EXPECT_TRUE(got && *got == "reply");
    // With both directions closed the stream leaves the session by itself, before Close is called
    // on it.
    EXPECT_EQ(w.session->StreamCount(), 0u);
    EXPECT_TRUE((*s)->Close());
    // Gives a surplus close frame the chance to be written; without these turns of the loop the
    // count below could match too early.
    for (int i = 0; i < 3; ++i) co_await Yield();
    EXPECT_EQ(w.wire->writes.size(), before + 1);  // Close after CloseWrite sends nothing more
    (void)w.session->Close();
  }));
}

// A header alone, with whatever length the caller states and no payload behind it. It serves as
// the expected form of a header write.
Bytes Header(uint8_t type, uint32_t id, uint32_t length) {
  return {type, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
          uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

// A reset as the session writes it: the reset's header and reason, then a close frame.
std::vector<Bytes> ResetWrites(uint32_t id, std::string_view reason) {
  // Three writes in all, which is why tests that provoke a reset wait for three before they
  // compare.
  return {Header(frameReset, id, uint32_t(reason.size())), B(reason), Header(frameClose, id, 0)};
}

TEST(MuxSession, RefusedOpenFrames) {
  struct Case {
    bool server;
    uint32_t id;
    std::string reason;
  };
  // A client refuses any open from its peer, even with an unused id, and a server refuses id 0.
  // Both refusals concern one stream id only, so the session stays open.
  const Case cases[] = {{false, 5, "unexpected open"}, {true, 0, "invalid stream id"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&c]() -> awaitable<void> {
      auto w = c.server ? Server() : Client();
      w.wire->Feed(Frame(frameOpen, c.id, "target"));
      co_await ExpectWrites(w.wire, 3);
      EXPECT_EQ(w.wire->writes, ResetWrites(c.id, c.reason)) << c.reason;
      EXPECT_EQ(w.session->StreamCount(), 0u);
      EXPECT_FALSE(w.session->IsClosed());
      (void)w.session->Close();
    })) << c.reason;
  }
}

TEST(MuxSession, AnOpenReusingALiveIdIsResetAndTheFirstStreamGoesOn) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Server();
    w.wire->Feed(Frame(frameOpen, 7, "first"));
    w.wire->Feed(Frame(frameOpen, 7, "second"));
    auto a = co_await w.session->AcceptStream();
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_EQ(S(a->Payload), "first");
    co_await ExpectWrites(w.wire, 3);
    EXPECT_EQ(w.wire->writes, ResetWrites(7, "stream already exists"));
    // One accept has emptied the queue, so the second open was never queued and did not replace
    // the stream that holds id 7.
    EXPECT_EQ(w.session->PendingAccepts(), 0u);
    w.wire->Feed(Frame(frameData, 7, "for the first"));
    Bytes buf(64);
    auto n = co_await a->Stream->Read(buf);
    EXPECT_TRUE(n);
    if (n) { EXPECT_EQ(S(std::span(buf).first(*n)), "for the first"); }
    (void)w.session->Close();
  }));
}

TEST(MuxSession, TheResetForAReusedIdEndsTheOpenersStream) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto s = co_await w.session->OpenStream(B("t"));
    EXPECT_TRUE(s);
    if (!s) co_return;
    // A reset names only the id, so the opener cannot tell which of two opens with that id was
    // refused; its live stream ends with the reason.
    w.wire->Feed(Frame(frameReset, 1, "stream already exists"));
    w.wire->Feed(Frame(frameClose, 1));
    Bytes buf(8);
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().Message(), "stream already exists"); }
    (void)w.session->Close();
  }));
}

TEST(MuxSession, IdsWrapPastZeroAndLiveIds) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto one = co_await w.session->OpenStream(Bytes());    // id 1, kept open
    // The search begins after this id: 0xffffffff is taken next, then the counter wraps, 0 is
    // skipped, 1 is skipped because that stream is still open, and 2 is used.
    w.session->SetLastStreamID(0xfffffffe);
    auto top = co_await w.session->OpenStream(Bytes());    // the largest id
    auto after = co_await w.session->OpenStream(Bytes());  // 0 is no stream, 1 is live
    EXPECT_TRUE(one && top && after);
    const std::vector<Bytes> want = {Header(frameOpen, 1, 0), Header(frameOpen, 0xffffffff, 0), Header(frameOpen, 2, 0)};
    EXPECT_EQ(w.wire->writes, want);
    // The first stream still gets only its own data.
    w.wire->Feed(Frame(frameData, 2, "two"));
    w.wire->Feed(Frame(frameData, 1, "one"));
    Bytes buf(8);
    auto n = co_await (*one)->Read(buf);
    EXPECT_TRUE(n && S(std::span(buf).first(*n)) == "one");
    n = co_await (*after)->Read(buf);
    EXPECT_TRUE(n && S(std::span(buf).first(*n)) == "two");
    (void)w.session->Close();
  }));
}

// Fills stream id with n bytes in frames of the largest size.
void FeedData(WireConn& wire, uint32_t id, size_t n) {
  const Bytes chunk(kMaxFramePayload, 'q');
  // 4 MiB makes 16 full frames of 262144 bytes; a remainder goes out as one shorter frame.
  while (n > 0) {
    const size_t len = std::min(n, chunk.size());
    wire.Feed(Frame(frameData, id, std::span(chunk).first(len)));
    n -= len;
  }
}

TEST(MuxSession, AStreamHoldsAtMost4MiBUnread) {
  ASSERT_TRUE(RunFor(30s, []() -> awaitable<void> {
    auto w = Server();
    w.wire->Feed(Frame(frameOpen, 1));
    auto a = co_await w.session->AcceptStream();
    EXPECT_TRUE(a);
    if (!a) co_return;
    // Exactly 4194304 bytes are still accepted. The single byte after them passes the bound and
    // resets the stream.
    FeedData(*w.wire, 1, kMaxStreamUnread);
    w.wire->Feed(Frame(frameData, 1, "!"));
    co_await ExpectWrites(w.wire, 3);
    EXPECT_EQ(w.wire->writes, ResetWrites(1, "mux receive queue full"));
    // What was taken is still read, then the reason.
    size_t got = 0;
    Error end;
    Bytes buf(100000);
    for (;;) {
      auto r = co_await a->Stream->Read(buf);
      if (!r) {
        end = r.error();
        break;
      }
      got += *r;
    }
    // The byte that overflowed is not delivered, so the reader gets exactly the bound and then the
    // reason. Each read lowers the session's unread count, which is back at zero below.
    EXPECT_EQ(got, kMaxStreamUnread);
    EXPECT_EQ(end.Message(), "mux receive queue full");
    EXPECT_EQ(w.session->Unread(), 0u);
    EXPECT_FALSE(w.session->IsClosed());
    (void)w.session->Close();
  }));
}

TEST(MuxSession, ASessionHoldsAtMost64MiBUnread) {
  ASSERT_TRUE(RunFor(60s, []() -> awaitable<void> {
    auto w = Server();
    constexpr uint32_t kFull = kMaxSessionUnread / kMaxStreamUnread;  // 16 streams of 4 MiB
    std::vector<ConnPtr> streams;
    for (uint32_t id = 1; id <= kFull + 1; ++id) {
      w.wire->Feed(Frame(frameOpen, id));
      auto a = co_await w.session->AcceptStream();
      EXPECT_TRUE(a);
      if (!a) co_return;
      streams.push_back(a->Stream);
    }
    for (uint32_t id = 1; id <= kFull; ++id) FeedData(*w.wire, id, kMaxStreamUnread);
    // One byte more on the last stream passes the session's bound, not its own.
    w.wire->Feed(Frame(frameData, kFull + 1, "!"));
    co_await ExpectWrites(w.wire, 3);
    EXPECT_EQ(w.wire->writes, ResetWrites(kFull + 1, "mux receive queue full"));
    // The refused byte was not added to the count, so the session stands exactly at its bound: 16
    // times 4 MiB.
    EXPECT_EQ(w.session->Unread(), kMaxSessionUnread);
    // Reading frees room for other streams.
    Bytes buf(kMaxFramePayload);
    auto r = co_await streams[0]->Read(buf);
    EXPECT_TRUE(r);
    EXPECT_TRUE(streams[0]->Close());
    // The read took at most 262144 bytes, and closing the stream gave back the rest of its unread
    // data, so the full 4 MiB is free again.
    EXPECT_EQ(w.session->Unread(), kMaxSessionUnread - kMaxStreamUnread);
    w.wire->Feed(Frame(frameOpen, 100));
    auto a = co_await w.session->AcceptStream();
    EXPECT_TRUE(a);
    if (!a) co_return;
    w.wire->Feed(Frame(frameData, 100, "fits"));
    r = co_await a->Stream->Read(buf);
    EXPECT_TRUE(r && *r == 4);
    EXPECT_FALSE(w.session->IsClosed());
    (void)w.session->Close();
  }));
}

TEST(MuxSession, AtMost1024OpensWaitForAccept) {
  ASSERT_TRUE(RunFor(30s, []() -> awaitable<void> {
    auto w = Server();
    // Ids 1 to 1025 are opened while nobody accepts. The first 1024 are queued; 1025 is reset and
    // leaves no entry among the streams.
    for (uint32_t id = 1; id <= kMaxPendingAccepts + 1; ++id) w.wire->Feed(Frame(frameOpen, id));
    co_await ExpectWrites(w.wire, 3);
    EXPECT_EQ(w.wire->writes, ResetWrites(uint32_t(kMaxPendingAccepts + 1), "accept queue full"));
    EXPECT_EQ(w.session->PendingAccepts(), kMaxPendingAccepts);
    EXPECT_EQ(w.session->StreamCount(), kMaxPendingAccepts);
    auto a = co_await w.session->AcceptStream();
    EXPECT_TRUE(a);
    // A place is free again.
    w.wire->Feed(Frame(frameOpen, 5000));
    w.wire->Feed(Frame(frameData, 1, "x"));
    if (a) {
      Bytes buf(4);
      // The accepted stream is the oldest, id 1. Its data was fed after open 5000, so once this
      // read returns that open has been handled and the counts below are settled.
      auto r = co_await a->Stream->Read(buf);
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(w.session->PendingAccepts(), kMaxPendingAccepts);
    EXPECT_EQ(w.wire->writes.size(), 3u);
    (void)w.session->Close();
    // Closing drops the opens still waiting: the call returns the close error and not one of the
    // 1024 queued streams.
    auto after = co_await w.session->AcceptStream();
    EXPECT_FALSE(after);
    if (!after) { EXPECT_TRUE(Is(after.error(), ErrClosedPipe)); }
  }));
}

TEST(MuxSession, ClosingWakesAWaitingReadAndDeadlinesDoNot) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    auto s = co_await w.session->OpenStream(Bytes());
    EXPECT_TRUE(s);
    if (!s) co_return;
    // The deadline is already past when it is set. The call succeeds, but a read on this stream
    // goes on waiting.
    EXPECT_TRUE((*s)->SetReadDeadline(SteadyClock::now() - 1s));
    bool done = false;
    Error err;
    // The coroutine gets its data as parameters, which are copied into its frame. Captures would
    // live in the lambda object, which is gone after this statement while the coroutine still
    // runs.
    Spawn([](ConnPtr c, bool* done, Error* err) -> awaitable<void> {
      Bytes buf(8);
      auto r = co_await c->Read(buf);
      if (!r) *err = r.error();
      *done = true;
    }(*s, &done, &err));
    // Lets the read start and reach its wait, so that the close below wakes a read that is really
    // waiting.
    for (int i = 0; i < 5; ++i) co_await Yield();
    EXPECT_FALSE(done);
    (void)w.session->Close();
    for (int i = 0; i < 5 && !done; ++i) co_await Yield();
    EXPECT_TRUE(done);
    EXPECT_TRUE(Is(err, ErrClosedPipe)) << err.Message();
  }));
}

TEST(MuxSession, BadFramesEndTheSession) {
  struct Case {
    Bytes header;
    std::string error;
  };
  const Case cases[] = {
      {{0x09, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown mux frame type: 9"},
      {{0x00, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown mux frame type: 0"},
      {{0x01, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, "invalid mux frame length: 4294967295"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&c]() -> awaitable<void> {
      auto w = Server();
      // Only the header is fed. The session must fail on the type or the length alone, without
      // waiting for a payload, and the same error then reaches CloseError and AcceptStream.
      w.wire->Feed(c.header);
      co_await w.session->Done().Wait();
      EXPECT_EQ(w.session->CloseError().Message(), c.error);
      EXPECT_TRUE(w.wire->closed());
      auto a = co_await w.session->AcceptStream();
      EXPECT_FALSE(a);
      if (!a) { EXPECT_EQ(a.error().Message(), c.error); }
    })) << c.error;
  }
}

TEST(MuxSession, CallsThatDoNotFitTheSessionKind) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    auto w = Client();
    // Must fail at once; a client session gets no streams to accept, so waiting here would never
    // end.
    auto a = co_await w.session->AcceptStream();
    EXPECT_FALSE(a);
    if (!a) { EXPECT_EQ(a.error().Message(), "accept is not supported on client sessions"); }
    auto s = co_await w.session->OpenStream(Bytes());
    EXPECT_TRUE(s);
    if (s) {
      // One byte past the largest data frame takes a second frame.
      w.wire->writes.clear();
      // 131073 bytes become frames of 131072 and 1, each a header and a payload, hence four
      // writes.
      Bytes big(kMaxDataFrame + 1);
      auto n = co_await (*s)->Write(big);
      EXPECT_TRUE(n);
      EXPECT_EQ(w.wire->writes.size(), 4u);
    }
    (void)w.session->Close();
    auto late = co_await w.session->OpenStream(Bytes());
    EXPECT_FALSE(late);
    EXPECT_FALSE(NewClientSession(nullptr));
    EXPECT_EQ(NewServerSession(nullptr).error().Message(), "nil conn");
    EXPECT_TRUE(ClosedSignal().Done());
  }));
}

TEST(MuxSession, TwoSessionsOverAPipe) {
  ASSERT_TRUE(RunFor(20s, []() -> awaitable<void> {
    auto ends = common::net::deadline::Pipe();
    auto client = *NewClientSession(ends.first, NoKeepalive());
    auto server = *NewServerSession(ends.second, NoKeepalive());
    // An echo on every accepted stream, which half-closes after the client has.
    Spawn([](SessionPtr server) -> awaitable<void> {
      for (;;) {
        auto acc = co_await server->AcceptStream();
        if (!acc) co_return;
        Spawn([](AcceptedStream acc) -> awaitable<void> {
          // The opening bytes are echoed first, so the client reads its greeting ahead of the
          // echoed data.
          auto w = co_await acc.Stream->Write(acc.Payload);
          Bytes buf(50000);
          for (;;) {
            auto r = co_await acc.Stream->Read(buf);
            if (!r) break;
            auto wr = co_await acc.Stream->Write(std::span(buf).first(*r));
            if (!wr) break;
          }
          (void)w;
          (void)acc.Stream->CloseWrite();
        }(std::move(*acc)));
      }
    }(server));
    std::vector<ConnPtr> streams;
    for (int i = 0; i < 3; ++i) {
      Bytes hello = B("hello " + std::to_string(i) + ";");
      auto s = co_await client->OpenStream(std::move(hello));
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(*s);
    }
    Bytes big(400000);
    // The period 251 does not divide the frame size, so a lost or swapped frame shows up: the
    // second data frame starts with 131072 mod 251 = 50, not with 0.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 251);
    // All writes come before the first read, so the echoes pile up unread at the client. About 400
    // kB per stream and 1.2 MB in all stay well below the bounds of 4 MiB and 64 MiB, so no stream
    // is reset.
    for (int i = 0; i < 3; ++i) {
      auto w = co_await streams[i]->Write(big);
      EXPECT_TRUE(w);
      EXPECT_TRUE(streams[i]->CloseWrite());
    }
    for (int i = 0; i < 3; ++i) {
      auto got = co_await ReadAll(streams[i]);
      EXPECT_TRUE(got);
      if (!got) continue;
      const std::string head = "hello " + std::to_string(i) + ";";
      EXPECT_EQ(got->size(), head.size() + big.size());
      EXPECT_EQ(got->substr(0, head.size()), head);
      const Bytes echoed(got->begin() + long(head.size()), got->end());
      const auto diff = std::mismatch(big.begin(), big.end(), echoed.begin());
      EXPECT_EQ(diff.first, big.end()) << "stream " << i << " differs at byte " << (diff.first - big.begin());
      (void)streams[i]->Close();
    }
    // The final close frames may still be under way, so both sides get a few turns of the loop to
    // drop their streams.
    for (int i = 0; i < 10 && (client->StreamCount() || server->StreamCount()); ++i) co_await Yield();
    EXPECT_EQ(client->StreamCount(), 0u);
    EXPECT_EQ(server->StreamCount(), 0u);
    (void)client->Close();
    // Closing the client closes its end of the pipe, and the server session must close by itself
    // when its carrier ends.
    co_await server->Done().Wait();
    EXPECT_TRUE(server->IsClosed());
  }));
}

}  // namespace
}  // namespace engine::transport::sudoku::multiplex
