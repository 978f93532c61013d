// An override expression as a provider's configuration carries it: lexed, parsed and applied
// to a fixed proxy mapping, with the evaluation budget and nesting bounds in force.

#include <string_view>

#include "core/engine/adapter/provider/override/override.h"

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  using namespace engine::adapter::provider;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expr = OverrideExpression::Parse(text);
  if (!expr) return 0;
  Map proxy{{"name", "hk-01 é"},
            {"type", "ss"},
            {"server", "1.2.3.4"},
            {"port", 8388},
            {"udp", true},
            {"weight", 1.5},
            {"big", uint64_t{18446744073709551615u}},
            {"tags", List{"a", "b", Value(nullptr), List{1, 2}}},
            {"opts", Map{{"mode", "websocket"}, {"headers", Map{{"Host", "x"}}}}}};
  // A small budget keeps each run short; the bound's error is an ordinary outcome.
  OverrideBudget budget(1 << 16);
  (void)expr->Apply(proxy, budget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
