// 256 MiB of plaintext through each Sudoku stack, writer and reader on one loop over an
// in-memory pipe (padding 10-30 %, both record methods): records alone (the ceiling), records
// over the packed downlink, over the pure downlink and over the uplink grid; MB/s and ns per
// byte of each, the packed downlink's writer and reader alone, and the time one key's tables
// take to build. The packed downlink against records alone (chacha20-poly1305) is the last
// line, as the median of alternating rounds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/sudoku/crypto/record.h"
#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

namespace obfs = engine::transport::sudoku::obfs;
namespace crypto = engine::transport::sudoku::crypto;
using engine::awaitable;
using engine::Result;

namespace {

// ZUP_BENCH_MIB changes the amount (for a quick profile).
const size_t kTotal = std::getenv("ZUP_BENCH_MIB") ? size_t(std::atoi(std::getenv("ZUP_BENCH_MIB"))) << 20 : 256u << 20;
constexpr size_t kChunk = 32u << 10;  // one write of the relay

// What the in-memory connections below share: nothing to close, no addresses, no deadlines.
class MemConnBase : public engine::Conn {
 public:
  Result<void> Close() override { return engine::Ok(); }
  engine::NetAddr LocalAddr() const override { return {}; }
  engine::NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(engine::SteadyTime) override { return engine::Ok(); }
  Result<void> SetWriteDeadline(engine::SteadyTime) override { return engine::Ok(); }
};

// Bytes written are kept until read; the driver alternates, so a read never waits.
class MemPipe final : public MemConnBase {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    const size_t n = std::min(b.size(), buf_.size() - off_);
    if (n == 0) co_return engine::ErrEOF;
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) buf_.clear(), off_ = 0;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    buf_.insert(buf_.end(), b.begin(), b.end());
    co_return b.size();
  }
  size_t wire = 0;

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

enum class Stack { kRecords, kPacked, kPure, kUplink };
const char* Name(Stack s) {
  switch (s) {
    case Stack::kRecords: return "records";
    case Stack::kPacked: return "packed_downlink";
    case Stack::kPure: return "pure_downlink";
    case Stack::kUplink: return "uplink_grid";
  }
  return "";
}

struct Figure {
  double mbps = 0, ns_per_byte = 0, wire_ratio = 0;
};

// A DataWriter seen as a write-only Conn, so the record layer can sit on a downlink writer.
class WriterConn final : public MemConnBase {
 public:
  explicit WriterConn(std::shared_ptr<obfs::DataWriter> w) : w_(std::move(w)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return engine::ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return w_->Write(b); }

 private:
  std::shared_ptr<obfs::DataWriter> w_;
};

// Counts what reaches the pipe, for the wire expansion.
class CountingConn final : public MemConnBase {
 public:
  explicit CountingConn(std::shared_ptr<MemPipe> p) : p_(std::move(p)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return p_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bytes += b.size();
    return p_->Write(b);
  }
  size_t bytes = 0;

 private:
  std::shared_ptr<MemPipe> p_;
};

Figure Measure(Stack stack, const std::string& method, const obfs::TablePtr& up) {
  const std::vector<uint8_t> base_c2s(32, 0x11), base_s2c(32, 0x22);
  auto pipe = std::make_shared<MemPipe>();
  auto counted = std::make_shared<CountingConn>(pipe);
  engine::ConnPtr wlow, rlow;
  const obfs::TablePtr down = up->Opposite();
  switch (stack) {
    case Stack::kRecords:
      wlow = counted;
      rlow = pipe;
      break;
    case Stack::kPacked: {
      auto dl = obfs::NewServerDownlinkWriter(counted, down, 10, 30, false);
      wlow = std::make_shared<WriterConn>(dl.writer);
      rlow = std::make_shared<obfs::PackedConn>(pipe, down, 10, 30);
      break;
    }
    case Stack::kPure: {
      auto dl = obfs::NewServerDownlinkWriter(counted, down, 10, 30, true);
      wlow = std::make_shared<WriterConn>(dl.writer);
      rlow = std::make_shared<obfs::Conn>(pipe, down, 10, 30, false);
      break;
    }
    case Stack::kUplink:
      wlow = std::make_shared<obfs::Conn>(counted, up, 10, 30, false);
      rlow = std::make_shared<obfs::Conn>(pipe, up, 10, 30, false);
      break;
  }
  auto writer = *crypto::RecordConn::New(wlow, method, base_s2c, base_c2s);
  auto reader = *crypto::RecordConn::New(rlow, method, base_c2s, base_s2c);
  std::vector<uint8_t> chunk(kChunk), sink(kChunk);
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = uint8_t(i * 131 + 7);
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (size_t done = 0; done < kTotal; done += kChunk) {
      if (!co_await writer->Write(chunk)) {
        ok = false;
        co_return;
      }
      for (size_t got = 0; got < kChunk;) {
        auto n = co_await reader->Read(sink);
        if (!n) {
          ok = false;
          co_return;
        }
        got += *n;
      }
    }
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok || std::memcmp(chunk.data(), sink.data(), 64) != 0) std::fprintf(stderr, "%s %s: stream broken\n", Name(stack), method.c_str());
  return {double(kTotal) / 1e6 / secs, secs * 1e9 / double(kTotal), double(counted->bytes) / double(kTotal)};
}

