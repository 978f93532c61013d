#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"


namespace engine::transport::sudoku::obfs {
namespace {

constexpr size_t kProtectedPrefix = 14;

Result<void> HalfClosePacked(Result<void> r) {
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

// The raw bytes' groups as bytes into stage. Runs of hint bytes are first gathered as groups
// (a padding byte adds nothing, without a branch per byte), then turned into bytes four
// groups at a time once the bit state is aligned; a marker drops the unfinished bits. Kept
// out of the coroutine so the state stays in registers.
size_t DecodePacked(const uint8_t* raw, size_t got, const uint8_t* kind, uint32_t& bits_io,
                    int& nbits_io, uint8_t* stage, uint8_t* groups, bool* miss) {
  uint32_t bits = bits_io;
  int nbits = nbits_io;
  size_t o = 0, i = 0;
  auto step = [&](uint32_t g) {
    bits = (bits << 6) | g;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      stage[o++] = uint8_t(bits >> nbits);
      bits &= (1u << nbits) - 1;
    }
  };
  while (i < got) {
    size_t j = 0;
    // Eight raw bytes at a time while none of them is a marker or a byte of no group.
    while (i + 8 <= got) {
      uint32_t c[8], any = 0;
      for (int k = 0; k < 8; ++k) {
        c[k] = kind[raw[i + size_t(k)]];
        any |= c[k];
      }
      if (any & 0x80) break;
      for (int k = 0; k < 8; ++k) {
        groups[j] = uint8_t(c[k] & 0x3F);
        j += c[k] >> 6;
      }
      i += 8;
    }
    while (i < got) {
      const uint32_t c = kind[raw[i]];
      if (c >= 0x80) break;
      groups[j] = uint8_t(c & 0x3F);
      j += c >> 6;
      ++i;
    }
    size_t g = 0;
    while (g < j && nbits != 0) step(groups[g++]);
    for (; g + 4 <= j; g += 4) {
      const uint32_t v = uint32_t(groups[g]) << 18 | uint32_t(groups[g + 1]) << 12 | uint32_t(groups[g + 2]) << 6 | groups[g + 3];
      stage[o] = uint8_t(v >> 16);
      stage[o + 1] = uint8_t(v >> 8);
      stage[o + 2] = uint8_t(v);
      o += 3;
    }
    while (g < j) step(groups[g++]);
    if (i < got) {
      if (kind[raw[i]] >> 6 == 3) {
        bits_io = 0;
        nbits_io = 0;
        *miss = true;
        return 0;
      }
      bits = 0;  // the marker
      nbits = 0;
      ++i;
    }
  }
  bits_io = bits;
  nbits_io = nbits;
  return o;
}

}  // namespace

void SetPackedVectorSteps(bool) {}

PackedConn::PackedConn(ConnPtr c, TablePtr table, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table_(std::move(table)),
      rawBuf_(std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize)),
      rng_(newSeededRand()),
      rng2_(newSeededRand()) {
  writeBuf_.Reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, padding_min, padding_max);
  if (table_) {
    padMarker_ = table_->layout.padMarker;
    for (uint8_t b : table_->PaddingPool)
      if (b != padMarker_) padPool_.push_back(b);
    if (padPool_.empty()) padPool_.push_back(padMarker_);
    for (int b = 0; b < 256; ++b) {
      const ByteLayout& l = table_->layout;
      const uint8_t kind = l.hintTable[b] ? (l.groupValid[b] ? 1 : 3) : (b == padMarker_ ? 2 : 0);
      kind_[b] = uint8_t(kind << 6 | (kind == 1 ? l.decodeGroup[b] : 0));
    }
  }
  stage_ = std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize);
  groups_ = std::make_unique_for_overwrite<uint8_t[]>(kRawBufSize);
}

Result<void> PackedConn::CloseRead() { return HalfClosePacked(c_->CloseRead()); }
Result<void> PackedConn::CloseWrite() { return HalfClosePacked(c_->CloseWrite()); }

// One draw gives the coin (high half) and, when it falls, the pool index (low half).
void PackedConn::maybeAppendPackedPadding() {
  if (paddingThreshold_ == 0) return;
  const uint64_t v = rng_.Uint64();
  if ((v >> 32) < paddingThreshold_) writeBuf_.Push(padPool_[size_t(((v & 0xFFFFFFFFu) * padPool_.size()) >> 32)]);
}

size_t PackedConn::appendRuns(std::span<const uint8_t> p) {
  const size_t runs = p.size() / 3;
  const auto& enc = table_->layout.encodeGroup;
  const uint8_t* in = p.data();
  if (paddingThreshold_ == 0) {
    uint8_t* out = writeBuf_.Tail(4 * runs);
    for (size_t r = 0; r < runs; ++r, in += 3, out += 4) {
      const uint8_t a = in[0], b = in[1], c = in[2];
      out[0] = enc[a >> 2];
      out[1] = enc[((a << 4) & 0x3F) | (b >> 4)];
      out[2] = enc[((b << 2) & 0x3F) | (c >> 6)];
      out[3] = enc[c & 0x3F];
    }
    writeBuf_.Advance(4 * runs);
    return 3 * runs;
  }
  // Every group may bring one padding byte: write both and count the padding only when its
  // coin falls, so the loop has no branch on the coin. One 64-bit draw gives the coins of two
  // groups (a 32-bit half each, compared with the threshold as a single draw would be), and
  // the pool index comes from the low bits of the half whose coin fell; the run's two draws
  // come from two generators, so their steps do not wait on each other.
  uint8_t* const start = writeBuf_.Tail(8 * runs);
  uint8_t* out = start;
  const uint64_t threshold = paddingThreshold_;
  const uint8_t* pool = padPool_.data();
  const uint32_t pool_n = uint32_t(padPool_.size());
  SudokuRand rng = rng_, rng2 = rng2_;  // local copies stay in registers across the byte stores
  auto group = [&](uint32_t coin, uint8_t g) {
    *out = pool[((coin & 0xFFFFu) * pool_n) >> 16];
    out += coin < threshold;
    *out++ = enc[g];
  };
  for (size_t r = 0; r < runs; ++r, in += 3) {
    const uint8_t a = in[0], b = in[1], c = in[2];
    const uint64_t v1 = rng.Uint64(), v2 = rng2.Uint64();
    group(uint32_t(v1 >> 32), uint8_t(a >> 2));
    group(uint32_t(v1), uint8_t(((a << 4) & 0x3F) | (b >> 4)));
    group(uint32_t(v2 >> 32), uint8_t(((b << 2) & 0x3F) | (c >> 6)));
    group(uint32_t(v2), uint8_t(c & 0x3F));
  }
  rng2_ = rng2;
  rng_ = rng;
  writeBuf_.Advance(size_t(out - start));
  return 3 * runs;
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
  if (bitCount_ == 0) i += appendRuns(p.subspan(i));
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
  for (;;) {
    auto r = co_await c_->Read(std::span(rawBuf_.get(), packedReadSize(b.size())));
    const size_t got = r ? *r : 0;
    const uint8_t* raw = rawBuf_.get();
    uint8_t* stage = stage_.get();
    bool miss = false;
    const size_t o =
        DecodePacked(raw, got, kind_.data(), readBitBuf_, readBits_, stage, groups_.get(), &miss);
    if (miss) co_return ErrMapMiss;
    const size_t direct = std::min(o, b.size());
    std::memcpy(b.data(), stage, direct);
    pendingData_.append(std::span<const uint8_t>(stage + direct, o - direct));
    size_t pos = direct;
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
