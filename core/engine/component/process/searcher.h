#pragma once
// The layout of one row kind of the Windows socket-owner tables (a 32-bit row count, then the
// rows), kept as a parser of those bytes so its offsets and byte orders stay tested here.

#include <cstdint>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace engine::component::process {

struct searcher {
  int itemSize;
  int port;
  int ip;
  int ipSize;
  int pid;
  int tcpState;  // -1 for UDP rows

  // The owning process id of the first row for src:port: an established TCP row with that
  // exact address, or a UDP row with that address or the unspecified one.
  Result<uint32_t> Search(std::span<const uint8_t> table, const IP& src, uint16_t port) const;
};

// network "tcp"/"udp", IPv6 when src is a valid IPv6 address.
searcher NewSearcher(bool v6, bool tcp);

}  // namespace engine::component::process
