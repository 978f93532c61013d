// The key-exchange frame parser and the hello and address decoders on arbitrary input, both
// as one buffer and as a stream read from a connection.

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/kip.h"

namespace sudoku = engine::transport::sudoku;

static int FuzzKIP(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  while (!b.empty()) {
    size_t used = 0;
    auto m = sudoku::ParseKIPFrame(b, &used);
    if (!m || !*m) break;
    (void)sudoku::DecodeKIPClientHelloPayload((*m)->Payload);
    (void)sudoku::DecodeKIPServerHelloPayload((*m)->Payload);
    size_t a = 0;
    (void)sudoku::DecodeAddress((*m)->Payload, &a);
    b = b.subspan(used);
  }
  auto in = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>(data, data + size));
  engine::RunUntilComplete([in]() -> engine::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      auto m = co_await sudoku::ReadKIPMessage(in.get());
      if (!m) break;
      if (m->Type == sudoku::KIPTypeOpenTCP) {
        auto pc = std::make_shared<engine::ScriptedConn>(m->Payload);
        (void)co_await sudoku::DecodeAddress(*pc);
      }
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzKIP(data, size); }
