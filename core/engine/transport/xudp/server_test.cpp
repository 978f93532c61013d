#include "core/engine/transport/xudp/server.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::transport::xudp {
namespace {

using namespace std::chrono_literals;
using Wire = std::vector<uint8_t>;

// Records the sub-sessions the server hands over; UDP ones stay open until released.
class RecordingHandler final : public ServerHandler {
 public:
  struct Tcp {
    ConnPtr conn;
    NetAddr dest;
  };
  struct Udp {
    PacketConnPtr conn;
    NetAddr dest;
    std::optional<GlobalID> gid;
  };
  Channel<Tcp> tcp{2048};
  Channel<Udp> udp{64};
  WaitQueue hold;

  awaitable<void> NewConnection(ConnPtr conn, NetAddr dest) override {
    (void)tcp.TrySend({conn, dest});
    co_return;
  }
  awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr dest, std::optional<GlobalID> gid) override {
    (void)udp.TrySend({conn, dest, gid});
    (void)co_await hold.Wait();
  }
};

// A server on one end of a pipe; the test is the client on the other.
struct MuxCoolRig {
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  ConnPtr client;
  bool done = false;
  Result<void> result = Ok();

  MuxCoolRig() {
    auto [a, b] = common::net::deadline::Pipe();
    client = b;
    Spawn(Serve(a, handler, this));
  }
  static awaitable<void> Serve(ConnPtr carrier, std::shared_ptr<RecordingHandler> h, MuxCoolRig* rig) {
    auto r = co_await ServeMuxCool(carrier, h);
    rig->result = r;
    rig->done = true;
  }
  awaitable<bool> WaitDone() {
    for (int i = 0; i < 1000 && !done; ++i) co_await SleepFor(1ms);
    co_return done;
  }
  // Exactly n bytes from the server.
  awaitable<Wire> Next(size_t n) {
    Wire w(n);
    auto r = co_await ReadFull(*client, w);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    co_return w;
  }
};

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Frames written by hand from the protocol's description: a TCP sub-session opened with data,
// more data in a Keep frame, our replies as Keep frames without an address, the client's End
// as the end of data, our End when we close, and End for a Keep to an ended session.
TEST(MuxCoolServer, TcpBothWays) {
  MuxCoolRig rig;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    const Wire open = {0, 12, 0, 1, kStatusNew, kOptionData, 1, 0, 80, 1, 192, 0, 2, 1, 0, 2, 'h', 'i'};
    EXPECT_TRUE(co_await rig.client->Write(open));
    auto seen = co_await rig.handler->tcp.Receive();
    EXPECT_TRUE(seen.has_value());
    if (!seen) co_return;
    EXPECT_EQ(seen->dest.String(), "192.0.2.1:80");
    ConnPtr sub = seen->conn;
    std::vector<uint8_t> buf(64);
    auto r = co_await sub->Read(buf);
    EXPECT_EQ(r ? Text(std::span(buf).first(*r)) : r.error().Message(), "hi");

    // A second sub-session to a name, opened without data.
    const Wire open2 = {0, 18, 0, 2, kStatusNew, 0, 1, 1, 187, 2, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
    const Wire keep = {0, 4, 0, 1, kStatusKeep, kOptionData, 0, 3, 'a', 'b', 'c'};
    Wire both = open2;
    both.insert(both.end(), keep.begin(), keep.end());
    EXPECT_TRUE(co_await rig.client->Write(both));
    auto seen2 = co_await rig.handler->tcp.Receive();
    EXPECT_TRUE(seen2.has_value());
    if (!seen2) co_return;
    EXPECT_EQ(seen2->dest.String(), "a.example:443");
    r = co_await sub->Read(buf);
    EXPECT_EQ(r ? Text(std::span(buf).first(*r)) : r.error().Message(), "abc");

    const Wire reply(5, 'r');
    Spawn([](ConnPtr s, Wire d) -> awaitable<void> { (void)co_await s->Write(d); }(sub, reply));
    const Wire want1 = {0, 4, 0, 1, kStatusKeep, kOptionData, 0, 5, 'r', 'r', 'r', 'r', 'r'};
    EXPECT_EQ(co_await rig.Next(want1.size()), want1);

    // Our close of the second sends its End.
    (void)seen2->conn->Close();
    const Wire want2 = {0, 4, 0, 2, kStatusEnd, 0};
    EXPECT_EQ(co_await rig.Next(want2.size()), want2);

    // The client's End: the data before it is read, then the end; writes fail from then on.
    const Wire tail = {0, 4, 0, 1, kStatusKeep, kOptionData, 0, 1, 'z', 0, 4, 0, 1, kStatusEnd, 0};
    EXPECT_TRUE(co_await rig.client->Write(tail));
    r = co_await sub->Read(buf);
    EXPECT_EQ(r ? Text(std::span(buf).first(*r)) : r.error().Message(), "z");
    r = co_await sub->Read(buf);
    EXPECT_TRUE(!r && Is(r.error(), ErrEOF));
    auto w = co_await sub->Write(reply);
    EXPECT_FALSE(w.has_value());
    (void)sub->Close();

    // A Keep to the ended session is answered with End.
    const Wire stray = {0, 4, 0, 1, kStatusKeep, kOptionData, 0, 1, 'q'};
    EXPECT_TRUE(co_await rig.client->Write(stray));
    const Wire want3 = {0, 4, 0, 1, kStatusEnd, 0};
    EXPECT_EQ(co_await rig.Next(want3.size()), want3);

    (void)rig.client->Close();
    EXPECT_TRUE(co_await rig.WaitDone());
  }));
}

