// ShadowQUIC records from a peer: control records as a control stream carries them, the
// stream-mode payload framing, the extension request as the server reads it, and a Brutal
// reply as the client reads it. The first byte picks the reader and the stream's read size.

#include "core/engine/transport/shadowquic/conn.h"
#include "core/engine/transport/shadowquic/protocol.h"
#include "tests/fuzz/fuzz_conn.h"

namespace sq = engine::transport::shadowquic;
using engine::awaitable;

static awaitable<void> Controls(engine::Conn& c) {
  for (int i = 0; i < 64; i++) {
    auto r = co_await sq::ReadUDPControl(c);
    if (!r) co_return;
    (void)sq::AddrToNetAddr(r->first).String();
  }
}

static awaitable<void> StreamPayloads(engine::Conn& c) {
  auto id = co_await sq::ReadUint16(c);
  if (!id) co_return;
  for (int i = 0; i < 64; i++) {
    auto n = co_await sq::ReadUint16(c);
    if (!n) co_return;
    std::vector<uint8_t> b(*n);
    if (!co_await engine::ReadFull(c, b)) co_return;
  }
}

static awaitable<void> Extension(engine::Conn& c) {
  auto op = co_await sq::ReadExtensionOpcode(c);
  if (!op) co_return;
  if (*op == sq::kOpBrutal) {
    (void)co_await sq::readBrutalNegotiationFrame(c);
  } else {
    (void)co_await sq::readExtensionSubcommand(c);
  }
}

static awaitable<void> One(uint8_t pick, engine::Conn& c) {
  switch (pick & 3) {
    case 0: co_await Controls(c); break;
    case 1: co_await StreamPayloads(c); break;
    case 2: co_await Extension(c); break;
    default: (void)co_await sq::ReadBrutalNegotiationResponse(c); break;
  }
}

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t chunk = 1 + (data[0] >> 2);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
  const uint8_t pick = data[0];
  engine::RunUntilComplete([&]() -> awaitable<void> { co_await One(pick, *conn); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
