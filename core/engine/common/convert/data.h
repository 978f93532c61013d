#pragma once
// The converter's fixed lists and its random picks from them.

#include <array>
#include <cstddef>
#include <string_view>

namespace engine::common::convert::internal {

extern const std::array<std::string_view, 250> kBrowserUserAgents;
extern const std::array<std::string_view, 20> kCdnHostSuffixes;

// A uniform pick in [0, n) from the process-wide source; safe from any thread.
size_t RandomIndex(size_t n);
std::string_view RandomUserAgent();

}  // namespace engine::common::convert::internal
