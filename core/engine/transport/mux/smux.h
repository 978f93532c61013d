#pragma once
// The smux session, frames byte-compatible with the smux library's version 1:
// [version][command][length u16 LE][stream id u32 LE][data]. Client ids are odd and grow by
// two; an id is never reused, so a session that has handed out its last id takes no more
// streams. The carrier sends a NOP every keep-alive interval (10 s by default); a peer that
// sends nothing for the keep-alive timeout (30 s) ends it.
//
// Version 2 adds per-stream flow control: a receiver tells the sender, in an UPD frame
// [consumed u32 LE][window u32 LE], how many bytes of the stream it has read and how many it
// takes; a sender keeps at most `window` bytes beyond the peer's consumed count in flight.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "core/engine/transport/mux/session.h"

namespace engine::transport::mux {

inline constexpr uint8_t kSmuxVersion = 1;
inline constexpr uint8_t kSmuxSYN = 0, kSmuxFIN = 1, kSmuxPSH = 2, kSmuxNOP = 3, kSmuxUPD = 4;
inline constexpr size_t kSmuxHeaderLen = 8;
inline constexpr size_t kSmuxMaxFrame = 32768;
inline constexpr size_t kSmuxUpdLen = 8;
// The window a version 2 stream assumes of its peer until the peer's first update.
inline constexpr uint32_t kSmuxInitialPeerWindow = 262144;

// A session's settings; the defaults are those of every smux session but the KCP tunnel's.
struct SmuxConfig {
  int64_t version = 1;
  Duration keep_alive_interval = std::chrono::seconds(10);
  Duration keep_alive_timeout = std::chrono::seconds(30);
  int64_t max_frame_size = int64_t(kSmuxMaxFrame);
  int64_t max_receive_buffer = 4 << 20;
  int64_t max_stream_buffer = 65536;
};
// The smux library's own checks, with its texts.
Result<void> VerifySmuxConfig(const SmuxConfig& c);

struct SmuxHeader {
  uint8_t version = kSmuxVersion;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};
void PutSmuxHeader(uint8_t* out, const SmuxHeader& h);
// Checks version and command (UPD only in version 2).
Result<SmuxHeader> ParseSmuxHeader(std::span<const uint8_t, kSmuxHeaderLen> in, uint8_t version = kSmuxVersion);

SessionPtr NewSmuxSession(ConnPtr carrier, SessionOptions opts);
// A session with explicit settings; they must have passed VerifySmuxConfig.
SessionPtr NewSmuxSession(ConnPtr carrier, SessionOptions opts, SmuxConfig config);

}  // namespace engine::transport::mux
