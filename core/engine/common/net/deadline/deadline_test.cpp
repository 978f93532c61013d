/*
 * Tests the deadline signal, the in-memory pipe, and the stream and packet wrappers that add read
 * deadlines. The wrappers run over fakes whose reads ignore deadlines and wait until the test
 * feeds them, so a result can be made to arrive after its reader has given up. Each fake counts
 * the reads that reach it, which tells a cached result from a second read. Tasks run only when
 * another one waits, so the bodies yield to let a spawned or woken task reach its next step before
 * checking state.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine/common/net/deadline/conn.h"
#include "core/engine/common/net/deadline/packet_conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net::deadline {
namespace {

using namespace std::chrono_literals;

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// A view and not a copy: the text has to outlive each await that uses the span.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Tells signals apart by identity: Wait gives the same signal until a fired one has to be
// replaced, and a signal that has fired stays fired for those who hold it.
TEST(PipeDeadline, SetStates) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    PipeDeadline d = MakePipeDeadline();
    auto first = d.Wait();
    EXPECT_FALSE(isClosedChan(first));
    d.Set(SteadyClock::now() - 1s);  // a past time fires at once
    EXPECT_TRUE(isClosedChan(first));
    d.Set(SteadyClock::now() - 1s);
    EXPECT_EQ(d.Wait(), first) << "a second past time changes nothing";
    // Clearing a passed deadline swaps in a new signal, since the old one cannot be made unfired.
    d.Set(kNoDeadline);
    EXPECT_NE(d.Wait(), first);
    EXPECT_FALSE(isClosedChan(d.Wait()));
    // WaitAny returns the index of the event that ended the wait, here 0 for the only one given.
    EXPECT_EQ(co_await WaitAny(first.get()), 0) << "a waiter on the old signal returns at once";

    // Armed and cleared before its time: never fires.
    auto s = d.Wait();
    d.Set(SteadyClock::now() + 150ms);
    d.Set(kNoDeadline);
    // 200 ms lies 50 ms beyond the cleared time, so a timer left armed would have fired by now.
    co_await SleepFor(200ms);  // past the cleared time: nothing may fire
    EXPECT_FALSE(isClosedChan(s));

    // Goes off, then re-armed: a new unfired signal for the new time.
    d.Set(SteadyClock::now() + 10ms);
    auto armed = d.Wait();
    EXPECT_EQ(co_await WaitAny(armed.get()), 0);
    EXPECT_TRUE(isClosedChan(armed));
    d.Set(SteadyClock::now() + 1h);
    // Re-arming replaces only a signal that has fired; in the part above, the signal taken before
    // arming is still the one being checked.
    EXPECT_FALSE(isClosedChan(d.Wait()));
    EXPECT_NE(d.Wait(), armed);
  }));
}

// Ten bytes read in pieces of at most 4 arrive as 4, 4 and 2, and the write stays pending through
// all three reads.
TEST(Pipe, WriteCompletesWhenAllIsRead) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [a, b] = Pipe();
    bool written = false;
    Spawn([](buf::ExtendedConnPtr a, bool* written) -> awaitable<void> {
      auto r = co_await a->Write(Bytes("0123456789"));
      EXPECT_TRUE(r && *r == 10);
      *written = true;
    }(a, &written));
    std::string got;
    for (size_t want : {4, 4, 2}) {
      uint8_t p[4];
      EXPECT_FALSE(written) << "the write waits for its last byte to be read";
      auto n = co_await b->Read(p);
      EXPECT_TRUE(n && *n == want);
      if (n) got += Str(std::span(p, *n));
    }
    // The last read lets the writer finish, but its task needs a turn before it can set the flag.
    co_await Yield();
    EXPECT_TRUE(written);
    EXPECT_EQ(got, "0123456789");

    // A zero-byte write meets one read that returns 0; an empty read takes nothing.
    Spawn([](buf::ExtendedConnPtr a) -> awaitable<void> {
      auto r = co_await a->Write({});
      EXPECT_TRUE(r && *r == 0);
      r = co_await a->Write(Bytes("xy"));
      EXPECT_TRUE(r && *r == 2);
    }(a));
    uint8_t p[8];
    auto n = co_await b->Read(p);
    EXPECT_TRUE(n && *n == 0);
    // The two-byte write may already be waiting here. An empty read must leave it alone, as the
    // next read still expects both bytes.
    n = co_await b->Read(std::span(p, 0));
    EXPECT_TRUE(n && *n == 0);
    n = co_await b->Read(p);
    EXPECT_TRUE(n && *n == 2);
    EXPECT_EQ(PipeAddr().String(), b->LocalAddr().String());
    EXPECT_EQ(b->RemoteAddr().Network(), "pipe");
  }));
}

// Six bytes do not fit in one 4-byte read, so each write is open across several reads, and the
// other writer has a chance to slip in between.
TEST(Pipe, ConcurrentWritesDoNotInterleave) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [a, b] = Pipe();
    for (auto text : {"aaaaaa", "bbbbbb"}) {
      // The text is passed as a string parameter and lives in the task's own frame for as long as
      // its write waits.
      Spawn([](buf::ExtendedConnPtr a, std::string t) -> awaitable<void> {
        EXPECT_TRUE(co_await a->Write(Bytes(t)));
      }(a, text));
    }
    std::string got;
    while (got.size() < 12) {
      uint8_t p[4];
      auto n = co_await b->Read(p);
      // Without this break a failed read would add nothing to got, and the loop would not end.
      if (!n) break;
      got += Str(std::span(p, *n));
    }
    // Either writer may go first; only a mixture of the two is wrong.
    EXPECT_TRUE(got == "aaaaaabbbbbb" || got == "bbbbbbaaaaaa") << got;
  }));
}

TEST(Pipe, CloseEndsBothEnds) {
  // Each end closes once, since both must behave alike.
  for (int closer : {0, 1}) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto [e0, e1] = Pipe();
      buf::ExtendedConnPtr ends[2] = {e0, e1};
      auto& closing = ends[closer];
      auto& peer = ends[1 - closer];
      // A read blocked on the peer ends with EOF, a blocked write with the closed-pipe error.
      Result<size_t> blocked_read = size_t{99};
      // 99 is a success value that neither a 4-byte read nor this 10-byte write can return, so an
      // operation that stored no result would be noticed.
      Result<size_t> blocked_write = size_t{99};
      bool done_r = false, done_w = false;
      Spawn([](buf::ExtendedConnPtr c, Result<size_t>* out, bool* done) -> awaitable<void> {
        uint8_t p[4];
        *out = co_await c->Read(p);
        *done = true;
      }(peer, &blocked_read, &done_r));
      Spawn([](buf::ExtendedConnPtr c, Result<size_t>* out, bool* done) -> awaitable<void> {
        *out = co_await c->Write(Bytes("never read"));
        *done = true;
      }(peer, &blocked_write, &done_w));
      // Both tasks must be blocked before the close, or the test would only cover operations
      // started after it.
      co_await Yield();
      EXPECT_TRUE(closing->Close());
      EXPECT_TRUE(closing->Close()) << "closing twice is harmless";
      while (!done_r || !done_w) co_await Yield();
      EXPECT_TRUE(!blocked_read && Is(blocked_read.error(), ErrEOF)) << closer;
      EXPECT_TRUE(!blocked_write && Is(blocked_write.error(), ErrClosedPipe)) << closer;

      uint8_t p[4];
      auto r = co_await closing->Read(p);
      // The end that closed gets the closed-pipe error for its own read, while its peer sees an
      // ordinary end of stream.
      EXPECT_TRUE(!r && Is(r.error(), ErrClosedPipe));
      r = co_await peer->Read(p);
      EXPECT_TRUE(!r && Is(r.error(), ErrEOF));
      // Writes and deadline changes do not depend on which end closed: both ends refuse them with
      // the same error.
      for (auto* c : {&closing, &peer}) {
        auto w = co_await (*c)->Write(Bytes("x"));
        EXPECT_TRUE(!w && Is(w.error(), ErrClosedPipe));
        auto d = (*c)->SetReadDeadline(SteadyClock::now() + 1s);
        EXPECT_TRUE(!d && d.error() == ErrClosedPipe) << "not wrapped";
      }
    }));
  }
}

TEST(Pipe, Deadlines) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [a, b] = Pipe();
    uint8_t p[4];
    // The time is stored so that the end of the read can be compared with exactly the value that
    // was set.
    auto deadline = SteadyClock::now() + 30ms;
    EXPECT_TRUE(b->SetReadDeadline(deadline));
    auto r = co_await b->Read(p);
    EXPECT_GE(SteadyClock::now(), deadline);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    if (!r) {
      const OpError* op = As<OpError>(r.error());
      // The timeout comes wrapped with the operation and network name, which make up the text
      // checked next, yet IsTimeout still recognises it.
      EXPECT_TRUE(op && op->op == "read" && op->net == "pipe");
      EXPECT_EQ(r.error().Message(), "read pipe: i/o timeout");
    }
    r = co_await b->Read(p);
    EXPECT_TRUE(!r && IsTimeout(r.error())) << "a passed deadline fails every later read at once";
    // Needed before the last part, because a passed deadline stays in force until it is changed.
    EXPECT_TRUE(b->SetReadDeadline(kNoDeadline));

    EXPECT_TRUE(a->SetWriteDeadline(SteadyClock::now() + 30ms));
    // Nobody reads from the other end, so only the deadline can end this write.
    auto w = co_await a->Write(Bytes("abc"));
    EXPECT_TRUE(!w && IsTimeout(w.error()));
    if (!w) {
      EXPECT_TRUE(As<OpError>(w.error()) && As<OpError>(w.error())->op == "write");
    }
    EXPECT_TRUE(a->SetWriteDeadline(kNoDeadline));
    // The pipe still works after its deadlines are cleared.
    Spawn([](buf::ExtendedConnPtr a) -> awaitable<void> { EXPECT_TRUE(co_await a->Write(Bytes("ok"))); }(a));
    r = co_await b->Read(p);
    EXPECT_TRUE(r && *r == 2);
  }));
}

// Checks how the reserved front and rear room shape the buffers that the pipe allocates for its
// reader.
TEST(Pipe, WaitReadBufferShapes) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto [a, b] = Pipe();
    auto* rw = dynamic_cast<buf::ReadWaiter*>(b.get());
    EXPECT_NE(rw, nullptr);
    if (!rw) co_return;
    EXPECT_FALSE(rw->InitializeReadWaiter({10, 5, 0}));
    // More than one buffer holds: 10 + 5 reserved bytes leave 32768 - 15 = 32753 for data, so the
    // second wait gets the remaining 40000 - 32753 = 7247.
    std::string big(40000, 'z');
    Spawn([](buf::ExtendedConnPtr a, std::string big) -> awaitable<void> {
      auto w = co_await a->Write(Bytes(big));
      EXPECT_TRUE(w && *w == big.size());
    }(a, big));
    auto r = co_await rw->WaitReadBuffer();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->Start(), 10u);
      EXPECT_EQ(r->Len(), 32768u - 15);
      EXPECT_EQ(r->Cap(), 32768u) << "the rear room is given back for a trailer";
    }
    auto rest = co_await rw->WaitReadBuffer();
    EXPECT_TRUE(rest && rest->Len() == 40000 - (32768 - 15));

    // Headrooms that fill the buffer: a short-buffer error, and the writer offers again.
    rw->InitializeReadWaiter({32768, 0, 0});
    Spawn([](buf::ExtendedConnPtr a) -> awaitable<void> { EXPECT_TRUE(co_await a->Write(Bytes("hi"))); }(a));
    auto none = co_await rw->WaitReadBuffer();
    EXPECT_TRUE(!none && Is(none.error(), ErrShortBuffer));
    uint8_t p[4];
    // The refused wait consumed nothing, so an ordinary read still gets both bytes from the same
    // write.
    auto n = co_await b->Read(p);
    EXPECT_TRUE(n && *n == 2);
  }));
}

// A stream whose reads cannot be interrupted: they ignore deadlines and wait for data, as a
// read through a protocol layer does. It counts the reads that reach it.
class SlowConn final : public ::engine::Conn {
 public:
  // The wait ends only with data or a close, never with a deadline. The count goes up on entry, so
  // a read that is still blocked is already included.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    reads++;
    while (data.empty() && !closed) co_await waiters.Wait();
    // Data fed before a close is still handed out; the error comes once it is used up.
    if (closed && data.empty()) co_return ErrNetClosing;
    size_t n = std::min(b.size(), data.size());
    std::copy_n(data.begin(), n, b.begin());
    // A short read leaves the rest for the next one.
    data.erase(0, n);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override {
    closed = true;
    waiters.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime t) override {
    inner_deadline = t;
    // A woken read finds neither data nor a close and waits again, so a deadline set here is
    // recorded but interrupts nothing.
    if (t != kNoDeadline) waiters.NotifyAll();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void Feed(std::string s) {
    data += s;
    waiters.NotifyAll();
  }
  std::string data;
  bool closed = false;
  int reads = 0;
  SteadyTime inner_deadline{};
  WaitQueue waiters;
};

// One background read outlives two timed-out readers and then serves two later ones from its
// result.
TEST(DeadlineConn, BackgroundReadKeepsLateData) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto slow = std::make_shared<SlowConn>();
    auto c = NewConn(slow);
    EXPECT_FALSE(c->Disabled());
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_TRUE(c->SetReadDeadline(SteadyClock::now() + 50ms));
    EXPECT_FALSE(c->ReaderReplaceable()) << "a stored deadline";
    // The background read gets a buffer of this size. All ten bytes fed later therefore fit in one
    // result, although the next reader has room for only six.
    uint8_t big[16];
    auto r = co_await c->Read(big);
    EXPECT_TRUE(!r && IsTimeout(r.error()) && Is(r.error(), ErrDeadlineExceeded));
    uint8_t p[6];
    EXPECT_FALSE(c->ReaderReplaceable()) << "a background read runs";
    // The first background read is still running, so this call waits on that one instead of
    // starting a second.
    r = co_await c->Read(p);
    EXPECT_TRUE(!r && IsTimeout(r.error())) << "fails at once while the deadline stays passed";
    slow->Feed("0123456789");
    // Gives the background read its turn to take the data and store it.
    co_await Yield();
    EXPECT_FALSE(c->ReaderReplaceable()) << "a result is cached";
    // Cached bytes would be handed out even under a passed deadline; clearing it matters for the
    // last check, as a stored deadline alone keeps the reader from being replaceable.
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    r = co_await c->Read(p);
    EXPECT_TRUE(r && *r == 6 && Str(std::span(p, 6)) == "012345");
    r = co_await c->Read(p);
    EXPECT_TRUE(r && *r == 4 && Str(std::span(p, 4)) == "6789");
    EXPECT_EQ(slow->reads, 1) << "the late data came from the one background read";
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_FALSE(c->Disabled());
  }));
}

// A read begun without a deadline goes directly into the wrapped connection. A deadline set
// meanwhile has to be passed down, and so are the later ones.
TEST(DeadlineConn, DeadlineDuringDirectReadDisablesThePipe) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto slow = std::make_shared<SlowConn>();
    auto c = NewConn(slow);
    bool done = false;
    Spawn([](std::shared_ptr<Conn> c, bool* done) -> awaitable<void> {
      uint8_t p[4];
      auto r = co_await c->Read(p);
      EXPECT_TRUE(r && *r == 2);
      *done = true;
    }(c, &done));
    // The spawned read has to be inside the wrapped connection before the deadline is set;
    // otherwise the wrapper would just store it.
    co_await Yield();
    auto t = SteadyClock::now() + 1h;
    EXPECT_TRUE(c->SetReadDeadline(t));
    EXPECT_TRUE(c->Disabled());
    EXPECT_EQ(slow->inner_deadline, t) << "the deadline went to the wrapped connection";
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    EXPECT_EQ(slow->inner_deadline, kNoDeadline);
    slow->Feed("ab");
    while (!done) co_await Yield();
    // With deadlines handed down and no result pending, the wrapper has nothing left to do and may
    // be bypassed.
    EXPECT_TRUE(c->ReaderReplaceable());
  }));
}

// The runtime socket cancels a read at its deadline and keeps the bytes, so the wrapper over
// it hands deadlines straight down; the observable behaviour is the same.
TEST(DeadlineConn, TCPReadDeadlineThenLateData) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln);
    if (!ln) co_return;
    auto dial = co_await DialTCP(Context(), (*ln)->Addr().AddrPortValue());
    auto acc = co_await (*ln)->Accept();
    EXPECT_TRUE(dial && acc);
    if (!dial || !acc) co_return;
    // Both rounds use the same accepted connection, first wrapped and then bare. Each ends with
    // the deadline cleared and the data read, so the next starts from a clean state.
    for (auto wrap : {true, false}) {
      ConnPtr reader = *acc;
      if (wrap) {
        auto dc = NewConn(*acc);
        // The socket is the first layer the constructor looks at, so the wrapper is disabled from
        // the start.
        EXPECT_TRUE(dc->Disabled());
        reader = dc;
      }
      // The time is read before the deadline is set, so a stall in between cannot make the
      // read look early.
      auto deadline = SteadyClock::now() + 1s;
      EXPECT_TRUE(reader->SetReadDeadline(deadline));
      uint8_t p[64];
      auto r = co_await reader->Read(p);
      EXPECT_TRUE(!r && IsTimeout(r.error())) << wrap;
      EXPECT_GE(SteadyClock::now(), deadline) << wrap;
      // The data arrives only after the read timed out; clearing the deadline reads it.
      EXPECT_TRUE(co_await (*dial)->Write(Bytes("late data")));
      EXPECT_TRUE(reader->SetReadDeadline(kNoDeadline));
      r = co_await reader->Read(p);
      EXPECT_TRUE(r && Str(std::span(p, *r)) == "late data") << wrap;
    }
  }));
}

// A packet connection with every reading form, fed by the test.
class FakePacketConn final : public packet::EnhancePacketConn, public buf::BufferPacketConn {
 public:
  // A datagram longer than b is cut to its size and the rest is lost, since Next has already taken
  // it off the queue.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await Next();
    size_t n = std::min(b.size(), d.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return Datagram{n, From()};
  }
  awaitable<Result<packet::Packet>> WaitReadFrom() override {
    auto d = co_await Next();
    buf::Buffer b = buf::NewPacket();
    b.Write(Bytes(d));
    co_return packet::Packet{std::move(b), From()};
  }
  awaitable<Result<NetAddr>> ReadPacket(buf::Buffer* b) override {
    auto d = co_await Next();
    b->Write(Bytes(d));
    co_return From();
  }
  awaitable<Result<void>> WritePacket(buf::Buffer, NetAddr) override { co_return Ok(); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  // The common source of the three reading forms, so reads counts them all. As in the stream fake,
  // a read is counted when it starts waiting, not when it gets data.
  awaitable<std::string> Next() {
    reads++;
    while (queue.empty()) co_await waiters.Wait();
    auto d = queue.front();
    queue.erase(queue.begin());
    co_return d;
  }
  static NetAddr From() { return NetAddr("udp", AddrPort(IP::V4(10, 0, 0, 1), 53)); }
  void Feed(std::string d) {
    queue.push_back(std::move(d));
    waiters.NotifyAll();
  }
  std::vector<std::string> queue;
  int reads = 0;
  WaitQueue waiters;
};

// Callers find the optional reading forms by dynamic cast, so the wrapper may offer only those
// that the connection beneath it has.
TEST(DeadlinePacketConn, FormsFollowTheWrappedConnection) {
  auto fake = std::make_shared<FakePacketConn>();
  auto pc = NewNetPacketConn(fake);
  EXPECT_NE(dynamic_cast<packet::EnhancePacketConn*>(pc.get()), nullptr);
  EXPECT_NE(dynamic_cast<buf::BufferPacketConn*>(pc.get()), nullptr);
  auto* aware = dynamic_cast<buf::ReadDeadlineAware*>(pc.get());
  // The wrapper supplies the read deadline itself, so it reports that no further one is needed.
  EXPECT_TRUE(aware && !aware->NeedAdditionalReadDeadline());

  class Plain final : public PacketConn {
   public:
    awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
    awaitable<Result<size_t>> WriteTo(std::span<const uint8_t>, NetAddr) override { co_return ErrEOF; }
    Result<void> Close() override { return Ok(); }
    NetAddr LocalAddr() const override { return {}; }
    Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
    Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  };
  // This connection has only the basic form, so both casts must fail.
  auto plain = NewNetPacketConn(std::make_shared<Plain>());
  EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(plain.get()), nullptr);
}

// A late result belongs to the reading form that started it. Other forms must neither take it nor
// start a read beside it; they wait, or time out, until its own form has collected it.
TEST(DeadlinePacketConn, CachedDatagramGoesToItsOwnForm) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto fake = std::make_shared<FakePacketConn>();
    auto pc = deadline::NewEnhancePacketConn(fake);
    EXPECT_TRUE(pc->SetReadDeadline(SteadyClock::now() + 30ms));
    uint8_t small[1000];
    // Starts a background read with room for 1000 bytes, so the 1500-byte datagram fed later is
    // cut to 1000.
    auto r = co_await pc->ReadFrom(small);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    fake->Feed(std::string(1500, 'd'));
    co_await Yield();
    EXPECT_FALSE(pc->ReaderReplaceable());

    // A WaitReadFrom meets the cached ReadFrom result: it waits (no spinning) until a
    // ReadFrom takes it, then reads on its own.
    EXPECT_TRUE(pc->SetReadDeadline(kNoDeadline));
    bool waited = false;
    Spawn([](packet::EnhancePacketConnPtr pc, bool* done) -> awaitable<void> {
      auto p = co_await pc->WaitReadFrom();
      EXPECT_TRUE(p && p->data.Len() == 3);
      *done = true;
    }(pc, &waited));
    co_await Yield();
    // More than one turn is given so that a waiter that went on to read by itself would have shown
    // up in the count below.
    co_await Yield();
    EXPECT_FALSE(waited);
    // Still the one read begun by ReadFrom: the waiter has not touched the wrapped connection.
    EXPECT_EQ(fake->reads, 1);
    r = co_await pc->ReadFrom(small);
    EXPECT_TRUE(r && r->n == 1000) << "the rest of the datagram is dropped";
    EXPECT_TRUE(r && r->addr == FakePacketConn::From());
    // The cached result has been taken, so the waiter can now start its own read, and these three
    // bytes are meant for it.
    fake->Feed("abc");
    while (!waited) co_await Yield();
    EXPECT_TRUE(pc->ReaderReplaceable());

    // With a deadline, the waiting reader of the other form gives up when it passes.
    EXPECT_TRUE(pc->SetReadDeadline(SteadyClock::now() + 30ms));
    // The roles are now reversed: the read left behind belongs to WaitReadFrom.
    auto w = co_await pc->WaitReadFrom();
    EXPECT_TRUE(!w && IsTimeout(w.error()));
    fake->Feed("xyz");
    co_await Yield();
    // The earlier deadline has passed and would fail the next call at once. A new one lets it
    // really wait beside the cached result.
    EXPECT_TRUE(pc->SetReadDeadline(SteadyClock::now() + 30ms));
    auto* bpc = dynamic_cast<buf::BufferPacketConn*>(pc.get());
    buf::Buffer b = buf::NewPacket();
    auto other = co_await bpc->ReadPacket(&b);
    EXPECT_TRUE(!other && IsTimeout(other.error())) << "the cached WaitReadFrom result is not its kind";
    EXPECT_TRUE(pc->SetReadDeadline(kNoDeadline));
    // The packet has survived the other form's failed attempt and comes back whole.
    w = co_await pc->WaitReadFrom();
    EXPECT_TRUE(w && Str(w->data.Bytes()) == "xyz");
  }));
}

// Checks that a packet cached by a background read goes back to the pool when the wrapper is
// destroyed before anyone asks for it.
TEST(DeadlinePacketConn, UntakenResultIsReleased) {
  // The concrete allocator is needed for its count of idle arrays. The count is compared with an
  // earlier one, because the pool is shared and may already hold some.
  auto& pool = dynamic_cast<pool::defaultAllocator&>(pool::Shared());
  size_t before = 0;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto fake = std::make_shared<FakePacketConn>();
    auto pc = deadline::NewEnhancePacketConn(fake);
    EXPECT_TRUE(pc->SetReadDeadline(SteadyClock::now() + 10ms));
    auto w = co_await pc->WaitReadFrom();
    EXPECT_FALSE(w);
    // The waiting reader has already timed out, so this datagram can only end up in the wrapper's
    // cache.
    fake->Feed("cached, never taken");
    co_await Yield();
    EXPECT_FALSE(pc->ReaderReplaceable());
    // Taken while the packet is still cached. The wrapper and the fake are locals of this body and
    // are destroyed when it ends, so the second count, taken outside, must be one higher.
    before = pool.Idle(8);
  }));
  // The wrapper and its cached 16 KiB packet are gone; the array is back in the pool.
  EXPECT_EQ(pool.Idle(8), before + 1);
}

}  // namespace
}  // namespace engine::common::net::deadline
