// The ZeroTier texts the engine reads itself, on arbitrary input: identities (a parsed one
// prints back to a text that parses to the same identity), network ids, orbits (world and seed
// split at the first newline) and state object names (an accepted name never leaves the
// directory).

#include <string_view>

#include "core/engine/adapter/outbound/zerotier/node.h"
#include "core/engine/adapter/outbound/zerotier/statefs.h"

namespace engine::adapter::outbound::zerotier {

void FuzzFormats(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = ParseIdentity(text)) {
    auto again = ParseIdentity(id->String());
    if (!again || !(*again == *id)) std::abort();
  }
  if (auto nw = ParseNetworkID(text)) {
    if (*nw == 0 || (*nw >> 24) == 0) std::abort();
  }
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    if (auto o = ParseOrbit(text.substr(0, nl), text.substr(nl + 1))) {
      if (o->World == 0 || !IsValidNodeAddress(o->Seed)) std::abort();
    }
  }
  if (ValidStateObjectName(text)) {
    if (text.front() == '/' || text.find('\\') != std::string_view::npos) std::abort();
    for (size_t at = 0;;) {
      const size_t slash = text.find('/', at);
      const std::string_view part = text.substr(at, slash == std::string_view::npos ? slash : slash - at);
      if (part.empty() || part == "." || part == "..") std::abort();
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  }
}

}  // namespace engine::adapter::outbound::zerotier

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::adapter::outbound::zerotier::FuzzFormats(data, size);
  return 0;
}
