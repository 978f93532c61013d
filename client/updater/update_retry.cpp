/*
 * Compares a fresh decision with the failed release by build number.
 */
#include "client/updater/update_retry.h"

namespace zup::appupdate {

RetryRefreshOutcome retryRefreshOutcome(const AppUpdateInfo& release, const std::optional<UpdateDecision>& fresh) {
  // A failed check does not block the retry; the old record is reused.
  if (!fresh || fresh->kind == UpdateDecisionKind::error) return RetryWithUpdate{release, std::nullopt};
  if (!fresh->update || fresh->update->build != release.build) return AbortRetry{*fresh};
  return RetryWithUpdate{*fresh->update, fresh};
}

}  // namespace zup::appupdate
