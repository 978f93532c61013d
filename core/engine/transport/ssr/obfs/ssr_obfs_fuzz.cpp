// The plug-ins' readers on a server's stream: byte 0 picks the plug-in, the rest is what the
// server sends. For tls1.2_ticket_auth a signed answer is put in front unless byte 0 asks for
// the raw bytes, so the record reader behind the handshake is reached.

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace obfs = engine::transport::ssr::obfs;
namespace tools = engine::transport::ssr::tools;
using Bytes = std::vector<uint8_t>;

static int FuzzSSRObfs(const uint8_t* data, size_t size) {
  static const bool fixed = [] {
    tools::SetSourcesForTest({[](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0x5a); },
                              [](uint64_t n) { return 3 % n; }, nullptr, [] { return int64_t(0x5f000000); }});
    return true;
  }();
  (void)fixed;
  if (size < 1) return 0;
  static const char* const kNames[] = {"http_simple", "http_post", "random_head", "tls1.2_ticket_auth"};
  const Bytes key(16, 0x42);
  auto o = obfs::PickObfs(kNames[data[0] % 4], {"fuzz.test", 443, key, 16, ""});
  if (!o) return 0;
  Bytes wire;
  if (data[0] % 4 == 3 && data[0] < 128) {
    auto id = obfs::ClientIDForTest(*o->obfs);
    wire = {0x16, 0x03, 0x03, 0x00, 38};
    wire.resize(43, 0x33);
    auto m = obfs::TicketMAC(key, id, std::span(wire).subspan(11, 22));
    std::copy(m.begin(), m.end(), wire.begin() + 33);
    wire.insert(wire.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 32});
    wire.resize(wire.size() + 22, 0x44);
    m = obfs::TicketMAC(key, id, wire);
    wire.insert(wire.end(), m.begin(), m.end());
  }
  wire.insert(wire.end(), data + 1, data + size);
  auto raw = std::make_shared<engine::ScriptedConn>(std::move(wire));
  auto c = o->obfs->StreamConn(raw);
  engine::RunUntilComplete([c]() -> engine::awaitable<void> {
    const uint8_t iv[16] = {};
    (void)co_await c->Write(iv);
    Bytes b(700);
    for (int i = 0; i < 256; ++i) {
      auto n = co_await c->Read(b);
      if (!n) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzSSRObfs(data, size); }
