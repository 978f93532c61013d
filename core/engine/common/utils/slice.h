#pragma once

#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace YAML {
class Node;
}

namespace engine::common::utils {

// A configuration value that may be one text or a list, as a list of texts: each list
// element in its default text form (numbers in decimal, booleans "true"/"false").
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value);

}  // namespace engine::common::utils
