#pragma once

#include <cstdint>
#include <string_view>

namespace engine::common::utils {

// A bandwidth text ("100 Mbps", "10KBps", or a bare number of megabits) in bytes per
// second; 0 when empty or not understood. Prefixes are powers of 1000.
uint64_t StringToBps(std::string_view s);

}  // namespace engine::common::utils
