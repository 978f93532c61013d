// UDP-over-TCP streams from the peer: the version 2 request, then datagrams read both
// through the server-side reader and through a client flow (version 1 and 2). The first
// byte picks the reader and the read size.

#include "core/engine/transport/uot/uot.h"
#include "tests/fuzz/fuzz_conn.h"

namespace uot = engine::transport::uot;
using engine::awaitable;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t chunk = 1 + (data[0] >> 2);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
  std::vector<uint8_t> buf(data[0] & 0x80 ? 2048 : 65535);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    switch (data[0] & 3) {
      case 0: {
        auto req = co_await uot::ReadRequest(*conn);
        if (!req) break;
        [[fallthrough]];
      }
      case 1:
        for (int i = 0; i < 64; i++) {
          auto d = co_await uot::ReadPacket(*conn, buf);
          if (!d) break;
        }
        break;
      case 2:
      case 3: {
        const int version = (data[0] & 3) == 2 ? uot::kVersion1 : uot::kVersion2;
        auto pc = uot::NewClientConn(conn, version, engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(1, 1, 1, 1), 53)));
        for (int i = 0; i < 64; i++) {
          auto d = co_await pc->ReadFrom(buf);
          if (!d) break;
        }
        (void)pc->Close();
        break;
      }
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
