// The connection on a scripted datagram pair with a clock of the test's own: the segment sizes
// and queue limit, acknowledgements (128 numbers, the re-send delay, the top-up), the send
// budget of a flush, the RTT and retransmission rules, the state table with its timings, the
// close handshake, the bounded read buffer, and the errors of each operation.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/engine/transport/mkcp/conn.h"

namespace engine::transport::mkcp {
namespace {

using namespace std::chrono_literals;

// Stands in for the network on both of the connection's outgoing paths, datagram writes and the
// close at the end. It fails on request, so a test can count how often a datagram is retried.
class ScriptCarrier final : public Carrier {
 public:
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Counts failed calls too, so two failures followed by a success read as 3 attempts but add
    // one entry to writes.
    attempts++;
    if (failures > 0) {
      failures--;
      co_return ErrClosedPipe;
    }
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  void Close() override { closed++; }
  std::vector<std::vector<uint8_t>> writes;
  int failures = 0;
  int attempts = 0;
  int closed = 0;
};

// One connection (checksum, no header, conversation 7) whose datagrams land in the carrier.
struct Rig {
  // The clock lambda captures this, so a Rig has to stay where it was built while its connection
  // lives; a copy would leave the connection reading the first Rig's time.
  explicit Rig(Config cfg = {}) : cfg(cfg) {
    sec = *NewSecurity(cfg);
    out = std::make_shared<ScriptCarrier>();
    ConnOptions o;
    o.clock = [this] { return now; };
    // With the flush task running, segments could go out between two steps of a test; here they
    // leave when the test calls Flush.
    o.manualFlush = true;
    // The same carrier is passed as closer and as the writer's target, so closed and writes
    // describe one connection.
    c = Conn::New(NetAddr(), NetAddr(), 7, out, PacketWriter(sec, NewPacketHeader(cfg.Header), out), cfg, o);
  }
  void Advance(std::chrono::milliseconds d) { now += d; }
  awaitable<void> Flush() { co_await c->Flush(); }
  // The segments written since the last call, one per datagram.
  std::vector<Segment> Sent() {
    // Decodes the datagrams from seen onward with the Rig's own security and header size, then
    // moves seen to the end. A second call without a flush in between returns an empty list, so a
    // result needed twice has to be kept.
    std::vector<Segment> all;
    PacketReader r(sec, NewPacketHeader(cfg.Header)->Size());
    std::vector<Segment> segs;
    for (size_t i = seen; i < out->writes.size(); i++) {
      // Decoding works on a copy, which leaves the recorded datagram as it was written.
      auto d = out->writes[i];
      r.Read(d, segs);
      EXPECT_EQ(segs.size(), 1u) << "one segment per datagram";
      for (auto& s : segs) {
        if (s.kind == SegmentKind::kData) {
          // A payload is a view, and the datagram copy it may point into dies with this loop pass.
          // The bytes move to payloads, a deque whose elements stay put as it grows, so returned
          // segments remain valid for the life of the Rig.
          payloads.emplace_back(s.payload.begin(), s.payload.end());
          s.payload = payloads.back();
        }
        all.push_back(s);
      }
    }
    seen = out->writes.size();
    return all;
  }
  static std::vector<Segment> Only(const std::vector<Segment>& segs, SegmentKind k) {
    std::vector<Segment> o;
    for (const auto& s : segs)
      if (s.kind == k) o.push_back(s);
    return o;
  }

