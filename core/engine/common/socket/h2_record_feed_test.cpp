#include "core/engine/common/socket/h2_record_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace engine {
namespace {

// Records at hand handed out at most `step` bytes a call, as TLS hands out what one record
// holds; nothing waits.
class HeldRecords final : public RecordConn {
 public:
  HeldRecords(std::vector<uint8_t> b, size_t step) : bytes_(std::move(b)), step_(step) {}
  size_t ReadBuffered(std::span<uint8_t> b) override {
    const size_t n = std::min({b.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + pos_, n, b.begin());
    pos_ += n;
    return n;
  }
  awaitable<Result<void>> WaitBuffered() override { co_return Ok(); }
  awaitable<Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>>) override { co_return size_t{0}; }
  size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t step_;
  size_t pos_ = 0;
};

// A frame as it goes on the wire: 24-bit length, type, flags, stream id.
std::vector<uint8_t> Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload) {
  const size_t n = payload.size();
  std::vector<uint8_t> f = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), type, flags,
                            uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> Counting(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 3);
  return b;
}

// Every byte reaches the session once and in order, whatever pieces the records come in; the
// payload of an unpadded DATA frame of the stream that has room is read into that room (and
// handed over from there), everything else through the feed's own buffer: other streams,
// padded DATA, frame heads, SETTINGS, the preface, and a payload beyond the room.
TEST(H2RecordFeed, DataPayloadsLandInTheReadersRoom) {
  const std::vector<uint8_t> preface = {'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2',
                                        '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'};
  const auto settings = Frame(0x4, 0, 0, {0, 3, 0, 0, 0, 100});
  const auto data1 = Frame(0x0, 0, 1, Counting(16384, 1));      // a whole frame for stream 1
  const auto data3 = Frame(0x0, 0, 3, Counting(700, 2));        // stream 3 has no room
  const auto padded = Frame(0x0, 0x8, 1, Counting(40, 3));      // padded: never into the room
  const auto empty = Frame(0x0, 0x1, 1, {});               // END_STREAM, no payload
  const auto big = Frame(0x0, 0, 1, Counting(20000, 4));        // more than the room holds
  struct Case {
    std::string name;
    size_t preface;  // preface bytes in front
    size_t skipped;  // bytes the session had before the feed
    size_t step;     // bytes per ReadBuffered at most
    size_t room;     // room stream 1's reader offers
  };
  const std::vector<Case> cases = {
      {"server, whole records", 24, 0, 16384, 65536},
      {"server, a byte at a time", 24, 0, 1, 65536},
      {"server, pieces across heads", 24, 0, 7, 65536},
      {"client, no preface", 0, 0, 4096, 65536},
      {"preface read before, part of a head too", 24, 29, 5000, 65536},
      {"a room smaller than a frame", 24, 0, 16384, 3000},
      {"no room", 24, 0, 16384, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> wire;
    if (c.preface > 0) wire = preface;
    for (const auto* f : {&settings, &data1, &data3, &padded, &empty, &big}) wire.insert(wire.end(), f->begin(), f->end());
    HeldRecords rc(std::vector<uint8_t>(wire.begin() + c.skipped, wire.end()), c.step);
    H2RecordFeed feed(c.preface);
    feed.Skip(std::span(wire).first(c.skipped));
    std::vector<uint8_t> fed(wire.begin(), wire.begin() + c.skipped), room(c.room);
    size_t used = 0;       // room handed out and filled
    size_t in_room = 0;    // fed bytes that lay in the room
    size_t stray = 0;      // fed bytes in the room that were not where the room began
    const bool ok = feed.Drain(
        rc,
        [&](std::span<const uint8_t> b) {
          fed.insert(fed.end(), b.begin(), b.end());
          if (!b.empty() && b.data() >= room.data() && b.data() < room.data() + room.size()) {
            if (b.data() != room.data() + used) stray += b.size();
            in_room += b.size();
            used += b.size();
          }
          return true;
        },
        [&](int32_t id) { return id == 1 ? std::span(room).subspan(used) : std::span<uint8_t>(); });
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(rc.Left(), 0u) << c.name;
    EXPECT_TRUE(fed == wire) << c.name << ": the session saw other bytes";
    EXPECT_EQ(stray, 0u) << c.name;
    EXPECT_EQ(in_room, std::min(c.room, size_t{16384 + 20000})) << c.name;
    // What landed in the room is stream 1's unpadded payload, in order.
    std::vector<uint8_t> want = Counting(16384, 1), more = Counting(20000, 4);
    want.insert(want.end(), more.begin(), more.end());
    want.resize(std::min(want.size(), c.room));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), room.begin())) << c.name;
  }
}

