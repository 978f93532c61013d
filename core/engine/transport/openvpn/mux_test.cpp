// The packet mux: routing by first byte, drain after a read error, the priority write gate
// (order and abandonment), the cancel policies and the early network-unreachable close.

#include <gtest/gtest.h>

#include "core/engine/transport/openvpn/fake_io_test.h"
#include "core/engine/transport/openvpn/mux.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeIO;

// Checks PacketMux over a fake carrier: which queue a packet lands in, what can still be read
// after an error or a close, and who writes next. MuxFixture starts the mux's read loop on a
// cancellable context; a case then feeds FakeIO and reads or writes through the mux. The loop and
// the spawned writers advance only while the test coroutine is suspended, so cases yield a fixed
// number of times before they look at queue lengths, the gate or the closed state.
awaitable<void> SettleMux() {
  for (int i = 0; i < 50; ++i) co_await Yield();
}

struct MuxFixture {
  std::shared_ptr<FakeIO> io = std::make_shared<FakeIO>();
  PacketMuxPtr mux = std::make_shared<PacketMux>(io);
  std::pair<Context, CancelFunc> run = WithCancel(Context());
  MuxFixture() { Spawn(run.first, mux->Run()); }
  // The body runs before the members are destroyed, so the close and the cancel both happen while
  // the fixture still holds the mux and the carrier.
  ~MuxFixture() {
    (void)mux->Close();
    run.second();
  }
};

TEST(OpenVPNMux, RoutesByFirstByte) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    MuxFixture f;
    // The opcode is the top five bits, so 0x38, 0x20, 0x5F and 0x2F are 7, 4, 11 and 5, all
    // control opcodes. 0x30 and 0x48 are the data opcodes 6 and 9, while 0x00 and 0x60 give 0 and
    // 12, which are not control and so end up on the data side.
    const uint8_t bytes[] = {0x38, 0x00, 0x60, 0x30, 0x48, 0x20, 0x5F, 0x2F};
    f.io->Push({});  // an empty packet is ignored
    for (uint8_t b : bytes) f.io->Push(std::span(&b, 1));
    std::vector<uint8_t> control, data;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await f.mux->ReadPacket({});
      EXPECT_TRUE(c);
      if (c) control.push_back(c->Bytes()[0]);
      auto d = co_await f.mux->ReadData({});
      EXPECT_TRUE(d);
      if (d) data.push_back(d->Bytes()[0]);
    }
    // Each queue keeps arrival order, although the two kinds were pushed interleaved.
    EXPECT_EQ(control, (std::vector<uint8_t>{0x38, 0x20, 0x5F, 0x2F}));
    EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x60, 0x30, 0x48}));
  }));
}

TEST(OpenVPNMux, DrainAfterReadErrorButNotAfterClose) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    {
      MuxFixture f;
      const uint8_t d1 = 0x30, d2 = 0x31;
      f.io->Push(std::span(&d1, 1));
      f.io->Push(std::span(&d2, 1));
      f.io->EndWith(ErrEOF);
      // Waiting for the close first proves that the two packets outlive the read error: the reads
      // below start on a mux that has already ended.
      co_await f.mux->WaitClosed({});
      auto a = co_await f.mux->ReadData({});
      auto b = co_await f.mux->ReadData({});
      // With the queue empty the third read reports the error that ended the carrier, and the
      // write below fails with the same one.
      auto c = co_await f.mux->ReadData({});
      EXPECT_TRUE(a && a->Bytes()[0] == 0x30);
      EXPECT_TRUE(b && b->Bytes()[0] == 0x31);
      EXPECT_TRUE(!c && Is(c.error(), ErrEOF));
      auto w = co_await f.mux->write({}, testing::B(0x30), false, activeWriteCancelPolicy::kNone);
      EXPECT_TRUE(!w && Is(w.error(), ErrEOF));
    }
    {
      MuxFixture f;
      const uint8_t d1 = 0x30;
      f.io->Push(std::span(&d1, 1));
      co_await SettleMux();
      // The packet is known to be queued before Close, so the failing read below shows that an
      // explicit close, unlike a read error, withholds what was queued.
      EXPECT_EQ(f.mux->QueuedData(), 1u);
      (void)f.mux->Close();
      auto a = co_await f.mux->ReadData({});
      EXPECT_TRUE(!a && a.error() == ErrNetClosing);
      EXPECT_TRUE(f.io->closed);
    }
  }));
}