  Config cfg;
  // Read once from the real clock and then moved by Advance alone. Timings on the connection's
  // millisecond counter are therefore exact, while read and write deadlines in these tests are set
  // on the real clock.
  SteadyTime now = SteadyClock::now();
  SecurityPtr sec;
  std::shared_ptr<ScriptCarrier> out;
  ConnPtr c;
  size_t seen = 0;
  std::deque<std::vector<uint8_t>> payloads;
};

// The segment borrows the payload, so the string behind it has to outlive the Input call; literals
// and a named string do.
Segment Data(uint32_t number, std::string_view payload, uint32_t sendingNext = 0, uint32_t ts = 0, uint8_t opt = 0) {
  Segment s;
  s.kind = SegmentKind::kData;
  s.cmd = kCmdData;
  s.conv = 7;
  s.option = opt;
  s.number = number;
  s.sendingNext = sendingNext;
  s.timestamp = ts;
  s.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
  return s;
}

// The numbers list and receivingNext acknowledge independently: Ack({}, 1) names no number yet
// takes segment 0 out of the send window. ts is the echoed send time from which an RTT sample is
// computed.
Segment Ack(std::initializer_list<uint32_t> numbers, uint32_t receivingNext = 0, uint32_t ts = 0,
            uint32_t window = 0) {
  Segment s;
  s.kind = SegmentKind::kAck;
  s.cmd = kCmdAck;
  s.conv = 7;
  s.receivingNext = receivingNext;
  s.receivingWindow = window;
  s.timestamp = ts;
  for (uint32_t n : numbers) s.numbers[s.count++] = n;
  return s;
}

// sendingNext stays at its default here; a test that needs it sets the field on the returned
// segment.
Segment Cmd(uint8_t cmd, uint8_t opt = 0, uint32_t peerRTO = 0, uint32_t receivingNext = 0) {
  Segment s;
  s.kind = SegmentKind::kCmdOnly;
  s.cmd = cmd;
  s.conv = 7;
  s.option = opt;
  s.peerRTO = peerRTO;
  s.receivingNext = receivingNext;
  return s;
}

// Hands over all the segments as one datagram, which matters where one segment decides whether the
// following ones are looked at.
void In(Rig& r, std::initializer_list<Segment> segs) {
  std::vector<Segment> v(segs);
  r.c->Input(v);
}

// A failed assertion returns from this helper alone, so later cases of the same test still run.
void RunCase(std::function<awaitable<void>()> fn) { ASSERT_TRUE(RunFor(20s, std::move(fn))); }

// The fatal checks inside a coroutine: a failure ends it.
#define CO_ASSERT_TRUE(c)   \
  do {                      \
    const bool ok_ = bool(c); \
    EXPECT_TRUE(ok_) << #c; \
    if (!ok_) co_return;    \
  } while (0)
// Negates inside the macro, so it also works on a Result, which converts to bool but holds an
// error to inspect afterwards.
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
// Both arguments are evaluated twice, so they must have no side effects; a call such as Sent()
// would give an empty list the second time. The plain ASSERT macros use return, which a coroutine
// does not allow.
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    EXPECT_EQ(a, b);       \
    if (!((a) == (b))) co_return; \
  } while (0)

// First checks the payload size derived from each configuration, then how Write splits its input,
// then the point at which a full send queue makes Write wait.
TEST(MkcpConn, SegmentSizesAndQueue) {
  struct Case {
    const char* name;
    Config cfg;
    size_t mss;
  };
  Config mtu500;
  mtu500.MTU = 500;
  Config seeded;
  seeded.Seed = "s";
  seeded.Header = "dtls";
  // The seeded case comes to 1303. An MTU of 500 gives 576, which is more than the MTU, so a small
  // MTU does not simply shrink the segment.
  const Case cases[] = {{"defaults", Config{}, 1326}, {"mtu 500", mtu500, 576}, {"seed and dtls", seeded, 1350 - 29 - 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.cfg);
    EXPECT_EQ(r.c->Mss(), c.mss);
  }
  RunCase([&]() -> awaitable<void> {
    Rig r;
    std::vector<uint8_t> b(3000, 1);
    EXPECT_EQ(*co_await r.c->Write(b), 3000u);
    // 3000 = 1326 + 1326 + 348: full segments first, and the remainder in a short last one.
    EXPECT_EQ(r.c->SendWindowPayloadSizes(), (std::vector<size_t>{1326, 1326, 348}));
    std::vector<uint8_t> none;
    EXPECT_EQ(*co_await r.c->Write(none), 0u);

    // Q = 1553: a writer queues while 1553 wait and blocks once 1554 do.
    Rig q;
    std::vector<uint8_t> seg(1326, 2);
    // Each write fills exactly one segment, so the number of writes equals the window length. The
    // last one is accepted because 1553 were waiting when it began.
    for (int i = 0; i < 1554; i++) EXPECT_TRUE(co_await q.c->Write(seg));
    EXPECT_EQ(q.c->SendWindowLen(), 1554u);
    (void)q.c->SetWriteDeadline(SteadyClock::now() + 30ms);
    // Nothing makes room during the wait, so the write ends by its deadline. The deadline is
    // cleared afterwards, or it would already have expired for the write that must succeed.
    auto blocked = co_await q.c->Write(seg);
    CO_ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().Message(), "i/o timeout");
    (void)q.c->SetWriteDeadline(kNoDeadline);
    // receivingNext 1 removes segment 0 although nothing was flushed, bringing the queue back to
    // 1553, where exactly one more write fits.
    In(q, {Ack({}, 1)});
    EXPECT_EQ(q.c->SendWindowLen(), 1553u);
    EXPECT_TRUE(co_await q.c->Write(seg));
    EXPECT_EQ(q.c->SendWindowLen(), 1554u);
  });
}

