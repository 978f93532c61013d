// A configuration document as the core reads it from config.yaml or a downloaded profile:
// the YAML loader with its alias and depth bounds, the raw configuration over its defaults,
// and its JSON form. The first byte picks the reader.

#include <string_view>

#include "core/engine/common/structure/json.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/config/raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto v = engine::common::structure::LoadYAML(text);
      if (v) (void)engine::common::structure::ToJSON(*v);
      break;
    }
    case 1: {
      auto raw = engine::config::UnmarshalRawConfig(text);
      if (raw) (void)engine::config::MarshalRawConfigJSON(*raw);
      break;
    }
    default: {
      auto v = engine::common::structure::LoadJSON(text);
      if (v) (void)engine::common::structure::ToJSON(*v);
      break;
    }
  }
  return 0;
}
