/*
 * Finds the process that owns a local address and port in a raw socket-owner table, walking its
 * rows with the offsets that NewSearcher picks for the address family and protocol.
 */
#include "core/engine/component/process/searcher.h"

#include <cstring>

namespace engine::component::process {

searcher NewSearcher(bool v6, bool tcp) {
  if (!v6) return tcp ? searcher{24, 8, 4, 4, 20, 0} : searcher{12, 4, 0, 4, 8, -1};
  return tcp ? searcher{56, 20, 0, 16, 52, 48} : searcher{28, 20, 0, 16, 24, -1};
}

Result<uint32_t> searcher::Search(std::span<const uint8_t> table, const IP& src, uint16_t want_port) const {
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, table.data() + at, 4);  // native order, as the system writes it
    return v;
  };
  if (table.size() < 4) return NewError("process not found");
  const size_t n = u32(0);
  const size_t size = static_cast<size_t>(itemSize);
  const IP want = src.Unmap();
  for (size_t i = 0; i < n; i++) {
    const size_t row = 4 + i * size;
    if (row + size > table.size()) break;
    if (tcpState >= 0 && u32(row + static_cast<size_t>(tcpState)) != 5) continue;
    const uint8_t* p = table.data() + row + port;
    // Port 8080 is stored as 0x1F, 0x90 and gives 0x1F90 again on any host.
    const uint16_t row_port = static_cast<uint16_t>(p[0] << 8 | p[1]);  // network order in the low bytes
    if (row_port != want_port) continue;
    IP addr = IP::FromBytes(table.subspan(row + static_cast<size_t>(ip), static_cast<size_t>(ipSize))).Unmap();
    // The first match ends the search, so a wildcard UDP row placed earlier wins over a later
    // exact one.
    if (addr == want || (tcpState < 0 && addr.IsUnspecified())) return u32(row + static_cast<size_t>(pid));
  }
  return NewError("process not found");
}

}  // namespace engine::component::process
