// The v2ray-plugin framing from the server side: frames of any shape read through small and
// large destinations. The first byte picks the read size.

#include "core/engine/transport/v2ray-plugin/mux.h"
#include "tests/fuzz/fuzz_conn.h"

namespace v2p = engine::transport::v2rayplugin;
using engine::awaitable;

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto raw = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (data[0] >> 4) * 64);
  auto c = v2p::NewMux(raw, {});
  engine::RunUntilComplete([&]() -> awaitable<void> {
    const uint8_t hello[] = "hello";
    if (!co_await c->Write(hello)) co_return;
    std::vector<uint8_t> buf(1 + (data[0] & 15) * 300);
    for (int i = 0; i < 512; i++) {
      if (!co_await c->Read(buf)) break;
    }
  });
  (void)raw->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
