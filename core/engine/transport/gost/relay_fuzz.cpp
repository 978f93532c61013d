// The GOST relay client from the server side: a response, then datagrams read into buffers of
// the size the first byte picks.

#include "core/engine/transport/gost/relay.h"
#include "tests/fuzz/fuzz_conn.h"

namespace gost = engine::transport::gost;
using engine::awaitable;

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto raw = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (data[0] >> 4) * 37);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    if (!co_await gost::readRelayConnectResponse(*raw)) co_return;
    gost::relayPacketConn pc(raw, engine::NetAddr::Host("udp", "example.com", 53));
    std::vector<uint8_t> buf(1 + (data[0] & 15) * 40);
    for (int i = 0; i < 512; i++) {
      auto d = co_await pc.ReadFrom(buf);
      if (!d && !engine::Is(d.error(), engine::ErrShortBuffer)) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
