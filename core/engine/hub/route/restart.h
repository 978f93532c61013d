#pragma once
// POST /restart replaces the process image in place (same process id and arguments).

#include <functional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::hub::route {

// ["a" "b"]: each argument quoted as %q does, separated by blanks.
std::string QuoteArgs(const std::vector<std::string>& args);

// Replaces the exec for tests; returns the failure (success does not return).
using RestartExec = std::function<Error(const std::string& path, const std::vector<std::string>& args)>;
void SetRestartExec(RestartExec fn);

// The running executable's path, and the restart from the file at a path (shuts the
// engine down, starts it with the same arguments in place; does not return).
Result<std::string> CurrentExecutablePath();
awaitable<void> RestartExecutable(std::string path);

}  // namespace engine::hub::route
