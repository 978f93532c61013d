#pragma once
// The body of /start and its reader. The reader's fault descriptions name the field
// and the place ("missing field `arg` at line 1 column 16"), since the reply hands
// them to the caller as they are.

#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace zup::helper {

struct StartParams {
  std::string path;  // the file to check and to start
  std::string arg;   // the started core's one argument
};

// Reads a JSON object {"path": "...", "arg": "..."} (other keys are read and ignored,
// each of the two may stand once) or an array of exactly two strings, path first.
engine::Result<StartParams> ParseStartParams(std::string_view body);

}  // namespace zup::helper
