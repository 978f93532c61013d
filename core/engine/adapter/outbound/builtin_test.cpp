/*
 * Exercises the built-in adapters end to end: direct over a real loopback socket, reject and its
 * delayed drop form on streams that carry nothing, and rematch on metadata alone. Each test builds
 * its adapter, dials with a metadata record inside RunFor, and checks both the stream and what the
 * dial changed in the record. The drop test replaces the sleep function, so it never waits for
 * real time.
 */
#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/reject.h"
#include "core/engine/adapter/outbound/rematch.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// Echoes one connection's bytes back.
awaitable<void> EchoOnce(TCPListener& l) {
  // The listener is held by reference and has to outlive this coroutine. A read error, end of
  // stream included, or a failed write ends the loop.
  auto c = co_await l.Accept();
  if (!c) co_return;
  uint8_t buf[1024];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    if (!co_await (*c)->Write(std::span<const uint8_t>(buf, *n))) break;
  }
  (void)(*c)->Close();
}

// First proves that bytes travel both ways, then reuses the live connection's local address as the
// source of a second request to trigger the loop guard.
TEST(Direct, EchoAndLoopGuard) {
  // Port 0 lets the system choose a free port; the real one is read back from the listener below.
  auto l = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(l);
  auto d = NewDirect();
  EXPECT_TRUE(d->IsL3Protocol(Metadata{}));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Spawn(EchoOnce(**l));
    auto m = std::make_shared<Metadata>();
    m->DstIP = IP::MustParse("127.0.0.1");
    m->DstPort = (*l)->Addr().Port();
    auto c = co_await d->DialContext({}, m);
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
    std::string msg = "ping through direct";
    EXPECT_TRUE(co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    std::vector<uint8_t> back(msg.size());
    // TCP may deliver the echo in pieces, so the read goes on until the whole message is there.
    EXPECT_TRUE(co_await ReadFull(**c, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), msg);

    // A request whose source is our own outgoing socket is the engine dialling itself.
    auto loop = std::make_shared<Metadata>(*m);
    // Taken while the connection is open, since the guard test needs the address the outgoing
    // socket really uses.
    NetAddr local = (*c)->LocalAddr();
    loop->SrcIP = local.IPValue();
    loop->SrcPort = local.Port();
    auto refused = co_await d->DialContext({}, loop);
    EXPECT_TRUE(!refused && Is(refused.error(), ErrRejectLoopback));
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "reject loopback connection to: " + m->RemoteAddress());
    }
    (void)(*c)->Close();
    c->reset();
    // Once that connection is gone its address is free again: the guard lets it through
    // (and the refused port is closed, so the dial itself fails differently).
    auto again = co_await d->DialContext({}, loop);
    EXPECT_TRUE(again || !Is(again.error(), ErrRejectLoopback));
  }));
}

// Reads end at once with EOF and writes claim full success, so a rejected client sees a quiet
// close instead of an error.
TEST(Reject, NopStreamsAndPackets) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = NewReject();
    auto c = co_await r->DialContext({}, std::make_shared<Metadata>());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    uint8_t b[8];
    auto n = co_await (*c)->Read(b);
    EXPECT_TRUE(!n && Is(n.error(), ErrEOF));
    auto m = std::make_shared<Metadata>();
    m->Host = "blocked.test";
    auto p = co_await r->ListenPacketContext({}, m);
    EXPECT_TRUE(p.has_value());
    // A destination known only by name gets the unspecified address, so the packet flow has a
    // valid IP without any lookup; the write below uses it.
    EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
    if (!p) co_return;
    auto w = co_await (*p)->WriteTo(std::span<const uint8_t>(b, 5), NetAddr("udp", AddrPort(m->DstIP, 53)));
    EXPECT_TRUE(w && *w == 5);
    auto rd = co_await (*p)->ReadFrom(b);
    EXPECT_TRUE(!rd && Is(rd.error(), ErrEOF));
  }));
  EXPECT_EQ(NewPass()->Type(), AdapterType::Pass);
  EXPECT_EQ(NewPassRule()->Name(), "PASS-RULE");
}

// Holds the stream by value so it lives through the read. The result is stored before Done, so
// whoever returns from Wait sees it; flag and group must outlive the coroutine.
awaitable<void> ReadToEnd(constant::ConnPtr c, bool* done, WaitGroup* wg) {
  uint8_t b[4];
  auto r = co_await c->Read(b);
  *done = !r && Is(r.error(), ErrEOF);
  wg->Done();
}

TEST(Reject, DropWaitsOnTheClockAndEndsOnClose) {
  // A fake clock: the drop wait is recorded and released by the test or by the stream's close.
  std::vector<Duration> asked;
  WaitQueue released;
  bool fire = false;
  // The loop checks its condition again after each wake-up and ends when the test fires the clock
  // or the stream's context is done. Both endings return Ok, so the reader sees EOF either way.
  DropSleep fake = [&](Context ctx, Duration d) -> awaitable<Result<void>> {
    asked.push_back(d);
    while (!fire && !ctx.Done()) (void)co_await released.Wait(ctx);
    co_return Ok();
  };
  auto drop = NewRejectDrop(fake);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto c1 = co_await drop->DialContext({}, std::make_shared<Metadata>());
    auto c2 = co_await drop->DialContext({}, std::make_shared<Metadata>());
    EXPECT_TRUE(c1 && c2);
    if (!c1 || !c2) co_return;
    bool done1 = false, done2 = false;
    WaitGroup wg;
    wg.Add(2);
    Spawn(ReadToEnd(*c1, &done1, &wg));
    Spawn(ReadToEnd(*c2, &done2, &wg));
    // Gives both readers a turn to reach the fake sleep, which records one requested duration per
    // stream.
    co_await Yield();
    EXPECT_FALSE(done1 || done2);  // both are held
    EXPECT_EQ(asked.size(), 2u);
    (void)(*c2)->Close();  // closing ends its wait early
    while (!done2) co_await Yield();
    EXPECT_FALSE(done1);
    // The flag must be set before the notification; a waiter woken while it is still false would
    // go back to waiting.
    fire = true;  // the clock reaches 60 s
    released.NotifyAll();
    co_await wg.Wait();
    EXPECT_TRUE(done1);
  }));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], kDropWait);
  EXPECT_EQ(kDropWait, 60s);
}

// Having no target at all is an error, but a sub-rule set to the empty string counts as given:
// dialing then overwrites "old" with "". No rematch name was given, so "keep" stays.
TEST(Rematch, TargetsAndErrors) {
  RematchOption none;
  none.Name = "rm";
  auto bad = NewRematch(none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rematch rm requires at least one of target-rematch-name or target-sub-rule");

  RematchOption emptySub;
  emptySub.Name = "rm";
  emptySub.TargetSubRule = "";
  auto rm = NewRematch(emptySub);
  ASSERT_TRUE(rm);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto m = std::make_shared<Metadata>();
    m->SpecialRules = "old";
    m->RematchName = "keep";
    auto c = co_await (*rm)->DialContext({}, m);
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ(m->SpecialRules, "");
    EXPECT_EQ(m->RematchName, "keep");
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
