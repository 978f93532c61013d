// ECH material from outside: a configuration list (from DNS HTTPS records or an option),
// the binary key records and the "ECH KEYS" PEM text of a server. The first byte picks.

#include <string_view>

#include "core/engine/component/ech/ech.h"
#include "core/engine/component/ech/echparser/echparser.h"

namespace ech = engine::component::ech;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)ech::echparser::ParseECHConfigList(in);
      break;
    case 1:
      (void)ech::echparser::ParseECHConfig(in);
      break;
    case 2:
      (void)ech::UnmarshalECHKeys(in);
      break;
    case 3:
      (void)ech::ParseECHKeys(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
