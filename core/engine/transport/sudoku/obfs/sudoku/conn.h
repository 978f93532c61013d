#pragma once
// The two spellings of a byte stream in grid hints, as connections over a connection:
//  - Conn: every byte as the four hints of one of its table entries, in a random order, with
//    random padding bytes between them (the uplink, and the downlink when it is "pure");
//  - PackedConn: the stream cut into 6-bit groups, each one hint-shaped byte (the denser
//    downlink), with a marker byte that ends an unfinished group.
// Both are loop-only: one reader at a time, writes serialised by the object's async mutex.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/sudoku/obfs/sudoku/table.h"

namespace engine::transport::sudoku::obfs {

// The error of a hint group no table entry has (a foreign table or corrupt data).
extern const Error ErrMapMiss;  // "INVALID_SUDOKU_MAP_MISS"

inline constexpr size_t kRawBufSize = 32768;

// Padding probability in units of 2^-32, drawn once per connection between the bounds.
uint64_t pickPaddingThreshold(SudokuRand& rng, int min_percent, int max_percent);
inline size_t sudokuReadSize(size_t n) { return 9 * n + 64 <= kRawBufSize ? 9 * n + 64 : kRawBufSize; }
inline size_t packedReadSize(size_t n) { return 2 * n + 64 <= kRawBufSize ? 2 * n + 64 : kRawBufSize; }

// An output buffer that keeps its storage from write to write and grows by appending.
class OutBuf {
 public:
  void Clear() { len_ = 0; }
  void Reserve(size_t n) {
    if (n > cap_) Grow(n);
  }
  void Push(uint8_t b) {
    if (len_ == cap_) Grow(cap_ * 2 + 64);
    p_[len_++] = b;
  }
  // Room for n more bytes written through Tail, then counted by Advance.
  uint8_t* Tail(size_t n) {
    if (len_ + n > cap_) Grow(std::max(len_ + n, cap_ * 2));
    return p_.get() + len_;
  }
  void Advance(size_t n) { len_ += n; }
  std::span<const uint8_t> Bytes() const { return {p_.get(), len_}; }
  size_t Size() const { return len_; }
  size_t Capacity() const { return cap_; }

 private:
  void Grow(size_t n) {
    auto q = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (len_) std::memcpy(q.get(), p_.get(), len_);
    p_ = std::move(q);
    cap_ = n;
  }
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, len_ = 0;
};

// Decoded bytes that did not fit the caller's buffer.
class PendingBuffer {
 public:
  PendingBuffer() { data_.reserve(4096); }
  void appendByte(uint8_t b) {
    if (off_ > 0 && data_.size() == data_.capacity()) {
      data_.erase(data_.begin(), data_.begin() + ptrdiff_t(off_));
      off_ = 0;
    }
    data_.push_back(b);
  }
  void append(std::span<const uint8_t> b) {
    if (b.empty()) return;
    if (off_ > 0 && data_.size() + b.size() > data_.capacity()) {
      data_.erase(data_.begin(), data_.begin() + ptrdiff_t(off_));
      off_ = 0;
    }
    data_.insert(data_.end(), b.begin(), b.end());
  }
  size_t available() const { return data_.size() - off_; }
  size_t Drain(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), available());
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) reset();
    return n;
  }
  void reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// Decodes a raw read of the hint spelling into stage (at most (got + 3) / 4 bytes): hints
// holds the count bytes of an unfinished group before and after. On a group no entry has,
// *miss is set, the group stays in hints and nothing is returned.
size_t DecodeGrid(const uint8_t* raw, size_t got, const bool* is_hint, const DecodeMap& map, uint8_t* hints, int& count,
                  uint8_t* stage, uint8_t* scratch, bool* miss);

// Spells data as hints, with the padding regime of the threshold (0 never pads, 2^32 and
// more always pads), appending to out.
void encodeSudokuPayload(OutBuf& out, const Table& t, SudokuRand& rng, uint64_t threshold,
                         std::span<const uint8_t> data);

// A connection that can hand back the raw bytes a failed handshake consumed, so a fallback
// sees them first.
class BufferedRecorder {
 public:
  virtual ~BufferedRecorder() = default;
  virtual std::vector<uint8_t> GetBufferedAndRecorded() const = 0;
};

// A write-only destination of a downlink spelling.
class DataWriter {
 public:
  virtual ~DataWriter() = default;
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
};

class Conn final : public common::buf::WrapperConn<engine::Conn>, public BufferedRecorder {
 public:
  Conn(ConnPtr c, TablePtr table, int padding_min, int padding_max, bool record);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> CloseRead() override;
  Result<void> CloseWrite() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  void StopRecording();
  // Every raw byte taken from the wrapped connection while recording.
  std::vector<uint8_t> GetBufferedAndRecorded() const override;
  // Called with the count of raw bytes each read decodes (the table probe counts its work).
  void OnDecode(std::function<void(size_t)> f) { onDecode_ = std::move(f); }

