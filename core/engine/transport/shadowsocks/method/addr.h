#pragma once
// The SOCKS address form (type, address, port) written into and read from caller buffers,
// so per-datagram framing needs no allocation for IP addresses.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace engine::transport::shadowsocks::method {

inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Writes addr at out (which holds at least kMaxAddrLen bytes); returns the length.
Result<size_t> PutSocksAddr(uint8_t* out, const NetAddr& addr);

struct ParsedAddr {
  NetAddr addr;
  size_t len = 0;
};
// The address at the front of b, as a "udp" address.
Result<ParsedAddr> ReadSocksAddr(std::span<const uint8_t> b);

}  // namespace engine::transport::shadowsocks::method
