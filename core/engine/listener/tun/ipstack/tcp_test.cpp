// The user-space TCP against a scripted client: the handshake's options, data both ways within
// the windows, half-close, the reset of a failed dial, held out-of-order data and SACK, the
// retransmission timer, fast retransmit and the window probe (repeated while the window stays
// closed).

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <deque>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Rig;

Client V4Client() { return Client{*AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:80")}; }
Client V6Client() {
  return Client{*AddrPort::Parse("[fdfe:dcba:9876::1]:40000"), *AddrPort::Parse("[2001:db8::10]:443")};
}

SegmentOut SynOptions(uint16_t mss, int wscale, bool sack) {
  SegmentOut o;
  o.mss = mss;
  o.wscale = wscale;
  o.sack_permitted = sack;
  return o;
}

// Lets spawned tasks (the handler's) run.
awaitable<void> Settle() {
  for (int i = 0; i < 20; ++i) co_await Yield();
}

// Every segment the stack wrote since the last call; the packets are kept in `keep`.
std::vector<Segment> Drain(Rig& rig, std::vector<std::vector<uint8_t>>& keep) {
  rig.core->Flush();
  std::vector<Segment> out;
  while (!rig.out.empty()) {
    keep.push_back(rig.Take());
    EXPECT_TRUE(testing::ChecksumsOk(keep.back()));
    Segment s;
    if (testing::ParseOut(keep.back(), s)) out.push_back(s);
  }
  return out;
}

// The client's SYN and the stack's SYN-ACK; the client is then ready to acknowledge.
Segment Open(Rig& rig, Client& c, SegmentOut syn_options) {
  rig.In(c.Segment(kSyn, {}, syn_options));
  std::vector<std::vector<uint8_t>> keep;
  auto segs = Drain(rig, keep);
  EXPECT_EQ(segs.size(), 1u);
  if (segs.empty()) return {};
  Segment s = segs[0];
  EXPECT_EQ(s.flags, kSyn | kAck);
  EXPECT_EQ(s.ack, c.seq + 1);
  c.seq += 1;
  c.ack = s.seq + 1;
  s.payload = {};
  return s;
}

// Opens and completes the handshake and runs the handler; the connection it was given.
awaitable<ConnPtr> Connect(Rig& rig, Client& c, SegmentOut syn_options = SynOptions(1460, 7, true)) {
  (void)Open(rig, c, syn_options);
  rig.In(c.Segment(kAck));
  co_await Settle();
  if (rig.handler->conns.empty()) co_return nullptr;
  co_return rig.handler->conns.back();
}

TEST(IpstackTcp, HandshakeOptions) {
  struct Case {
    bool v6;
    uint32_t mtu;
    SegmentOut syn;
    uint16_t want_mss;
    int want_wscale;
    bool want_sack;
  };
  const Case cases[] = {
      {false, 1500, SynOptions(1460, 7, true), 1460, 6, true},
      {true, 1500, SynOptions(1440, 7, true), 1440, 6, true},
      {false, 9000, SynOptions(8960, 0, false), 8960, 6, false},
      {true, 9000, SynOptions(0, -1, true), 8940, -1, true},
  };
  for (const auto& c : cases) {
    CoreOptions o;
    o.mtu = c.mtu;
    Rig rig(o);
    Client cl = c.v6 ? V6Client() : V4Client();
    const std::string name = std::string(c.v6 ? "v6" : "v4") + " mtu " + std::to_string(c.mtu);
    Segment s = Open(rig, cl, c.syn);
    EXPECT_EQ(s.mss, c.want_mss) << name;
    EXPECT_EQ(s.wscale, c.want_wscale) << name;
    EXPECT_EQ(s.sack_permitted, c.want_sack) << name;
    EXPECT_EQ(s.src_port, cl.dst.Port()) << name;
    EXPECT_EQ(s.dst_port, cl.src.Port()) << name;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      rig.In(cl.Segment(kAck));
      co_await Settle();
      EXPECT_EQ(rig.handler->conns.size(), 1u) << name;
      if (rig.handler->conns.empty()) co_return;
      const auto& m = rig.handler->metas[0];
      EXPECT_EQ(AddrPort(m.Source.Addr, m.Source.Port), cl.src) << name;
      EXPECT_EQ(AddrPort(m.Destination.Addr, m.Destination.Port), cl.dst) << name;
      EXPECT_EQ(rig.handler->conns[0]->RemoteAddr().AddrPortValue(), cl.src);
      EXPECT_EQ(rig.handler->conns[0]->LocalAddr().AddrPortValue(), cl.dst);
    })) << name;
  }
}

