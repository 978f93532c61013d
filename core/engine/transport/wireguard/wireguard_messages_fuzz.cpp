// Handshake messages and data counters from anywhere: an initiation, a response and a cookie
// reply of arbitrary bytes against a responder, an initiator in progress and the replay
// window. First byte: which; the rest: the message.

#include <cstdlib>
#include <cstring>

#include "core/engine/transport/wireguard/noise.h"
#include "core/engine/transport/wireguard/replay.h"

namespace engine::transport::wireguard {

void FuzzMessages(const uint8_t* data, size_t size) {
  if (size < 1) return;
  static const auto keys = [] {
    struct K {
      Identity self, other;
      PeerKeys to_other, to_self;
    } k;
    Key a{}, b{};
    for (int i = 0; i < 32; ++i) a[i] = uint8_t(i + 1), b[i] = uint8_t(100 + i);
    k.self.Set(a);
    k.other.Set(b);
    k.to_other.Set(k.other.public_key, Key{});
    k.to_self.Set(k.self.public_key, Key{});
    return k;
  }();
  std::span<const uint8_t> m(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (m.size() == kInitiationSize) {
        auto in = ConsumeInitiation(keys.self, std::span<const uint8_t, kInitiationSize>(m.data(), kInitiationSize));
        if (in) std::abort();  // nobody holds our peer's private key here
      }
      break;
    case 1:
      if (m.size() == kResponseSize) {
        std::array<uint8_t, kInitiationSize> init;
        Initiation st;
        CreateInitiation(keys.self, keys.to_other, 7, init, st, nullptr);
        std::array<uint8_t, kResponseSize> r;
        std::memcpy(r.data(), m.data(), r.size());
        PutLE32(r.data() + 8, 7);
        (void)ConsumeResponse(keys.self, keys.to_other, st, r);
      }
      break;
    case 2:
      if (m.size() == kCookieReplySize) {
        Mac mac1{};
        (void)ConsumeCookieReply(keys.to_other, mac1, std::span<const uint8_t, kCookieReplySize>(m.data(), m.size()));
      }
      break;
    default: {
      ReplayWindow w;
      for (size_t i = 0; i + 8 <= m.size(); i += 8) {
        const uint64_t c = LE64(m.data() + i) >> (m[i] % 56);
        const bool first = w.Accept(c, ~uint64_t(0));
        if (first && w.Accept(c, ~uint64_t(0))) std::abort();  // a counter is taken once
      }
    }
  }
}

}  // namespace engine::transport::wireguard

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::transport::wireguard::FuzzMessages(data, size);
  return 0;
}
