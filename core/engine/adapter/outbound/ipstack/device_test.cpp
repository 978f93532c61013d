/*
 * Checks newWireguardDevice, which turns an IP stack into the device a WireGuard tunnel works
 * with. The first test gets glue around a stack that is already running, the second has a closed
 * stack refused, and the third gets a Full stack back as its own device, still to be started. In
 * both working cases Start puts Up into a one-slot event channel, a second Start adds nothing, and
 * Close may be repeated. The bodies are coroutines, so they use EXPECT and co_return: the plain
 * return inside ASSERT does not compile there.
 */
#include "core/engine/adapter/outbound/ipstack/device.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::outbound::ipstack {
namespace {

TEST(WireguardDeviceGlueTest, StartsTheStackSendsOneEventClosesOnce) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto stack = NewIPStack("auto", "", {*Prefix::Parse("10.0.0.2/24")}, 1408);
    EXPECT_TRUE(stack);
    if (!stack) co_return;
    auto dev = newWireguardDevice(*stack);
    EXPECT_TRUE(dev);
    if (!dev) co_return;
    // The stack runs already: a dial sends its SYN toward the tunnel.
    Spawn([](std::shared_ptr<Stack> s) -> awaitable<void> {
      (void)co_await s->DialTCP(Context(), "tcp", AddrPort(), *AddrPort::Parse("10.0.0.1:80"));
    }(*stack));
    EXPECT_TRUE(co_await (*stack)->WaitOutput());
    auto events = (*dev)->Events();
    EXPECT_EQ(events->Capacity(), 1u);
    EXPECT_EQ(events->Size(), 0u) << "no event before Start";
    EXPECT_TRUE((*dev)->Start());
    EXPECT_TRUE((*dev)->Start());  // the slot is full: dropped, not waited for
    EXPECT_EQ(events->Size(), 1u);
    auto e = co_await events->Receive();
    EXPECT_TRUE(e && *e == DeviceEvent::Up);
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE(events->Closed());
    // Up was taken out before Close, so the closed channel has nothing left and Receive yields an
    // empty result instead of waiting.
    auto none = co_await events->Receive();
    EXPECT_FALSE(none);
    // The stack ended with the device.
    auto r = co_await (*stack)->DialTCP(Context(), "tcp", AddrPort(), *AddrPort::Parse("10.0.0.1:80"));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(IsClosed(r.error())) << r.error().Message();
    }
  });
}

TEST(WireguardDeviceGlueTest, ClosedStackFailsTheGlue) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto stack = NewIPStack("mips", "reno", {*Prefix::Parse("10.0.0.2/24")}, 1280);
    EXPECT_TRUE(stack);
    if (!stack) co_return;
    (void)(*stack)->Close();
    // The stack is started inside this call, so the earlier Close shows up here as an error and
    // not at a later Start.
    auto dev = newWireguardDevice(*stack);
    EXPECT_FALSE(dev) << "a stack that cannot start makes no device";
  });
}

TEST(WireguardDeviceGlueTest, FullStackIsItsOwnDevice) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto stack = NewIPStack("gvisor", "bbr", {*Prefix::Parse("10.0.0.2/24")}, 1420);
    EXPECT_TRUE(stack);
    if (!stack) co_return;
    EXPECT_EQ((*stack)->Kind(), StackKind::Full);
    EXPECT_EQ(*(*stack)->Name(), "gvisor");
    auto dev = newWireguardDevice(*stack);
    EXPECT_TRUE(dev);
    if (!dev) co_return;
    EXPECT_EQ(std::dynamic_pointer_cast<Stack>(*dev), *stack) << "returned unchanged, no glue";
    EXPECT_EQ((*dev)->IPStack(), *stack);
    EXPECT_EQ((*dev)->File(), -1);
    auto events = (*dev)->Events();
    EXPECT_TRUE(events);
    if (!events) co_return;
    EXPECT_EQ(events->Capacity(), 1u);
    EXPECT_EQ(events->Size(), 0u) << "not started by the glue";
    // The device's Start is the stack's: it brings it up and raises the event.
    EXPECT_TRUE((*dev)->Start());
    EXPECT_TRUE((*dev)->Start());
    EXPECT_EQ(events->Size(), 1u);
    // The lambda captures nothing and takes the stack by value: the closure is gone after this
    // statement, while the parameter stays in the coroutine's frame and keeps the stack alive for
    // the dial.
    Spawn([](std::shared_ptr<Stack> s) -> awaitable<void> {
      (void)co_await s->DialTCP(Context(), "tcp", AddrPort(), *AddrPort::Parse("10.0.0.1:80"));
    }(*stack));
    EXPECT_TRUE(co_await (*dev)->WaitOutput());
    std::vector<uint8_t> mem(200);
    std::span<uint8_t> buf(mem);
    size_t size = 0;
    // One buffer and one size make a batch of one packet. Offset 4 leaves mem[0] to mem[3] free in
    // front of it, and size counts the packet alone: 52 bytes, not 56.
    auto n = (*dev)->Read(std::span<const std::span<uint8_t>>(&buf, 1), std::span<size_t>(&size, 1), 4);
    EXPECT_TRUE(n && *n == 1);
    EXPECT_EQ(size, 20u + 20u + 12u) << "IPv4 header, TCP header, SYN options";
    EXPECT_EQ(mem[4] >> 4, 4) << "the packet starts at the offset";
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE(events->Closed());
    // Unlike in the first test, Up was left in the slot, so closing must not drop it: the first
    // Receive returns it and the second finds the end.
    auto e = co_await events->Receive();
    EXPECT_TRUE(e && *e == DeviceEvent::Up) << "the unread event is still delivered";
    auto none = co_await events->Receive();
    EXPECT_FALSE(none);
  });
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
