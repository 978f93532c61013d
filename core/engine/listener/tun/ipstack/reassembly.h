#pragma once
// Reassembly of incoming IP fragments (IPv4 and IPv6), bounded and time-limited: at most
// kMaxDatagrams datagrams in progress (the oldest gives way), kMaxFragments pieces each, 64
// KiB per datagram, and a datagram not complete within the time-out is forgotten. Fragments
// that overlap (other than an exact repeat) discard their datagram, as do lengths that
// disagree (a second last fragment with another end, a piece beyond the end, a middle piece
// not a multiple of 8 bytes), so no two readings of the same bytes can exist. Loop-only.

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/listener/tun/packet.h"

namespace engine::listener::tun::ipstack {

class Reassembler {
 public:
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr int kMaxFragments = 64;
  static constexpr Duration kTimeout = std::chrono::seconds(30);

  Reassembler() = default;
  // One fragment as Parse saw it (v.fragment). The whole packet once this fragment completed
  // it (a plain IP header, no fragmentation, then the payload), valid until the next call;
  // empty otherwise.
  std::span<uint8_t> Add(std::span<const uint8_t> b, const packet::View& v, SteadyTime now);
  // Forgets datagrams older than the time-out.
  void Expire(SteadyTime now);
  size_t Pending() const;

 private:
  struct Piece {
    uint32_t begin, end;
  };
  struct Datagram {
    bool used = false;
    int version = 0;
    IP src, dst;
    uint32_t id = 0;
    uint8_t protocol = 0;
    SteadyTime first{};
    uint32_t total = 0;  // payload bytes, known once the last fragment came (0: not yet)
    std::vector<uint8_t> header;  // the IP header of the first fragment (IPv4), or none
    std::vector<uint8_t> payload;
    Piece pieces[kMaxFragments];
    int count = 0;
  };
  Datagram* Find(int version, const IP& src, const IP& dst, uint32_t id, uint8_t protocol, SteadyTime now);
  std::span<uint8_t> Complete(Datagram& d);

  std::vector<Datagram> slots_ = std::vector<Datagram>(kMaxDatagrams);
  std::vector<uint8_t> whole_;
};

}  // namespace engine::listener::tun::ipstack
