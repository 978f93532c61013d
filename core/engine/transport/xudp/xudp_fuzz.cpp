// XUDP frames from the server, read by the client flow; the first byte picks the read size.

#include "core/engine/transport/xudp/xudp.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;

// One input byte drives two choices: its top five bits give a value from 1 to 32 for the
// connection, its lowest bit a 16 or 2048 byte buffer, so both the cut and the direct read are
// reached.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span<const uint8_t>(data + 1, size - 1), 1 + (data[0] >> 3));
  auto pc = engine::transport::xudp::NewPacketConn(conn, engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(1, 1, 1, 1), 53)), {});
  std::vector<uint8_t> buf((data[0] & 1) ? 16 : 2048);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    for (int i = 0; i < 64; i++) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
    }
    // Whatever the flow left unread goes to the single-frame reader.
    auto f = co_await engine::transport::xudp::ReadFrame(*conn);
    (void)f;
  });
  (void)pc->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
