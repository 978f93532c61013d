#include "core/engine/common/socket/h2_lent_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"

namespace engine {
namespace {

// Seals nothing: keeps the records a TLS connection would make of each write, and the bytes.
class RecordLog final : public Conn, public RecordConn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  // Write cuts its bytes into records of the largest plaintext.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Cut(b);
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  size_t ReadBuffered(std::span<uint8_t>) override { return 0; }
  awaitable<Result<void>> WaitBuffered() override { co_return ErrEOF; }
  awaitable<Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>>) override {
    co_return NewError("not used");
  }
  awaitable<Result<size_t>> WriteRecords(std::span<const std::span<const uint8_t>> parts) override {
    size_t total = 0;
    for (auto p : parts) {
      Cut(p);
      sealed_in_place.push_back(p.data());
      total += p.size();
    }
    co_return total;
  }

  std::vector<size_t> records;
  std::vector<uint8_t> bytes;
  std::vector<const uint8_t*> sealed_in_place;

 private:
  void Cut(std::span<const uint8_t> b) {
    for (size_t at = 0; at < b.size(); at += H2LentWrites::kRecord)
      records.push_back(std::min(H2LentWrites::kRecord, b.size() - at));
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
};

// Writes of a 9-byte head and a payload lent behind it, the records each write makes and the
// bytes it holds back; the bytes that reach the connection are those laid out and lent, in
// order, and the whole records of a payload are sealed from the payload's own buffer.
TEST(H2LentWrites, PayloadsLeaveInWholeRecords) {
  struct Write {
    size_t payload;
    bool hold;
    std::vector<size_t> records;
    size_t held;
  };
  struct Case {
    std::string name;
    std::vector<Write> writes;  // a last write without a payload writes what is held
  };
  const std::vector<Case> cases = {
      {"32 KiB, nothing held: a third record for the head's bytes", {{32768, false, {16384, 16384, 9}, 0}}},
      {"32 KiB writes, the short record held for the next",
       {{32768, true, {16384, 16384}, 9}, {32768, true, {16384, 16384}, 18}, {0, false, {18}, 0}}},
      {"64 KiB, held", {{65536, true, {16384, 16384, 16384, 16384}, 9}, {0, false, {9}, 0}}},
      {"a payload within the head's record is copied, never held", {{1000, true, {1009}, 0}}},
      {"a record and a byte: no whole record after the head's, nothing lent", {{16385, true, {16384, 10}, 0}}},
      {"held bytes lead a write of a small payload", {{32768, true, {16384, 16384}, 9}, {100, true, {118}, 0}}},
  };
  for (const auto& c : cases) {
    RecordLog log;
    H2LentWrites w;
    std::vector<uint8_t> want;
    std::vector<std::vector<uint8_t>> payloads;
    uint8_t next = 0;
    ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
      for (size_t i = 0; i < c.writes.size(); i++) {
        const auto& step = c.writes[i];
        log.records.clear();
        log.sealed_in_place.clear();
        w.Begin();
        if (step.payload > 0) {
          std::vector<uint8_t> head(9, uint8_t(0xf0 + i));
          w.Out().insert(w.Out().end(), head.begin(), head.end());
          want.insert(want.end(), head.begin(), head.end());
          std::vector<uint8_t> p(step.payload);
          for (auto& b : p) b = next++;
          want.insert(want.end(), p.begin(), p.end());
          w.Lend(p);
          payloads.push_back(std::move(p));
        } else {
          EXPECT_TRUE(w.OnlyHeld()) << c.name;
        }
        EXPECT_TRUE(co_await w.Write(log, &log, step.hold)) << c.name;
        EXPECT_EQ(log.records, step.records) << c.name << ", write " << i;
        EXPECT_EQ(w.Holding(), step.held > 0) << c.name << ", write " << i;
        // A payload with whole records after the head's record is sealed from its buffer there.
        const size_t fill = step.payload >= 16384 ? 16384 - (9 + (i > 0 ? c.writes[i - 1].held : 0)) : 0;
        if (step.payload >= fill + 16384 && step.payload > 0) {
          EXPECT_GE(log.sealed_in_place.size(), 2u) << c.name;
          if (log.sealed_in_place.size() >= 2)
            EXPECT_EQ(log.sealed_in_place[1], payloads.back().data() + fill) << c.name << ", write " << i;
        }
      }
    })) << c.name;
    const size_t held = c.writes.back().held;
    ASSERT_EQ(log.bytes.size() + held, want.size()) << c.name;
    EXPECT_TRUE(std::equal(log.bytes.begin(), log.bytes.end(), want.begin())) << c.name;
  }
}

}  // namespace
}  // namespace engine