// The packed downlink's writer and its reader alone (padding 10-30 %), in ns per plaintext
// byte: the writer spells record-sized writes into a connection that drops them; the reader
// reads one spelt stretch of 8 MiB over and over.
class LoopConn final : public MemConnBase {
 public:
  std::vector<uint8_t> wire;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    const size_t n = std::min(b.size(), wire.size() - off_);
    std::memcpy(b.data(), wire.data() + off_, n);
    off_ = (off_ + n) % wire.size();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (keep) wire.insert(wire.end(), b.begin(), b.end());
    co_return b.size();
  }
  bool keep = false;

 private:
  size_t off_ = 0;
};

struct Sides {
  double writer_ns = 0, reader_ns = 0;
};

Sides MeasurePackedSides(const obfs::TablePtr& up) {
  const obfs::TablePtr down = up->Opposite();
  constexpr size_t kRecord = kChunk + 30;  // a record of one relay write
  std::vector<uint8_t> chunk(kRecord);
  for (size_t i = 0; i < kRecord; ++i) chunk[i] = uint8_t(i * 131 + 7);
  Sides s;
  auto sink = std::make_shared<LoopConn>();
  auto w = std::make_shared<obfs::PackedConn>(sink, down, 10, 30);
  auto t0 = std::chrono::steady_clock::now();
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (size_t done = 0; done < kTotal; done += kRecord) co_await w->Write(chunk);
  });
  s.writer_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(kTotal);
  auto src = std::make_shared<LoopConn>();
  src->keep = true;
  auto sw = std::make_shared<obfs::PackedConn>(src, down, 10, 30);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (size_t done = 0; done < (8u << 20); done += kRecord) co_await sw->Write(chunk);
  });
  auto r = std::make_shared<obfs::PackedConn>(src, down, 0, 0);
  std::vector<uint8_t> sink_buf(kRecord);
  t0 = std::chrono::steady_clock::now();
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (size_t done = 0; done < kTotal;) {
      auto n = co_await r->Read(sink_buf);
      if (!n) co_return;
      done += *n;
    }
  });
  s.reader_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(kTotal);
  return s;
}

}  // namespace

int main() {
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto t = obfs::NewTableWithCustom("bench table key", "prefer_entropy", "");
    const double first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const auto t1 = std::chrono::steady_clock::now();
    auto two = obfs::NewTableWithCustom("another bench key", "up_ascii_down_entropy", "");
    const double pair = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    std::printf("table_build_first_ms: %.2f (includes the per-process grid facts)\n", first);
    std::printf("table_build_two_directions_ms: %.2f\n", pair);
    if (!t || !two) return 1;
  }
  auto up = *obfs::NewTableWithCustom("bench key", "prefer_entropy", "");
  zup::bench::RatioRounds rounds("sudoku_packed_vs_records");
  const int n = zup::bench::RoundCount();
  for (int r = 0; r < n; ++r) {
    double records_chacha = 0, packed_chacha = 0;
    for (const std::string method : {"chacha20-poly1305", "aes-128-gcm"}) {
      // The side that goes first alternates between rounds.
      const Stack order[2][4] = {{Stack::kRecords, Stack::kPacked, Stack::kPure, Stack::kUplink},
                                 {Stack::kUplink, Stack::kPure, Stack::kPacked, Stack::kRecords}};
      for (Stack s : order[r % 2]) {
        if (const char* only = std::getenv("ZUP_BENCH_STACK"); only && std::string(only) != Name(s)) continue;
        const Figure f = Measure(s, method, up);
        std::printf("round %d: %s %s: %.1f MB/s, %.2f ns/byte, wire %.2f x\n", r + 1, Name(s), method.c_str(), f.mbps,
                    f.ns_per_byte, f.wire_ratio);
        std::fflush(stdout);
        if (method == "chacha20-poly1305" && s == Stack::kRecords) records_chacha = f.mbps;
        if (method == "chacha20-poly1305" && s == Stack::kPacked) packed_chacha = f.mbps;
      }
    }
    if (const char* only = std::getenv("ZUP_BENCH_STACK"); !only || std::string(only) == "packed_sides") {
      const Sides sides = MeasurePackedSides(up);
      std::printf("round %d: packed_writer: %.2f ns/byte, packed_reader: %.2f ns/byte\n", r + 1, sides.writer_ns,
                  sides.reader_ns);
    }
    rounds.Add(packed_chacha / records_chacha, "packed %.1f MB/s, records %.1f MB/s (chacha20-poly1305)", packed_chacha,
               records_chacha);
  }
  rounds.PrintMedian();
  return 0;
}