TEST(MkcpConn, FlushBudgetAndRetransmission) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    std::vector<uint8_t> seg(100, 3);
    for (int i = 0; i < 40; i++) co_await r.c->Write(seg);
    r.Advance(10ms);
    co_await r.Flush();
    auto sent = Rig::Only(r.Sent(), SegmentKind::kData);
    // All 40 leave in one flush although the peer's window starts at 32, so that window is not a
    // plain cap on the segments of a flush.
    CO_ASSERT_EQ(sent.size(), 40u);
    EXPECT_EQ(sent[0].timestamp, 10u);
    EXPECT_EQ(sent[0].sendingNext, 0u);
    EXPECT_EQ(sent[39].number, 39u);

    // Not due before the rto.
    r.Advance(50ms);
    co_await r.Flush();
    EXPECT_TRUE(Rig::Only(r.Sent(), SegmentKind::kData).empty());

    // Everything below 32 acknowledged and the peer's window still 32: w = 0, yet one goes.
    In(r, {Ack({}, 32, 0, 32)});
    EXPECT_EQ(r.c->SendWindowLen(), 8u);
    r.Advance(100ms);
    // At 160 ms all eight remaining segments are past their timeout (sent at 10 ms, rto 100), so
    // the budget alone holds back the other seven.
    co_await r.Flush();
    sent = Rig::Only(r.Sent(), SegmentKind::kData);
    CO_ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 32u);
    EXPECT_EQ(sent[0].sendingNext, 32u);

    // A wider window lets the rest go as retransmissions.
    In(r, {Ack({}, 32, 0, 1000)});
    EXPECT_EQ(r.c->RemoteRecvWin(), 1000u);
    co_await r.Flush();
    // Seven and not eight: number 32 went out again at this same instant and is not due yet.
    EXPECT_EQ(Rig::Only(r.Sent(), SegmentKind::kData).size(), 7u);
  });
}

