#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

#include <cstring>

namespace engine::transport::sudoku::obfs {
namespace {

// The 24 orders of a group's four hints, lexicographic.
constexpr std::array<std::array<uint8_t, 4>, 24> kOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> o{};
  std::array<uint8_t, 4> p = {0, 1, 2, 3};
  size_t i = 0;
  do {
    o[i++] = p;
  } while (std::next_permutation(p.begin(), p.end()));
  return o;
}();

Result<void> HalfClose(Result<void> r) {
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

}  // namespace

const Error ErrMapMiss = NewError("INVALID_SUDOKU_MAP_MISS");

// The raw bytes' groups as bytes into stage: the hint bytes (after the ones an unfinished
// group carries in) are gathered without a branch per byte, then looked up four at a time.
// On a miss the failed group stays in hints and nothing is reported.
size_t DecodeGrid(const uint8_t* raw, size_t got, const bool* is_hint, const DecodeMap& map, uint8_t* hints,
                  int& count, uint8_t* stage, uint8_t* scratch, bool* miss) {
  size_t j = size_t(count);
  std::memcpy(scratch, hints, j);
  for (size_t i = 0; i < got; ++i) {
    scratch[j] = raw[i];
    j += is_hint[raw[i]];
  }
  size_t o = 0, g = 0;
  for (; g + 4 <= j; g += 4) {
    const int v = map.Find(packHintsToKey(scratch[g], scratch[g + 1], scratch[g + 2], scratch[g + 3]));
    if (v < 0) [[unlikely]] {
      std::memcpy(hints, scratch + g, 4);
      count = 4;
      *miss = true;
      return 0;
    }
    stage[o++] = uint8_t(v);
  }
  count = int(j - g);
  std::memcpy(hints, scratch + g, j - g);
  return o;
}


uint64_t pickPaddingThreshold(SudokuRand& rng, int min_percent, int max_percent) {
  const int lo = std::clamp(min_percent, 0, 100);
  const int hi = std::min(std::max(max_percent, lo), 100);
  const uint64_t tlo = (uint64_t(lo) << 32) / 100, thi = (uint64_t(hi) << 32) / 100;
  if (tlo >= thi) return tlo;
  return tlo + ((uint64_t(rng.Uint32()) * (thi - tlo)) >> 32);
}

void encodeSudokuPayload(OutBuf& out, const Table& t, SudokuRand& rng, uint64_t threshold,
                         std::span<const uint8_t> data) {
  if (data.empty()) return;
  const size_t n = data.size();
  const auto& pool = t.PaddingPool;
  const int pool_n = int(pool.size());
  if (threshold == 0) {
    out.Reserve(out.Size() + 4 * n);
    for (uint8_t b : data) {
      const auto& entries = t.EncodeTable[b];
      const auto& e = entries[size_t(rng.Intn(int(entries.size())))];
      const auto& o = kOrders[size_t(rng.Intn(24))];
      out.Push(e[o[0]]);
      out.Push(e[o[1]]);
      out.Push(e[o[2]]);
      out.Push(e[o[3]]);
    }
    return;
  }
  if (threshold >= (uint64_t(1) << 32)) {
    for (uint8_t b : data) {
      out.Push(pool[size_t(rng.Intn(pool_n))]);
      const auto& entries = t.EncodeTable[b];
      const auto& e = entries[size_t(rng.Intn(int(entries.size())))];
      const auto& o = kOrders[size_t(rng.Intn(24))];
      for (int k = 0; k < 4; ++k) {
        out.Push(pool[size_t(rng.Intn(pool_n))]);
        out.Push(e[o[k]]);
      }
    }
    out.Push(pool[size_t(rng.Intn(pool_n))]);
    return;
  }
  // Each coin may bring one padding byte: write it and count it only when the coin falls, so
  // the loop has no branch on the coin. One 64-bit draw gives two coins (a 32-bit half each,
  // compared with the threshold as a single draw would be); the pool index comes from the low
  // bits of the half whose coin fell. The draws of one byte come from two generators (the
  // second seeded from the first at every write), so their steps do not wait on each other.
  uint8_t* const start = out.Tail(9 * n + 1);
  uint8_t* o = start;
  SudokuRand r = rng;  // a local copy stays in registers across the byte stores
  SudokuRand r2(r.Uint64() ^ 0x6A09E667F3BCC909ull);
  const uint8_t* p = pool.data();
  const uint32_t pn = uint32_t(pool.size());
  auto pad = [&](uint32_t coin) {
    *o = p[((coin & 0xFFFFu) * pn) >> 16];
    o += coin < threshold;
  };
  for (uint8_t b : data) {
    const auto& entries = t.EncodeTable[b];
    const uint64_t pick = r.Uint64(), c1 = r2.Uint64(), c2 = r.Uint64();
    const auto& e = entries[(uint64_t(uint32_t(pick >> 32)) * entries.size()) >> 32];
    const auto& ord = kOrders[(uint64_t(uint32_t(pick)) * 24) >> 32];
    pad(uint32_t(c1 >> 32));
    pad(uint32_t(c1));
    *o++ = e[ord[0]];
    pad(uint32_t(c2 >> 32));
    *o++ = e[ord[1]];
    pad(uint32_t(c2));
    *o++ = e[ord[2]];
    pad(uint32_t(r2.Uint32()));
    *o++ = e[ord[3]];
  }
  pad(r.Uint32());
  rng = r;
  out.Advance(size_t(o - start));
}

Conn::Conn(ConnPtr c, TablePtr table, int padding_min, int padding_max, bool record)
    : WrapperConn(std::move(c)),
      table_(std::move(table)),
      recording_(record),
      rawBuf_(std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize)),
      stage_(std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize / 4 + 1)),
      scratch_(std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize + 4)),
      rng_(newSeededRand()) {
  writeBuf_.Reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, padding_min, padding_max);
}

