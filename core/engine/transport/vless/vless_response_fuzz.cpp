// The VLESS response header and the UDP framing read by the client: the first byte picks the
// read size and which reader runs (stream reads, ReadFrom with a short or a full buffer,
// WaitReadFrom), so cut headers, add-ons and datagram lengths are all reached.

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/vless/vless.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;

static void VlessResponseFuzzRun(const uint8_t* data, size_t size) {
  namespace vless = engine::transport::vless;
  const uint8_t sel = data[0];
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span<const uint8_t>(data + 1, size - 1), 1 + (sel >> 4));
  engine::transport::vless::Client client;
  auto dst = vless::MakeDstAddr((sel & 3) != 0, false, "", engine::IP::V4(1, 1, 1, 1), 53);
  auto c = vless::NewConn(conn, client, *dst);
  if (!c) return;
  engine::RunUntilComplete([&]() -> awaitable<void> {
    if ((sel & 3) == 0) {
      std::vector<uint8_t> buf(64);
      for (int i = 0; i < 64; i++) {
        auto r = co_await (*c)->Read(buf);
        if (!r) break;
      }
      co_return;
    }
    vless::PacketConn pc(*c, engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(1, 1, 1, 1), 53)));
    std::vector<uint8_t> buf((sel & 3) == 1 ? 16 : 65535);
    for (int i = 0; i < 64; i++) {
      if ((sel & 3) == 3) {
        auto p = co_await pc.WaitReadFrom();
        if (!p) break;
        if (p->release) p->release();
      } else {
        auto d = co_await pc.ReadFrom(buf);
        if (!d && !engine::Is(d.error(), engine::ErrShortBuffer)) break;
      }
    }
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) VlessResponseFuzzRun(data, size);
  return 0;
}
