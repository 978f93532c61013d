// Batches through the stack. Received: a connection's data segments that follow each other in
// one batch go to it merged and are acknowledged once; another packet of the connection ends
// the merge; a merged segment that starts below what was received, runs past the window or
// beyond a gap, or meets a reader's sink that takes only part of it, lands byte for byte where
// single segments would. Sent: the handler's writes of one turn leave as one segment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/net/relay_inplace.h"
#include "core/engine/listener/tun/ipstack/ipstack_test_util.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Rig;

// Every segment the stack wrote since the last call, after the held acknowledgements.
std::vector<Segment> BatchDrain(Rig& rig, std::vector<std::vector<uint8_t>>& keep) {
  rig.core->Flush();
  std::vector<Segment> out;
  while (!rig.out.empty()) {
    keep.push_back(rig.Take());
    Segment s;
    if (testing::ParseOut(keep.back(), s)) out.push_back(s);
  }
  return out;
}

// Byte i of a client's stream.
uint8_t StreamByte(uint32_t i, uint8_t salt) { return uint8_t(i * 7 + i / 251 + salt); }
std::string StreamBytes(uint32_t from, uint32_t n, uint8_t salt) {
  std::string s(n, 0);
  for (uint32_t i = 0; i < n; ++i) s[i] = char(StreamByte(from + i, salt));
  return s;
}

// One client connection through the rig, established, with its handler-side connection.
struct BatchConn {
  Client c;
  uint32_t base = 0;  // the sequence number of stream byte 0
  uint8_t salt = 0;
  ConnPtr conn;

  // The segment carrying stream bytes [from, from + n), with `flags` beside ACK.
  std::vector<uint8_t> Data(uint32_t from, uint32_t n, uint8_t flags = 0) {
    Client at = c;
    at.seq = base + from;
    return at.Segment(uint8_t(kAck | flags), StreamBytes(from, n, salt));
  }
};

awaitable<void> BatchSettle() {
  for (int i = 0; i < 20; ++i) co_await Yield();
}

awaitable<bool> Establish(Rig& rig, BatchConn& b) {
  SegmentOut o;
  o.mss = 1000;
  o.wscale = 7;
  o.sack_permitted = true;
  rig.In(b.c.Segment(kSyn, {}, o));
  std::vector<std::vector<uint8_t>> keep;
  auto segs = BatchDrain(rig, keep);
  EXPECT_EQ(segs.size(), 1u);
  if (segs.size() != 1) co_return false;
  b.c.seq += 1;
  b.c.ack = segs[0].seq + 1;
  b.base = b.c.seq;
  const size_t before = rig.handler->conns.size();
  rig.In(b.c.Segment(kAck));
  co_await BatchSettle();
  EXPECT_EQ(rig.handler->conns.size(), before + 1);
  if (rig.handler->conns.size() != before + 1) co_return false;
  b.conn = rig.handler->conns.back();
  co_return true;
}

// The packets in as one batch; each packet's bytes stay in `held` until the batch ends.
void InBatch(Rig& rig, std::vector<std::vector<uint8_t>> packets) {
  rig.core->BeginBatch();
  for (auto& p : packets) rig.core->Input(std::span<uint8_t>(p));
  rig.core->EndBatch();
}

// What the connection holds unread, taken.
std::string Unread(const ConnPtr& conn) {
  auto* in = dynamic_cast<common::net::InPlaceReader*>(conn.get());
  EXPECT_NE(in, nullptr);
  if (!in) return {};
  std::string got;
  for (auto part : in->Readable()) got.append(reinterpret_cast<const char*>(part.data()), part.size());
  in->Consume(got.size());
  return got;
}

TEST(IpstackBatch, FollowingSegmentsGoInMergedAndAreAcknowledgedOnce) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Rig rig;
    BatchConn a;
    a.c = v6 ? Client{*AddrPort::Parse("[fdfe:dcba:9876::1]:40000"), *AddrPort::Parse("[2001:db8::10]:443")}
             : Client{*AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:80")};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      const bool up = co_await Establish(rig, a);
      if (!up) co_return;
      // Twelve in order: alone, the eighth would be acknowledged at once and the rest at the
      // batch's end; merged, one acknowledgement covers all twelve.
      std::vector<std::vector<uint8_t>> batch;
      for (uint32_t i = 0; i < 12; ++i) batch.push_back(a.Data(i * 1000, 1000, i == 5 ? kPsh : 0));
      InBatch(rig, batch);
      EXPECT_EQ(rig.core->MergedSegments(), 11u);
      std::vector<std::vector<uint8_t>> keep;
      auto acks = BatchDrain(rig, keep);
      EXPECT_EQ(acks.size(), 1u);
      if (!acks.empty()) {
        EXPECT_EQ(acks.back().ack, a.base + 12000);
        EXPECT_EQ(acks.back().sack_count, 0);
      }
      EXPECT_TRUE(Unread(a.conn) == StreamBytes(0, 12000, a.salt));
      // Packets handed in alone are never held.
      auto one = a.Data(12000, 500);
      rig.core->Input(std::span<uint8_t>(one));
      EXPECT_EQ(rig.core->MergedSegments(), 11u);
      EXPECT_TRUE(Unread(a.conn) == StreamBytes(12000, 500, a.salt));
    }));
  }
}