// UDP sub-sessions: the New names the first target and carries the global id when there is
// one; a Keep frame's own address is its datagram's target, a Keep without one keeps the last;
// replies are Keep frames that name their source.
TEST(MuxCoolServer, UdpTargetsAndReplies) {
  MuxCoolRig rig;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Wire open = {0, 28, 0, 2, kStatusNew, kOptionData, 2, 0, 53, 2, 11};
    for (char c : std::string("dns.example")) open.push_back(uint8_t(c));
    for (uint8_t i = 1; i <= 8; ++i) open.push_back(i);
    open.insert(open.end(), {0, 1, 9});
    const Wire keep_addr = {0, 12, 0, 2, kStatusKeep, kOptionData, 2, 0, 123, 1, 198, 51, 100, 1, 0, 2, 7, 7};
    const Wire keep_plain = {0, 4, 0, 2, kStatusKeep, kOptionData, 0, 1, 6};
    Wire all = open;
    all.insert(all.end(), keep_addr.begin(), keep_addr.end());
    all.insert(all.end(), keep_plain.begin(), keep_plain.end());
    EXPECT_TRUE(co_await rig.client->Write(all));
    auto seen = co_await rig.handler->udp.Receive();
    EXPECT_TRUE(seen.has_value());
    if (!seen) co_return;
    EXPECT_EQ(seen->dest.String(), "dns.example:53");
    EXPECT_TRUE(seen->gid && *seen->gid == (GlobalID{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<uint8_t> buf(64);
    const std::pair<size_t, std::string> want[] = {{1, "dns.example:53"}, {2, "198.51.100.1:123"}, {1, "198.51.100.1:123"}};
    for (const auto& [n, addr] : want) {
      auto d = co_await seen->conn->ReadFrom(buf);
      EXPECT_TRUE(d && d->n == n && d->addr.String() == addr) << addr;
    }
    const Wire answer = {4, 4};
    Spawn([](PacketConnPtr c, Wire d) -> awaitable<void> {
      (void)co_await c->WriteTo(d, NetAddr("udp", AddrPort(IP::V4(198, 51, 100, 1), 123)));
    }(seen->conn, answer));
    const Wire want4 = {0, 12, 0, 2, kStatusKeep, kOptionData, 2, 0, 123, 1, 198, 51, 100, 1, 0, 2, 4, 4};
    EXPECT_EQ(co_await rig.Next(want4.size()), want4);

    // Without a global id; the client's End ends the flow's reads.
    const Wire open3 = {0, 12, 0, 3, kStatusNew, 0, 2, 0, 53, 1, 192, 0, 2, 53, 0, 4, 0, 3, kStatusEnd, 0};
    EXPECT_TRUE(co_await rig.client->Write(open3));
    auto seen3 = co_await rig.handler->udp.Receive();
    EXPECT_TRUE(seen3.has_value());
    if (!seen3) co_return;
    EXPECT_FALSE(seen3->gid.has_value());
    auto d = co_await seen3->conn->ReadFrom(buf);
    EXPECT_TRUE(!d && Is(d.error(), ErrEOF));

    rig.handler->hold.NotifyAll();
    // Released, the first flow closes and sends its End.
    const Wire want5 = {0, 4, 0, 2, kStatusEnd, 0};
    EXPECT_EQ(co_await rig.Next(want5.size()), want5);
    (void)rig.client->Close();
    EXPECT_TRUE(co_await rig.WaitDone());
  }));
}

