/*
 * Pins the exact error texts of ipStackNetDialer, whole string by whole string, since a changed
 * word or wrapping would fail a case. The cases run from addresses that do not parse, through
 * networks that are neither tcp nor udp, to dials the stack itself refuses.
 */
#include "core/engine/adapter/outbound/ipstack/netdialer.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::outbound::ipstack {
namespace {

TEST(IPStackNetDialerTest, Errors) {
  // With an IPv4 prefix only, the fd00:: cases for tcp6 and udp pass the dialer's own checks and
  // fail inside the stack.
  auto stack = NewIPStack("mips", "", {*Prefix::Parse("10.0.0.2/24")}, 1400);
  ASSERT_TRUE(stack) << stack.error().Message();
  auto d = std::make_shared<ipStackNetDialer>(*stack);
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  } cases[] = {
      {"tcp", "example.com:80", "invalid address \"example.com:80\": ParseAddr(\"example.com\"): not an IP address"},
      {"udp", "10.0.0.1", "invalid address \"10.0.0.1\": missing port"},
      {"tcp", "10.0.0.1:http", "invalid address \"10.0.0.1:http\": invalid port \"http\""},
      {"ip4", "10.0.0.1:80", "invalid network \"ip4\""},
      {"unix", "[fd00::1]:80", "invalid network \"unix\""},
      // The stack has no IPv6 address.
      {"tcp6", "[fd00::1]:80", "dial tcp6 fd00::1: the stack has no IPv6 address"},
      {"udp", "[fd00::1]:53", "dial udp fd00::1: the stack has no IPv6 address"},
  };
  RunUntilComplete([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address);
      // No case reaches a peer: each must come back with an error.
      auto r = co_await d->DialContext(Context(), c.network, c.address);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
  });
  (void)(*stack)->Close();
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
