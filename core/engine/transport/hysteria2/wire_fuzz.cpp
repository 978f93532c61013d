// A peer's Hysteria 2 bytes as our halves read them: the first input byte picks the reader
// (TCP request, TCP response, UDP message, an obfuscated packet) and the size of the pieces
// the rest is fed in. A message that unpacks packs back to the same message; a reader never
// takes more than it got; a packet never opens to more bytes than it had.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria2/gecko.h"
#include "core/engine/transport/hysteria2/protocol.h"
#include "core/engine/transport/hysteria2/salamander.h"

namespace h2 = engine::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 4;
  const size_t piece = size_t(data[0] / 4) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (kind == 3) {
    static auto gecko = *h2::GeckoObfuscator::New({'f', 'u', 'z', 'z'}, 0, 0);
    static auto salamander = *h2::SalamanderObfuscator::New({'f', 'u', 'z', 'z'});
    static std::vector<uint8_t> out(65535);
    static auto xplus = std::make_shared<engine::transport::hysteria::obfs::XPlusObfuscator>(
        std::vector<uint8_t>{'f', 'u', 'z', 'z'});
    static std::vector<uint8_t> slot(65535);
    if (gecko->Deobfuscate(in, out) > in.size()) __builtin_trap();
    // The in-place opening a batched read uses says the same as the copying one, inside the
    // packet's own bytes.
    for (engine::transport::hysteria::obfs::Obfuscator* o :
         {static_cast<engine::transport::hysteria::obfs::Obfuscator*>(salamander.get()),
          static_cast<engine::transport::hysteria::obfs::Obfuscator*>(xplus.get())}) {
      const size_t n = o->Deobfuscate(in, out);
      if (n > in.size()) __builtin_trap();
      std::memcpy(slot.data(), in.data(), in.size());
      const auto opened = o->DeobfuscateInPlace(std::span<uint8_t>(slot.data(), in.size()));
      if (opened.size() != n || (n && (opened.data() < slot.data() || opened.data() + n > slot.data() + in.size())))
        __builtin_trap();
      if (n && std::memcmp(opened.data(), out.data(), n) != 0) __builtin_trap();
    }
    return 0;
  }
  if (kind == 2) {
    auto m = h2::UnpackUDP(in);
    if (!m) return 0;
    // A peer may write the address length longer than it needs (a varint is not bound to
    // its shortest form): the shortest form packs back, and reads back to the same message.
    auto back = h2::PackUDP(*m);
    auto again = h2::UnpackUDP(back);
    if (back.size() > in.size() || !again || again->SessionID != m->SessionID || again->PacketID != m->PacketID ||
        again->FragID != m->FragID || again->FragCount != m->FragCount || again->Addr != m->Addr ||
        !std::ranges::equal(again->Data, m->Data))
      __builtin_trap();
    h2::Defragger d;
    (void)d.Feed(*m);
    return 0;
  }
  h2::TCPRequestReader req;
  h2::TCPResponseReader resp;
  while (!in.empty()) {
    auto p = in.first(std::min(piece, in.size()));
    in = in.subspan(p.size());
    auto r = kind == 0 ? req.Feed(p) : resp.Feed(p);
    // Consumed counts what a feed took once it did not fail; after an error the stream is
    // refused and no caller reads it.
    if (!r) break;
    const size_t consumed = kind == 0 ? req.Consumed() : resp.Consumed();
    if (consumed > p.size()) __builtin_trap();
    if (*r) break;
  }
  if (req.Address().size() > h2::kMaxAddressLength) __builtin_trap();
  if (resp.Response().message.size() > h2::kMaxMessageLength) __builtin_trap();
  return 0;
}
