#pragma once
// Forward error correction of the tunnel's datagrams. Every datagram carries a 6-byte header,
// seqid u32 LE and type u16 LE (0xf1 data, 0xf2 parity); a data shard then holds its own size
// u16 LE (counting these two bytes) and the KCP segments. Consecutive seqids form groups of
// data + parity shards; the parity shards are Reed-Solomon codes over the groups' data shards
// from the size field on, padded with zeros to the longest, so any `data` shards of a group
// give back the missing data shards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace engine::transport::kcptun {

inline constexpr uint16_t kFecTypeData = 0xf1, kFecTypeParity = 0xf2;
inline constexpr size_t kFecHeaderSize = 6, kFecHeaderSizePlus2 = 8;
// The largest datagram either side reads or writes.
inline constexpr size_t kMtuLimit = 1500;

// Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d), with the systematic encoding
// matrix made from a Vandermonde matrix whose top square is turned into the identity.
class ReedSolomon {
 public:
  // Null unless 0 < data, 0 < parity and data + parity <= 256.
  static std::unique_ptr<ReedSolomon> New(int data, int parity);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // shards[0..data) are read, shards[data..data+parity) written, len bytes each.
  void Encode(std::span<uint8_t* const> shards, size_t len) const;
  // Rebuilds the data shards that are not present, from the first `data` present shards; false
  // when fewer than `data` shards are present.
  bool ReconstructData(std::span<uint8_t* const> shards, std::span<const bool> present, size_t len) const;
  // The row of the encoding matrix for shard `row` (data shards give identity rows).
  std::span<const uint8_t> Row(int row) const { return {matrix_.data() + size_t(row) * data_, size_t(data_)}; }

 private:
  ReedSolomon(int data, int parity);
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) x data
};

class FecEncoder {
 public:
  // headroom: bytes kept free in front of the FEC header (the crypt header).
  FecEncoder(int data, int parity, size_t headroom);

  // pkt: headroom, then 8 bytes for the FEC header and size, then the payload. Marks the header
  // and size and keeps the shard; when it completes a group, returns the parity datagrams (with
  // the same headroom), valid until the next call.
  std::span<const std::span<uint8_t>> Encode(std::span<uint8_t> pkt);

 private:
  std::unique_ptr<ReedSolomon> rs_;
  size_t headroom_;
  uint32_t next_ = 0, paws_;
  int count_ = 0;
  size_t max_len_ = 0;  // longest data shard of the group, from the size field on
  std::vector<std::array<uint8_t, kMtuLimit>> cache_;
  std::vector<size_t> len_;
  std::vector<std::span<uint8_t>> parity_out_;
};

class FecDecoder {
 public:
  FecDecoder(int data, int parity);

  // pkt starts at the FEC header. Data shards are not handed back (the caller feeds them on
  // itself); `recovered` gets the payload of each data shard rebuilt from parity.
  void Decode(std::span<const uint8_t> pkt, const std::function<void(std::span<const uint8_t>)>& recovered);

  uint64_t Recovered() const { return recovered_; }

 private:
  static constexpr size_t kGroups = 4;
  struct Group {
    bool used = false, done = false;
    uint32_t id = 0;
    int count = 0;
    std::vector<bool> present;
    std::vector<size_t> len;
    std::vector<std::array<uint8_t, kMtuLimit>> shard;
  };
  std::unique_ptr<ReedSolomon> rs_;
  int total_;
  std::array<Group, kGroups> groups_;
  std::vector<uint8_t*> ptrs_;
  uint64_t recovered_ = 0;
};

}  // namespace engine::transport::kcptun