TEST(IpstackTcp, DataBothWaysWithinTheWindows) {
  for (bool v6 : {false, true}) {
    CoreOptions o;
    o.mtu = 1500;
    Rig rig(o);
    Client c = v6 ? V6Client() : V4Client();
    c.window = 20000;  // scaled by 4: 80000 bytes
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto conn = co_await Connect(rig, c, SynOptions(1000, 2, true));
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      rig.In(c.Segment(kAck | kPsh, "ping"));
      c.seq += 4;
      std::vector<uint8_t> buf(100);
      auto r = co_await conn->Read(buf);
      EXPECT_TRUE(r && *r == 4);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "ping");
      std::vector<std::vector<uint8_t>> keep;
      auto acks = Drain(rig, keep);
      EXPECT_FALSE(acks.empty());
      if (!acks.empty()) {
        EXPECT_EQ(acks.back().ack, c.seq);
      }

      // 300 000 bytes to the client: segments of at most its MSS, never more in flight than
      // its window and the initial congestion window allow.
      std::vector<uint8_t> data(300000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
      bool written = false;
      auto writer = [&]() -> awaitable<void> {
        auto w = co_await conn->Write(data);
        EXPECT_TRUE(w && *w == data.size());
        written = true;
      };
      Spawn(writer());
      std::vector<uint8_t> got;
      const uint32_t base = c.ack;
      for (int rounds = 0; rounds < 10000 && got.size() < data.size(); ++rounds) {
        co_await Yield();
        const uint32_t acked = c.ack;
        for (const auto& seg : Drain(rig, keep)) {
          EXPECT_LE(seg.payload.size(), 1000u);
          if (seg.payload.empty()) continue;
          EXPECT_EQ(seg.seq, base + uint32_t(got.size()));
          EXPECT_LE(seg.seq + uint32_t(seg.payload.size()) - acked, 80000u);
          got.insert(got.end(), seg.payload.begin(), seg.payload.end());
        }
        // Acknowledge everything received so far.
        c.ack = base + uint32_t(got.size());
        rig.In(c.Segment(kAck));
        keep.clear();
      }
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      co_await Settle();
      EXPECT_TRUE(written);
    })) << v6;
  }
}