Result<void> Conn::CloseRead() { return HalfClose(c_->CloseRead()); }
Result<void> Conn::CloseWrite() { return HalfClose(c_->CloseWrite()); }

void Conn::StopRecording() {
  recording_ = false;
  std::vector<uint8_t>().swap(recorder_);
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() const { return recorder_; }

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return ErrClosedPipe;
  auto guard = co_await writeMu_.Lock();
  writeBuf_.Clear();
  encodeSudokuPayload(writeBuf_, *table_, rng_, paddingThreshold_, b);
  auto w = co_await c_->Write(writeBuf_.Bytes());
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return ErrClosedPipe;
  if (pendingData_.available() > 0) co_return pendingData_.Drain(b);
  if (missed_) co_return ErrMapMiss;
  const ByteLayout& layout = table_->layout;
  const DecodeMap& map = table_->decodeMap;
  for (;;) {
    auto r = co_await c_->Read(std::span(rawBuf_.get(), sudokuReadSize(b.size())));
    const size_t got = r ? *r : 0;
    if (got > 0 && recording_) recorder_.insert(recorder_.end(), rawBuf_.get(), rawBuf_.get() + got);
    if (onDecode_ && got > 0) onDecode_(got);
    bool miss = false;
    const size_t o = DecodeGrid(rawBuf_.get(), got, layout.hintTable.data(), map, hintBuf_, hintCount_, stage_.get(),
                                scratch_.get(), &miss);
    if (miss) {
      missed_ = true;
      pendingData_.reset();
      co_return ErrMapMiss;
    }
    const size_t pos = std::min(o, b.size());
    std::memcpy(b.data(), stage_.get(), pos);
    pendingData_.append(std::span<const uint8_t>(stage_.get() + pos, o - pos));
    if (pos > 0) co_return pos;
    if (!r) co_return r.error();
  }
}

sudokuDataWriter::sudokuDataWriter(ConnPtr w, TablePtr table, int padding_min, int padding_max)
    : writer_(std::move(w)), table_(std::move(table)), rng_(newSeededRand()) {
  writeBuf_.Reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, padding_min, padding_max);
}

awaitable<Result<size_t>> sudokuDataWriter::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!writer_ || !table_) co_return ErrClosedPipe;
  writeBuf_.Clear();
  encodeSudokuPayload(writeBuf_, *table_, rng_, paddingThreshold_, b);
  auto w = co_await writer_->Write(writeBuf_.Bytes());
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> DownlinkWriter::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!dataWriter_) co_return ErrClosedPipe;
  auto guard = co_await writeMu_.Lock();
  co_return co_await dataWriter_->Write(b);
}

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(ConnPtr w, TablePtr table, int padding_min, int padding_max) {
  return std::make_shared<DownlinkWriter>(
      std::make_shared<sudokuDataWriter>(std::move(w), std::move(table), padding_min, padding_max));
}

ServerDownlink NewServerDownlinkWriter(ConnPtr w, TablePtr table, int padding_min, int padding_max, bool pure) {
  if (pure) return {NewDownlinkWriter(std::move(w), std::move(table), padding_min, padding_max), {}};
  auto packed = std::make_shared<PackedConn>(std::move(w), std::move(table), padding_min, padding_max);
  ServerDownlink out;
  out.writer = std::make_shared<DownlinkWriter>(packed);
  out.flush.push_back([packed]() { return packed->Flush(); });
  return out;
}

}  // namespace engine::transport::sudoku::obfs