 private:
  TablePtr table_;
  std::vector<uint8_t> recorder_;
  bool recording_ = false;
  std::unique_ptr<uint8_t[]> rawBuf_;
  std::unique_ptr<uint8_t[]> stage_;    // one raw read's decoded bytes
  std::unique_ptr<uint8_t[]> scratch_;  // one raw read's hint bytes
  PendingBuffer pendingData_;
  uint8_t hintBuf_[4] = {};
  int hintCount_ = 0;
  bool missed_ = false;  // a group missed the map: every later read fails the same way
  AsyncMutex writeMu_;
  OutBuf writeBuf_;
  SudokuRand rng_;
  uint64_t paddingThreshold_ = 0;
  std::function<void(size_t)> onDecode_;
};

class sudokuDataWriter final : public DataWriter {
 public:
  sudokuDataWriter(ConnPtr w, TablePtr table, int padding_min, int padding_max);
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  ConnPtr writer_;
  TablePtr table_;
  SudokuRand rng_;
  uint64_t paddingThreshold_ = 0;
  OutBuf writeBuf_;
};

class PackedConn final : public common::buf::WrapperConn<engine::Conn>, public DataWriter {
 public:
  PackedConn(ConnPtr c, TablePtr table, int padding_min, int padding_max);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> Flush();
  Result<void> CloseRead() override;
  Result<void> CloseWrite() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Test access to the write side's draws.
  SudokuRand& rng() { return rng_; }
  SudokuRand& rng2() { return rng2_; }
  void SetPaddingThreshold(uint64_t t) { paddingThreshold_ = t; }

 private:
  void appendPackedGroup(uint8_t g);
  void maybeAppendPackedPadding();
  void appendForcedPadding() { writeBuf_.Push(padPool_[size_t(rng_.Intn(int(padPool_.size())))]); }
  // Appends the groups of whole three-byte runs of p; returns the bytes consumed.
  size_t appendRuns(std::span<const uint8_t> p);
  void BitStep(uint8_t b);
  size_t writeProtectedPrefix(std::span<const uint8_t> p);

  TablePtr table_;
  std::unique_ptr<uint8_t[]> rawBuf_;
  PendingBuffer pendingData_;
  AsyncMutex writeMu_;
  OutBuf writeBuf_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  uint32_t readBitBuf_ = 0;
  int readBits_ = 0;
  SudokuRand rng_;
  uint64_t paddingThreshold_ = 0;
  uint8_t padMarker_ = 0;
  std::vector<uint8_t> padPool_;
  // Per byte: its kind in the top two bits (0 padding, 1 hint, 2 marker, 3 hint of no
  // group) and a hint's group below.
  std::array<uint8_t, 256> kind_{};
  // The vector steps' tables: the nibble classes and group parts of the reader (see
  // packed.cpp), and the padding pool in 48 bytes.
  std::array<uint8_t, 64> nibbles_{};
  std::array<uint8_t, 48> poolVec_{};
  std::array<uint8_t, 32> hintParts_{};
  bool vectorRead_ = false, vectorWrite_ = false, splitHints_ = false;
  SudokuRand rng2_;  // the second generator of the padded runs
  std::unique_ptr<uint8_t[]> stage_;   // one raw read's decoded bytes
  std::unique_ptr<uint8_t[]> groups_;  // one raw read's groups
};

// Serialises the writes of a downlink spelling.
class DownlinkWriter final : public DataWriter {
 public:
  explicit DownlinkWriter(std::shared_ptr<DataWriter> w) : dataWriter_(std::move(w)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  std::shared_ptr<DataWriter> dataWriter_;
  AsyncMutex writeMu_;
};

// Test access: whether the packed spelling takes its vector steps where the processor has
// them (on by default); the portable steps spell and read the same bytes.
void SetPackedVectorSteps(bool on);

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(ConnPtr w, TablePtr table, int padding_min, int padding_max);

using FlushFunc = std::function<awaitable<Result<void>>()>;
struct ServerDownlink {
  std::shared_ptr<DownlinkWriter> writer;
  std::vector<FlushFunc> flush;  // run before the connection is closed or half-closed
};
// The server's downlink over the table of that direction (the uplink table's Opposite).
ServerDownlink NewServerDownlinkWriter(ConnPtr w, TablePtr table, int padding_min, int padding_max, bool pure);

}  // namespace engine::transport::sudoku::obfs
