#pragma once
// The yamux session, frames byte-compatible with hashicorp's yamux: a 12-byte header
// [version 0][type][flags u16 BE][stream id u32 BE][length u32 BE], data frames followed by
// their payload. Each stream direction has a 256 KiB window the receiver re-opens with
// window updates; client ids are odd and never reused, so a session that has handed out its
// last id takes no more streams.

#include <array>
#include <cstdint>
#include <span>

#include "core/engine/transport/mux/session.h"

namespace engine::transport::mux {

inline constexpr uint8_t kYamuxVersion = 0;
inline constexpr uint8_t kYamuxData = 0, kYamuxWindowUpdate = 1, kYamuxPing = 2, kYamuxGoAway = 3;
inline constexpr uint16_t kYamuxSYN = 1, kYamuxACK = 2, kYamuxFIN = 4, kYamuxRST = 8;
inline constexpr size_t kYamuxHeaderLen = 12;
inline constexpr uint32_t kYamuxInitialWindow = 256 * 1024;

struct YamuxHeader {
  uint8_t version = kYamuxVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t sid = 0;
  uint32_t length = 0;
};
void PutYamuxHeader(uint8_t* out, const YamuxHeader& h);
// Checks version and type.
Result<YamuxHeader> ParseYamuxHeader(std::span<const uint8_t, kYamuxHeaderLen> in);

SessionPtr NewYamuxSession(ConnPtr carrier, SessionOptions opts);

}  // namespace engine::transport::mux
