// The named-listener factory and the legacy server URLs: the first byte picks the reader
// (even: a `listeners` entry as YAML, decoded, built and compared with itself, never
// listening; odd: an `ss-config` / `vmess-config` URL).

#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/manager/manager.h"

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzListenerEntry(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    (void)engine::listener::manager::ParseServerURL(text);
    return 0;
  }
  auto v = engine::common::structure::LoadYAML(text);
  if (!v || !v->IsMap()) return 0;
  auto l = engine::listener::manager::ParseListener(v->AsMap());
  if (!l) return 0;
  auto config = (*l)->Config();
  if (config && !config->Equal(*config)) __builtin_trap();  // a record always equals itself
  (void)(*l)->RawAddress();
  (void)(*l)->Address();
  (void)(*l)->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzListenerEntry(data, size); }