// A session that refuses bytes stops the feed there, with the rest left in the records.
TEST(H2RecordFeed, ARefusalStopsTheFeed) {
  const auto a = Frame(0x4, 0, 0, {}), b = Frame(0x0, 0, 1, Counting(100, 5));
  std::vector<uint8_t> wire = a;
  wire.insert(wire.end(), b.begin(), b.end());
  HeldRecords rc(wire, 9);
  H2RecordFeed feed;
  int calls = 0;
  EXPECT_FALSE(feed.Drain(
      rc, [&](std::span<const uint8_t>) { return ++calls < 2; }, [](int32_t) { return std::span<uint8_t>(); }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rc.Left(), wire.size() - 18);
}

// A room that says to wait stops the feed in front of the payload, its frame head given to
// the session and its bytes left at hand; the next Drain starts there, whichever room it then
// finds (the reader's, or nowhere: the feed's own buffer), and the session sees every byte
// once and in order.
TEST(H2RecordFeed, AWaitStopsInFrontOfThePayload) {
  const auto settings = Frame(0x4, 0, 0, {0, 3, 0, 0, 0, 100});
  const auto data1 = Frame(0x0, 0, 1, Counting(16384, 1));
  const auto data3 = Frame(0x0, 0, 3, Counting(700, 2));  // no room, never waits
  const auto big = Frame(0x0, 0, 1, Counting(20000, 4));
  std::vector<uint8_t> wire;
  for (const auto* f : {&settings, &data1, &data3, &big}) wire.insert(wire.end(), f->begin(), f->end());
  // Where stream 1's two payloads begin.
  const size_t first = settings.size() + 9, second = settings.size() + data1.size() + data3.size() + 9;
  struct Case {
    std::string name;
    size_t step;  // bytes per ReadBuffered at most
    size_t room;  // room stream 1's reader offers once the feed waited
  };
  const std::vector<Case> cases = {
      {"whole records", 16384, 65536},
      {"a byte at a time", 1, 65536},
      {"pieces across heads", 7, 65536},
      {"a room smaller than a payload", 5000, 3000},
      {"nowhere after the wait", 4096, 0},
  };
  for (const auto& c : cases) {
    HeldRecords rc(wire, c.step);
    H2RecordFeed feed;
    std::vector<uint8_t> fed, room(c.room);
    size_t used = 0;
    std::vector<size_t> stops, asked_at;
    bool ok = true;
    for (int drains = 0; drains < 10 && ok; drains++) {
      ok = feed.Drain(
          rc,
          [&](std::span<const uint8_t> b) {
            if (!b.empty() && b.data() >= room.data() && b.data() < room.data() + room.size()) used += b.size();
            fed.insert(fed.end(), b.begin(), b.end());
            return true;
          },
          [&](int32_t id) -> H2RecordFeed::Room {
            if (id != 1) return {};
            // The first time a payload's start is reached the reader is busy; then it offers its room.
            const bool start = fed.size() == first || fed.size() == second;
            if (start && std::find(asked_at.begin(), asked_at.end(), fed.size()) == asked_at.end()) {
              asked_at.push_back(fed.size());
              return {.wait = true};
            }
            return {std::span(room).subspan(used)};
          });
      if (!feed.Waiting()) break;
      stops.push_back(fed.size());
      EXPECT_EQ(fed.size() + rc.Left(), wire.size()) << c.name << ": bytes went missing at a wait";
    }
    EXPECT_TRUE(ok) << c.name;
    EXPECT_FALSE(feed.Waiting()) << c.name;
    EXPECT_EQ(rc.Left(), 0u) << c.name;
    EXPECT_TRUE(fed == wire) << c.name << ": the session saw other bytes";
    EXPECT_EQ(stops, (std::vector<size_t>{first, second})) << c.name;
    std::vector<uint8_t> want = Counting(16384, 1), more = Counting(20000, 4);
    want.insert(want.end(), more.begin(), more.end());
    want.resize(std::min(want.size(), c.room));
    EXPECT_EQ(used, want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), room.begin())) << c.name;
  }
}

