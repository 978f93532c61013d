// The stacks as the TUN listener makes them: installed under their names, over a packet
// descriptor (a socket pair standing in for the adapter), with the congestion controller the
// options name.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "core/engine/listener/tun/ipstack/ipstack.h"
#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;

class PairDevice final : public Device {
 public:
  PairDevice(int fd, uint32_t mtu) : fd_(fd) {
    o_.MTU = mtu;
    // The system stack's listener binds the adapter's address: loopback stands in for it.
    o_.Inet4Address = {*Prefix::Parse("127.0.0.1/8")};
  }
  ~PairDevice() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }
  const DeviceOptions& Options() const override { return o_; }
  Result<void> Close() override { return Ok(); }

 private:
  int fd_;
  std::string name_ = "pair";
  DeviceOptions o_;
};

struct PairRig {
  PairRig() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    device = std::make_shared<PairDevice>(sv[0], 1500);
    peer = sv[1];
    handler = std::make_shared<testing::FakeHandler>();
  }
  ~PairRig() { ::close(peer); }
  StackOptions Options(std::string cc = "") {
    StackOptions o;
    o.Device = device;
    o.TunOptions.MTU = 1500;
    o.Handler = handler;
    o.UDPTimeout = 300s;
    o.ICMPTimeout = 10s;
    o.CongestionController = std::move(cc);
    return o;
  }
  std::shared_ptr<PairDevice> device;
  int peer = -1;
  std::shared_ptr<testing::FakeHandler> handler;
};

// The next packet the stack writes into the adapter, waiting for it on the loop.
awaitable<std::vector<uint8_t>> NextPacket(int fd) {
  boost::asio::posix::stream_descriptor sd(Loop(), ::dup(fd));
  std::vector<uint8_t> b(65536);
  for (;;) {
    ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) {
      b.resize(size_t(n));
      co_return b;
    }
    auto [ec] = co_await sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::vector<uint8_t>{};
  }
}

TEST(IpstackStack, InstalledNamesAndCongestionControllers) {
  Install();
  struct Case {
    const char* stack;
    const char* cc;
    bool ok;
  };
  const Case cases[] = {
      {"gvisor", "", true},      {"mixed", "", true},      {"mips", "reno", true},   {"mips", "CUBIC", true},
      {"mips", "bbr", true},     {"gvisor", "bbr3", true}, {"mips", "vegas", false},
  };
  for (const auto& c : cases) {
    PairRig rig;
    auto s = NewStack(c.stack, rig.Options(c.cc));
    EXPECT_EQ(s.has_value(), c.ok) << c.stack << " " << c.cc;
    if (!s) {
      EXPECT_EQ(s.error().Message(), std::string("unknown congestion controller: ") + c.cc);
    }
  }
}

TEST(IpstackStack, PacketsThroughTheAdapter) {
  struct Case {
    const char* stack;
    bool tcp;  // the stack's own TCP answers the SYN
  };
  const Case cases[] = {{"gvisor", true}, {"mips", true}, {"mixed", false}};
  Install();
  for (const auto& c : cases) {
    PairRig rig;
    auto s = NewStack(c.stack, rig.Options("reno"));
    ASSERT_TRUE(s.has_value()) << c.stack;
    ASSERT_TRUE((*s)->Start().has_value()) << c.stack;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto udp = testing::UdpPacket(*AddrPort::Parse("198.18.0.1:5000"), *AddrPort::Parse("203.0.113.1:53"), "q");
      EXPECT_EQ(::send(rig.peer, udp.data(), udp.size(), 0), ssize_t(udp.size()));
      testing::Client cl{*AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:80")};
      SegmentOut syn;
      syn.mss = 1460;
      auto p = cl.Segment(kSyn, {}, syn);
      EXPECT_EQ(::send(rig.peer, p.data(), p.size(), 0), ssize_t(p.size()));
      auto reply = co_await NextPacket(rig.peer);
      Segment seg;
      EXPECT_TRUE(testing::ParseOut(reply, seg));
      if (!c.tcp) {
        // "mixed": the system stack's NAT sends the SYN on to its own listener.
        packet::View v;
        EXPECT_TRUE(packet::Parse(reply, v));
        EXPECT_EQ(seg.flags, kSyn);
        EXPECT_EQ(v.dst, IP::MustParse("127.0.0.1"));
        // The system stack's packet thread hands the datagram to the loop, where it is
        // already queued: it reaches the user-space UDP, within the run's time-out.
        while (rig.handler->packets.empty()) co_await Yield();
        EXPECT_EQ(rig.handler->packets.size(), 1u) << "the datagram went to the user-space UDP";
        co_return;
      }
      EXPECT_EQ(seg.flags, kSyn | kAck);
      EXPECT_EQ(seg.mss, 1460);
      EXPECT_EQ(rig.handler->packets.size(), 1u) << "the datagram read before the SYN reached the handler";
      // The SYN-ACK is sent again by the timer when the client stays silent.
      auto again = co_await NextPacket(rig.peer);
      Segment seg2;
      EXPECT_TRUE(testing::ParseOut(again, seg2));
      EXPECT_EQ(seg2.flags, kSyn | kAck);
      EXPECT_EQ(seg2.seq, seg.seq);
    })) << c.stack;
    EXPECT_TRUE((*s)->Close().has_value());
  }
}

}  // namespace
}  // namespace engine::listener::tun::ipstack
