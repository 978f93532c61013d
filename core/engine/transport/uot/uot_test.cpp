#include "core/engine/transport/uot/uot.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::uot {
namespace {

using namespace std::chrono_literals;

// Both versions over one stream: the version-2 request goes once, in front of the first
// datagram; addresses of each kind come back as sent; a datagram longer than the reader's
// buffer is cut and the next one still arrives whole.
TEST(UoT, FramingBothVersions) {
  for (int version : {kVersion1, kVersion2}) {
    SCOPED_TRACE(version);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto [a, b] = common::net::deadline::Pipe();
      NetAddr dest("udp", AddrPort(IP::V4(192, 0, 2, 1), 53));
      auto pc = NewClientConn(a, version, dest);
      NetAddr addrs[] = {
          dest,
          NetAddr("udp", AddrPort(IP::MustParse("2001:db8::7"), 443)),
          NetAddr::Host("udp", "dns.example", 853),
      };
      Spawn([](PacketConnPtr pc, NetAddr a0, NetAddr a1, NetAddr a2) -> awaitable<void> {
        std::vector<uint8_t> big(3000, 9), small = {1, 2, 3};
        EXPECT_TRUE(co_await pc->WriteTo(small, a0));
        EXPECT_TRUE(co_await pc->WriteTo(big, a1));
        EXPECT_TRUE(co_await pc->WriteTo(small, a2));
      }(pc, addrs[0], addrs[1], addrs[2]));
      if (version == kVersion2) {
        auto req = co_await ReadRequest(*b);
        EXPECT_TRUE(req && !req->isConnect && req->destination == dest);
      }
      std::vector<uint8_t> buf(100);
      for (int i = 0; i < 3; ++i) {
        auto d = co_await ReadPacket(*b, buf);
        EXPECT_TRUE(d);
        if (!d) co_return;
        EXPECT_EQ(d->n, i == 1 ? 100u : 3u);
        EXPECT_EQ(d->addr.String(), addrs[i].String());
      }
      // The answer direction has no request in either version.
      std::vector<uint8_t> answer = {7, 7};
      Spawn([](ConnPtr b, std::vector<uint8_t> answer, NetAddr from) -> awaitable<void> {
        EXPECT_TRUE(co_await WritePacket(*b, answer, from));
      }(b, answer, addrs[2]));
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(r && r->n == 2 && r->addr.String() == "dns.example:853");
      (void)pc->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::transport::uot
