// The realm's readers of outside input, the first byte choosing one: a STUN datagram (a
// parsed response's address family is IPv4 or IPv6, and a request's answer parses back to
// the same transaction and address), a punch check, the rendezvous server's answer head,
// its chunked framing, and its event stream (the input split at the second byte, so
// blocks that cross reads are covered).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/transport/hysteria2/realm/api_client.h"
#include "core/engine/transport/hysteria2/realm/punch.h"
#include "core/engine/transport/hysteria2/realm/stun.h"

namespace realm = engine::transport::hysteria2::realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::span<const uint8_t> in(data + 2, size - 2);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 5) {
    case 0: {
      if (auto r = realm::ParseBindingResponse(in)) {
        if (!r->mapped.Addr().IsValid()) __builtin_trap();
      }
      if (auto id = realm::ParseBindingRequest(in)) {
        uint8_t out[64];
        const auto who = engine::AddrPort(engine::IP::V4(198, 51, 100, data[1]), uint16_t(data[1] * 257));
        const size_t n = realm::BuildBindingResponse(*id, who, out);
        auto back = realm::ParseBindingResponse(std::span<const uint8_t>(out, n));
        if (!back || back->id != *id || back->mapped != who) __builtin_trap();
      }
      break;
    }
    case 1: {
      realm::PunchKey key{};
      realm::PunchNonce nonce{};
      key[0] = data[1];
      if (realm::IsPunch(in, key, nonce) && (in.size() < realm::kPunchMinSize || in.size() > realm::kPunchMaxSize)) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      auto h = realm::ParseResponseHead(text);
      if (h && (h->status < 100 || h->status > 999 || (h->chunked && h->length != -1))) __builtin_trap();
      break;
    }
    case 3: {
      realm::ChunkedReader r;
      std::string out;
      const size_t cut = std::min<size_t>(data[1], text.size());
      auto a = r.Feed(text.substr(0, cut), out);
      if (a && !*a) (void)r.Feed(text.substr(cut), out);
      if (out.size() > text.size()) __builtin_trap();
      break;
    }
    case 4: {
      realm::EventParser p;
      const size_t cut = std::min<size_t>(data[1], text.size());
      size_t total = 0;
      for (auto part : {text.substr(0, cut), text.substr(cut)}) {
        auto evs = p.Feed(part);
        if (!evs) break;
        for (const auto& e : *evs) total += e.data.size();
      }
      if (total > text.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
