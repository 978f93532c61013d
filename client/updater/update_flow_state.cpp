/*
 * Turns download states into the names used in the log and the fraction for the progress bar,
 * without keeping any state.
 */
#include "client/updater/update_flow_state.h"

#include <algorithm>

namespace zup::appupdate {

std::string_view reasonName(UpdateFailReason reason) {
  switch (reason) {
    case UpdateFailReason::network: return "network";
    case UpdateFailReason::diskFull: return "diskFull";
    case UpdateFailReason::hashMismatch: return "hashMismatch";
    case UpdateFailReason::signatureInvalid: return "signatureInvalid";
    case UpdateFailReason::cancelled: return "cancelled";
    case UpdateFailReason::unknown: return "unknown";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn about an
  // unhandled reason.
  return "unknown";
}

std::string_view flowKindName(UpdateFlowKind kind) {
  switch (kind) {
    case UpdateFlowKind::idle: return "UpdateFlowIdle";
    case UpdateFlowKind::downloading: return "UpdateFlowDownloading";
    case UpdateFlowKind::verifying: return "UpdateFlowVerifying";
    case UpdateFlowKind::ready: return "UpdateFlowReady";
    case UpdateFlowKind::failed: return "UpdateFlowFailed";
  }
  return "UpdateFlowIdle";
}

std::optional<double> UpdateFlowState::progress() const {
  // Excluding totals below 1 also keeps the division away from zero. 50 of 200 bytes gives 0.25,
  // and 250 of 200 is held at 1.0.
  if (kind != UpdateFlowKind::downloading || total < 1) return std::nullopt;
  return std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
}

}  // namespace zup::appupdate
