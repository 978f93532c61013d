// The HTTP proxy listener's request path: request heads (CONNECT, absolute and origin form,
// upgrades), Basic credentials, bodies and keep-alive sequences, read from a client stream.
// The first byte picks the read size and whether the listener asks for credentials; the
// tunnel closes every stream it is given, so forwarded requests end in 502.

#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/http/http.h"
#include "tests/fuzz/fuzz_conn.h"

namespace http = engine::listener::http;
using engine::awaitable;

namespace {

class ClosingTunnel final : public engine::constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, engine::constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(engine::constant::UDPPacketPtr p, engine::constant::MetadataPtr) override { p->Drop(); }
  std::shared_ptr<engine::constant::NatTable> NatTable() override { return nullptr; }
};

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzHttpListener(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto tunnel = std::make_shared<ClosingTunnel>();
  static const auto with_user = engine::listener::auth::NewAuthStore(
      engine::component::auth::NewAuthenticator({{"user", "pass"}}));
  auto store = (data[0] & 1) ? with_user : engine::listener::auth::NilAuthStore();
  auto raw = std::make_shared<engine::fuzzing::InputConn>(std::span<const uint8_t>(data + 1, size - 1), 1 + (data[0] >> 1) * 16);
  engine::RunUntilComplete([&]() -> awaitable<void> { co_await http::HandleConn(raw, tunnel, store, {}); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzHttpListener(data, size); }
