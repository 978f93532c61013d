#pragma once
// Delay test defaults shared by the proxy wrapper, groups and health checks.

#include <string_view>

namespace engine::constant {

// A public URL that answers 204 with an empty body.
inline constexpr std::string_view DefaultDelayTestUrl = "https://www.gstatic.com/generate_204";

}  // namespace engine::constant
