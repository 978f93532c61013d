/*
 * Exercises the packet adapters with real loopback UDP sockets and with two in-memory fakes. Each
 * fake offers one optional read interface and refuses the plain ReadFrom, so a read succeeds only
 * if the adapter picked that interface. The coroutine tests run inside RunFor and build an
 * adapter, drive it through WaitReadFrom or the write calls, then inspect the result or the fake's
 * own record. The remaining tests cover the lifetime of an owner tied to an adapter and the rules
 * for domain names.
 */
#include "core/engine/common/net/packet/packet.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net::packet {
namespace {

using namespace std::chrono_literals;

// Borrows the characters without copying, so the text must outlive every use of the span. The
// string literals passed here do.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(EnhancePacketConn, UDPDatagramsInPooledMemory) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(a && b);
    // A failed EXPECT only records the failure, and gtest's ASSERT macros use a plain return,
    // which a coroutine can't contain. The explicit exit keeps the lines below from dereferencing
    // a failed result.
    if (!a || !b) co_return;
    auto ea = NewEnhancePacketConn(*a);
    EXPECT_EQ(ea->Upstream(), *a);
    EXPECT_EQ(NewEnhancePacketConn(ea), ea) << "no second adapter";
    // Both sockets bind port 0, so the port the kernel chose is known only by asking the socket.
    auto to = (*a)->LocalAddr();
    EXPECT_TRUE(co_await (*b)->WriteTo(Bytes("hello"), to));
    EXPECT_TRUE(co_await (*b)->WriteTo({}, to));
    auto p = co_await ea->WaitReadFrom();
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(std::string(p->data.Bytes().begin(), p->data.Bytes().end()), "hello");
      EXPECT_TRUE(p->data.Owned());
      EXPECT_EQ(p->data.Cap(), 16384u);
      EXPECT_EQ(p->addr.Port(), (*b)->LocalAddr().Port());
    }
    // The empty datagram was sent second, so it is read second: the result itself is a success
    // while its data tests false.
    auto empty = co_await ea->WaitReadFrom();
    EXPECT_TRUE(empty && !empty->data) << "a zero-byte datagram gives no data and no error";
  }));
}

// A packet connection that offers buffer reads of the exact datagram size.
class WithBuffer final : public PacketConn, public WithBufferPacketConn {
 public:
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrUnsupported; }
  awaitable<Result<Datagram>> ReadFromWithBuffer(BufferProvider* p) override {
    // Asks for exactly the pending datagram's size, 3000 bytes in the test below; the copy relies
    // on getting at least that much.
    auto mem = p->Provide(next.size());
    std::copy(next.begin(), next.end(), mem.begin());
    co_return Datagram{next.size(), NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 5))};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::string next;
};

