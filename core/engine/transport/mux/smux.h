#pragma once
// The smux session, frames byte-compatible with the smux library's version 1:
// [version][command][length u16 LE][stream id u32 LE][data]. Client ids are odd and grow by
// two; an id is never reused, so a session that has handed out its last id takes no more
// streams. The carrier sends a NOP every 10 s; a peer that sends nothing for 30 s ends it.

#include <array>
#include <cstdint>
#include <span>

#include "core/engine/transport/mux/session.h"

namespace engine::transport::mux {

inline constexpr uint8_t kSmuxVersion = 1;
inline constexpr uint8_t kSmuxSYN = 0, kSmuxFIN = 1, kSmuxPSH = 2, kSmuxNOP = 3;
inline constexpr size_t kSmuxHeaderLen = 8;
inline constexpr size_t kSmuxMaxFrame = 32768;

struct SmuxHeader {
  uint8_t version = kSmuxVersion;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};
void PutSmuxHeader(uint8_t* out, const SmuxHeader& h);
// Checks version and command.
Result<SmuxHeader> ParseSmuxHeader(std::span<const uint8_t, kSmuxHeaderLen> in);

SessionPtr NewSmuxSession(ConnPtr carrier, SessionOptions opts);

}  // namespace engine::transport::mux