TEST(MkcpConn, RTTRules) {
  RunCase([&]() -> awaitable<void> {
    // Only number 0 acknowledged: segment 0 goes, the RTT stays (the maximum starts at 0).
    Rig r;
    std::vector<uint8_t> seg(10, 1);
    co_await r.c->Write(seg);
    co_await r.c->Write(seg);
    co_await r.Flush();
    r.Advance(200ms);
    // Sent at 0 ms and echoed as 0, so a sample would be 200; the unchanged srtt shows that none
    // was taken.
    In(r, {Ack({0}, 0, 0)});
    EXPECT_EQ(r.c->SendWindowLen(), 1u);
    EXPECT_EQ(r.c->Srtt(), 0u);
    EXPECT_EQ(r.c->Rto(), 100u);
    // Number 1 at 200 ms: srtt 200, variation 100, rto (200 + 400) x 5 / 4.
    In(r, {Ack({1}, 0, 0)});
    EXPECT_EQ(r.c->SendWindowLen(), 0u);
    EXPECT_EQ(r.c->Srtt(), 200u);
    EXPECT_EQ(r.c->RttVariation(), 100u);
    EXPECT_EQ(r.c->Rto(), 750u);
  });
  RunCase([&]() -> awaitable<void> {
    // Everything arrived in order: the receiver acknowledges number 2 with receivingNext 3,
    // which takes the segments out before the list is walked. The maximum still gives the
    // sample; a later acknowledgement of the same maximum gives none.
    Rig r;
    std::vector<uint8_t> seg(10, 1);
    for (int i = 0; i < 3; i++) co_await r.c->Write(seg);
    co_await r.Flush();
    r.Advance(300ms);
    // The sample is 300 - 40 = 260. As the first one it becomes srtt, half of it becomes the
    // variation, and the rto is (260 + 520) x 5 / 4 = 975.
    In(r, {Ack({1, 2}, 3, 40)});
    EXPECT_EQ(r.c->SendWindowLen(), 0u);
    EXPECT_EQ(r.c->Srtt(), 260u);
    EXPECT_EQ(r.c->RttVariation(), 130u);
    EXPECT_EQ(r.c->Rto(), (260u + 520u) * 5 / 4);
    r.Advance(100ms);
    // Taken as a sample, this would be 400 - 40 = 360 and would pull srtt up. A repeated
    // acknowledgement says nothing new about the path, so it must leave the estimate alone.
    In(r, {Ack({2}, 3, 40)});
    EXPECT_EQ(r.c->Srtt(), 260u) << "segment 2 was gone before this acknowledgement";
    // Only number 0 below receivingNext: still no maximum, no sample.
    Rig z;
    co_await z.c->Write(seg);
    co_await z.Flush();
    z.Advance(300ms);
    In(z, {Ack({0}, 1, 0)});
    EXPECT_EQ(z.c->SendWindowLen(), 0u);
    EXPECT_EQ(z.c->Srtt(), 0u);
    EXPECT_EQ(z.c->Rto(), 100u);
  });
  struct Case {
    const char* name;
    uint32_t srtt, var, sample;
    uint32_t wantSrtt, wantVar, wantRto;
  };
  // Later samples weigh 1/8 in srtt and 1/4 in the variation, in integer arithmetic. For 100, 12
  // and sample 104: srtt 804 / 8 = 100, variation (36 + 4) / 4 = 10, and since 40 is below the
  // minimum of 50, rto (100 + 10) x 5 / 4 = 137. The cap of 10000 applies before the factor, hence
  // 12500. A timestamp ahead of the clock wraps the unsigned difference to a huge value, which the
  // last row rejects.
  const Case cases[] = {
      {"first sample of 0 stays unset", 0, 0, 0, 0, 0, 0},
      {"4 x variation below minRtt: the variation itself", 100, 12, 104, 100, 10, 137},
      {"4 x variation above minRtt", 100, 40, 100, 100, 30, 275},
      {"srtt raised to minRtt", 50, 0, 0, 50, 12, 77},
      {"capped at 10000", 20000, 4000, 20000, 20000, 3000, 12500},
      {"sample above 2^31 ignored", 100, 12, 0x80000000u, 100, 12, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.c->SetRTTForTest(c.srtt, c.var);
    r.c->UpdateRTT(c.sample);
    EXPECT_EQ(r.c->Srtt(), c.wantSrtt);
    EXPECT_EQ(r.c->RttVariation(), c.wantVar);
    // An srtt of 0 doubles as the mark for no estimate yet, so a first sample of 0 leaves the
    // connection waiting for its first one.
    if (c.sample == 0 && c.srtt == 0) {
      // rto = (0 + 0) x 5 / 4
      EXPECT_EQ(r.c->Rto(), 0u);
      r.c->UpdateRTT(80);
      EXPECT_EQ(r.c->Srtt(), 80u) << "the next sample counts as the first";
    } else {
      EXPECT_EQ(r.c->Rto(), c.wantRto);
    }
  }
}

TEST(MkcpConn, AcknowledgementSegments) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    // 130 segments out of order: 1..130 (0 missing), all inside R = 776.
    std::vector<Segment> segs;
    // Each timestamp equals its number, which lets the acknowledgement's timestamp show which
    // numbers it covers: 1 to 128 give 128.
    for (uint32_t n = 1; n <= 130; n++) segs.push_back(Data(n, "x", 0, n));
    r.c->Input(segs);
    EXPECT_EQ(r.c->Buffered(), 0u) << "nothing in order yet";
    co_await r.Flush();
    auto acks = Rig::Only(r.Sent(), SegmentKind::kAck);
    CO_ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].count, 128);
    EXPECT_EQ(acks[1].count, 2);
    EXPECT_EQ(acks[0].timestamp, 128u) << "the newest timestamp of its numbers";
    EXPECT_EQ(acks[0].receivingNext, 0u);
    EXPECT_EQ(acks[0].receivingWindow, 776u);

    // Not due again before max(20, rto / 2) = 50 ms; the list is not dirty: nothing.
    r.Advance(30ms);
    co_await r.Flush();
    EXPECT_TRUE(Rig::Only(r.Sent(), SegmentKind::kAck).empty());

    // A new arrival makes it dirty: its number, topped up with 127 not yet due.
    In(r, {Data(0, "y")});
    EXPECT_EQ(r.c->Buffered(), 131u);
    EXPECT_EQ(r.c->RecvNext(), 131u);
    co_await r.Flush();
    acks = Rig::Only(r.Sent(), SegmentKind::kAck);
    // The list now holds 131 items, but only the new one is due. The top-up fills its segment and
    // does not open a second one for the remaining three.
    CO_ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].count, 128);
    EXPECT_EQ(acks[0].numbers[0], 0u);
    EXPECT_EQ(acks[0].receivingNext, 131u);

    // The peer's sendingNext drops the items below it.
    In(r, {Cmd(kCmdPing, 0, 0, 0)});
    EXPECT_EQ(r.c->AckListLen(), 131u);
    Segment p = Cmd(kCmdPing);
    p.sendingNext = 131;
    // The peer no longer sends anything below 131, so acknowledging 0 to 130 again would serve no
    // purpose.
    In(r, {p});
    EXPECT_EQ(r.c->AckListLen(), 0u);
  });
}

