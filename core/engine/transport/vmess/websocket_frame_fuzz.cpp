// WebSocket frames from the peer, read by both sides of the frame codec (pings and close
// frames are answered into the input connection, which takes any write). The first byte
// picks the side, the reader's buffer and the stream's read sizes.

#include "core/engine/transport/vmess/websocket.h"
#include "tests/fuzz/fuzz_conn.h"

namespace vmess = engine::transport::vmess;
using engine::awaitable;

static int WebsocketFrameFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t chunk = 1 + (data[0] >> 3);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
  auto side = data[0] & 1 ? vmess::WebsocketSide::kClient : vmess::WebsocketSide::kServer;
  auto ws = std::make_shared<vmess::websocketConn>(conn, side);
  // A small buffer reads through the frame buffer, a large one has the stream read into it.
  std::vector<uint8_t> buf(data[0] & 2 ? 7 : data[0] & 4 ? 65536 : 4096);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (int i = 0; i < 4096; i++) {
      auto r = co_await ws->Read(buf);
      if (!r) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return WebsocketFrameFuzzOne(data, size); }