// Scripted batches over two connections: each case feeds segments of (connection, first
// byte, length, extra flags) in one batch and gives what each connection then holds, the last
// acknowledgement and SACK block it sent, and how many segments were merged.
TEST(IpstackBatch, MergedSegmentsLandWhereSingleOnesWould) {
  struct Piece {
    int conn;
    uint32_t from, n;
    uint8_t flags = 0;
  };
  struct Case {
    const char* name;
    uint32_t receive_buffer;     // 0: the default
    std::vector<Piece> before;   // handed in alone first
    std::vector<Piece> batch;
    uint32_t want_held[2];       // bytes each connection holds in order afterwards
    uint32_t want_ack[2];        // the last acknowledgement's stream offset
    SackBlock want_sack[2];      // stream offsets; {0, 0}: none
    uint64_t want_merged;
  };
  const Case cases[] = {
      {"interleaved connections each merge their own",
       0,
       {},
       {{0, 0, 1000}, {1, 0, 700}, {0, 1000, 1000}, {1, 700, 700}, {0, 2000, 1000}, {1, 1400, 700}},
       {3000, 2100},
       {3000, 2100},
       {{0, 0}, {0, 0}},
       4},
      {"a FIN ends the merge and goes after it",
       0,
       {},
       {{0, 0, 1000}, {0, 1000, 1000}, {0, 2000, 1000, kFin}, {1, 0, 500}},
       {3000, 500},
       {3001, 500},
       {{0, 0}, {0, 0}},
       1},
      {"a merge that starts below what was received skips it across its pieces",
       0,
       {{0, 0, 3000}},
       {{0, 1500, 800}, {0, 2300, 1000}, {0, 3300, 1000}, {1, 0, 100}},
       {4300, 100},
       {4300, 100},
       {{0, 0}, {0, 0}},
       2},
      {"a gap starts a new merge, held out of order and reported",
       0,
       {},
       {{0, 0, 1000}, {0, 1000, 1000}, {0, 4000, 1000}, {0, 5000, 1000}, {0, 6000, 500}, {1, 0, 10}},
       {2000, 10},
       {2000, 10},
       {{4000, 6500}, {0, 0}},
       3},
      {"a merge beyond the window keeps what fits",
       4096,
       {},
       {{0, 0, 1000}, {0, 1000, 1000}, {0, 2000, 1000}, {0, 3000, 1000}, {0, 4000, 1000}, {1, 0, 1000}},
       {4096, 1000},
       {4096, 1000},
       {{0, 0}, {0, 0}},
       4},
      {"a retransmission inside a merge ends it and is taken as old",
       0,
       {},
       {{0, 0, 1000}, {0, 1000, 1000}, {0, 1000, 1000}, {0, 2000, 1000}},
       {3000, 0},
       {3000, 0},
       {{0, 0}, {0, 0}},
       2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CoreOptions o;
    if (k.receive_buffer) o.tcp_receive_buffer = k.receive_buffer;
    Rig rig(o);
    BatchConn conns[2];
    conns[0].c = Client{*AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:80")};
    conns[1].c = Client{*AddrPort::Parse("198.18.0.1:40001"), *AddrPort::Parse("203.0.113.10:80")};
    conns[1].salt = 99;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      for (auto& b : conns) {
        const bool up = co_await Establish(rig, b);
        if (!up) co_return;
      }
      std::vector<std::vector<uint8_t>> keep;
      (void)BatchDrain(rig, keep);
      for (const auto& p : k.before) rig.In(conns[p.conn].Data(p.from, p.n, p.flags));
      const uint64_t merged_before = rig.core->MergedSegments();
      std::vector<std::vector<uint8_t>> batch;
      for (const auto& p : k.batch) batch.push_back(conns[p.conn].Data(p.from, p.n, p.flags));
      InBatch(rig, batch);
      EXPECT_EQ(rig.core->MergedSegments() - merged_before, k.want_merged);
      Segment last[2];
      bool seen[2] = {false, false};
      for (const auto& s : BatchDrain(rig, keep)) {
        const int i = s.dst_port == conns[0].c.src.Port() ? 0 : 1;
        last[i] = s;
        seen[i] = true;
      }
      for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(Unread(conns[i].conn) == StreamBytes(0, k.want_held[i], conns[i].salt));
        if (k.want_ack[i] == 0) continue;
        EXPECT_TRUE(seen[i]);
        if (!seen[i]) continue;
        EXPECT_EQ(last[i].ack - conns[i].base, k.want_ack[i]);
        if (k.want_sack[i].right == 0) {
          EXPECT_EQ(last[i].sack_count, 0);
        } else {
          EXPECT_EQ(last[i].sack_count, 1);
          EXPECT_EQ(last[i].sack[0].left - conns[i].base, k.want_sack[i].left);
          EXPECT_EQ(last[i].sack[0].right - conns[i].base, k.want_sack[i].right);
        }
      }
    }));
  }
}

