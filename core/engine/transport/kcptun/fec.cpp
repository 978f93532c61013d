/*
 * Adds parity datagrams to groups of data datagrams and rebuilds lost data from them, using
 * Reed-Solomon codes over GF(2^8). The encoder numbers each outgoing datagram, keeps a copy, and
 * computes the parity once a group is full. The decoder sorts arriving datagrams into groups by
 * sequence number and, as soon as enough shards of a group are there, solves for the missing data.
 * Both sides must use the same data and parity counts, because group and position follow from the
 * number alone. Both keep state between calls, so calls on one object must not overlap.
 */
#include "core/engine/transport/kcptun/fec.h"

#include <algorithm>
#include <cstring>

#include "core/engine/transport/mux/wire.h"

namespace engine::transport::kcptun {

namespace {

// Field arithmetic by table: exp holds the powers of 2 and log their exponents, so a product is a
// sum of logarithms. The full product table makes multiplying a byte a single lookup.
struct Gf {
  uint8_t exp[512];
  uint8_t log[256];
  uint8_t mul[256][256];
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      // Brings the value back into 8 bits with the field polynomial: 128 doubles to 256, and 256 ^
      // 0x11d is 29.
      if (x & 0x100) x ^= 0x11d;
    }
    // Two logarithms add up to at most 508, so repeating the powers spares the table builder a
    // modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    // Zero has no logarithm; this is a placeholder, and the arithmetic handles zero operands
    // separately.
    log[0] = 0;
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
    }
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return mul[a][b]; }
  // b must not be zero. Adding 255 keeps the index from going negative: 2 / 4 gives 1 - 2 + 255 =
  // 254, and exp[254] is 142, the inverse of 2.
  uint8_t Div(uint8_t a, uint8_t b) const {
    if (a == 0) return 0;
    return exp[(int(log[a]) - int(log[b]) + 255) % 255];
  }
  uint8_t Pow(uint8_t a, int n) const {
    // Tested before the zero base so that 0 to the power 0 is 1, which the first Vandermonde row
    // needs.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(int(log[a]) * n) % 255];
  }
};