TEST(MkcpConn, Receiving) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    // Segment 2 waits in the cache until 1 arrives, and the repeated 0 is delivered once, so the
    // stream reads abc.
    In(r, {Data(2, "c"), Data(0, "a"), Data(0, "a"), Data(1, "b")});
    std::vector<uint8_t> buf(16);
    auto n = co_await r.c->Read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(*n)), "abc");
    // Outside the window of 776: neither stored nor acknowledged.
    const size_t acks = r.c->AckListLen();
    // With 3 expected next, the window covers 3 to 778, and 779 is the first number outside it.
    In(r, {Data(3 + 776, "z")});
    EXPECT_EQ(r.c->AckListLen(), acks);
    // Another conversation ends the walk of its datagram.
    Segment other = Data(3, "q");
    other.conv = 8;
    // The second segment has the right conversation and the expected number, so an empty buffer
    // can only mean that the walk stopped at the first one.
    In(r, {other, Data(3, "d")});
    EXPECT_EQ(r.c->Buffered(), 0u);
    (void)r.c->SetReadDeadline(SteadyClock::now() + 20ms);
    auto t = co_await r.c->Read(buf);
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "i/o timeout");
  });
}

// A reader that stalls: once R segments' worth lies unread, the next in-order segment is left
// for the peer to resend, and accepted after a read.
TEST(MkcpConn, ReadBufferBound) {
  RunCase([&]() -> awaitable<void> {
    Config cfg;
    cfg.DownlinkCapacity = 1;  // R = 38
    Rig r(cfg);
    const uint64_t R = cfg.ReceivingInFlight();
    CO_ASSERT_EQ(R, 38u);
    std::string chunk(r.c->Mss(), 'p');
    // Everything is in order and unread, so the segments leave the cache and pile up in the read
    // buffer, up to its bound.
    for (uint32_t n = 0; n < R; n++) In(r, {Data(n, chunk)});
    EXPECT_EQ(r.c->Buffered(), R * r.c->Mss());
    const size_t acks = r.c->AckListLen();
    // By number, 38 is the next one expected and lies inside the receive window; the amount of
    // unread data is what turns it away. Acknowledging it would make the peer forget bytes that
    // were not kept.
    In(r, {Data(uint32_t(R), chunk)});
    EXPECT_EQ(r.c->RecvNext(), R) << "not delivered";
    EXPECT_EQ(r.c->AckListLen(), acks) << "not acknowledged";
    std::vector<uint8_t> buf(r.c->Mss());
    // Reading one segment's worth frees room for exactly one more.
    EXPECT_TRUE(co_await r.c->Read(buf));
    In(r, {Data(uint32_t(R), chunk)});
    EXPECT_EQ(r.c->RecvNext(), R + 1);
  });
}