TEST(OpenVPNMux, FullQueueBlocksTheReader) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    MuxFixture f;
    const uint8_t c = 0x20, d = 0x30;
    // One packet more than the queue holds: the last one stays with the reader, which waits for
    // room and so never gets to the data packet behind it.
    for (size_t i = 0; i < PacketMux::kControlQueue + 1; ++i) f.io->Push(std::span(&c, 1));
    f.io->Push(std::span(&d, 1));
    co_await SettleMux();
    EXPECT_EQ(f.mux->QueuedControl(), PacketMux::kControlQueue);
    EXPECT_EQ(f.mux->QueuedData(), 0u);  // stuck behind the full control queue
    // Taking one packet makes room for the one the reader holds, and only then can it go on to the
    // data packet.
    auto one = co_await f.mux->ReadPacket({});
    EXPECT_TRUE(one);
    auto data = co_await f.mux->ReadData({});
    EXPECT_TRUE(data && data->Bytes()[0] == 0x30);
  }));
}

TEST(OpenVPNMux, ControlWritersGoFirstAndAbandonedWaitersLeave) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    MuxFixture f;
    f.io->block_writes = true;
    std::vector<int> done;
    // Each writer sends its tag as the only byte and records the tag on success or its negative on
    // failure. The coroutines use the captures through this lambda object, so it has to outlive
    // them; the wait for six results below serves that too.
    auto writer = [&](int tag, bool control, Context ctx) -> awaitable<void> {
      auto r = co_await f.mux->write(ctx, testing::B(uint8_t(tag)), control,
                                     control ? activeWriteCancelPolicy::kClose : activeWriteCancelPolicy::kNone);
      if (r) done.push_back(tag);
      else done.push_back(-tag);
    };
    Spawn(Context(), writer(1, false, {}));  // holds the gate, blocked in the carrier
    co_await SettleMux();
    Spawn(Context(), writer(2, false, {}));
    auto gone_ctx_pair = WithCancel(Context());
    Context gone_ctx = gone_ctx_pair.first;
    auto gone_cancel = gone_ctx_pair.second;
    // This writer has the kClose policy, yet its cancel must not close the mux, because its packet
    // is still waiting at the gate and no carrier write has begun.
    Spawn(Context(), writer(3, true, gone_ctx));  // leaves while queued
    Spawn(Context(), writer(4, true, {}));
    Spawn(Context(), writer(5, false, {}));
    Spawn(Context(), writer(6, true, {}));
    co_await SettleMux();
    // Writers 2 to 6 wait; writer 1 owns the gate and is not counted.
    EXPECT_EQ(f.mux->gate().waiting(), 5u);
    gone_cancel();
    co_await SettleMux();
    EXPECT_EQ(f.mux->gate().waiting(), 4u);
    f.io->Release();
    for (int i = 0; i < 200 && done.size() < 6; ++i) co_await Yield();
    // Writer 3 fails before the release, then 1 finishes its blocked write. Control writers 4 and
    // 6 go next in the order they came, and data writers 2 and 5 follow, though 2 was queued
    // before all of them.
    EXPECT_EQ(done, (std::vector<int>{-3, 1, 4, 6, 2, 5}));
    std::vector<uint8_t> order;
    for (auto& w : f.io->written) order.push_back(w[0]);
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 4, 6, 2, 5}));
    EXPECT_FALSE(f.mux->gate().active());
    EXPECT_FALSE(f.mux->Closed());
  }));
}

TEST(OpenVPNMux, GrantedWaiterWhoseContextEndsPassesTheGateOn) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    priorityWriteGate gate;
    bool closed = false;
    // A free gate gives success with a null waiter, which is why this owner releases with nullptr
    // while a queued one releases with the waiter it was given.
    auto first = co_await gate.acquire({}, &closed, false);  // free: owned at once
    EXPECT_TRUE(first && !*first);
    auto ctx_pair = WithCancel(Context());
    Context ctx = ctx_pair.first;
    auto cancel = ctx_pair.second;
    // The initial errors only fill the results until the coroutines assign them; the done flags
    // tell whether that has happened.
    Result<WaiterPtr> second = ErrCanceled, third = ErrCanceled;
    bool second_done = false, third_done = false;
    testing::Go([&]() -> awaitable<void> {
      second = co_await gate.acquire(ctx, &closed, true);
      second_done = true;
    });
    testing::Go([&]() -> awaitable<void> {
      third = co_await gate.acquire({}, &closed, false);
      third_done = true;
    });
    co_await SettleMux();
    // The grant and the cancel land before the second waiter runs again.
    gate.release(nullptr);
    cancel();
    for (int i = 0; i < 100 && !second_done; ++i) co_await Yield();
    EXPECT_TRUE(second_done);
    // Whichever way the second waiter went, the gate reaches the third and stays consistent.
    if (second && *second) {
      // If the second waiter kept its grant despite the cancel, it is the owner, and the third
      // must still be waiting until that grant is released.
      EXPECT_FALSE(third_done);
      gate.release(*second);
    }
    for (int i = 0; i < 100 && !third_done; ++i) co_await Yield();
    EXPECT_TRUE(third_done);
    // The third had to queue, so its waiter is not null.
    EXPECT_TRUE(third && *third);
    if (third && *third) gate.release(*third);
    EXPECT_FALSE(gate.active());
  }));
}

