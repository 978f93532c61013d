// The Trojan server's request after the key: the command, the target address, the line end and
// what follows (a UDP frame sequence, or an smux session whose streams carry requests of their
// own). The first byte picks the read size; the key of the configured password and its line end
// are put in front, so every input reaches the request reader. The tunnel closes each stream
// and drops each datagram.

#include "core/engine/listener/trojan/trojan.h"
#include "tests/fuzz/fuzz_conn.h"
#include "tests/fuzz/fuzz_tunnel.h"

using engine::awaitable;
using engine::fuzzing::DiscardingTunnel;

static int FuzzTrojanRequest(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto server = [] {
    engine::listener::config::TrojanServer cfg;
    cfg.Users = {{"fuzz", "fuzz-password"}};
    cfg.AllowInsecure = true;
    return *engine::listener::trojan::Prepare(std::make_shared<DiscardingTunnel>(), {}, cfg);
  }();
  auto key = engine::transport::trojan::Key("fuzz-password");
  std::vector<uint8_t> input(key.begin(), key.end());
  input.push_back('\r');
  input.push_back('\n');
  input.insert(input.end(), data + 1, data + size);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(input, 1 + (data[0] & 0x3F) * 8);
  engine::RunUntilComplete([&]() -> awaitable<void> { co_await server->HandleConn(conn, {}); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzTrojanRequest(data, size); }
