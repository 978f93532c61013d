#pragma once
// The DNS packages log through the engine log.

#include "core/engine/log/log.h"

namespace engine::component::resolver {
using engine::log::Debugln;
using engine::log::Infoln;
using engine::log::Warnln;

// Whether a debug line would be seen; lines whose arguments cost work to build check first.
inline bool DebugEnabled() {
  return static_cast<int>(engine::log::LogLevel::kDebug) >= engine::log::detail::threshold.load(std::memory_order_relaxed) ||
         engine::log::detail::HasSubscribers();
}
}  // namespace engine::component::resolver
