#include "core/engine/listener/tun/packet_ring.h"

#include "core/engine/listener/tun/device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace engine::listener::tun {
namespace {

// A record of `n` bytes whose content names its number, so a misplaced byte shows.
void RingFill(std::span<uint8_t> b, uint32_t id, size_t n) {
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(id * 131 + i);
}
bool RingRecordIs(std::span<const uint8_t> b, uint32_t id, size_t n) {
  if (b.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != uint8_t(id * 131 + i)) return false;
  return true;
}

bool RingPush(PacketRing& r, uint32_t id, size_t n) {
  auto room = r.Reserve(n);
  if (room.empty()) return false;
  RingFill(room, id, n);
  r.Commit(n);
  return true;
}

TEST(PacketRing, RecordsComeOutWholeAndInOrderAcrossTheWrap) {
  PacketRing r(1000);
  // Sizes that leave odd gaps at the end, so records keep skipping to the start.
  const size_t sizes[] = {1, 300, 77, 513, 8, 2, 255, 129};
  uint32_t next_in = 0, next_out = 0;
  for (int round = 0; round < 200; ++round) {
    const size_t n = sizes[round % std::size(sizes)];
    while (!RingPush(r, next_in, n)) {
      auto f = r.Front();
      ASSERT_FALSE(r.Empty()) << "a record of " << n << " bytes does not fit an empty ring";
      ASSERT_TRUE(RingRecordIs(f, next_out, sizes[next_out % std::size(sizes)])) << "record " << next_out;
      r.Pop();
      ++next_out;
    }
    ++next_in;
  }
  while (!r.Empty()) {
    ASSERT_TRUE(RingRecordIs(r.Front(), next_out, sizes[next_out % std::size(sizes)])) << "record " << next_out;
    r.Pop();
    ++next_out;
  }
  EXPECT_EQ(next_out, next_in);
  EXPECT_TRUE(r.Front().empty());
}

// A ring made to start again puts the record after one that emptied it back at the block's
// start (where the pages are still warm) whenever that leaves the skipped end's wrap marker
// whole; otherwise, and in a ring not made so, the record goes on where the last one ended.
// Either way it comes out intact.
TEST(PacketRing, EmptiedRingStartsAgainAtTheBlockStart) {
  enum class Free { kNone, kPop, kPeekRelease };
  struct Case {
    const char* name;
    bool restart;
    size_t first;
    Free free;
    size_t next;
    bool at_start;
  };
  const Case cases[] = {
      {"popped, next fits before the marker", true, 100, Free::kPop, 50, true},
      {"released after a peek", true, 100, Free::kPeekRelease, 50, true},
      {"popped, next would cover the marker", true, 16, Free::kPop, 200, false},
      {"not freed", true, 100, Free::kNone, 50, false},
      {"popped, a ring that goes on", false, 100, Free::kPop, 50, false},
  };
  for (const auto& c : cases) {
    PacketRing r(1024, c.restart);
    auto first = r.Reserve(c.first);
    ASSERT_FALSE(first.empty()) << c.name;
    const uint8_t* start = first.data();
    RingFill(first, 1, c.first);
    r.Commit(c.first);
    if (c.free == Free::kPop) {
      ASSERT_TRUE(RingRecordIs(r.Front(), 1, c.first)) << c.name;
      r.Pop();
    } else if (c.free == Free::kPeekRelease) {
      ASSERT_TRUE(RingRecordIs(r.Peek(), 1, c.first)) << c.name;
      r.Release();
    }
    auto next = r.Reserve(c.next);
    ASSERT_FALSE(next.empty()) << c.name;
    EXPECT_EQ(next.data() == start, c.at_start) << c.name;
    RingFill(next, 2, c.next);
    r.Commit(c.next);
    if (c.free == Free::kNone) {
      EXPECT_TRUE(RingRecordIs(r.Front(), 1, c.first)) << c.name;
      r.Pop();
    }
    EXPECT_TRUE(RingRecordIs(r.Front(), 2, c.next)) << c.name;
    r.Pop();
    EXPECT_TRUE(r.Empty()) << c.name;
  }
}

TEST(PacketRing, FullRingRefusesUntilTheOldestRecordIsFreed) {
  PacketRing r(256);
  EXPECT_TRUE(r.Reserve(257).empty()) << "larger than the ring";
  ASSERT_TRUE(RingPush(r, 1, 100));
  ASSERT_TRUE(RingPush(r, 2, 100));
  EXPECT_TRUE(r.Reserve(100).empty()) << "no room left for a third";
  // An uncommitted reservation hands nothing over.
  ASSERT_FALSE(r.Reserve(20).empty());
  ASSERT_TRUE(RingRecordIs(r.Front(), 1, 100));
  r.Pop();
  ASSERT_TRUE(RingPush(r, 3, 100));
  ASSERT_TRUE(RingRecordIs(r.Front(), 2, 100));
  r.Pop();
  ASSERT_TRUE(RingRecordIs(r.Front(), 3, 100));
  r.Pop();
  EXPECT_TRUE(r.Empty());
}

TEST(PacketRing, PeekedRecordsStayInPlaceUntilReleased) {
  PacketRing r(640);
  uint32_t next_in = 0, next_out = 0;
  // Each round fills the ring, peeks three records and lets them go; the sizes move the
  // records over the wrap.
  for (int round = 0; round < 40; ++round) {
    const size_t n = 60 + size_t(round % 5) * 17;
    while (RingPush(r, next_in, n)) ++next_in;
    std::vector<std::span<uint8_t>> held;
    while (held.size() < 3) {
      auto rec = r.Peek();
      if (rec.empty()) break;
      held.push_back(rec);
    }
    ASSERT_EQ(held.size(), 3u) << "round " << round;
    // Nothing is freed while they are held, so nothing is written over them.
    EXPECT_FALSE(RingPush(r, 999999, n)) << "round " << round;
    for (const auto& rec : held) {
      const size_t want = rec.size();
      EXPECT_TRUE(RingRecordIs(rec, next_out++, want)) << "round " << round;
    }
    r.Release();
    EXPECT_FALSE(r.Reserve(n).empty()) << "round " << round << ": released records leave room";
    r.Release();  // nothing peeked since: nothing more freed
  }
  // What was not peeked comes next, from the oldest, whole.
  size_t left = 0;
  for (auto rec = r.Peek(); !rec.empty(); rec = r.Peek(), ++left)
    EXPECT_TRUE(RingRecordIs(rec, next_out++, rec.size()));
  r.Release();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(next_out, next_in);
  EXPECT_GT(left, 0u);
}

// In both kinds of ring: one that starts again at its block's start when emptied changes
// where records go while the consumer may be reading.
TEST(PacketRing, ProducerAndConsumerThreadsSeeEveryRecordIntact) {
  for (const bool restart : {false, true}) {
    PacketRing r(64 * 1024, restart);
    constexpr uint32_t kRecords = 100000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread producer([&] {
      for (uint32_t id = 0; id < kRecords; ++id) {
        const size_t n = 1 + (id * 7919) % 3000;
        while (!RingPush(r, id, n)) {
          if (std::chrono::steady_clock::now() > deadline) return;
          std::this_thread::yield();
        }
      }
    });
    uint32_t id = 0;
    bool intact = true;
    while (id < kRecords && intact && std::chrono::steady_clock::now() < deadline) {
      auto f = r.Front();
      if (f.empty()) {
        std::this_thread::yield();
        continue;
      }
      intact = RingRecordIs(f, id, 1 + (id * 7919) % 3000);
      r.Pop();
      ++id;
    }
    producer.join();
    EXPECT_TRUE(intact) << "record " << id - 1 << " arrived changed, restart " << restart;
    EXPECT_EQ(id, kRecords) << "the consumer stopped short (time-out), restart " << restart;
  }
}


// The writer over a datagram socket pair as the adapter: every packet arrives once, in order,
// behind an empty virtio-net header; after Stop nothing more is written.
TEST(AdapterWriter, WritesEachPacketBehindItsHeaderInOrder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  int sndbuf = 4 << 20;
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  constexpr uint32_t kPackets = 200;
  {
    AdapterWriter w(sv[0], true, 1 << 20);
    std::vector<uint8_t> p;
    for (uint32_t id = 0; id < kPackets; ++id) {
      p.resize(20 + id);
      RingFill(p, id, p.size());
      w.Write(p);
    }
    std::vector<uint8_t> got(4096);
    for (uint32_t id = 0; id < kPackets; ++id) {
      pollfd f{sv[1], POLLIN, 0};
      ASSERT_EQ(::poll(&f, 1, 10000), 1) << "packet " << id << " never came";
      ssize_t n = ::read(sv[1], got.data(), got.size());
      ASSERT_EQ(n, ssize_t(kVirtioHeaderLen + 20 + id));
      for (size_t i = 0; i < kVirtioHeaderLen; ++i) ASSERT_EQ(got[i], 0) << "header byte " << i;
      ASSERT_TRUE(RingRecordIs(std::span<const uint8_t>(got.data() + kVirtioHeaderLen, 20 + id), id, 20 + id))
          << "packet " << id;
    }
    w.Stop();
    w.Write(p);
  }
  pollfd f{sv[1], POLLIN, 0};
  EXPECT_EQ(::poll(&f, 1, 0), 0) << "a packet written after Stop";
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace engine::listener::tun
