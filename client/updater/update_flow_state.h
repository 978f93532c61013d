// The download's progress and outcome as the progress dialog sees them, and why a fetch
// ended without a package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zup::appupdate {

enum class UpdateFailReason { network, diskFull, hashMismatch, signatureInvalid, cancelled, unknown };
std::string_view reasonName(UpdateFailReason reason);

enum class UpdateFlowKind { idle, downloading, verifying, ready, failed };
// "UpdateFlowIdle", "UpdateFlowDownloading", ... as the update log names them.
std::string_view flowKindName(UpdateFlowKind kind);

struct UpdateFlowState {
  UpdateFlowKind kind = UpdateFlowKind::idle;
  std::int64_t received = 0;  // downloading: counted from the first byte of the file
  std::int64_t total = 0;     // downloading: 0 when unknown
  std::string packagePath;    // ready
  UpdateFailReason reason = UpdateFailReason::unknown;  // failed

  static UpdateFlowState idle() { return {}; }
  static UpdateFlowState downloading(std::int64_t received, std::int64_t total) {
    return {UpdateFlowKind::downloading, received, total, {}, UpdateFailReason::unknown};
  }
  static UpdateFlowState verifying() { return {UpdateFlowKind::verifying, 0, 0, {}, UpdateFailReason::unknown}; }
  static UpdateFlowState ready(std::string path) {
    return {UpdateFlowKind::ready, 0, 0, std::move(path), UpdateFailReason::unknown};
  }
  static UpdateFlowState failed(UpdateFailReason reason) { return {UpdateFlowKind::failed, 0, 0, {}, reason}; }

  // Downloading with a known total: received / total within 0..1; otherwise none.
  std::optional<double> progress() const;
  bool operator==(const UpdateFlowState&) const = default;
};

}  // namespace zup::appupdate
