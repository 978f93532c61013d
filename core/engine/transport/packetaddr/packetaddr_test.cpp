/*
 * Compares encoded addresses with wire bytes written by hand, parses the same bytes back, and
 * checks that malformed ones are refused.
 */
#include "core/engine/transport/packetaddr/packetaddr.h"

#include <gtest/gtest.h>

namespace engine::transport::packetaddr {
namespace {

TEST(PacketAddr, Addresses) {
  struct Case {
    NetAddr addr;
    std::vector<uint8_t> wire;
  };
  // The port comes first, high byte first: 443 is 1 * 256 + 187, hence {1, 187}.
  const Case cases[] = {
      {NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)), {0, 53, 1, 192, 0, 2, 1}},
      {NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 1)),
       {0, 1, 2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {NetAddr::Host("udp", "a.example", 443), {1, 187, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
  };
  for (const auto& c : cases) {
    uint8_t out[300];
    auto n = PutAddress(out, c.addr);
    ASSERT_TRUE(n) << c.addr.String();
    EXPECT_EQ(std::vector<uint8_t>(out, out + *n), c.wire) << c.addr.String();
    auto back = ParseAddress(c.wire);
    ASSERT_TRUE(back) << c.addr.String();
    EXPECT_EQ(back->first.String(), c.addr.String());
    EXPECT_EQ(back->second, c.wire.size());
  }
  // In order: no type byte, an IPv4 address cut after one byte, an empty name, a name of 4 bytes
  // with one present, and a type outside 1 to 3.
  const std::vector<uint8_t> bad[] = {{0, 53}, {0, 53, 1, 1}, {0, 53, 3, 0}, {0, 53, 3, 4, 'a'}, {0, 53, 7, 1, 1, 1, 1}};
  for (const auto& b : bad) EXPECT_FALSE(ParseAddress(b)) << b.size();
  EXPECT_EQ(MagicDestination().String(), "sp.packet-addr.v2fly.arpa:443");
}

}  // namespace
}  // namespace engine::transport::packetaddr