// With segmentation offload the stack hands the adapter packets of several MSS behind a
// virtio-net header that says how to cut them, their checksums left to the adapter: the
// header's fields, the pseudo-header sum in the checksum field (completed here as the adapter
// would), whole MSS-sized pieces unless a packet ends the data, and the stream whole.
TEST(IpstackTcp, OffloadedSegmentsTowardTheClient) {
  struct Case {
    bool v6;
    uint8_t gso_type;
    uint16_t csum_start;
  };
  for (const Case k : {Case{false, kGsoTCPv4, 20}, Case{true, kGsoTCPv6, 40}}) {
    const std::string name = k.v6 ? "v6" : "v4";
    Rig* rigp = nullptr;
    std::vector<uint8_t> room;
    // The headers of the packets in the rig's output that went through the reservation (all
    // but the SYN-ACK, which goes out as a whole packet), in the same order.
    std::deque<VirtioNetHeader> headers;
    CoreOptions o;
    o.mtu = 9000;
    o.large_segments = true;
    o.output_reserve = [&](size_t n) {
      room.assign(n, 0xee);
      return std::span<uint8_t>(room);
    };
    o.output_commit = [&](size_t n, const VirtioNetHeader& h) {
      headers.push_back(h);
      rigp->out.emplace_back(room.begin(), room.begin() + long(n));
    };
    Rig rig(o);
    rigp = &rig;
    const auto take = [&](std::vector<uint8_t>& p, VirtioNetHeader& h) {
      p = rig.Take();
      EXPECT_FALSE(headers.empty());
      if (headers.empty()) return;
      h = headers.front();
      headers.pop_front();
    };
    Client c = k.v6 ? V6Client() : V4Client();
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      rig.In(c.Segment(kSyn, {}, SynOptions(1000, 7, true)));
      std::vector<uint8_t> p = rig.Take();
      VirtioNetHeader h;
      EXPECT_TRUE(headers.empty());
      Segment synack;
      EXPECT_TRUE(testing::ParseOut(p, synack));
      c.seq += 1;
      c.ack = synack.seq + 1;
      rig.In(c.Segment(kAck));
      co_await Settle();
      EXPECT_EQ(rig.handler->conns.size(), 1u);
      if (rig.handler->conns.empty()) co_return;
      auto conn = rig.handler->conns[0];

      std::vector<uint8_t> data(300000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 257);
      Spawn([](ConnPtr conn, std::vector<uint8_t>* d) -> awaitable<void> {
        auto w = co_await conn->Write(*d);
        EXPECT_TRUE(w && *w == d->size());
      }(conn, &data));
      std::vector<uint8_t> got;
      const uint32_t base = c.ack;
      int large = 0;
      for (int rounds = 0; rounds < 2000 && got.size() < data.size(); ++rounds) {
        co_await Yield();
        rig.core->Flush();
        while (!rig.out.empty()) {
          take(p, h);
          Segment s;
          packet::View v;
          EXPECT_TRUE(testing::ParseOut(p, s, &v)) << name;
          if (s.payload.empty()) {
            EXPECT_EQ(h, VirtioNetHeader{}) << name << ": a bare acknowledgement is complete";
            EXPECT_TRUE(testing::ChecksumsOk(p)) << name;
            continue;
          }
          const size_t len = s.payload.size();
          const size_t tcp_len = v.total - v.ip_header;
          EXPECT_EQ(v.total, p.size()) << name;
          EXPECT_LE(len, kMaxOffloadPayload) << name;
          EXPECT_EQ(h.flags, kVirtioNeedsChecksum) << name;
          EXPECT_EQ(h.csum_start, k.csum_start) << name;
          EXPECT_EQ(h.csum_offset, 16) << name;
          EXPECT_EQ(h.hdr_len, k.csum_start + s.header) << name;
          if (len > 1000) {
            ++large;
            EXPECT_EQ(h.gso_type, k.gso_type) << name;
            EXPECT_EQ(h.gso_size, 1000) << name;
          } else {
            EXPECT_EQ(h.gso_type, kGsoNone) << name;
          }
          // Whole pieces, but for the packet that ends the data.
          const uint32_t end = s.seq + uint32_t(len);
          if (end != base + uint32_t(data.size())) {
            EXPECT_EQ(len % 1000, 0u) << name << " at " << s.seq - base;
          }
          // The checksum field holds the pseudo-header's sum, not complemented.
          uint32_t pseudo = packet::Sum(v.src.Bytes());
          pseudo = packet::Sum(v.dst.Bytes(), pseudo);
          pseudo += packet::kProtoTCP + uint32_t(tcp_len);
          const uint16_t field = uint16_t((p[v.ip_header + 16] << 8) | p[v.ip_header + 17]);
          EXPECT_EQ(field, uint16_t(~packet::Fold(pseudo))) << name;
          // The adapter sums from csum_start and stores the complement at csum_offset.
          const uint16_t done = packet::Fold(packet::Sum(std::span<const uint8_t>(p).subspan(h.csum_start, tcp_len)));
          p[v.ip_header + 16] = uint8_t(done >> 8);
          p[v.ip_header + 17] = uint8_t(done);
          EXPECT_TRUE(testing::ChecksumsOk(p)) << name << ": completed as the adapter completes it";
          EXPECT_EQ(s.seq, base + uint32_t(got.size())) << name;
          got.insert(got.end(), s.payload.begin(), s.payload.end());
        }
        c.ack = base + uint32_t(got.size());
        rig.In(c.Segment(kAck));
      }
      EXPECT_EQ(got.size(), data.size()) << name;
      EXPECT_TRUE(got == data) << name;
      EXPECT_GT(large, 0) << name << ": no packet carried more than one segment";
      co_await Settle();
    })) << name;
  }
}

