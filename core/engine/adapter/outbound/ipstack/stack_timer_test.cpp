// The stack's own timer loop, on the real event loop: it must wake for the TCP timers it
// armed (here the SYN's retransmission after 1 s) without anyone ticking it by hand.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/packet.h"

namespace engine::adapter::outbound::ipstack {
namespace {

TEST(StackTimerTest, SynIsResentByTheStacksOwnTimer) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto stack = NewIPStack("auto", "", {*Prefix::Parse("10.0.0.2/24")}, 1500);
    EXPECT_TRUE(stack);
    if (!stack) co_return;
    auto s = *stack;
    EXPECT_TRUE(s->Start());
    // Nobody answers: the open is given up after 1.5 s, by which time the stack has resent
    // its SYN once (RFC 6298: after 1 s).
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1500));
    const auto t0 = SteadyClock::now();
    auto r = co_await s->DialTCP(ctx, "tcp", AddrPort(), *AddrPort::Parse("10.0.0.1:80"));
    cancel();
    EXPECT_FALSE(r);
    EXPECT_GE(SteadyClock::now() - t0, std::chrono::milliseconds(1400));
    std::vector<std::vector<uint8_t>> mem(8, std::vector<uint8_t>(200));
    std::vector<std::span<uint8_t>> bufs(mem.begin(), mem.end());
    std::vector<size_t> sizes(bufs.size());
    auto n = s->Read(bufs, sizes, 0);
    EXPECT_TRUE(n);
    int syns = 0;
    for (size_t i = 0; n && i < *n; ++i) {
      listener::tun::packet::View v;
      if (listener::tun::packet::Parse(std::span<const uint8_t>(mem[i].data(), sizes[i]), v) && (v.tcp_flags & 0x02))
        ++syns;
    }
    EXPECT_EQ(syns, 2) << "the first SYN and its retransmission";
    (void)s->Close();
  });
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