const Gf& Field() {
  static const Gf gf;
  return gf;
}

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan over GF(2^8); false for a singular matrix.
bool Invert(Matrix& m) {
  const Gf& gf = Field();
  const size_t n = m.size();
  Matrix inv(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1;
  // Every row operation on m is repeated on inv, so inv is the inverse by the time m has become
  // the identity. On failure m is left partly reduced.
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    while (pivot < n && m[pivot][c] == 0) ++pivot;
    if (pivot == n) return false;
    std::swap(m[c], m[pivot]);
    std::swap(inv[c], inv[pivot]);
    if (uint8_t v = m[c][c]; v != 1) {
      for (size_t k = 0; k < n; ++k) {
        m[c][k] = gf.Div(m[c][k], v);
        inv[c][k] = gf.Div(inv[c][k], v);
      }
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      // A copy is needed because m[r][c] itself turns to zero in the loop below.
      const uint8_t f = m[r][c];
      for (size_t k = 0; k < n; ++k) {
        m[r][k] ^= gf.Mul(f, m[c][k]);
        inv[r][k] ^= gf.Mul(f, inv[c][k]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

// out ^= c * in over n bytes (out = c * in when first).
void MulAdd(uint8_t c, const uint8_t* in, uint8_t* out, size_t n, bool first) {
  const uint8_t* t = Field().mul[c];
  if (first) {
    for (size_t i = 0; i < n; ++i) out[i] = t[in[i]];
  } else {
    for (size_t i = 0; i < n; ++i) out[i] ^= t[in[i]];
  }
}

}  // namespace

// Multiplies a Vandermonde matrix by the inverse of its top square. The top rows become the
// identity, so data shards travel unchanged, and any data_ rows of the result can still be
// inverted, so any data_ shards of a group are enough.
ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const Gf& gf = Field();
  const int total = data + parity;
  Matrix vm(size_t(total), std::vector<uint8_t>(size_t(data), 0));
  for (int r = 0; r < total; ++r) {
    // Row r holds the powers of r; for r = 3 and three data shards that is 1, 3, 5, as 3 * 3 is 5
    // in this field.
    for (int c = 0; c < data; ++c) vm[size_t(r)][size_t(c)] = gf.Pow(uint8_t(r), c);
  }
  Matrix top(vm.begin(), vm.begin() + data);
  Invert(top);  // a Vandermonde square of distinct points is never singular
  matrix_.assign(size_t(total) * size_t(data), 0);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= gf.Mul(vm[size_t(r)][size_t(k)], top[size_t(k)][size_t(c)]);
      matrix_[size_t(r) * size_t(data) + size_t(c)] = v;
    }
  }
}

std::unique_ptr<ReedSolomon> ReedSolomon::New(int data, int parity) {
  // Each row needs its own field element and there are 256 of them. The 256-entry arrays in the
  // encoder and decoder rely on the same bound.
  if (data <= 0 || parity <= 0 || data + parity > 256) return nullptr;
  return std::unique_ptr<ReedSolomon>(new ReedSolomon(data, parity));
}

// shards lists the data first and then the parity, each with len bytes. The first data shard
// overwrites the parity buffer, so old contents do not matter.
void ReedSolomon::Encode(std::span<uint8_t* const> shards, size_t len) const {
  for (int p = 0; p < parity_; ++p) {
    auto row = Row(data_ + p);
    for (int d = 0; d < data_; ++d) MulAdd(row[size_t(d)], shards[size_t(d)], shards[size_t(data_ + p)], len, d == 0);
  }
}

// Takes the first data_ shards present, inverts their matrix rows and so expresses each data shard
// through them. With 3 + 2 shards and shard 1 lost, rows 0, 2 and 3 are used. Only missing data
// shards are written; missing parity is not rebuilt.
bool ReedSolomon::ReconstructData(std::span<uint8_t* const> shards, std::span<const bool> present, size_t len) const {
  std::vector<int> rows;
  for (int i = 0; i < data_ + parity_ && int(rows.size()) < data_; ++i) {
    if (present[size_t(i)]) rows.push_back(i);
  }
  if (int(rows.size()) < data_) return false;
  bool missing = false;
  for (int d = 0; d < data_; ++d) missing |= !present[size_t(d)];
  if (!missing) return true;
  Matrix sub(size_t(data_), std::vector<uint8_t>(size_t(data_), 0));
  for (int r = 0; r < data_; ++r) {
    auto row = Row(rows[size_t(r)]);
    std::copy(row.begin(), row.end(), sub[size_t(r)].begin());
  }
  if (!Invert(sub)) return false;
  for (int d = 0; d < data_; ++d) {
    if (present[size_t(d)]) continue;
    for (int k = 0; k < data_; ++k) MulAdd(sub[size_t(d)][size_t(k)], shards[size_t(rows[size_t(k)])], shards[size_t(d)], len, k == 0);
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity, size_t headroom)
    : rs_(ReedSolomon::New(data, parity)), headroom_(headroom) {
  // With 10 data and 3 parity shards total is 13 and paws_ is 4294967287, so the last number used,
  // 4294967286, is the 13th of its group.
  const uint32_t total = uint32_t(data + parity);
  // Sequence numbers wrap at a multiple of the group size, so a group never straddles the wrap.
  paws_ = 0xFFFFFFFFu / total * total;
  cache_.resize(total);
  len_.assign(total, 0);
  parity_out_.resize(size_t(parity));
}

// Stamps the header into pkt and returns an empty span until the group is full, then its parity
// datagrams. pkt needs headroom_ bytes, the FEC header and a 2-byte size field before its data.
// The returned spans point into cache_ and are overwritten when the next group completes.
std::span<const std::span<uint8_t>> FecEncoder::Encode(std::span<uint8_t> pkt) {
  using mux::wire::PutU16LE;
  using mux::wire::PutU32LE;
  uint8_t* h = pkt.data() + headroom_;
  PutU32LE(h, next_);
  PutU16LE(h + 4, kFecTypeData);
  ++next_;
  // The size counts its own two bytes: 100 bytes of data give 102. It is protected along with the
  // data, so the decoder can cut the padding from a rebuilt shard.
  const size_t payload = pkt.size() - headroom_ - kFecHeaderSize;
  PutU16LE(h + kFecHeaderSize, uint16_t(payload));
  std::memcpy(cache_[size_t(count_)].data(), h + kFecHeaderSize, payload);
  len_[size_t(count_)] = payload;
  max_len_ = std::max(max_len_, payload);
  if (++count_ < rs_->DataShards()) return {};

  const int data = rs_->DataShards(), parity = rs_->ParityShards();
  uint8_t* ptrs[256];
  for (int i = 0; i < data; ++i) {
    // Shards must be equally long for the parity, and bytes of an earlier group may still lie
    // behind a shorter one. Lengths of 102, 52 and 82 get 0, 50 and 20 zero bytes.
    std::memset(cache_[size_t(i)].data() + len_[size_t(i)], 0, max_len_ - len_[size_t(i)]);
    ptrs[i] = cache_[size_t(i)].data();
  }
  // Parity shards are written in place behind their own header room.
  for (int p = 0; p < parity; ++p) ptrs[data + p] = cache_[size_t(data + p)].data() + headroom_ + kFecHeaderSize;
  static_assert(kMtuLimit > 64);
  rs_->Encode(std::span<uint8_t* const>(ptrs, size_t(data + parity)), max_len_);
  for (int p = 0; p < parity; ++p) {
    uint8_t* ph = cache_[size_t(data + p)].data() + headroom_;
    PutU32LE(ph, next_);
    PutU16LE(ph + 4, kFecTypeParity);
    // The wrap is needed just here: it falls at the end of a group, and a group ends with parity.
    next_ = (next_ + 1) % paws_;
    parity_out_[size_t(p)] = std::span<uint8_t>(cache_[size_t(data + p)].data(), headroom_ + kFecHeaderSize + max_len_);
  }
  count_ = 0;
  max_len_ = 0;
  return parity_out_;
}

FecDecoder::FecDecoder(int data, int parity) : rs_(ReedSolomon::New(data, parity)), total_(data + parity) {
  for (auto& g : groups_) {
    g.present.assign(size_t(total_), false);
    g.len.assign(size_t(total_), 0);
    g.shard.resize(size_t(total_));
  }
  ptrs_.resize(size_t(total_));
}

// Passes only rebuilt payloads to the callback; data shards that arrive are stored but not handed
// back, so the caller must use those itself.
void FecDecoder::Decode(std::span<const uint8_t> pkt, const std::function<void(std::span<const uint8_t>)>& recovered) {
  using mux::wire::GetU16LE;
  using mux::wire::GetU32LE;
  if (pkt.size() <= kFecHeaderSize || pkt.size() > kMtuLimit) return;
  const uint32_t seq = GetU32LE(pkt.data());
  const uint16_t type = GetU16LE(pkt.data() + 4);
  if (type != kFecTypeData && type != kFecTypeParity) return;
  // With 3 + 2 shards, number 12 is group 2, position 2, its last data shard; number 13 is that
  // group's first parity shard.
  const uint32_t id = seq / uint32_t(total_);
  const size_t idx = seq % uint32_t(total_);
  // The type must agree with the position, which drops shards from a sender with another data and
  // parity split.
  if ((type == kFecTypeData) != (int(idx) < rs_->DataShards())) return;
  Group& g = groups_[id % kGroups];
  if (!g.used || g.id != id) {
    // A shard of a group older than the one in its place comes too late to help.
    if (g.used && int32_t(id - g.id) < 0) return;
    g.used = true;
    g.done = false;
    g.id = id;
    g.count = 0;
    std::fill(g.present.begin(), g.present.end(), false);
  }
  // Duplicates must not raise the count, and a finished group has no use for further shards.
  if (g.done || g.present[idx]) return;
  const size_t n = pkt.size() - kFecHeaderSize;
  std::memcpy(g.shard[idx].data(), pkt.data() + kFecHeaderSize, n);
  g.len[idx] = n;
  g.present[idx] = true;
  if (++g.count < rs_->DataShards()) return;
  // Set before the attempt, so each group is tried once, with exactly as many shards as it has
  // data shards.
  g.done = true;
  int have_data = 0;
  size_t len = 0;
  for (int i = 0; i < total_; ++i) {
    if (!g.present[size_t(i)]) continue;
    if (i < rs_->DataShards()) ++have_data;
    len = std::max(len, g.len[size_t(i)]);
  }
  // The shards that came are all data, so there is nothing to rebuild.
  if (have_data == rs_->DataShards()) return;
  for (int i = 0; i < total_; ++i) {
    // Restores the zero padding that the encoder assumed, and clears what an earlier group left in
    // the buffer.
    if (g.present[size_t(i)]) std::memset(g.shard[size_t(i)].data() + g.len[size_t(i)], 0, len - g.len[size_t(i)]);
    ptrs_[size_t(i)] = g.shard[size_t(i)].data();
  }
  std::vector<bool>& present = g.present;
  // std::vector<bool> packs its elements and cannot back a span of bool, hence the plain copy.
  bool flags[256];
  for (int i = 0; i < total_; ++i) flags[i] = present[size_t(i)];
  if (!rs_->ReconstructData(ptrs_, std::span<const bool>(flags, size_t(total_)), len)) return;
  for (int d = 0; d < rs_->DataShards(); ++d) {
    if (present[size_t(d)]) continue;
    const uint8_t* s = g.shard[size_t(d)].data();
    const uint16_t size = GetU16LE(s);
    // The size comes from rebuilt bytes, so it is checked before use: it includes its own two
    // bytes and cannot exceed the shard.
    if (size < 2 || size > len) continue;
    ++recovered_;
    // The span points into the group's buffer, which a later group reuses, so the callback must
    // copy whatever it wants to keep.
    recovered(std::span<const uint8_t>(s + 2, size - 2));
  }
}

}  // namespace engine::transport::kcptun