TEST(IpstackTcp, HalfCloseEachWay) {
  struct Case {
    const char* name;
    bool client_first;
  };
  const Case cases[] = {{"client closes first", true}, {"stack closes first", false}};
  for (const auto& k : cases) {
    Rig rig;
    Client c = V4Client();
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto conn = co_await Connect(rig, c);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      std::vector<std::vector<uint8_t>> keep;
      std::vector<uint8_t> buf(64);
      if (k.client_first) {
        rig.In(c.Segment(kAck | kFin, "last"));
        c.seq += 5;
        auto r = co_await conn->Read(buf);
        EXPECT_TRUE(r && *r == 4) << k.name;
        r = co_await conn->Read(buf);
        EXPECT_TRUE(!r && Is(r.error(), ErrEOF)) << k.name;
        auto segs = Drain(rig, keep);
        EXPECT_TRUE(!segs.empty() && segs.back().ack == c.seq) << k.name << ": the FIN is acknowledged";
        // The other direction still carries data.
        std::string reply = "still here";
        auto w = co_await conn->Write(std::span<const uint8_t>((const uint8_t*)reply.data(), reply.size()));
        EXPECT_TRUE(w.has_value()) << k.name;
        segs = Drain(rig, keep);
        EXPECT_TRUE(!segs.empty() && std::string(segs.back().payload.begin(), segs.back().payload.end()) == reply)
            << k.name;
        c.ack += uint32_t(reply.size());
        EXPECT_TRUE(conn->Close().has_value());
        segs = Drain(rig, keep);
        EXPECT_TRUE(!segs.empty() && (segs.back().flags & kFin)) << k.name;
        c.ack += 1;
        rig.In(c.Segment(kAck));
      } else {
        EXPECT_TRUE(conn->CloseWrite().has_value());
        auto segs = Drain(rig, keep);
        EXPECT_TRUE(!segs.empty() && (segs.back().flags & kFin)) << k.name;
        c.ack += 1;
        rig.In(c.Segment(kAck | kPsh, "after"));
        c.seq += 5;
        auto r = co_await conn->Read(buf);
        EXPECT_TRUE(r && *r == 5) << k.name << ": the client's direction stays open";
        rig.In(c.Segment(kAck | kFin));
        c.seq += 1;
        r = co_await conn->Read(buf);
        EXPECT_TRUE(!r && Is(r.error(), ErrEOF)) << k.name;
      }
      Drain(rig, keep);
      EXPECT_EQ(rig.core->TCPConnections(), 0u) << k.name << ": both directions finished";
      EXPECT_TRUE(conn->Close().has_value());
    })) << k.name;
  }
}

TEST(IpstackTcp, FailedDialResetsAtOnce) {
  struct Case {
    const char* name;
    bool client_data;
  };
  const Case cases[] = {{"before any data", false}, {"with a request waiting", true}};
  for (const auto& k : cases) {
    Rig rig;
    rig.handler->fail_connection = true;
    Client c = V6Client();
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      (void)Open(rig, c, SynOptions(1440, 7, true));
      if (k.client_data) {
        rig.In(c.Segment(kAck | kPsh, "GET / HTTP/1.1\r\n\r\n"));
      } else {
        rig.In(c.Segment(kAck));
      }
      co_await Settle();
      std::vector<std::vector<uint8_t>> keep;
      auto segs = Drain(rig, keep);
      bool rst = false;
      for (const auto& s : segs) rst = rst || (s.flags & kRst);
      EXPECT_TRUE(rst) << k.name;
      EXPECT_EQ(rig.core->TCPConnections(), 0u) << k.name;
      EXPECT_EQ(rig.handler->errors.size(), 1u) << k.name;
    })) << k.name;
  }
}

