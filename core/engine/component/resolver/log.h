#pragma once
// The DNS packages log through the engine log.

#include "core/engine/log/log.h"

namespace engine::component::resolver {
using engine::log::Debugln;
using engine::log::Infoln;
using engine::log::Warnln;
}  // namespace engine::component::resolver
