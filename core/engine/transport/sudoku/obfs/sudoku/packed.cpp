#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

namespace engine::transport::sudoku::obfs {
namespace {

constexpr size_t kProtectedPrefix = 14;

Result<void> HalfClosePacked(Result<void> r) {
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

}  // namespace

PackedConn::PackedConn(ConnPtr c, TablePtr table, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table_(std::move(table)),
      rawBuf_(std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize)),
      rng_(newSeededRand()) {
  writeBuf_.Reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, padding_min, padding_max);
  if (table_) {
    padMarker_ = table_->layout.padMarker;
    for (uint8_t b : table_->PaddingPool)
      if (b != padMarker_) padPool_.push_back(b);
    if (padPool_.empty()) padPool_.push_back(padMarker_);
  }
}

Result<void> PackedConn::CloseRead() { return HalfClosePacked(c_->CloseRead()); }
Result<void> PackedConn::CloseWrite() { return HalfClosePacked(c_->CloseWrite()); }

void PackedConn::maybeAppendPackedPadding() {
  if (paddingThreshold_ != 0 && rng_.Uint32() < paddingThreshold_)
    writeBuf_.Push(padPool_[size_t((uint64_t(rng_.Uint32()) * padPool_.size()) >> 32)]);
}

void PackedConn::appendPackedGroup(uint8_t g) {
  maybeAppendPackedPadding();
  writeBuf_.Push(table_->layout.encodeGroup[g & 0x3F]);
}

void PackedConn::BitStep(uint8_t b) {
  bitBuf_ = (bitBuf_ << 8) | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    const uint8_t g = uint8_t(bitBuf_ >> bitCount_);
    bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
    appendPackedGroup(g);
  }
}

size_t PackedConn::writeProtectedPrefix(std::span<const uint8_t> p) {
  const size_t m = std::min(p.size(), kProtectedPrefix);
  // The bound is drawn afresh at every test: one byte always, a second one half the time.
  for (int i = 0; i < 1 + rng_.Intn(2); ++i) appendForcedPadding();
  int gap = 1 + rng_.Intn(2), count = 0;
  for (size_t i = 0; i < m; ++i) {
    BitStep(p[i]);
    if (++count == gap) {
      appendForcedPadding();
      gap = 1 + rng_.Intn(2);
      count = 0;
    }
  }
  return m;
}

awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t(0);
  if (!c_ || !table_ || padPool_.empty()) co_return ErrClosedPipe;
  auto guard = co_await writeMu_.Lock();
  const size_t n = p.size();
  writeBuf_.Clear();
  writeBuf_.Reserve(paddingThreshold_ != 0 ? 3 * n / 2 + 32 : (n + 2) / 3 * 4 + 32);
  size_t i = writeProtectedPrefix(p);
  while (i < n && bitCount_ != 0) BitStep(p[i++]);
  const auto& enc = table_->layout.encodeGroup;
  if (paddingThreshold_ == 0) {
    for (; i + 3 <= n; i += 3) {
      const uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
      writeBuf_.Push(enc[a >> 2]);
      writeBuf_.Push(enc[((a << 4) & 0x3F) | (b >> 4)]);
      writeBuf_.Push(enc[((b << 2) & 0x3F) | (c >> 6)]);
      writeBuf_.Push(enc[c & 0x3F]);
    }
  } else {
    for (; i + 3 <= n; i += 3) {
      const uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
      appendPackedGroup(uint8_t(a >> 2));
      appendPackedGroup(uint8_t(((a << 4) & 0x3F) | (b >> 4)));
      appendPackedGroup(uint8_t(((b << 2) & 0x3F) | (c >> 6)));
      appendPackedGroup(uint8_t(c & 0x3F));
    }
  }
  while (i < n) BitStep(p[i++]);
  if (bitCount_ > 0) {
    appendPackedGroup(uint8_t(bitBuf_ << (6 - bitCount_)));
    bitBuf_ = 0;
    bitCount_ = 0;
    writeBuf_.Push(padMarker_);
  }
  maybeAppendPackedPadding();
  if (writeBuf_.Size() > 0) {
    auto w = co_await c_->Write(writeBuf_.Bytes());
    if (!w) co_return w.error();
  }
  co_return n;
}

awaitable<Result<void>> PackedConn::Flush() {
  if (!c_ || !table_ || padPool_.empty()) co_return ErrClosedPipe;
  auto guard = co_await writeMu_.Lock();
  writeBuf_.Clear();
  if (bitCount_ > 0) {
    writeBuf_.Push(table_->layout.encodeGroup[uint8_t(bitBuf_ << (6 - bitCount_)) & 0x3F]);
    bitBuf_ = 0;
    bitCount_ = 0;
    writeBuf_.Push(padMarker_);
  }
  maybeAppendPackedPadding();
  if (writeBuf_.Size() == 0) co_return Ok();
  auto w = co_await c_->Write(writeBuf_.Bytes());
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!c_ || !table_) co_return ErrClosedPipe;
  if (pendingData_.available() > 0) co_return pendingData_.Drain(b);
  const ByteLayout& layout = table_->layout;
  const uint8_t marker = padMarker_;
  for (;;) {
    auto r = co_await c_->Read(std::span(rawBuf_.get(), packedReadSize(b.size())));
    const size_t got = r ? *r : 0;
    const uint8_t* raw = rawBuf_.get();
    uint32_t bits = readBitBuf_;
    int nbits = readBits_;
    size_t pos = 0;
    size_t i = 0;
    while (i < got) {
      // Four hint bytes in a row with no bits held are three bytes at once.
      if (nbits == 0 && i + 4 <= got && pos + 3 <= b.size() && layout.hintTable[raw[i]] &&
          layout.hintTable[raw[i + 1]] && layout.hintTable[raw[i + 2]] && layout.hintTable[raw[i + 3]]) {
        const uint32_t v = uint32_t(layout.decodeGroup[raw[i]]) << 18 | uint32_t(layout.decodeGroup[raw[i + 1]]) << 12 |
                           uint32_t(layout.decodeGroup[raw[i + 2]]) << 6 | layout.decodeGroup[raw[i + 3]];
        b[pos] = uint8_t(v >> 16);
        b[pos + 1] = uint8_t(v >> 8);
        b[pos + 2] = uint8_t(v);
        pos += 3;
        i += 4;
        continue;
      }
      const uint8_t h = raw[i++];
      if (!layout.hintTable[h]) {
        if (h == marker) {
          bits = 0;
          nbits = 0;
        }
        continue;
      }
      if (!layout.groupValid[h]) {
        readBitBuf_ = 0;
        readBits_ = 0;
        co_return ErrMapMiss;
      }
      bits = (bits << 6) | layout.decodeGroup[h];
      nbits += 6;
      if (nbits >= 8) {
        nbits -= 8;
        const uint8_t out = uint8_t(bits >> nbits);
        bits &= (uint32_t(1) << nbits) - 1;
        if (pos < b.size()) {
          b[pos++] = out;
        } else {
          pendingData_.appendByte(out);
        }
      }
    }
    readBitBuf_ = bits;
    readBits_ = nbits;
    if (!r) {
      if (Is(r.error(), ErrEOF)) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
      if (pos > 0) co_return pos;
      if (pendingData_.available() > 0) co_return pendingData_.Drain(b);
      co_return r.error();
    }
    if (pos > 0) co_return pos;
  }
}

}  // namespace engine::transport::sudoku::obfs
