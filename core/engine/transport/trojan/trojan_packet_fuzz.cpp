// UDP frames from the peer, read through ReadPacket directly, through ReadFrom (which keeps
// the rest of a long frame) and through WaitReadFrom (pooled buffers, released here). The
// first byte picks the reader, the read size and the caller's buffer size.

#include "core/engine/transport/trojan/trojan.h"
#include "tests/fuzz/fuzz_conn.h"

namespace trojan = engine::transport::trojan;
using engine::awaitable;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int TrojanFuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t chunk = 1 + (data[0] >> 3);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
  static const size_t kBufSizes[] = {16, 259, 1000, 9000};
  std::vector<uint8_t> buf(kBufSizes[(data[0] >> 2) & 3]);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto pc = trojan::NewPacketConn(conn);
    for (int i = 0; i < 64; i++) {
      switch (data[0] & 3) {
        case 0: {
          auto r = co_await trojan::ReadPacket(*conn, buf);
          if (r && (r->n > buf.size() || r->n + r->remain > trojan::kMaxPacketSize)) __builtin_trap();
          break;
        }
        case 1: {
          auto r = co_await pc->ReadFrom(buf);
          if (r && r->n > buf.size()) __builtin_trap();
          break;
        }
        default: {
          auto r = co_await pc->WaitReadFrom();
          if (r && r->data.size() > trojan::kMaxPacketSize) __builtin_trap();
          if (r && r->release) r->release();
          break;
        }
      }
      // No stop at the first error: the readers keep the stream in step after their own
      // refusals, so later frames are read too (an ended input fails at once).
    }
    (void)pc->Close();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return TrojanFuzzOne(data, size); }
