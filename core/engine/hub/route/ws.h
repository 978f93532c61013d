#pragma once
// The control API's own server side of WebSocket (handshake and unmasked frames; nothing is
// ever read), and the sender that the status streams write through in either form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/hub/route/http_server.h"

namespace engine::hub::route {

// Checks the handshake, takes the connection over and writes the 101 head. On a failure the
// refusal has been written and the error carries its message.
awaitable<Result<ConnPtr>> wsUpgrade(Request& req, ResponseWriter& w);

// The frame header of a final frame with this opcode and payload length: 2, 4 or 10 bytes.
std::vector<uint8_t> wsFrameHeader(uint8_t opcode, size_t length);
// Writes one frame: the header in one write, the payload in a second.
awaitable<Result<void>> wsWriteServerMessage(ConnPtr conn, uint8_t opcode, std::span<const uint8_t> payload,
                                             Duration write_timeout);

// One message per WebSocket text frame, or one flushed piece of a plain HTTP reply.
class StreamSender {
 public:
  // Upgrades when the request asks for a WebSocket, else starts the plain JSON reply. False
  // when the handshake failed (its reply is written).
  awaitable<bool> Start(Request& req, ResponseWriter& w);
  // Sends the JSON text and a line feed.
  awaitable<Result<void>> Send(std::string_view json);

 private:
  ResponseWriter* w_ = nullptr;
  ConnPtr ws_;
  std::string buf_;  // reused for every message
};

}  // namespace engine::hub::route
