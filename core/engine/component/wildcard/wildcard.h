#pragma once
// Glob matching over bytes: "*" any run (also none), "?" one byte; case-sensitive.

#include <string_view>

namespace engine::component::wildcard {

bool Match(std::string_view pattern, std::string_view name);

}  // namespace engine::component::wildcard
