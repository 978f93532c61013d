// An EasyTier proxy entry's peer URIs and a node configuration text through the flag pass.
// A peer URI that parses keeps no peer-key parameter; the pass's output always carries the
// forced flags, ends with one line feed and is a fixed point of the pass.

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/component/easytier/config.h"

namespace {

using namespace engine::component::easytier;

int FuzzConfig(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = parsePeerURI(text); p) {
    auto again = parsePeerURI(p->uri);
    if (!again || !again->peerPublicKey.empty()) std::abort();
  }
  const std::string once = ApplyRequiredFlags(text);
  if (once.empty() || once.back() != '\n') std::abort();
  if (once.find("no_tun = true") == std::string::npos || once.find("bind_device = false") == std::string::npos) {
    std::abort();
  }
  Config c;
  c.NetworkName = "lab";
  c.NoListener = false;
  c.NetworkSecret = std::string(text);
  c.Peers = {std::string(text)};
  if (auto toml = RenderTOML(c); toml) {
    if (ApplyRequiredFlags(*toml) != *toml) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzConfig(data, size); }
