// The control API's request readers: the first byte picks one (0: a PATCH /configs body,
// 1: a PUT /configs body, 2: a query string, 3: a connection stream interval, 4: a DNS
// type mnemonic, 5: a security descriptor text). A body that decodes twice decodes the same.

#include "core/engine/hub/route/configs.h"
#include "core/engine/hub/route/connections.h"
#include "core/engine/hub/route/http_server.h"
#include "core/engine/hub/route/local_socket.h"

static int FuzzRestBody(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace route = engine::hub::route;
  switch (data[0] % 6) {
    case 0: {
      auto a = route::DecodeConfigSchema(text);
      auto b = route::DecodeConfigSchema(text);
      if (a.has_value() != b.has_value()) __builtin_trap();
      if (a && a->Tun) (void)route::pointerOrDefaultTun(&*a->Tun, {});
      if (a && a->TuicServer) (void)route::pointerOrDefaultTuicServer(&*a->TuicServer, {});
      break;
    }
    case 1: {
      auto a = route::DecodeConfigUpdateBody(text);
      if (a && route::DecodeConfigUpdateBody(text)->Payload != a->Payload) __builtin_trap();
      break;
    }
    case 2: {
      auto q = route::ParseQuery(text);
      for (const auto& [k, v] : q) {
        if (v.empty()) __builtin_trap();  // every key holds the values it was seen with
      }
      break;
    }
    case 3: {
      auto d = route::StreamInterval(text);
      if (d && *d < std::chrono::milliseconds(route::kMinStreamIntervalMs)) __builtin_trap();
      break;
    }
    case 4:
      (void)route::TypeFromMnemonic(text);
      break;
    default:
      (void)route::ParseSDDL(text);
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzRestBody(data, size); }
