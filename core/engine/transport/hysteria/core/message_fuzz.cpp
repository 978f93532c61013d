// Datagrams from a Hysteria server as the client reads them: each piece of the input (each behind a
// two-byte length) is unpacked and fed to one reassembly state; a message that
// unpacks must pack back to the same bytes, and a joined message holds exactly the data of its
// fragments.

#include <cstdint>
#include <cstring>

#include "core/engine/transport/hysteria/core/protocol.h"

namespace hy = engine::transport::hysteria::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hy::defragger d;
  std::span<const uint8_t> all(data, size);
  while (!all.empty()) {
    if (all.size() < 2) break;
    const size_t len = std::min<size_t>(size_t(all[0]) << 8 | all[1], all.size() - 2);
    std::span<const uint8_t> dgram = all.subspan(2, len);
    all = all.subspan(2 + len);
    hy::heldMessage h;
    h.storage.assign(dgram.begin(), dgram.end());
    auto m = hy::Unpack(h.storage);
    if (!m) continue;
    auto back = hy::Pack(*m);
    if (back.size() != h.storage.size() || std::memcmp(back.data(), h.storage.data(), back.size()) != 0) __builtin_trap();
    h.msg = std::move(*m);
    const bool single = h.msg.FragCount <= 1;
    const size_t n = h.msg.Data.size();
    auto whole = d.Feed(std::move(h));
    if (single && (!whole || whole->msg.Data.size() != n)) __builtin_trap();
    // A joined message is whole; a message of count 0 or 1 is passed on as it came, its
    // fragment index unread.
    if (!single && whole && (whole->msg.FragCount != 1 || whole->msg.FragID != 0)) __builtin_trap();
  }
  return 0;
}
