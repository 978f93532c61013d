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
      part_sizes.push_back(p.size());
      total += p.size();
    }
    co_return total;
  }

  std::vector<size_t> records;
  std::vector<uint8_t> bytes;
  std::vector<const uint8_t*> sealed_in_place;
  std::vector<size_t> part_sizes;

 private:
  void Cut(std::span<const uint8_t> b) {
    for (size_t at = 0; at < b.size(); at += H2LentWrites::kRecord)
      records.push_back(std::min(H2LentWrites::kRecord, b.size() - at));
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
};

// One write of laid-out bytes (frame heads, other frames) and lent payloads: the records it
// makes, and how many payload bytes are copied; the bytes that reach the connection are those
// laid out and lent, in order, and every lent byte not copied is sealed from its own buffer.
TEST(H2LentWrites, PayloadsAreSealedWhereTheyLie) {
  struct Item {
    size_t laid = 0;     // bytes laid out before the payload
    size_t payload = 0;  // then a payload lent
  };
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::vector<size_t> records;
    size_t copied;  // payload bytes copied behind the laid-out ones
  };
  const std::vector<Case> cases = {
      {"32 KiB: the head is a record of its own", {{9, 32768}}, {9, 16384, 16384}, 0},
      {"64 KiB", {{9, 65536}}, {9, 16384, 16384, 16384, 16384}, 0},
      {"a payload's short last record is sealed in place too", {{9, 20000}}, {9, 16384, 3616}, 0},
      {"a small payload is copied behind its head", {{9, 1000}}, {1009}, 1000},
      {"the largest payload copied", {{9, 4096}}, {4105}, 4096},
      {"one byte more is lent", {{9, 4097}}, {9, 4097}, 0},
      {"the few bytes that fill a nearly full record are copied",
       {{16284, 32768}},
       {16384, 16384, 16284},
       100},
      {"what is left after that fill is copied when small", {{16284, 4196}}, {16384, 4096}, 4196},
      {"two payloads in one write", {{9, 32768}, {9, 32768}}, {9, 16384, 16384, 9, 16384, 16384}, 0},
      {"frames laid out after a lent payload", {{9, 32768}, {13, 0}}, {9, 16384, 16384, 13}, 0},
      {"nothing lent", {{100, 0}}, {100}, 0},
  };
  for (const auto& c : cases) {
    RecordLog log;
    H2LentWrites w;
    std::vector<uint8_t> want;
    std::vector<std::vector<uint8_t>> payloads;
    uint8_t next = 0;
    w.Begin();
    for (const auto& item : c.items) {
      for (size_t i = 0; i < item.laid; i++) {
        w.Out().push_back(uint8_t(0xf0 ^ next));
        want.push_back(uint8_t(0xf0 ^ next++));
      }
      if (item.payload == 0) continue;
      std::vector<uint8_t> p(item.payload);
      for (auto& b : p) b = next++;
      want.insert(want.end(), p.begin(), p.end());
      w.Lend(p);
      payloads.push_back(std::move(p));
    }
    EXPECT_EQ(w.Size(), want.size()) << c.name;
    ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
      auto r = co_await w.Write(log, &log);
      EXPECT_TRUE(r) << c.name;
      if (r) {
        EXPECT_EQ(*r, want.size()) << c.name;
      }
    })) << c.name;
    EXPECT_EQ(log.records, c.records) << c.name;
    ASSERT_EQ(log.bytes, want) << c.name;
    // The parts sealed from a payload's buffer, and the payload bytes in them.
    size_t inPlace = 0;
    for (size_t i = 0; i < log.sealed_in_place.size(); i++) {
      for (const auto& p : payloads) {
        if (log.sealed_in_place[i] >= p.data() && log.sealed_in_place[i] < p.data() + p.size())
          inPlace += log.part_sizes[i];
      }
    }
    size_t lent = 0;
    for (const auto& p : payloads) lent += p.size();
    EXPECT_EQ(lent - inPlace, c.copied) << c.name;
  }
}

}  // namespace
}  // namespace engine