// A buffer packet connection whose sources may be domain names; writes record overlap.
class Addressed final : public PacketConn, public buf::BufferPacketConn {
 public:
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrUnsupported; }
  awaitable<Result<NetAddr>> ReadPacket(buf::Buffer* b) override {
    b->Write(Bytes("pkt"));
    co_return from;
  }
  // Both write forms go through Slow, so an overlap between a WritePacket and a WriteTo is caught
  // as well as one between two calls of the same form.
  awaitable<Result<void>> WritePacket(buf::Buffer, NetAddr) override {
    co_await Slow();
    co_return Ok();
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override {
    co_await Slow();
    co_return b.size();
  }
  // Holds the flag across two yields, giving other tasks a chance to enter; one that does finds it
  // set and fails the check. The count rises only after the yields, so it counts finished writes.
  awaitable<void> Slow() {
    EXPECT_FALSE(writing) << "two writes overlap";
    writing = true;
    co_await Yield();
    co_await Yield();
    writing = false;
    writes++;
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  NetAddr from;
  bool writing = false;
  int writes = 0;
};

TEST(EnhancePacketConn, FormsByCapability) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto wb = std::make_shared<WithBuffer>();
    // Differs from the 16384-byte capacity the UDP test expects, so a capacity of 3000 shows that
    // the memory was sized for the datagram.
    wb->next = std::string(3000, 'q');
    auto e = NewEnhancePacketConn(wb);
    auto p = co_await e->WaitReadFrom();
    EXPECT_TRUE(p && p->data.Len() == 3000 && p->data.Cap() == 3000) << "memory of the datagram's size";

    struct Case {
      NetAddr from;
      bool keeps_name;
    };
    const Case cases[] = {
        {NetAddr::Host("udp", "dns.example", 53), true},
        {NetAddr("socks", AddrPort(IP::V4(8, 8, 8, 8), 53)), false},
    };
    for (const auto& c : cases) {
      auto ad = std::make_shared<Addressed>();
      ad->from = c.from;
      auto ea = NewEnhancePacketConn(ad);
      EXPECT_NE(dynamic_cast<buf::BufferPacketConn*>(ea.get()), nullptr);
      auto got = co_await ea->WaitReadFrom();
      EXPECT_TRUE(got);
      if (!got) continue;
      EXPECT_EQ(got->data.Len(), 3u);
      if (c.keeps_name) {
        EXPECT_EQ(got->addr.HostName(), "dns.example");
      } else {
        EXPECT_EQ(got->addr.Network(), "udp");
        EXPECT_EQ(got->addr.String(), "8.8.8.8:53");
      }
    }
  }));
}

TEST(EnhancePacketConn, ThreadSafeWritesNeverOverlap) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto ad = std::make_shared<Addressed>();
    auto ts = NewThreadSafePacketConn(ad);
    // A caller that went around this layer to the connection below would also go around its write
    // ordering.
    EXPECT_FALSE(ts->WriterReplaceable());
    auto* bpc = dynamic_cast<buf::BufferPacketConn*>(ts.get());
    EXPECT_NE(bpc, nullptr);
    WaitGroup wg;
    for (int i = 0; i < 4; i++) {
      wg.Add();
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine frame; captures would die with the temporary lambda while the task was still
      // suspended. Tasks 1 and 3 use WriteTo, 0 and 2 WritePacket.
      Spawn([](EnhancePacketConnPtr ts, buf::BufferPacketConn* bpc, int i, WaitGroup* wg) -> awaitable<void> {
        if (i % 2) EXPECT_TRUE(co_await ts->WriteTo(Bytes("a"), NetAddr()));
        else EXPECT_TRUE(co_await bpc->WritePacket(buf::NewPacket(), NetAddr()));
        wg->Done();
      }(ts, bpc, i, &wg));
    }
    // The tasks hold a pointer to this frame's wait group, so the frame must outlast them; the
    // count is final only after this.
    co_await wg.Wait();
    EXPECT_EQ(ad->writes, 4);
  }));
}

TEST(EnhancePacketConn, RefFormKeepsOwnerAlive) {
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> weak = owner;
  auto ad = std::make_shared<Addressed>();
  // The move leaves the adapter with the only strong reference, so the weak pointer shows exactly
  // how long it keeps the owner.
  auto ref = NewRefPacketConn(ad, std::move(owner));
  EXPECT_FALSE(weak.expired()) << "nothing else refers to the owner";
  EXPECT_NE(dynamic_cast<buf::BufferPacketConn*>(ref.get()), nullptr);
  ref.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(IsDomainName, Table) {
  struct Case {
    std::string_view s;
    bool ok;
  };
  // Four digit groups are refused as an IPv4 address, and an empty label is refused inside a name
  // ("a..b"), yet one trailing dot is accepted ("x.").
  const Case cases[] = {{"example.com", true}, {"a-b.c_d", true}, {"1.2.3.4", false}, {"-a.com", false},
                        {"a..b", false},       {"", false},        {"bad name", false}, {"x.", true}};
  for (const auto& c : cases) EXPECT_EQ(IsDomainName(c.s), c.ok) << c.s;
}

}  // namespace
}  // namespace engine::common::net::packet
