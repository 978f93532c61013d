// A device that coalesces what it receives (a TUN with offload) hands the stack TCP segments
// beyond its MTU: each is taken whole, in order, and acknowledged as one, on both families
// and both kinds of stack; a UDP datagram beyond the MTU still is not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"

namespace engine::adapter::outbound::ipstack {
namespace {

namespace net = listener::tun::ipstack;
namespace pkt = listener::tun::packet;
using net::testing::Client;
using net::testing::ParseOut;

// The packets the stack has sent, each whole.
std::vector<std::vector<uint8_t>> Drain(Stack& s) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> mem(70000);
  std::span<uint8_t> buf(mem);
  size_t size = 0;
  for (;;) {
    auto n = s.Read(std::span<const std::span<uint8_t>>(&buf, 1), std::span<size_t>(&size, 1), 0);
    if (!n || *n == 0) return out;
    out.emplace_back(mem.begin(), mem.begin() + long(size));
  }
}

// The packets handed in at `offset`, as a device with a header of its own hands them over.
void Feed(Stack& s, const std::vector<std::vector<uint8_t>>& packets, size_t offset) {
  std::vector<std::vector<uint8_t>> mem;
  std::vector<std::span<uint8_t>> bufs;
  for (const auto& p : packets) {
    mem.emplace_back(offset, 0xee);
    mem.back().insert(mem.back().end(), p.begin(), p.end());
  }
  for (auto& m : mem) bufs.emplace_back(m);
  EXPECT_TRUE(s.Write(bufs, offset));
}

std::string Pattern(size_t n, char base) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char(base + i % 23);
  return s;
}

TEST(LargeSegmentTest, TakenWholeAndAcknowledgedOnce) {
  struct Case {
    const char* mode;
    const char* peer;
    size_t offset;
  } cases[] = {
      {"mips", "10.0.0.1:80", 10},
      {"mips", "[fd00::1]:80", 0},
      {"gvisor", "10.0.0.1:80", 16},
      {"gvisor", "[fd00::1]:80", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.peer);
    const bool finished = RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
      auto stack = NewIPStack(c.mode, "", {*Prefix::Parse("10.0.0.2/24"), *Prefix::Parse("fd00::2/64")}, 1500);
      EXPECT_TRUE(stack);
      if (!stack) co_return;
      auto s = *stack;
      EXPECT_TRUE(s->Start());
      const AddrPort peer_addr = *AddrPort::Parse(c.peer);
      ConnPtr conn;
      common::net::deadline::Event dialed;
      Spawn([](std::shared_ptr<Stack> s, AddrPort to, ConnPtr* conn, common::net::deadline::Event* dialed)
                -> awaitable<void> {
        auto r = co_await s->DialTCP(Context(), "tcp", AddrPort(), to);
        EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        if (r) *conn = *r;
        dialed->Fire();
      }(s, peer_addr, &conn, &dialed));
      EXPECT_TRUE(co_await s->WaitOutput());
      auto syn = Drain(*s);
      EXPECT_EQ(syn.size(), 1u);
      if (syn.size() != 1) co_return;
      net::Segment ss;
      pkt::View sv;
      EXPECT_TRUE(ParseOut(syn[0], ss, &sv));
      Client peer;
      peer.src = AddrPort(sv.dst, ss.dst_port);
      peer.dst = AddrPort(sv.src, ss.src_port);
      peer.seq = 5000;
      peer.ack = ss.seq + 1;
      net::SegmentOut opts;
      opts.mss = 1460;
      opts.wscale = 7;
      opts.sack_permitted = true;
      Feed(*s, {peer.Segment(net::kSyn | net::kAck, {}, opts)}, c.offset);
      peer.seq += 1;
      co_await common::net::deadline::WaitAny(&dialed);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      (void)Drain(*s);  // the handshake's acknowledgement
      // Two segments of 40 000 and 24 000 bytes in one burst, each beyond the MTU, as the
      // kernel's segmentation offload leaves them.
      const std::string first = Pattern(40000, 'a'), second = Pattern(24000, 'A');
      auto p1 = peer.Segment(net::kAck, first);
      peer.seq += uint32_t(first.size());
      auto p2 = peer.Segment(net::kAck | net::kPsh, second);
      peer.seq += uint32_t(second.size());
      EXPECT_GT(p1.size(), 1500u);
      Feed(*s, {p1, p2}, c.offset);
      auto acks = Drain(*s);
      EXPECT_EQ(acks.size(), 1u) << "the burst is acknowledged once";
      if (!acks.empty()) {
        net::Segment a;
        EXPECT_TRUE(ParseOut(acks.back(), a));
        EXPECT_EQ(a.ack, peer.seq);
        EXPECT_EQ(a.sack_count, 0);
      }
      std::string got;
      std::vector<uint8_t> b(100000);
      while (got.size() < first.size() + second.size()) {
        auto n = co_await conn->Read(b);
        EXPECT_TRUE(n);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      EXPECT_TRUE(got == first + second) << "the bytes in order";
      // A UDP datagram beyond the MTU that is not in fragments is no coalesced segment.
      auto sock = co_await s->ListenUDP(Context(), "udp", AddrPort(IP(), 4000));
      EXPECT_TRUE(sock);
      const IP local = peer_addr.Addr().Is6() ? IP::MustParse("fd00::2") : IP::MustParse("10.0.0.2");
      auto big = net::testing::UdpPacket(peer_addr, AddrPort(local, 4000), std::string(3000, 'u'));
      auto small = net::testing::UdpPacket(peer_addr, AddrPort(local, 4000), "fits");
      Feed(*s, {big, small}, c.offset);
      if (sock) {
        std::vector<uint8_t> d(4000);
        auto r = co_await (*sock)->ReadFrom(d);
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(std::string(d.begin(), d.begin() + long(r->n)), "fits");
        }
      }
      (void)conn->Close();
      (void)s->Close();
    });
    EXPECT_TRUE(finished) << "what was fed in never reached the reader";
  }
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