TEST(IpstackTcp, OutOfOrderDataIsHeldAndSacked) {
  Rig rig;
  Client c = V4Client();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto conn = co_await Connect(rig, c);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<std::vector<uint8_t>> keep;
    const uint32_t first = c.seq;
    c.seq = first + 5;
    rig.In(c.Segment(kAck, "world"));
    c.seq = first + 15;
    rig.In(c.Segment(kAck, "!"));
    auto segs = Drain(rig, keep);
    EXPECT_EQ(segs.size(), 2u);
    if (segs.size() == 2) {
      EXPECT_EQ(segs[1].ack, first) << "a duplicate acknowledgement";
      EXPECT_EQ(segs[1].sack_count, 2);
      EXPECT_EQ(segs[1].sack[0], (SackBlock{first + 15, first + 16})) << "the latest block first";
      EXPECT_EQ(segs[1].sack[1], (SackBlock{first + 5, first + 10}));
    }
    c.seq = first;
    rig.In(c.Segment(kAck, "hello"));
    segs = Drain(rig, keep);
    EXPECT_TRUE(!segs.empty() && segs.back().ack == first + 10 && segs.back().sack_count == 1);
    c.seq = first + 10;
    rig.In(c.Segment(kAck, "12345"));
    segs = Drain(rig, keep);
    EXPECT_TRUE(!segs.empty() && segs.back().ack == first + 16 && segs.back().sack_count == 0);
    std::string got;
    std::vector<uint8_t> buf(64);
    while (got.size() < 16) {
      auto r = co_await conn->Read(buf);
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      got.append(buf.begin(), buf.begin() + long(*r));
    }
    EXPECT_EQ(got, "helloworld12345!");
  }));
}

TEST(IpstackTcp, RetransmissionTimerFastRetransmitAndWindowProbe) {
  CoreOptions o;
  o.mtu = 1500;
  Rig rig(o);
  Client c = V4Client();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto conn = co_await Connect(rig, c, SynOptions(1000, 0, true));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<std::vector<uint8_t>> keep;
    std::vector<uint8_t> data(5000, 'd');
    auto w = co_await conn->Write(data);
    EXPECT_TRUE(w.has_value());
    auto segs = Drain(rig, keep);
    EXPECT_EQ(segs.size(), 5u);
    EXPECT_TRUE(rig.core->TimersArmed());
    // Nothing acknowledged: after the initial time-out the first segment goes out again.
    rig.now += 999ms;
    rig.core->Tick(rig.now);
    EXPECT_TRUE(Drain(rig, keep).empty());
    rig.now += 2ms;
    rig.core->Tick(rig.now);
    segs = Drain(rig, keep);
    EXPECT_FALSE(segs.empty());
    if (!segs.empty()) {
      EXPECT_EQ(segs[0].seq, c.ack);
    }

    // The client got all but the second segment: three duplicate acknowledgements with SACK
    // bring that one back at once.
    c.ack += 1000;
    rig.In(c.Segment(kAck));
    Drain(rig, keep);
    SegmentOut sack;
    sack.sack_count = 1;
    sack.sack[0] = {c.ack + 1000, c.ack + 4000};
    for (int i = 0; i < 3; ++i) rig.In(c.Segment(kAck, {}, sack));
    segs = Drain(rig, keep);
    bool again = false;
    for (const auto& s : segs) again = again || (s.seq == c.ack && s.payload.size() == 1000);
    EXPECT_TRUE(again);
    c.ack += 4000;
    rig.In(c.Segment(kAck));
    Drain(rig, keep);

    // A closed window: nothing is sent until the probe's time.
    c.window = 0;
    rig.In(c.Segment(kAck));
    w = co_await conn->Write(std::span<const uint8_t>(data.data(), 100));
    segs = Drain(rig, keep);
    for (const auto& s : segs) EXPECT_TRUE(s.payload.empty());
    rig.now += 61s;
    rig.core->Tick(rig.now);
    segs = Drain(rig, keep);
    EXPECT_TRUE(!segs.empty() && segs.back().payload.size() == 1 && segs.back().seq == c.ack);
    c.window = 65535;
    c.ack += 1;
    rig.In(c.Segment(kAck));
    segs = Drain(rig, keep);
    EXPECT_TRUE(!segs.empty() && segs.back().payload.size() == 99 && segs.back().seq == c.ack);
  }));
}

