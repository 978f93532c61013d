// One line of the client link: decoded strictly as an action; a decoded one is answered the
// way the core writes its replies, and that line must decode again with the same id and
// method.

#include <cstdlib>
#include <string_view>

#include "core/app/link.h"

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzLinkLine(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto action = engine::app::DecodeAction(line);
  if (!action) return 0;
  engine::app::ActionResult r{action->id, action->method, action->data ? action->data->dump() : "null", 0};
  auto back = engine::app::DecodeAction(r.Json());
  if (!back || back->id != action->id || back->method != action->method) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzLinkLine(data, size); }
