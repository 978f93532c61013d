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
    auto dev = newWireguardDevice(*stack);
    EXPECT_FALSE(dev) << "a stack that cannot start makes no device";
  });
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