// At most 1024 live sub-sessions: the next New is answered with End; a KeepAlive (with data)
// changes nothing; once one closes, a New is taken again.
TEST(MuxCoolServer, SubSessionBound) {
  MuxCoolRig rig;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Wire all;
    for (size_t i = 1; i <= kMaxSubSessions + 1; ++i) {
      const Wire f = {0, 12, uint8_t(i >> 8), uint8_t(i), kStatusNew, 0, 1, 0, 80, 1, 192, 0, 2, 1};
      all.insert(all.end(), f.begin(), f.end());
    }
    const Wire alive = {0, 4, 0, 0, kStatusKeepAlive, kOptionData, 0, 2, 1, 1};
    all.insert(all.end(), alive.begin(), alive.end());
    Spawn([](ConnPtr c, Wire w) -> awaitable<void> { (void)co_await c->Write(w); }(rig.client, all));
    const uint16_t over = uint16_t(kMaxSubSessions + 1);
    const Wire want6 = {0, 4, uint8_t(over >> 8), uint8_t(over), kStatusEnd, 0};
    EXPECT_EQ(co_await rig.Next(want6.size()), want6);
    std::vector<ConnPtr> subs;
    while (subs.size() < kMaxSubSessions) {
      auto s = co_await rig.handler->tcp.Receive();
      if (!s) break;
      subs.push_back(s->conn);
    }
    EXPECT_EQ(subs.size(), kMaxSubSessions);
    EXPECT_FALSE(rig.handler->tcp.TryReceive().has_value());
    if (subs.empty()) co_return;
    (void)subs[0]->Close();
    const Wire want7 = {0, 4, 0, 1, kStatusEnd, 0};
    EXPECT_EQ(co_await rig.Next(want7.size()), want7);
    const Wire again = {0, 12, uint8_t(over >> 8), uint8_t(over), kStatusNew, kOptionData, 1, 0, 80, 1, 192, 0, 2, 1, 0, 1, 'x'};
    EXPECT_TRUE(co_await rig.client->Write(again));
    auto seen = co_await rig.handler->tcp.Receive();
    EXPECT_TRUE(seen.has_value());
    std::vector<uint8_t> buf(8);
    if (seen) {
      auto r = co_await seen->conn->Read(buf);
      EXPECT_EQ(r ? Text(std::span(buf).first(*r)) : r.error().Message(), "x");
    }
    (void)rig.client->Close();
    EXPECT_TRUE(co_await rig.WaitDone());
    EXPECT_TRUE(rig.result.has_value()) << "the client's end is a clean end";
  }));
}

