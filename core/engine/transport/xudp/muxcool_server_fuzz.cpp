// The Mux.Cool server's reader over one connection: the frames are the input, every
// sub-session is read a little and some are written to and closed.

#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/xudp/server.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;

namespace {

class FuzzHandler final : public engine::transport::xudp::ServerHandler {
 public:
  awaitable<void> NewConnection(engine::ConnPtr conn, engine::NetAddr) override {
    std::vector<uint8_t> buf(32);
    for (int i = 0; i < 4; i++) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
      if (buf[0] & 1) (void)co_await conn->Write(std::span<const uint8_t>(buf.data(), *r));
      if (buf[0] & 2) break;
    }
    (void)conn->Close();
  }
  awaitable<void> NewPacketConnection(engine::PacketConnPtr conn, engine::NetAddr dest,
                                      std::optional<engine::transport::xudp::GlobalID>) override {
    std::vector<uint8_t> buf(16);
    for (int i = 0; i < 8; i++) {
      auto d = co_await conn->ReadFrom(buf);
      if (!d) break;
      (void)co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), d->n), (buf[0] & 1) ? d->addr : dest);
    }
  }
};

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span<const uint8_t>(data + 1, size - 1), 1 + (data[0] >> 2));
  auto handler = std::make_shared<FuzzHandler>();
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto r = co_await engine::transport::xudp::ServeMuxCool(conn, handler);
    (void)r;
    // Let the sub-sessions' tasks see the end.
    for (int i = 0; i < 16; i++) co_await engine::Yield();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
