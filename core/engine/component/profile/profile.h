#pragma once
// Profile switches the configuration apply sets and the cache file reads.

#include <atomic>

namespace engine::component::profile {

// Whether group selections are recorded in the cache file; true at start.
inline std::atomic<bool> StoreSelected{true};

}  // namespace engine::component::profile
