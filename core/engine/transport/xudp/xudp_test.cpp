/*
 * Checks the address codec against hand-written bytes in both directions, then the client flow's
 * reader against frames fed through an in-memory pipe. The reader test encodes its frames with
 * EncodeFrame, so it exercises that function along with ReadFrom. Malformed metadata gets a second
 * pipe, because the first flow has already reached its end.
 */
#include "core/engine/transport/xudp/xudp.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::xudp {
namespace {

using namespace std::chrono_literals;

bool XudpTestRun(Duration limit, std::function<awaitable<void>()> fn) { return RunFor(limit, std::move(fn)); }

TEST(XUDP, Addresses) {
  struct Case {
    NetAddr addr;
    std::vector<uint8_t> wire;
  };
  // Ports are big-endian: 443 is 1 * 256 + 187, hence the bytes 1, 187.
  const Case cases[] = {
      {NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)), {0, 53, 1, 192, 0, 2, 1}},
      {NetAddr::Host("udp", "a.example", 443), {1, 187, 2, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
      {NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 1)),
       {0, 1, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // Larger than the 259 bytes PutAddress may write.
    uint8_t out[300];
    auto n = PutAddress(out, c.addr);
    ASSERT_TRUE(n) << c.addr.String();
    EXPECT_EQ(std::vector<uint8_t>(out, out + *n), c.wire) << c.addr.String();
    auto back = ParseAddress(c.wire);
    ASSERT_TRUE(back) << c.addr.String();
    EXPECT_EQ(back->first.String(), c.addr.String());
    EXPECT_EQ(back->second, c.wire.size());
  }
  // In order: no type byte, an IPv4 address two bytes short, an empty name, a name shorter than
  // its length byte says, and an unknown type.
  const std::vector<uint8_t> bad[] = {{0, 53}, {0, 53, 1, 1, 2}, {0, 53, 2, 0}, {0, 53, 2, 5, 'a'}, {0, 53, 9, 1, 2, 3, 4}};
  for (const auto& b : bad) EXPECT_FALSE(ParseAddress(b)) << b.size();
}

// The client's reader: keep-alive frames and frames without data are skipped, a Keep frame
// names the source, a long datagram is cut to the buffer, End ends the flow, and a metadata
// length under 4 is an error.
TEST(XUDP, ReaderFrames) {
  EXPECT_TRUE(XudpTestRun(5s, [&]() -> awaitable<void> {
    auto [a, b] = common::net::deadline::Pipe();
    NetAddr dest("udp", AddrPort(IP::V4(192, 0, 2, 1), 53));
    NetAddr other = NetAddr::Host("udp", "dns.example", 853);
    auto pc = NewPacketConn(a, dest, {});
    std::vector<uint8_t> wire;
    auto add = [&](Frame f) {
      auto e = EncodeFrame(f);
      EXPECT_TRUE(e);
      if (e) wire.insert(wire.end(), e->begin(), e->end());
    };
    // The keep-alive has a data byte, so this also checks that the byte is consumed and the
    // following frame is still found.
    add({0, kStatusKeepAlive, kOptionData, {}, {}, {1}});
    add({0, kStatusKeep, 0, other, {}, {}});
    add({0, kStatusKeep, kOptionData, {}, {}, {1, 2, 3}});
    // 300 bytes against the 100-byte buffer below takes the cutting path; the End frame after it
    // is recognised only if the other 200 were drained.
    add({0, kStatusKeep, kOptionData, other, {}, std::vector<uint8_t>(300, 7)});
    add({0, kStatusEnd, 0, {}, {}, {}});
    // Written from its own coroutine, so the test can read while the write is still in progress.
    Spawn([](ConnPtr b, std::vector<uint8_t> wire) -> awaitable<void> { (void)co_await b->Write(wire); }(b, wire));
    std::vector<uint8_t> buf(100);
    auto d1 = co_await pc->ReadFrom(buf);
    // The data-less Keep frame named its address already.
    EXPECT_TRUE(d1 && d1->n == 3 && d1->addr.String() == other.String());
    auto d2 = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(d2 && d2->n == 100 && buf[99] == 7);
    auto end = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(!end && Is(end.error(), ErrEOF));
    (void)pc->Close();

    auto [c, d] = common::net::deadline::Pipe();
    auto pc2 = NewPacketConn(c, dest, {});
    // The frame is sent as raw bytes because EncodeFrame cannot produce metadata shorter than four
    // bytes.
    Spawn([](ConnPtr d) -> awaitable<void> {
      std::vector<uint8_t> bad = {0, 2, 0, 0};
      (void)co_await d->Write(bad);
    }(d));
    auto r = co_await pc2->ReadFrom(buf);
    EXPECT_TRUE(!r && r.error().Message() == "xudp: invalid metadata length 2");
    (void)pc2->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::xudp