// The peer's rto replaces the connection's own only once the latest own estimate is 3000 ms old,
// with both sides of that limit checked.
TEST(MkcpConn, PeerRTO) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    // Gives srtt 100, variation 50 and rto (100 + 200) x 5 / 4 = 375, clearly different from the
    // 900 the peer will offer.
    r.c->UpdateRTT(100);  // estimate at 0 ms
    const uint32_t own = r.c->Rto();
    r.Advance(2999ms);
    In(r, {Cmd(kCmdPing, 0, 900)});
    EXPECT_EQ(r.c->Rto(), own);
    r.Advance(1ms);
    In(r, {Cmd(kCmdPing, 0, 900)});
    EXPECT_EQ(r.c->Rto(), 900u);
    // Waits well past 3000 ms again, so the age of the estimate cannot be the reason the value is
    // refused.
    r.Advance(5000ms);
    In(r, {Cmd(kCmdPing, 0, 0)});
    EXPECT_EQ(r.c->Rto(), 900u) << "a peerRTO of 0 is none";
    // Nothing else in this lambda suspends, and it takes a co_ keyword to make its body a
    // coroutine.
    co_return;
  });
}

// The state table: a start state, an event, the state after it.
TEST(MkcpConn, StateTable) {
  enum Start { kEst, kLocal, kRemote, kRemoteTerm, kTerming };
  enum Event { kClose, kCloseOption, kTerminateSeg, kSilence30, kEmptyFlush, kLocal15, kRemoteTerm4, kTerming8 };
  struct Case {
    const char* name;
    Start start;
    Event event;
    State want;
  };
  const Case cases[] = {
      {"established, close", kEst, kClose, State::kLocalClosing},
      {"established, 30 s silent", kEst, kSilence30, State::kLocalClosing},
      {"established, close option", kEst, kCloseOption, State::kRemoteClosing},
      {"established, terminate", kEst, kTerminateSeg, State::kRemoteTerminating},
      {"remote closing, terminate", kRemote, kTerminateSeg, State::kRemoteTerminating},
      {"local closing, close option", kLocal, kCloseOption, State::kTerminating},
      {"local closing, terminate", kLocal, kTerminateSeg, State::kTerminating},
      {"local closing, window empty at a flush", kLocal, kEmptyFlush, State::kTerminating},
      {"local closing, 15 s", kLocal, kLocal15, State::kTerminating},
      {"remote closing, close", kRemote, kClose, State::kTerminating},
      {"remote terminating, close", kRemoteTerm, kClose, State::kTerminated},
      {"remote terminating, 4 s", kRemoteTerm, kRemoteTerm4, State::kTerminating},
      {"terminating, terminate", kTerming, kTerminateSeg, State::kTerminated},
      {"terminating, 8 s", kTerming, kTerming8, State::kTerminated},
  };
  // Each row gets a fresh connection, brought to its start state by real calls and segments rather
  // than by setting the state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase([&]() -> awaitable<void> {
      Rig r;
      std::vector<uint8_t> data(10, 1);
      co_await r.c->Write(data);  // keeps LocalClosing from ending at the first flush
      switch (c.start) {
        case kEst: break;
        case kLocal: (void)r.c->Close(); break;
        case kRemote: In(r, {Cmd(kCmdPing, kOptionClose)}); break;
        case kRemoteTerm: In(r, {Cmd(kCmdTerminate)}); break;
        case kTerming:
          // The peer's close option and then the local close: both sides are done, so the state is
          // Terminating although data is still unacknowledged.
          In(r, {Cmd(kCmdPing, kOptionClose)});
          (void)r.c->Close();
          break;
      }
      switch (c.event) {
        case kClose: EXPECT_TRUE(r.c->Close()); break;
        case kCloseOption: In(r, {Cmd(kCmdPing, kOptionClose)}); break;
        case kTerminateSeg: In(r, {Cmd(kCmdTerminate)}); break;
        case kSilence30:
          // The silence limit is inclusive: 29999 ms keeps the connection, 30000 ms closes it. The
          // 15, 4 and 8 second limits below are exclusive and take one millisecond more.
          r.Advance(29999ms);
          co_await r.Flush();
          EXPECT_EQ(r.c->state(), State::kEstablished);
          r.Advance(1ms);
          co_await r.Flush();
          break;
        case kEmptyFlush:
          // Removes the queued segment, but the state changes at the next flush, where an empty
          // window is noticed.
          In(r, {Ack({}, 1)});
          co_await r.Flush();
          break;
        case kLocal15:
          r.Advance(15000ms);
          // Traffic from the peer does not extend the limit, which counts from the start of
          // LocalClosing.
          In(r, {Cmd(kCmdPing)});
          co_await r.Flush();
          EXPECT_EQ(r.c->state(), State::kLocalClosing);
          r.Advance(1ms);
          co_await r.Flush();
          break;
        case kRemoteTerm4:
          r.Advance(4000ms);
          co_await r.Flush();
          EXPECT_EQ(r.c->state(), State::kRemoteTerminating);
          r.Advance(1ms);
          co_await r.Flush();
          break;
        case kTerming8:
          r.Advance(8000ms);
          co_await r.Flush();
          EXPECT_EQ(r.c->state(), State::kTerminating);
          r.Advance(1ms);
          co_await r.Flush();
          break;
      }
      EXPECT_EQ(StateName(r.c->state()), std::string(StateName(c.want)));
      // The carrier is closed on reaching Terminated and not before, since the states leading
      // there still have segments to send.
      EXPECT_EQ(r.out->closed, c.want == State::kTerminated ? 1 : 0);
    });
  }
}