// A reader waiting with a sink takes a merged segment's pieces in order as far as its
// destination takes them; the rest is kept behind what it took.
TEST(IpstackBatch, SinkTakesMergedPiecesUntilItStops) {
  for (const uint32_t limit : {0u, 700u, 1000u, 2500u, 5000u}) {
    SCOPED_TRACE(limit);
    Rig rig;
    BatchConn a;
    a.c = Client{*AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:80")};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      const bool up = co_await Establish(rig, a);
      if (!up) co_return;
      auto* in = dynamic_cast<common::net::InPlaceReader*>(a.conn.get());
      EXPECT_NE(in, nullptr);
      if (!in) co_return;
      std::string sunk;
      common::net::InPlaceReader::Sink sink = [&](std::span<const uint8_t> b) -> size_t {
        const size_t n = std::min<size_t>(b.size(), limit - sunk.size());
        sunk.append(reinterpret_cast<const char*>(b.data()), n);
        return n;
      };
      in->OfferSink(&sink);
      std::vector<std::vector<uint8_t>> batch;
      for (uint32_t i = 0; i < 4; ++i) batch.push_back(a.Data(i * 1000, 1000));
      InBatch(rig, batch);
      in->OfferSink(nullptr);
      EXPECT_TRUE(sunk == StreamBytes(0, limit > 4000 ? 4000 : limit, a.salt));
      EXPECT_TRUE(Unread(a.conn) == StreamBytes(uint32_t(sunk.size()), 4000 - uint32_t(sunk.size()), a.salt));
    }));
  }
}

// With batch_output, what the handler writes in one turn of the loop leaves after the turn as
// one offloaded segment; without it each write sends its own.
TEST(IpstackBatch, WritesOfATurnLeaveTogether) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batched" : "each write");
    Rig* rigp = nullptr;
    std::vector<uint8_t> room;
    CoreOptions o;
    o.large_segments = true;
    o.batch_output = batch;
    o.output_reserve = [&](size_t n) {
      room.assign(n, 0xee);
      return std::span<uint8_t>(room);
    };
    o.output_commit = [&](size_t n, const VirtioNetHeader&) { rigp->out.emplace_back(room.begin(), room.begin() + long(n)); };
    Rig rig(o);
    rigp = &rig;
    BatchConn a;
    a.c = Client{*AddrPort::Parse("198.18.0.1:40000"), *AddrPort::Parse("203.0.113.10:80")};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      const bool up = co_await Establish(rig, a);
      if (!up) co_return;
      std::vector<std::vector<uint8_t>> keep;
      (void)BatchDrain(rig, keep);
      const std::string first = StreamBytes(0, 3000, 1), second = StreamBytes(3000, 3000, 1);
      auto w1 = co_await a.conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
      auto w2 = co_await a.conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(second.data()), second.size()));
      EXPECT_TRUE(w1 && w2);
      EXPECT_EQ(rig.out.empty(), batch) << "batched writes wait for the turn's end";
      co_await BatchSettle();
      std::vector<size_t> sizes;
      std::string got;
      for (const auto& s : BatchDrain(rig, keep)) {
        if (s.payload.empty()) continue;
        sizes.push_back(s.payload.size());
        got.append(reinterpret_cast<const char*>(s.payload.data()), s.payload.size());
      }
      const std::vector<size_t> one{6000}, two{3000, 3000};
      EXPECT_EQ(sizes, batch ? one : two);
      EXPECT_TRUE(got == first + second);
    }));
  }
}

}  // namespace
}  // namespace engine::listener::tun::ipstack
