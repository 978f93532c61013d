#pragma once
// POST /restart replaces the process image in place (same process id and arguments).

#include <functional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::hub::route {

// ["a" "b"]: each argument quoted as %q does, separated by blanks.
std::string QuoteArgs(const std::vector<std::string>& args);

// Replaces the exec for tests; returns the failure (success does not return).
using RestartExec = std::function<Error(const std::string& path, const std::vector<std::string>& args)>;
void SetRestartExec(RestartExec fn);

}  // namespace engine::hub::route
