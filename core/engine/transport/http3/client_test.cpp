// The client connection against a scripted server on the engine's own QUIC listener: what the
// server's control and unidirectional streams carry, and the code the client closes with.

#include "core/engine/transport/http3/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::http3 {
namespace {

using namespace std::chrono_literals;
namespace utls = component::tls::utls;

// The certificate is generated on the first call and the static pointer is not deleted, so the
// returned reference stays valid until the process ends and all cases share one certificate.
const zup::interop::dialer::TestCert& Cert() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr));
  return *c;
}

std::shared_ptr<utls::ServerConfig> ServerTLS() { return utls::testing::ServerConfigFor(Cert(), {"h3"}); }

struct Script {
  const char* name;
  std::vector<uint8_t> uni;  // one server unidirectional stream: type and content
  uint64_t want_code;        // the client's close code
};

TEST(Http3Client, ServerStreamsThatCloseTheConnection) {
  // In uni the first byte is the stream type and the rest are frames of type, length and payload.
  // So 00, 04 00, 04 00 is a control stream with two empty SETTINGS, and 00, 04 02, 03 10 is one
  // with a two-byte SETTINGS that holds setting 0x03 with value 0x10.
  const Script cases[] = {
      {"duplicate SETTINGS", {0x00, 0x04, 0x00, 0x04, 0x00}, code::kFrameUnexpected},
      {"DATA before SETTINGS", {0x00, 0x00, 0x01, 0xaa}, code::kMissingSettings},
      {"DATA on the control stream", {0x00, 0x04, 0x00, 0x00, 0x01, 0xaa}, code::kFrameUnexpected},
      {"HTTP/2 setting", {0x00, 0x04, 0x02, 0x03, 0x10}, code::kSettingsError},
      {"control stream ended", {0x00, 0x04, 0x00}, code::kClosedCriticalStream},
      {"a push stream", {0x01, 0x00}, code::kIDError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(u);
    auto ln = component::quic::ListenEarly(*u, ServerTLS(), {});
    ASSERT_TRUE(ln);
    // The listener was bound to port 0, so the port to dial is known only from the bound socket.
    const NetAddr server = (*u)->LocalAddr();
    uint64_t got_code = 0;
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto pc = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      auto tls = std::make_shared<utls::Config>();
      tls->server_name = "localhost";
      tls->insecure_skip_verify = true;
      tls->next_protos = {"h3"};
      component::quic::Config cfg;
      cfg.handshake_idle_timeout = 60s;
      // The listener completes the handshake by itself; Accept hands the connection over.
      auto cc = co_await component::quic::Dial(WithTimeout(Context(), 90s).first, *pc, server, tls, cfg, std::nullopt, true);
      auto sc = co_await (*ln)->Accept(WithTimeout(Context(), 90s).first);
      // ASSERT macros expand to a plain return, which a coroutine may not contain, hence
      // ADD_FAILURE with co_return.
      if (!sc || !cc) {
        ADD_FAILURE() << "no connection";
        co_return;
      }
      auto client = co_await ClientConn::New(*cc);
      EXPECT_TRUE(client);
      auto st = (*sc)->OpenUniStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      EXPECT_TRUE(co_await (*st)->Write(c.uni));
      // Only this case ends the stream. In the others it stays open, so the bytes alone must bring
      // about the close.
      if (c.want_code == code::kClosedCriticalStream) (void)(*st)->CloseWrite();
      // The close reason is read only after the server side has seen the connection end; RunFor
      // bounds the wait.
      co_await (*sc)->Done();
      // Without an application close got_code stays 0, which ErrorCodeName turns into "unknown".
      // Every expected code has a name, so the comparison below then fails.
      if (auto* app = As<component::quic::ApplicationError>((*sc)->CloseReason())) got_code = app->code;
      EXPECT_TRUE(client && (*client)->Broken());
    }));
    EXPECT_EQ(ErrorCodeName(got_code), ErrorCodeName(c.want_code));
    (void)(*ln)->Close();
  }
}

}  // namespace
}  // namespace engine::transport::http3
