// A subscription text from a provider, read by ConvertsV2Ray: the whole-text Base64 forms,
// the line loop and every link reader. A success must give mappings with a text name and type.

#include <cstdlib>
#include <string_view>

#include "core/engine/common/convert/convert.h"

namespace {

int FuzzConvert(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = engine::common::convert::ConvertsV2Ray(text);
  if (!r) return 0;
  if (r->empty()) std::abort();
  for (const auto& m : *r) {
    const auto* name = m.Find("name");
    const auto* type = m.Find("type");
    if (!type || !type->IsText()) std::abort();
    if (!name || !name->IsText()) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzConvert(data, size); }
