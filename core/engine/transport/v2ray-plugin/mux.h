#pragma once
// The v2ray-plugin multiplexing framing: one session inside the WebSocket tunnel, addressed to
// a fixed loopback target. The opening frame waits in the pending buffer and leaves with the
// first data frame in one tunnel write; every frame is
//
//   metadata length (2) | session id (2) | status (1) | option (1) | [new: network, port, address]
//   [option 1: data length (2) | data]
//
// numbers big-endian. The reader skips metadata past the four fixed bytes and the data of
// frames it does not deliver (keep-alive, or no data flag), so it never loses step.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/buf/wrapper.h"

namespace engine::transport::v2rayplugin {

inline constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
inline constexpr uint8_t kOptionData = 1;
inline constexpr size_t kMaxMetaLen = 512;
// The most data one frame carries (its length field is 16 bits).
inline constexpr size_t kMaxFrameData = 65535;
inline constexpr std::string_view kInvalidMetaLen = "invalid metalen";

struct MuxTarget {
  uint16_t id = 0;
  uint16_t port = 0;
  std::string host = "127.0.0.1";  // an IP literal
  std::string type;                // "udp" selects network 2, anything else 1
};

// Appends the opening frame of target to out.
void AppendOpenFrame(std::vector<uint8_t>& out, const MuxTarget& target);

class Mux final : public common::buf::WrapperConn<Conn>, public std::enable_shared_from_this<Mux> {
 public:
  Mux(ConnPtr tunnel, const MuxTarget& target);

  // The data of the server's frames; keep-alive frames and frames without data are read past.
  // The server's end frame ends the stream after its own data (the server keeps the tunnel
  // open after it, so waiting for the tunnel's end would wait for ever).
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Sends b as data frames of at most kMaxFrameData bytes, after the opening frame on the
  // first call, in one tunnel write; answers b's size.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Sends the end frame and closes the tunnel, in the background: the end frame gets one
  // second, after which the tunnel is closed whatever the write did.
  Result<void> Close() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  awaitable<Result<void>> Skip(size_t n);

  std::vector<uint8_t> buf_;
  uint16_t id_;
  size_t remain_ = 0;
  bool ended_ = false;  // the server's end frame came: its data, then end-of-stream
  bool closed_ = false;
};

std::shared_ptr<Mux> NewMux(ConnPtr tunnel, const MuxTarget& target);

}  // namespace engine::transport::v2rayplugin
