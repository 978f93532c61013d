// Downloaded rule sets for the domain and IP behaviours: the binary form (a Zstandard
// stream) and the YAML and text forms. The first byte picks behaviour and format; for the
// binary form with its high bit set the rest is compressed here first, so the reader of
// the decompressed header and bodies sees the input itself.

#include <zstd.h>

#include <string>

#include "core/engine/rules/provider/strategy.h"

namespace rp = engine::rules::provider;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  engine::rules::provider::RuleStrategyPtr strategy;
  if (sel & 1) strategy = rp::NewIPCidrStrategy();
  else strategy = rp::NewDomainStrategy();
  switch ((sel >> 1) % 3) {
    case 0:
      (void)rp::rulesParse(body, strategy, rp::RuleFormat::YamlRule);
      break;
    case 1:
      (void)rp::rulesParse(body, strategy, rp::RuleFormat::TextRule);
      break;
    case 2:
      if (sel & 0x80) {
        std::string z(ZSTD_compressBound(body.size()), '\0');
        size_t n = ZSTD_compress(z.data(), z.size(), body.data(), body.size(), 1);
        if (ZSTD_isError(n)) return 0;
        z.resize(n);
        body = std::move(z);
      }
      (void)rp::rulesMrsParse(body, strategy);
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
