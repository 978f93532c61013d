#pragma once
// The step width of the WebSocket mask, chosen at start from the processor. The mask's tests
// set each width the processor can run, so every path is checked on any machine; nothing
// else sets it.

namespace engine::common::net {

// The width in use, in bits: 128, 256 or 512.
int WebSocketMaskWidth();
// Uses `bits` from now on when the processor can run it; false (nothing changed) when not.
bool SetWebSocketMaskWidth(int bits);

}  // namespace engine::common::net
