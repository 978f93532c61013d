// The Vision reader and its TLS filter over peer bytes: frames (the id, commands, content
// and padding lengths), cut frames, the switch to the direct reader, and content that looks
// like TLS records. The first byte picks the read size, the stream's chunk size and whether
// a write runs the filter first.

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;

static void VisionFuzzRun(const uint8_t* data, size_t size) {
  namespace vision = engine::transport::vless::vision;
  const uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  // The second half of the input is what the direct reader gets after command 2.
  const size_t half = in.size() - in.size() / 4;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in.subspan(0, half), 1 + (sel >> 4));
  auto raw = std::make_shared<engine::fuzzing::InputConn>(in.subspan(half), 7);
  auto v = vision::Conn::WithoutOuter(conn, raw, vision::UUIDBytes{});
  static const size_t kSizes[] = {1, 5, 64, 4096, 16384, 9000, 21, 300};
  std::vector<uint8_t> buf(kSizes[sel & 7]);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    if (sel & 8) {
      // Some input as written data: the filter sees it, the write goes nowhere readable.
      (void)co_await v->Write(in.subspan(0, std::min<size_t>(in.size(), 600)));
    }
    for (int i = 0; i < 128; i++) {
      auto r = co_await v->Read(buf);
      if (!r) break;
    }
  });
  (void)v->Close();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) VisionFuzzRun(data, size);
  return 0;
}