TEST(MkcpConn, CloseHandshake) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    std::vector<uint8_t> data(10, 1);
    co_await r.c->Write(data);
    EXPECT_TRUE(r.c->Close());
    auto second = r.c->Close();
    CO_ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "use of closed network connection");
    auto w = co_await r.c->Write(data);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
    auto d = r.c->SetReadDeadline(SteadyClock::now());
    CO_ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "use of closed network connection");
    std::vector<uint8_t> buf(8);
    // With nothing buffered, a read after the local close ends at once instead of waiting for the
    // peer.
    auto rd = co_await r.c->Read(buf);
    CO_ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().Message(), "EOF");

    // Queued data goes with the close option until acknowledged.
    co_await r.Flush();
    auto sent = Rig::Only(r.Sent(), SegmentKind::kData);
    CO_ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].option, kOptionClose);
    // Empties the window, so the next flush both enters Terminating and sends the first terminate
    // segment.
    In(r, {Ack({0}, 1)});
    // Then terminate segments every flush, for 8 s.
    for (int i = 0; i < 3; i++) {
      r.Advance(50ms);
      co_await r.Flush();
      auto segs = r.Sent();
      CO_ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].cmd, kCmdTerminate);
      // Nothing is left in the window, so sendingNext is the number after the last segment sent,
      // and the peer can drop its remaining acknowledgements.
      EXPECT_EQ(segs[0].sendingNext, 1u);
    }
    EXPECT_EQ(r.c->state(), State::kTerminating);
    // Terminating began at the loop's first flush, so more than 8000 ms have passed. That flush
    // still sends its terminate segment before the connection ends.
    r.Advance(8001ms);
    co_await r.Flush();
    EXPECT_EQ(r.Sent().size(), 1u) << "the last terminate";
    EXPECT_EQ(r.c->state(), State::kTerminated);
    EXPECT_EQ(r.out->closed, 1);
    co_await r.Flush();
    EXPECT_TRUE(r.Sent().empty()) << "nothing after the end";

    // The peer's terminate ends it sooner.
    Rig p;
    (void)p.c->Close();
    // No data was queued, so this first flush moves straight through LocalClosing.
    co_await p.Flush();
    EXPECT_EQ(p.c->state(), State::kTerminating);
    In(p, {Cmd(kCmdTerminate)});
    EXPECT_EQ(p.c->state(), State::kTerminated);
    EXPECT_EQ(p.out->closed, 1);
  });
}

