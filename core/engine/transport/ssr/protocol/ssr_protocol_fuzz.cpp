// The protocols' decoders on a server's stream and datagram: byte 0 picks the protocol, the
// rest is what the server sends (read in pieces whose sizes follow from the bytes) and, whole,
// one datagram. auth_chain's first frame is reached with the fixed random sources, since its
// chain starts from the client's own first write.

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace protocol = engine::transport::ssr::protocol;
namespace tools = engine::transport::ssr::tools;
using Bytes = std::vector<uint8_t>;

static int FuzzSSRProtocol(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"origin",       "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                       "auth_chain_a", "auth_chain_b"};
  static const bool fixed = [] {
    tools::SetSourcesForTest({[](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0x5a); },
                              [](uint64_t n) { return 3 % n; }, [] { return uint64_t(0x0123456789abcdefull); },
                              [] { return int64_t(0x5f000000); }});
    return true;
  }();
  (void)fixed;
  if (size < 1) return 0;
  protocol::Base base{Bytes(16, 0x42), 0, "7:fuzz"};
  auto p = protocol::PickProtocol(kNames[data[0] % 6], base);
  if (!p) return 0;
  Bytes wire(data + 1, data + size);
  Bytes datagram = wire;
  (void)(*p)->PacketConn(nullptr);
  (void)(*p)->DecodePacket(datagram);
  auto raw = std::make_shared<engine::ScriptedConn>(std::move(wire));
  auto c = (*p)->StreamConn(raw, {});
  engine::RunUntilComplete([c]() -> engine::awaitable<void> {
    const uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
    (void)co_await c->Write(addr);
    Bytes b(1500);
    for (int i = 0; i < 256; ++i) {
      auto n = co_await c->Read(b);
      if (!n) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzSSRProtocol(data, size); }