TEST(OpenVPNMux, CancelPolicies) {
  struct Case {
    const char* name;
    activeWriteCancelPolicy policy;
    Error cause;
    bool closes;
  };
  const Error other = NewError("deadline of the control write");
  // kNone leaves the mux open and kClose closes it, whatever the cause. kAllowStop keeps it open
  // only when the cause is ErrRetransmitterStopped or wraps it, so the cause has to be matched
  // through its chain and not by equality.
  const Case cases[] = {
      {"none", activeWriteCancelPolicy::kNone, other, false},
      {"close", activeWriteCancelPolicy::kClose, other, true},
      {"close on stop", activeWriteCancelPolicy::kClose, ErrRetransmitterStopped, true},
      {"allow stop", activeWriteCancelPolicy::kAllowStop, ErrRetransmitterStopped, false},
      {"allow stop, wrapped", activeWriteCancelPolicy::kAllowStop, Wrap(ErrRetransmitterStopped, "session"), false},
      {"allow stop, other cause", activeWriteCancelPolicy::kAllowStop, other, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      MuxFixture f;
      f.io->block_writes = true;
      auto ctx_pair = WithCancelCause(Context());
      Context ctx = ctx_pair.first;
      auto cancel = ctx_pair.second;
      bool finished = false;
      testing::Go([&, ctx = ctx]() -> awaitable<void> {
        (void)co_await f.mux->write(ctx, testing::B(0x20), true, c.policy);
        finished = true;
      });
      co_await SettleMux();
      // The policies concern a write already inside the carrier, so the case first makes sure that
      // the cancel will find one there.
      EXPECT_EQ(f.io->write_calls, 1) << c.name;
      cancel(c.cause);
      co_await SettleMux();
      EXPECT_EQ(f.mux->Closed(), c.closes) << c.name;
      if (c.closes) {
        EXPECT_EQ(f.mux->terminalError(), c.cause) << c.name;
      }
      // The blocked write is let go and awaited because its coroutine refers to the fixture and to
      // finished, which end with this scope.
      f.io->Release();
      for (int i = 0; i < 100 && !finished; ++i) co_await Yield();
      EXPECT_TRUE(finished) << c.name;
    }));
  }
}

TEST(OpenVPNMux, EarlyUnreachableClosesLaterDropsDoNot) {
  const Error unreachable = SysError("write", std::make_error_code(std::errc::network_unreachable));
  const Error refused = SysError("write", std::make_error_code(std::errc::connection_refused));
  struct Case {
    const char* name;
    Error err;
    bool server_answered;
    bool closes;
  };
  // Only a dropped packet caused by an unreachable network, before any answer from the server,
  // ends the mux. The last case is a plain write error without the dropped wrapper, which closes
  // it even after the server has answered.
  const Case cases[] = {
      {"unreachable before the server", NewPacketDroppedError(unreachable), false, true},
      {"unreachable after the server", NewPacketDroppedError(unreachable), true, false},
      {"refused before the server", NewPacketDroppedError(refused), false, false},
      {"write error", refused, true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      MuxFixture f;
      f.io->write_err = c.err;
      if (c.server_answered) f.mux->markInitialPacketReceived();
      auto r = co_await f.mux->WritePacket({}, testing::B(0x38));
      EXPECT_FALSE(r) << c.name;
      EXPECT_EQ(f.mux->Closed(), c.closes) << c.name;
      if (c.closes && Is(c.err, ErrPacketDropped)) {
        // the cause itself, not the dropped wrapper
        EXPECT_EQ(f.mux->terminalError(), unreachable) << c.name;
        EXPECT_FALSE(Is(r.error(), ErrPacketDropped)) << c.name;
      } else if (!c.closes) {
        EXPECT_TRUE(Is(r.error(), ErrPacketDropped)) << c.name;
      }
    }));
  }
}

}  // namespace
}  // namespace engine::transport::openvpn
