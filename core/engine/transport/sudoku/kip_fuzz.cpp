// The key-exchange frame parser and the hello and address decoders on arbitrary input, both
// as one buffer and as a stream read from a connection.
//
// Both readings give the same messages; a hello that decodes encodes back to the bytes it came
// from; the address decoders of a buffer and of a stream agree, and an IP address decoded
// encodes back to one that decodes the same.

#include <algorithm>
#include <cstdlib>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/kip.h"

namespace sudoku = engine::transport::sudoku;

static void CheckHellos(std::span<const uint8_t> p) {
  if (auto h = sudoku::DecodeKIPClientHelloPayload(p)) {
    const auto again = h->EncodePayload();
    if (again.size() > p.size() || !std::equal(again.begin(), again.end(), p.begin())) std::abort();
  }
  if (auto h = sudoku::DecodeKIPServerHelloPayload(p)) {
    const auto again = h->EncodePayload();
    if (!std::equal(again.begin(), again.end(), p.begin(), p.end())) std::abort();
  }
}

static void CheckAddress(std::span<const uint8_t> p) {
  size_t used = 0;
  auto a = sudoku::DecodeAddress(p, &used);
  if (!a) return;
  if (used > p.size()) std::abort();
  if (p[0] == 3) return;  // a name is carried as it is, whatever its bytes
  auto enc = sudoku::EncodeAddress(*a);
  if (!enc) std::abort();
  auto b = sudoku::DecodeAddress(*enc, nullptr);
  if (!b || *b != *a) std::abort();
}

static int FuzzKIP(const uint8_t* data, size_t size) {
  constexpr size_t kMaxMessages = 1000;
  std::vector<sudoku::KIPMessage> framed;
  std::span<const uint8_t> b(data, size);
  while (!b.empty() && framed.size() < kMaxMessages) {
    size_t used = 0;
    auto m = sudoku::ParseKIPFrame(b, &used);
    if (!m || !*m) break;
    if (used > b.size() || used != sudoku::kKIPHeaderSize + (*m)->Payload.size()) std::abort();
    CheckHellos((*m)->Payload);
    CheckAddress((*m)->Payload);
    framed.push_back(std::move(**m));
    b = b.subspan(used);
  }
  auto in = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>(data, data + size));
  engine::RunUntilComplete([in, &framed]() -> engine::awaitable<void> {
    size_t i = 0;
    for (; i < kMaxMessages; ++i) {
      auto m = co_await sudoku::ReadKIPMessage(in.get());
      if (!m) break;
      if (i >= framed.size() || m->Type != framed[i].Type || m->Payload != framed[i].Payload) std::abort();
      if (m->Type == sudoku::KIPTypeOpenTCP) {
        auto pc = std::make_shared<engine::ScriptedConn>(m->Payload);
        auto streamed = co_await sudoku::DecodeAddress(*pc);
        auto whole = sudoku::DecodeAddress(m->Payload, nullptr);
        if (streamed.has_value() != whole.has_value() || (streamed && *streamed != *whole)) std::abort();
      }
    }
    if (i != framed.size()) std::abort();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzKIP(data, size); }
