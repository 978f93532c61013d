/*
 * Writes and parses the snappy framing format. AppendSnappyFrames cuts data into blocks and emits
 * each as a chunk with a checksum of the uncompressed bytes. SnappyFrameReader gathers one chunk
 * at a time in pending_, so input may be split anywhere, and appends the decoded bytes to out_.
 * The identifier chunk has to come before the data chunks, so the first call for a stream needs
 * first set.
 */
#include "core/engine/transport/kcptun/snappy_frame.h"

#include <snappy.h>

#include <array>
#include <cstring>

#include "core/engine/transport/mux/wire.h"

namespace engine::transport::kcptun {

namespace {

constexpr uint8_t kChunkCompressed = 0x00, kChunkStored = 0x01, kChunkPadding = 0xfe, kChunkIdent = 0xff;
constexpr std::array<uint8_t, 10> kIdent = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
// The largest chunk body: the checksum and a compressed 64 KiB block.
const size_t kMaxChunk = 4 + snappy::MaxCompressedLength(kSnappyMaxBlock);

// t[0] is the CRC-32C table for a single byte; t[k][i] is the value for byte i followed by k zero
// bytes, which lets Crc32cSoft combine eight bytes with eight lookups.
struct Crc32cTable {
  uint32_t t[8][256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
};

// The target attribute permits the CRC instruction in this function alone, so it may be called
// only after the CPU check in Crc32c.
__attribute__((target("sse4.2"))) uint32_t Crc32cHw(const uint8_t* p, size_t n) {
  uint64_t c = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  uint32_t c32 = uint32_t(c);
  for (; n; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}

uint32_t Crc32cSoft(const uint8_t* p, size_t n) {
  static const Crc32cTable tab;
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo = c ^ mux::wire::GetU32LE(p);
    uint32_t hi = mux::wire::GetU32LE(p + 4);
    c = tab.t[7][lo & 0xff] ^ tab.t[6][(lo >> 8) & 0xff] ^ tab.t[5][(lo >> 16) & 0xff] ^ tab.t[4][lo >> 24] ^
        tab.t[3][hi & 0xff] ^ tab.t[2][(hi >> 8) & 0xff] ^ tab.t[1][(hi >> 16) & 0xff] ^ tab.t[0][hi >> 24];
  }
  for (; n; --n, ++p) c = tab.t[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return ~c;
}

void PutU24LE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> b) {
  static const bool hw = __builtin_cpu_supports("sse4.2");
  return hw ? Crc32cHw(b.data(), b.size()) : Crc32cSoft(b.data(), b.size());
}

// Rotates right by 15 and adds a constant, wrapping at 32 bits: a checksum of 1 becomes 0x20000,
// then 0xa284ead8.
uint32_t MaskedCrc32c(std::span<const uint8_t> b) {
  const uint32_t c = Crc32c(b);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void AppendSnappyFrames(std::vector<uint8_t>& out, std::span<const uint8_t> data, bool first) {
  if (first) out.insert(out.end(), kIdent.begin(), kIdent.end());
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kSnappyMaxBlock);
    auto block = data.first(n);
    data = data.subspan(n);
    const size_t at = out.size();
    // Reserves the worst case so that snappy can compress straight into out; the excess is trimmed
    // below. data must not point into out, since the resize can move it.
    out.resize(at + 8 + snappy::MaxCompressedLength(n));
    size_t clen = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(block.data()), n, reinterpret_cast<char*>(out.data() + at + 8), &clen);
    uint8_t type = kChunkCompressed;
    // Compression has to save more than an eighth: of 800 bytes, a result of 699 is kept and one
    // of 700 is stored raw.
    if (clen >= n - n / 8) {
      type = kChunkStored;
      std::memcpy(out.data() + at + 8, block.data(), n);
      clen = n;
    }
    out[at] = type;
    // The length counts the checksum but not the four header bytes.
    PutU24LE(out.data() + at + 1, uint32_t(clen + 4));
    mux::wire::PutU32LE(out.data() + at + 4, MaskedCrc32c(block));
    out.resize(at + 8 + clen);
  }
}

// Counts to the end of the header first and, once the length is known, to the end of the chunk.
// With a length of 10 and 6 bytes held, 8 are missing; zero means complete.
size_t SnappyFrameReader::Want() const {
  if (pending_.size() < 4) return 4 - pending_.size();
  const size_t len = size_t(pending_[1]) | size_t(pending_[2]) << 8 | size_t(pending_[3]) << 16;
  return 4 + len - pending_.size();
}

Result<void> SnappyFrameReader::Feed(std::span<const uint8_t> in) {
  while (!in.empty()) {
    size_t want = Want();
    if (pending_.size() < 4) {
      size_t take = std::min(want, in.size());
      pending_.insert(pending_.end(), in.begin(), in.begin() + take);
      in = in.subspan(take);
      if (pending_.size() < 4) break;
      const size_t len = size_t(pending_[1]) | size_t(pending_[2]) << 8 | size_t(pending_[3]) << 16;
      const uint8_t type = pending_[0];
      // Checked before the body is buffered, which bounds pending_ for data chunks; the minimum of
      // 4 lets Chunk read the checksum without a test of its own.
      if ((type == kChunkCompressed || type == kChunkStored) && (len < 4 || len > kMaxChunk)) {
        return NewError("snappy: corrupt input");
      }
      if (type >= 0x02 && type <= 0x7f) return NewError("snappy: unsupported input");
      want = Want();
    }
    size_t take = std::min(want, in.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + take);
    in = in.subspan(take);
    if (Want() == 0) {
      auto r = Chunk(pending_[0], std::span<const uint8_t>(pending_).subspan(4));
      // Cleared only after Chunk returns, as the body it reads lies in pending_.
      pending_.clear();
      if (!r) return r;
    }
  }
  // A chunk of length zero completes with its header.
  if (pending_.size() == 4 && Want() == 0) {
    auto r = Chunk(pending_[0], {});
    pending_.clear();
    if (!r) return r;
  }
  return Ok();
}

Result<void> SnappyFrameReader::Chunk(uint8_t type, std::span<const uint8_t> body) {
  if (type == kChunkIdent) {
    if (body.size() != 6 || std::memcmp(body.data(), kIdent.data() + 4, 6) != 0) return NewError("snappy: corrupt input");
    seen_ident_ = true;
    return Ok();
  }
  if (type >= 0x80) return Ok();  // padding and reserved skippable chunks
  if (!seen_ident_) return NewError("snappy: corrupt input");
  const uint32_t want_crc = mux::wire::GetU32LE(body.data());
  auto payload = body.subspan(4);
  const size_t at = out_.size();
  if (type == kChunkCompressed) {
    size_t n = 0;
    // The declared size is checked before out_ grows by it, because RawUncompress writes that many
    // bytes.
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(payload.data()), payload.size(), &n) ||
        n > kSnappyMaxBlock) {
      return NewError("snappy: corrupt input");
    }
    out_.resize(at + n);
    if (!snappy::RawUncompress(reinterpret_cast<const char*>(payload.data()), payload.size(),
                               reinterpret_cast<char*>(out_.data() + at))) {
      out_.resize(at);
      return NewError("snappy: corrupt input");
    }
  } else {
    if (payload.size() > kSnappyMaxBlock) return NewError("snappy: corrupt input");
    out_.insert(out_.end(), payload.begin(), payload.end());
  }
  // The checksum covers the decoded bytes, so it is tested after they are appended; on a mismatch
  // out_ is cut back to what earlier chunks left.
  if (MaskedCrc32c(std::span<const uint8_t>(out_).subspan(at)) != want_crc) {
    out_.resize(at);
    return NewError("snappy: corrupt input");
  }
  return Ok();
}

}  // namespace engine::transport::kcptun
