#pragma once
// The SOCKS address form (type, address, port) read from caller buffers, so per-datagram
// framing needs no allocation for IP addresses (socks5::PutAddr writes it).

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::shadowsocks::method {

using socks5::kMaxAddrLen;

struct ParsedAddr {
  NetAddr addr;
  size_t len = 0;
};
// The address at the front of b, as a "udp" address.
Result<ParsedAddr> ReadSocksAddr(std::span<const uint8_t> b);

}  // namespace engine::transport::shadowsocks::method
