#pragma once
// The fake-IP filter: which names keep their real answers.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/constant/adapters.h"
#include "core/engine/constant/types.h"

namespace engine::component::fakeip {

struct Skipper {
  std::vector<constant::RulePtr> Rules;  // used when not empty
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  // True when the name must get its real answer.
  bool ShouldSkipped(const std::string& host) const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace engine::component::fakeip
