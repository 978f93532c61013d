// The REALITY server's look at a hello from anyone: the input is a ClientHello message
// (type, 3-byte length, body), parsed, its session id opened with a fixed server key, and
// the whole check run against listed names and short ids.

#include "core/engine/component/tls/reality/server.h"

namespace reality = engine::component::tls::reality;
namespace utls = engine::component::tls::utls;

static int FuzzOne(const uint8_t* data, size_t size) {
  static const reality::ServerConfig cfg = [] {
    reality::ServerConfig c;
    for (size_t i = 0; i < c.PrivateKey.size(); i++) c.PrivateKey[i] = uint8_t(0x40 + i);
    c.ServerNames = {"reality.test"};
    c.ShortIds = {reality::ShortID{0xab}};
    c.MaxTimeDiff = std::chrono::minutes(1);
    c.Now = [] { return engine::SystemTime(std::chrono::seconds(1700000000)); };
    return c;
  }();
  const std::span<const uint8_t> msg(data, size);
  if (auto p = utls::ParseClientHello(msg)) (void)reality::OpenSessionID(msg, *p, cfg.PrivateKey);
  utls::ParsedClientHello parsed;
  reality::OpenedSessionID opened;
  (void)reality::CheckHello(cfg, msg, &parsed, &opened);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
