#pragma once

#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::utils {

// A configuration value that may be one text or a list, as a list of texts: each list
// element in its default text form (numbers in decimal, booleans "true"/"false").
Result<std::vector<std::string>> ToStringSlice(const structure::Value& value);

}  // namespace engine::common::utils
