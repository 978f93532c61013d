// Frames from a peer through a session of either side (bit 0 of the first byte picks): the
// settings maps, scheme pushes, alerts and stream data reach the session's reader, and every
// stream the peer opens is read until it ends. Bit 1 instead feeds the rest as a padding
// scheme text and draws sizes for its first packets.

#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/anytls/session.h"
#include "tests/fuzz/fuzz_conn.h"

namespace anytls = engine::transport::anytls;
using engine::awaitable;

static awaitable<void> DrainAnyTLSFuzzStream(anytls::StreamPtr s) {
  std::vector<uint8_t> buf(4096);
  (void)co_await s->HandshakeSuccess();
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) break;
  }
  (void)s->Close();
}

static int FuzzAnyTLSFrames(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 2) {
    auto f = anytls::NewPaddingFactory(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (f) {
      for (uint32_t p = 0; p < 16; ++p) (void)f->GenerateRecordPayloadSizes(p);
    }
    return 0;
  }
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), 1 + (data[0] >> 2));
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto slot = std::make_shared<anytls::PaddingSlot>();
    anytls::UpdatePaddingScheme(std::string(anytls::DefaultPaddingScheme()), *slot);
    if (data[0] & 1) {
      auto s = anytls::Session::NewClientSession(conn, slot, "fuzz");
      co_await s->Run();
      auto st = co_await s->OpenStream();
      const std::vector<uint8_t> first = {1, 2, 3};
      if (st) (void)co_await (*st)->Write(first);
      for (int i = 0; i < 64 && !s->IsClosed(); ++i) co_await engine::Yield();
      (void)s->Close();
    } else {
      auto s = anytls::Session::NewServerSession(conn, DrainAnyTLSFuzzStream, slot);
      co_await s->Run();
      (void)s->Close();
    }
    for (int i = 0; i < 8; ++i) co_await engine::Yield();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzAnyTLSFrames(data, size); }