// Held bytes come out in the order they went in, whether a chunk was read into the room
// (counted where it lies, its room then moving on behind it) or copied in, across takes that
// leave a front to reuse, a compaction, and growth past the storage.
TEST(H2HeldBytes, KeepOrderAcrossRoomReuseAndGrowth) {
  struct Step {
    bool in_room;  // read into Room() rather than copied in
    size_t put;    // bytes appended
    size_t take;   // then bytes asked for by a read
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"frames read into the room, taken whole", {{true, 16384, 65536}, {true, 16384, 65536}, {true, 700, 65536}}},
      {"a reader behind the feed", {{true, 16384, 0}, {true, 16384, 0}, {true, 16384, 0}, {true, 16384, 1000}, {true, 16384, 200000}}},
      {"copied chunks", {{false, 9, 0}, {false, 40000, 3}, {false, 1, 39000}, {false, 70000, 200000}}},
      {"a front taken while more comes: compacted", {{true, 16384, 0}, {true, 16384, 0}, {true, 16384, 0}, {true, 16000, 60000}, {true, 16384, 0}, {true, 16384, 0}, {true, 16384, 100000}}},
      {"room and copies mixed, small takes", {{true, 5000, 1}, {false, 12000, 4999}, {true, 16384, 7}, {false, 3, 12000}, {true, 30000, 100}, {false, 0, 100000}}},
  };
  for (const auto& c : cases) {
    H2HeldBytes held;
    std::deque<uint8_t> want;
    uint8_t seed = 0;
    for (const auto& st : c.steps) {
      const std::vector<uint8_t> chunk = Counting(st.put, seed++);
      if (st.in_room) {
        size_t put = 0;
        while (put < chunk.size()) {
          std::span<uint8_t> room = held.Room();
          ASSERT_GE(room.size(), 16384u) << c.name;
          const size_t n = std::min(room.size(), chunk.size() - put);
          std::copy_n(chunk.begin() + put, n, room.begin());
          held.Append(room.first(n));
          // The bytes stay where they were read: the next room begins behind them.
          if (room.size() - n >= 16384) EXPECT_EQ(held.Room().data(), room.data() + n) << c.name;
          put += n;
        }
      } else {
        held.Append(chunk);
      }
      want.insert(want.end(), chunk.begin(), chunk.end());
      ASSERT_EQ(held.Size(), want.size()) << c.name;
      std::vector<uint8_t> out(st.take);
      const size_t n = held.Take(out);
      ASSERT_EQ(n, std::min(st.take, want.size())) << c.name;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, want.begin())) << c.name << ": bytes out of order";
      want.erase(want.begin(), want.begin() + n);
      EXPECT_EQ(held.Empty(), want.empty()) << c.name;
    }
    held.Clear();
    EXPECT_TRUE(held.Empty()) << c.name;
  }
}

// A room offered before a read empties the held bytes still takes what was read into it:
// the bytes move to the front, the storage's copy overlapping them.
TEST(H2HeldBytes, RoomOfferedBeforeATakeThatEmptiesIt) {
  H2HeldBytes held;
  const std::vector<uint8_t> first = Counting(100, 1), second = Counting(300, 2);
  std::span<uint8_t> room = held.Room();
  std::copy(first.begin(), first.end(), room.begin());
  held.Append(room.first(first.size()));
  room = held.Room();
  std::vector<uint8_t> out(1000);
  ASSERT_EQ(held.Take(out), first.size());
  std::copy(second.begin(), second.end(), room.begin());
  held.Append(room.first(second.size()));
  ASSERT_EQ(held.Take(out), second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin()));
}

}  // namespace
}  // namespace engine