TEST(MkcpConn, SilenceEndsReading) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    In(r, {Data(0, "left")});
    r.Advance(30000ms);
    // One flush takes both steps: the silence closes the connection locally, and the empty window
    // then ends LocalClosing.
    co_await r.Flush();
    EXPECT_EQ(r.c->state(), State::kTerminating) << "local closing with an empty window at once";
    std::vector<uint8_t> buf(16);
    // Bytes delivered before the close stay readable; EOF comes once they are drained.
    auto n = co_await r.c->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    auto e = co_await r.c->Read(buf);
    CO_ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "EOF");
  });
}

TEST(MkcpConn, PingsAndWriteRetries) {
  RunCase([&]() -> awaitable<void> {
    Rig r;
    r.Advance(3000ms);
    co_await r.Flush();
    auto segs = r.Sent();
    CO_ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdPing);
    // The ping carries the connection's own rto, still the initial 100 because no sample has been
    // taken.
    EXPECT_EQ(segs[0].peerRTO, 100u);
    r.Advance(2999ms);
    co_await r.Flush();
    EXPECT_TRUE(r.Sent().empty());

    // The update ping when everything got acknowledged.
    std::vector<uint8_t> data(10, 1);
    co_await r.c->Write(data);
    co_await r.Flush();
    (void)r.Sent();
    In(r, {Ack({}, 1)});
    // No data is due that could carry the new sendingNext, so a ping goes at once, without waiting
    // out the 3000 ms interval.
    co_await r.Flush();
    segs = r.Sent();
    CO_ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdPing);
    EXPECT_EQ(segs[0].sendingNext, 1u);

    // Two failed attempts, then the datagram goes; five failures drop it and the next follows.
    co_await r.c->Write(data);
    r.out->failures = 2;
    r.out->attempts = 0;
    co_await r.Flush();
    EXPECT_EQ(r.out->attempts, 3);
    EXPECT_EQ(Rig::Only(r.Sent(), SegmentKind::kData).size(), 1u);
    // Queues an acknowledgement, which a flush builds ahead of data. It therefore meets the five
    // failures, and the segment due again after 1000 ms follows as the sixth attempt.
    In(r, {Data(0, "a")});
    r.Advance(1000ms);
    r.out->failures = 5;
    r.out->attempts = 0;
    co_await r.Flush();  // the ack fails 5 times, the retransmission goes
    EXPECT_EQ(r.out->attempts, 6);
    segs = r.Sent();
    CO_ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].kind, SegmentKind::kData);
  });
}

TEST(MkcpConn, CongestionWindow) {
  RunCase([&]() -> awaitable<void> {
    Config cfg;
    cfg.Congestion = true;
    Rig r(cfg);
    EXPECT_EQ(r.c->ControlWindow(), 194u);
    std::vector<uint8_t> data(10, 1);
    for (int i = 0; i < 4; i++) co_await r.c->Write(data);
    // The window grows by 194 / 4 = 48 to 242.
    co_await r.Flush();  // first transmissions: no loss, +1/4
    EXPECT_EQ(r.c->ControlWindow(), 194u + 194u / 4);
    r.Advance(1000ms);
    // No acknowledgement came and 1000 ms is past the rto of 100, so this flush consists of
    // retransmissions alone; 242 x 3 / 4 rounds down to 181.
    co_await r.Flush();  // all four again: 100 % lost, x 3/4
    EXPECT_EQ(r.c->ControlWindow(), (194u + 194u / 4) * 3 / 4);
  });
}

}  // namespace
}  // namespace engine::transport::mkcp
