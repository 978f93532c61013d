/*
 * Turns the type byte, address and big-endian port at the front of a buffer into an address,
 * checking the length before reading each form, and reports the bytes consumed so the caller can
 * find the payload behind them.
 */
#include "core/engine/transport/shadowsocks/method/addr.h"

#include <cstring>
#include <string>

namespace engine::transport::shadowsocks::method {

namespace {
const Error ErrBadAddr = NewError("invalid socks address");
}

Result<ParsedAddr> ReadSocksAddr(std::span<const uint8_t> b) {
  if (b.empty()) return ErrBadAddr;
  auto port = [&](size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); };
  switch (b[0]) {
    case 1: {
      if (b.size() < 7) return ErrBadAddr;
      return ParsedAddr{NetAddr("udp", AddrPort(IP::V4(b[1], b[2], b[3], b[4]), port(5))), 7};
    }
    case 4: {
      if (b.size() < 19) return ErrBadAddr;
      return ParsedAddr{NetAddr("udp", AddrPort(IP::From16(b.subspan(1).first<16>()), port(17))), 19};
    }
    case 3: {
      if (b.size() < 2) return ErrBadAddr;
      size_t l = b[1];
      if (b.size() < 2 + l + 2) return ErrBadAddr;
      std::string host(reinterpret_cast<const char*>(b.data()) + 2, l);
      // A host field holding a literal IP becomes an IP address. With 11 host bytes the port sits
      // at offset 13 and 15 bytes are consumed.
      if (auto ip = IP::Parse(host)) return ParsedAddr{NetAddr("udp", AddrPort(*ip, port(2 + l))), 4 + l};
      return ParsedAddr{NetAddr::Host("udp", std::move(host), port(2 + l)), 4 + l};
    }
    default: return ErrBadAddr;
  }
}

}  // namespace engine::transport::shadowsocks::method
