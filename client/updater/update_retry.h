// What "Retry" after a failed download does: ask the panel again and either retry the same
// build (with the fresh record when one came back) or drop the retry because the offer
// changed.
#pragma once

#include <optional>
#include <variant>

#include "client/updater/update_models.h"

namespace zup::appupdate {

struct RetryWithUpdate {
  AppUpdateInfo update;
  std::optional<UpdateDecision> decision;  // the fresh one, when it came back
};
struct AbortRetry {
  UpdateDecision decision;
};
using RetryRefreshOutcome = std::variant<RetryWithUpdate, AbortRetry>;

RetryRefreshOutcome retryRefreshOutcome(const AppUpdateInfo& release, const std::optional<UpdateDecision>& fresh);

}  // namespace zup::appupdate