// A closed window whose probes the client answers without taking the byte: every time-out
// probes again (the update that reopens the window may be lost), none of the answers counts as
// a duplicate acknowledgement, and the reopened window gets the probe's byte first.
TEST(IpstackTcp, ClosedWindowIsProbedUntilItOpens) {
  CoreOptions o;
  o.mtu = 1500;
  Rig rig(o);
  Client c = V4Client();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto conn = co_await Connect(rig, c, SynOptions(1000, 0, true));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<std::vector<uint8_t>> keep;
    c.window = 0;
    rig.In(c.Segment(kAck));
    const std::vector<uint8_t> data(100, 'p');
    auto w = co_await conn->Write(data);
    EXPECT_TRUE(w.has_value());
    for (const auto& s : Drain(rig, keep)) EXPECT_TRUE(s.payload.empty());
    for (int probe = 0; probe < 4; ++probe) {
      SCOPED_TRACE(probe);
      rig.now += 61s;
      rig.core->Tick(rig.now);
      auto segs = Drain(rig, keep);
      EXPECT_EQ(segs.size(), 1u);
      if (segs.empty()) co_return;
      EXPECT_EQ(segs[0].seq, c.ack);
      EXPECT_EQ(segs[0].payload.size(), 1u);
      // The byte is dropped; the answer repeats the closed window.
      rig.In(c.Segment(kAck));
      EXPECT_TRUE(Drain(rig, keep).empty());
    }
    c.window = 65535;
    rig.In(c.Segment(kAck));
    auto segs = Drain(rig, keep);
    EXPECT_EQ(segs.size(), 1u);
    if (segs.empty()) co_return;
    EXPECT_EQ(segs[0].seq, c.ack);
    EXPECT_EQ(segs[0].payload.size(), 100u);
    c.ack += 100;
    rig.In(c.Segment(kAck));
    EXPECT_TRUE(Drain(rig, keep).empty());
    EXPECT_FALSE(rig.core->TimersArmed());
  }));
}

TEST(IpstackTcp, ResetsAndStrayPackets) {
  Rig rig;
  Client c = V4Client();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    std::vector<std::vector<uint8_t>> keep;
    // An acknowledgement for no connection is answered with a reset at its number.
    c.ack = 4242;
    rig.In(c.Segment(kAck));
    auto segs = Drain(rig, keep);
    EXPECT_TRUE(segs.size() == 1 && segs[0].flags == kRst && segs[0].seq == 4242);
    c.ack = 0;
    auto conn = co_await Connect(rig, c);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::vector<uint8_t> buf(16);
    bool read_done = false;
    auto reader = [&]() -> awaitable<void> {
      auto r = co_await conn->Read(buf);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(IsCode(r.error(), std::errc::connection_reset)) << r.error().Message();
      }
      read_done = true;
    };
    Spawn(reader());
    co_await Settle();
    // A reset outside the window is ignored; one at the expected number ends the connection.
    auto bad = c;
    bad.seq += 10000000;
    rig.In(bad.Segment(kRst));
    co_await Settle();
    EXPECT_FALSE(read_done);
    rig.In(c.Segment(kRst));
    co_await Settle();
    EXPECT_TRUE(read_done);
    EXPECT_EQ(rig.core->TCPConnections(), 0u);
    auto w = co_await conn->Write(buf);
    EXPECT_FALSE(w.has_value());
  }));
}

TEST(IpstackTcp, ReadDeadline) {
  Rig rig;
  Client c = V4Client();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto conn = co_await Connect(rig, c);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    (void)conn->SetReadDeadline(SteadyClock::now() + 20ms);
    std::vector<uint8_t> buf(16);
    auto r = co_await conn->Read(buf);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    (void)conn->SetReadDeadline(kNoDeadline);
    rig.In(c.Segment(kAck | kPsh, "x"));
    r = co_await conn->Read(buf);
    EXPECT_TRUE(r && *r == 1);
  }));
}

