// The user-space TCP's segment and option parser on arbitrary bytes; a parsed segment is
// written back with the options the stack sends and must parse to the same fields.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/engine/listener/tun/ipstack/segment.h"

namespace engine::listener::tun::ipstack {

// Input the parser rejects ends the run quietly. Accepted input is bounds-checked, rebuilt behind
// an IPv6 header and parsed again; a mismatch aborts, which the fuzzer records as a crash.
void FuzzTcpSegment(const uint8_t* data, size_t size) {
  Segment s;
  if (!ParseSegment(std::span<const uint8_t>(data, size), s)) return;
  // The header > size test comes first so that size - s.header cannot wrap.
  if (s.header < 20 || s.header > size || s.payload.size() != size - s.header) std::abort();
  if (s.wscale > 14 || s.sack_count > 4) std::abort();
  SegmentOut o;
  o.src_port = s.src_port;
  o.dst_port = s.dst_port;
  o.seq = s.seq;
  o.ack = s.ack;
  o.flags = s.flags;
  o.window = s.window;
  o.mss = s.mss;
  o.wscale = s.wscale;
  o.sack_permitted = s.sack_permitted;
  // Four SACK blocks take 34 option bytes; with MSS (4), window scale (3) and SACK-permitted (2)
  // that is 43, over TCP's limit of 40. Three make 35.
  o.sack_count = std::min(s.sack_count, 3);
  for (int i = 0; i < o.sack_count; ++i) o.sack[size_t(i)] = s.sack[size_t(i)];
  const size_t payload = std::min<size_t>(s.payload.size(), 1024);
  const size_t th = TCPHeaderLen(o);
  std::vector<uint8_t> out(40 + th + payload);
  // The 40 bytes in front hold the IPv6 header; the payload is put in place before BuildSegment,
  // which gets only its length.
  if (payload) std::memcpy(out.data() + 40 + th, s.payload.data(), payload);
  Endpoints e{IP::MustParse("fd00::1"), IP::MustParse("fd00::2"), true};
  size_t n = BuildSegment(out, e, o, payload);
  if (n != out.size()) std::abort();
  Segment r;
  if (!ParseSegment(std::span<const uint8_t>(out.data() + 40, n - 40), r)) std::abort();
  if (r.src_port != s.src_port || r.seq != s.seq || r.ack != s.ack || r.flags != s.flags || r.window != s.window ||
      r.mss != s.mss || r.wscale != s.wscale || r.sack_permitted != s.sack_permitted || r.sack_count != o.sack_count ||
      r.payload.size() != payload)
    std::abort();
  // The counts matched above, so i stays within the blocks copied from s.
  for (int i = 0; i < r.sack_count; ++i)
    if (!(r.sack[size_t(i)] == s.sack[size_t(i)])) std::abort();
}

}  // namespace engine::listener::tun::ipstack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::listener::tun::ipstack::FuzzTcpSegment(data, size);
  return 0;
}
