/*
 * Rebuilds whole IP packets from fragments arriving in any order. Add reads the identification,
 * offset and more-fragments flag, Find picks the slot for that datagram, and the bytes are copied
 * to their own offset in the slot's payload. When the held pieces add up to the known total,
 * Complete joins header and payload in whole_, a buffer shared by all results. Slots are reused
 * rather than freed.
 */
#include "core/engine/listener/tun/ipstack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace engine::listener::tun::ipstack {
namespace reassembly_detail {

constexpr uint32_t kMaxPayload = 65535;

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace reassembly_detail

namespace rd = reassembly_detail;

// A datagram past its time-out still counts here until Expire or Find clears it.
size_t Reassembler::Pending() const {
  return size_t(std::count_if(slots_.begin(), slots_.end(), [](const Datagram& d) { return d.used; }));
}

void Reassembler::Expire(SteadyTime now) {
  for (auto& d : slots_)
    if (d.used && now - d.first >= kTimeout) d.used = false;
}

// Never returns null: without a match it takes a free slot, or else evicts the oldest datagram. A
// match may lie behind a free slot, so the scan goes on after finding one. Age runs from the first
// fragment to arrive and later ones do not renew it; expiry is checked before the match, so a late
// fragment starts afresh.
Reassembler::Datagram* Reassembler::Find(int version, const IP& src, const IP& dst, uint32_t id, uint8_t protocol,
                                         SteadyTime now) {
  Datagram* free_slot = nullptr;
  Datagram* oldest = nullptr;
  for (auto& d : slots_) {
    if (d.used && now - d.first >= kTimeout) d.used = false;
    if (!d.used) {
      if (!free_slot) free_slot = &d;
      continue;
    }
    if (d.version == version && d.id == id && d.protocol == protocol && d.src == src && d.dst == dst) return &d;
    if (!oldest || d.first < oldest->first) oldest = &d;
  }
  Datagram* d = free_slot ? free_slot : oldest;
  d->used = true;
  d->version = version;
  d->src = src;
  d->dst = dst;
  d->id = id;
  d->protocol = protocol;
  d->first = now;
  d->total = 0;
  d->header.clear();
  d->payload.clear();  // keeps its memory for the next datagram
  d->count = 0;
  return d;
}

std::span<uint8_t> Reassembler::Add(std::span<const uint8_t> b, const packet::View& v, SteadyTime now) {
  if (!v.fragment || v.total > b.size()) return {};
  const uint8_t* p = b.data();
  uint32_t id, offset;
  bool more;
  uint8_t protocol = v.protocol;
  if (v.version == 4) {
    const uint16_t frag = rd::Get16(p + 6);
    id = rd::Get16(p + 4);
    // The low 13 bits count units of 8 bytes: 0x20b9 has the more flag set and offset 185 * 8 =
    // 1480.
    offset = uint32_t(frag & 0x1fff) * 8;
    more = frag & 0x2000;
  } else {
    // The fragment header is the last 8 bytes before the payload.
    if (v.ip_header < 48) return {};
    const uint8_t* fh = p + v.ip_header - 8;
    const uint16_t of = rd::Get16(fh + 2);
    id = rd::Get32(fh + 4);
    // IPv6 keeps the offset in the upper 13 bits, so masking the low three gives bytes directly:
    // 0x05a9 means offset 1448 with more to come.
    offset = uint32_t(of & 0xfff8);
    more = of & 1;
  }
  const uint32_t len = uint32_t(v.total - v.ip_header);
  const uint32_t end = offset + len;
  Datagram* d = Find(v.version, v.src, v.dst, id, protocol, now);
  // Releases the whole slot, so pieces accepted earlier are lost with the bad one.
  auto drop = [d]() -> std::span<uint8_t> {
    d->used = false;
    return {};
  };
  // The whole datagram must fit its length field (IPv4: with at least a bare header).
  if (end > rd::kMaxPayload - (v.version == 4 ? 20u : 0u)) return drop();
  // Offsets are multiples of 8, so nothing could follow a middle piece of another length: 1480
  // bytes pass, 1481 do not.
  if (more && (len == 0 || len % 8 != 0)) return drop();
  if (!more) {
    if (d->total && d->total != end) return drop();
    d->total = end;
  }
  if (d->total && end > d->total) return drop();
  for (int i = 0; i < d->count; ++i) {
    const auto& q = d->pieces[i];
    if (q.begin == offset && q.end == end) return {};  // a repeat: already held
    // Ranges are half-open, so 0..1480 and 1480..2960 touch without overlapping.
    if (offset < q.end && q.begin < end) return drop();
    // Catches pieces stored before the end was known: with 1480..2960 held, a last fragment 8..16
    // sets the total to 16 and the datagram is dropped.
    if (d->total && q.end > d->total) return drop();
  }
  if (d->count == kMaxFragments) return drop();
  d->pieces[d->count++] = {offset, end};
  // A piece that arrives early leaves a gap of zeros before it, which the coverage count below
  // keeps from being delivered.
  if (d->payload.size() < end) d->payload.resize(end);
  std::memcpy(d->payload.data() + offset, p + v.ip_header, len);
  if (offset == 0 && v.version == 4) d->header.assign(p, p + v.ip_header);
  if (!d->total) return {};
  uint32_t covered = 0;
  for (int i = 0; i < d->count; ++i) covered += d->pieces[i].end - d->pieces[i].begin;
  if (covered != d->total) return {};  // pieces never overlap, so the sum tells
  return Complete(*d);
}

std::span<uint8_t> Reassembler::Complete(Datagram& d) {
  // The slot is released first, but its bytes stay readable until Find reuses it.
  d.used = false;
  if (d.version == 4) {
    const size_t ihl = d.header.size();
    // Add allowed for a bare 20-byte header only. With options the sum can still be too long for
    // the length field: 60 + 65500 = 65560.
    if (ihl < 20 || ihl + d.total > rd::kMaxPayload) return {};
    whole_.resize(ihl + d.total);
    std::memcpy(whole_.data(), d.header.data(), ihl);
    std::memcpy(whole_.data() + ihl, d.payload.data(), d.total);
    uint8_t* h = whole_.data();
    rd::Put16(h + 2, uint16_t(ihl + d.total));
    // Only the don't-fragment bit survives.
    rd::Put16(h + 6, uint16_t(rd::Get16(h + 6) & 0x4000));  // no offset, no more fragments
    h[10] = h[11] = 0;
    rd::Put16(h + 10, packet::Fold(packet::Sum(std::span<const uint8_t>(h, ihl))));
  } else {
    // The IPv6 header is made anew with hop limit 64; extension headers, traffic class and flow
    // label of the fragments are not carried over.
    whole_.resize(40 + d.total);
    uint8_t* h = whole_.data();
    std::memset(h, 0, 40);
    h[0] = 0x60;
    rd::Put16(h + 4, uint16_t(d.total));
    h[6] = d.protocol;
    h[7] = 64;
    std::memcpy(h + 8, d.src.Bytes().data(), 16);
    std::memcpy(h + 24, d.dst.Bytes().data(), 16);
    std::memcpy(h + 40, d.payload.data(), d.total);
  }
  return whole_;
}

}  // namespace engine::listener::tun::ipstack