// A relay from the stack to a socket takes the received bytes where they lie: as they arrive
// while it waits (written inside the stack's input, before any task runs), and from the
// receive ring, in up to two pieces across its end, while the socket is full. The stream
// arrives whole and in order either way.
TEST(IpstackTcp, RelayToASocketSendsFromTheStack) {
  CoreOptions o;
  o.mtu = 1500;
  o.tcp_receive_buffer = 64 * 1024;  // the ring wraps many times over the stream
  Rig rig(o);
  Client c = V4Client();
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto conn = co_await Connect(rig, c, SynOptions(1460, 7, true));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto ln = ListenTCP(*AddrPort::Parse("127.0.0.1:0"));
    EXPECT_TRUE(ln.has_value());
    if (!ln) co_return;
    auto dialed = co_await DialTCP({}, (*ln)->Addr().AddrPortValue());
    auto accepted = co_await (*ln)->Accept();
    EXPECT_TRUE(dialed && accepted);
    if (!dialed || !accepted) co_return;
    // Small socket buffers, so the destination fills while the peer does not read.
    const int small = 16 * 1024;
    EXPECT_EQ(::setsockopt((*dialed)->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    EXPECT_EQ(::setsockopt((*accepted)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const int peer = (*accepted)->NativeHandle();

    bool copied = false;
    common::net::CopyStats stats;
    Result<void> result = Ok();
    Spawn([](ConnPtr src, ConnPtr dst, common::net::CopyStats* st, Result<void>* res, bool* done) -> awaitable<void> {
      *res = co_await common::net::Copy(src, dst, st);
      *done = true;
    }(conn, *dialed, &stats, &result, &copied));
    co_await Settle();

    std::string sent, got;
    auto receive = [&] {
      char b[65536];
      for (;;) {
        ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) return;
        got.append(b, size_t(n));
      }
    };
    auto payload = [&](size_t n) {
      std::string p(n, '\0');
      for (size_t i = 0; i < n; ++i) p[i] = char((sent.size() + i) * 131 + (sent.size() + i) / 977);
      return p;
    };

    // While the copy waits, a segment is written to the socket inside the stack's input.
    const std::string first = payload(1000);
    rig.In(c.Segment(kAck | kPsh, first));
    c.seq += 1000;
    sent += first;
    for (int i = 0; i < 200 && got.size() < sent.size(); ++i) {
      receive();
      if (got.size() < sent.size()) ::usleep(1000);
    }
    EXPECT_EQ(got, sent) << "the bytes waited for a task";

    // Then a stream sent as the window allows, the peer reading only every fourth round, so
    // bytes pile up in the ring, wrap, and go out from there.
    std::vector<std::vector<uint8_t>> keep;
    for (int round = 0; sent.size() < 1500000 && round < 20000; ++round) {
      for (int k = 0; k < 8; ++k) {
        const size_t n = 200 + size_t((round * 8 + k) * 397 % 1260);
        const std::string p = payload(n);
        rig.In(c.Segment(kAck | kPsh, p));
        auto acks = Drain(rig, keep);
        // What the stack did not take (beyond its window) is sent again from its acknowledgement.
        uint32_t took = acks.empty() ? 0 : acks.back().ack - c.seq;
        if (took > n) took = 0;
        sent += p.substr(0, took);
        c.seq += took;
        if (took < n) break;
      }
      keep.clear();
      co_await Settle();
      if (round % 4 == 0) receive();
    }
    rig.In(c.Segment(kAck | kFin));
    c.seq += 1;
    for (int i = 0; i < 2000 && !copied; ++i) {
      co_await Settle();
      receive();
    }
    for (int i = 0; i < 200 && got.size() < sent.size(); ++i) {
      receive();
      if (got.size() < sent.size()) ::usleep(1000);
    }
    EXPECT_TRUE(copied);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(stats.bytes, sent.size());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the stream differs";
    EXPECT_GT(sent.size(), 20u * o.tcp_receive_buffer);
  }));
}

}  // namespace
}  // namespace engine::listener::tun::ipstack