// A frame that cannot be read ends its carrier only: the sub-sessions see the carrier's end,
// another carrier's session goes on.
TEST(MuxCoolServer, BrokenFramesEndTheirCarrier) {
  struct Case {
    Wire wire;
    std::string err;
  };
  const Case cases[] = {
      {{0, 12, 0, 1, kStatusNew, kOptionData, 1, 0, 80, 1, 192, 0, 2, 1, 0, 9, 'a'}, "unexpected EOF"},
      {{0, 12, 0, 1, kStatusNew, 0, 1, 0, 80}, "unexpected EOF"},
      {{0, 3, 0, 1, kStatusNew}, "xudp: invalid metadata length 3"},
      {{0, 4, 0, 1, 9, 0}, "xudp: unknown frame status 9"},
  };
  for (const auto& c : cases) {
    MuxCoolRig rig, other;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      const Wire open = {0, 12, 0, 7, kStatusNew, 0, 1, 0, 80, 1, 192, 0, 2, 1};
      EXPECT_TRUE(co_await rig.client->Write(open));
      EXPECT_TRUE(co_await other.client->Write(open));
      auto sub = co_await rig.handler->tcp.Receive();
      auto other_sub = co_await other.handler->tcp.Receive();
      EXPECT_TRUE(sub && other_sub);
      if (!sub || !other_sub) co_return;
      // The server may stop reading part way, so the write's own result says nothing.
      (void)co_await rig.client->Write(c.wire);
      if (c.err == "unexpected EOF") (void)rig.client->Close();
      EXPECT_TRUE(co_await rig.WaitDone()) << c.err;
      EXPECT_EQ(rig.result ? "" : rig.result.error().Message(), c.err);
      std::vector<uint8_t> buf(8);
      auto r = co_await sub->conn->Read(buf);
      EXPECT_TRUE(!r && IsClosed(r.error())) << (r ? "read data" : r.error().Message());

      const Wire keep = {0, 4, 0, 7, kStatusKeep, kOptionData, 0, 1, 'k'};
      EXPECT_TRUE(co_await other.client->Write(keep));
      r = co_await other_sub->conn->Read(buf);
      EXPECT_EQ(r ? Text(std::span(buf).first(*r)) : r.error().Message(), "k");
      (void)other.client->Close();
      EXPECT_TRUE(co_await other.WaitDone());
    }));
  }
}

// Our XUDP client against the server: datagrams both ways with their addresses.
TEST(MuxCoolServer, XudpClientRoundTrip) {
  MuxCoolRig rig;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    const NetAddr dest("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
    auto client = NewPacketConn(rig.client, dest, GlobalID{9, 9, 9, 9, 9, 9, 9, 9});
    const Wire q = {1, 2, 3};
    Spawn([](PacketConnPtr c, Wire q) -> awaitable<void> {
      (void)co_await c->WriteTo(q, NetAddr());
      (void)co_await c->WriteTo(q, NetAddr::Host("udp", "other.example", 5353));
    }(client, q));
    auto seen = co_await rig.handler->udp.Receive();
    EXPECT_TRUE(seen.has_value());
    if (!seen) co_return;
    EXPECT_TRUE(seen->gid && (*seen->gid)[0] == 9);
    std::vector<uint8_t> buf(64);
    auto d1 = co_await seen->conn->ReadFrom(buf);
    EXPECT_TRUE(d1 && d1->n == 3 && d1->addr.String() == "192.0.2.53:53");
    auto d2 = co_await seen->conn->ReadFrom(buf);
    EXPECT_TRUE(d2 && d2->addr.String() == "other.example:5353");
    Spawn([](PacketConnPtr c) -> awaitable<void> {
      const Wire a = {8, 8, 8, 8};
      (void)co_await c->WriteTo(a, NetAddr::Host("udp", "other.example", 5353));
    }(seen->conn));
    auto back = co_await client->ReadFrom(buf);
    EXPECT_TRUE(back && back->n == 4 && back->addr.String() == "other.example:5353");
    rig.handler->hold.NotifyAll();
    (void)client->Close();
    EXPECT_TRUE(co_await rig.WaitDone());
  }));
}

}  // namespace
}  // namespace engine::transport::xudp
