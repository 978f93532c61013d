// The server's request decoder for one fixed user: the authentication (AEAD id or legacy
// hash), the sealed or enciphered header, and then the request body read as the body's
// security says. The first byte picks the settings: bit 7 puts a request our client made for
// that user in front (so the input reaches the header's fields and the body chunks), bit 6 the
// legacy header, bits 0-2 the security; raw inputs reach the authentication itself. The clock
// is fixed, and each input gets a fresh server (replay stores start empty).

#include <cstring>

#include "core/engine/transport/vmessproto/server.h"
#include "tests/fuzz/fuzz_conn.h"

namespace vp = engine::transport::vmessproto;
using engine::awaitable;

namespace {

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
const auto kFixedTime = std::chrono::system_clock::time_point() + std::chrono::seconds(1800000000);
constexpr const char* kSecurities[] = {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"};

class FuzzCaptureConn final : public engine::Conn {
 public:
  awaitable<engine::Result<size_t>> Read(std::span<uint8_t>) override { co_return engine::ErrEOF; }
  awaitable<engine::Result<size_t>> Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  engine::Result<void> Close() override { return engine::Ok(); }
  engine::NetAddr LocalAddr() const override { return {}; }
  engine::NetAddr RemoteAddr() const override { return {}; }
  engine::Result<void> SetReadDeadline(engine::SteadyTime) override { return engine::Ok(); }
  engine::Result<void> SetWriteDeadline(engine::SteadyTime) override { return engine::Ok(); }
  std::vector<uint8_t> bytes;
};

}  // namespace

static int FuzzVmessRequest(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const bool legacy = (sel & 0x40) != 0;
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto server = vp::Server::New({[] { return kFixedTime; }});
    if (!server->UpdateUsers({"fuzz"}, {kUser}, {legacy ? 1 : 0})) co_return;
    server->RefreshLegacy();
    std::vector<uint8_t> input;
    if (sel & 0x80) {
      auto client = vp::Client::New(kUser, kSecurities[(sel & 7) % 5], legacy ? 1 : 0,
                                    {(sel & 0x10) != 0, (sel & 0x20) != 0, [] { return kFixedTime; }});
      if (!client) co_return;
      auto capture = std::make_shared<FuzzCaptureConn>();
      engine::NetAddr dest = (sel & 8) ? engine::NetAddr::Host("udp", "example.com", 53)
                                       : engine::NetAddr::Host("tcp", "example.com", 443);
      if (sel & 8) {
        (void)co_await (*client)->DialPacketConn(capture, dest);
      } else {
        (void)co_await (*client)->DialConn(capture, dest);
      }
      input = capture->bytes;
    }
    input.insert(input.end(), data + 1, data + size);
    auto conn = std::make_shared<engine::fuzzing::InputConn>(input, 1 + size_t(sel & 0x07) * 37);
    auto req = co_await server->Accept(conn);
    if (!req) co_return;
    std::vector<uint8_t> buf(65536);
    if (req->packets) {
      for (int i = 0; i < 64; ++i) {
        if (!co_await req->packets->ReadFrom(buf)) break;
      }
    } else {
      for (int i = 0; i < 64; ++i) {
        if (!co_await req->stream->Read(buf)) break;
      }
    }
    server->Close();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzVmessRequest(data, size); }
