/*
 * Holds the latest download state and derives from it what the progress dialog displays. Whoever
 * runs the download pushes states in through setState; the change signal then makes bound views
 * read the getters again. Cancelling goes the other way, through the callback given at
 * construction.
 */
#include "client/updater/update_progress_model.h"

#include "client/models/common.h"
#include "client/l10n/text_keys.h"

namespace zup::appupdate {

std::string releaseLabel(const std::string& version, std::int64_t build) {
  return version + " (" + std::to_string(build) + ")";
}

std::string formatBytes(std::int64_t bytes) { return models::traffic(common::Number(bytes)).show(); }

UpdateProgressModel::UpdateProgressModel(std::string label, std::function<void()> cancel, TextLookup texts,
                                         QObject* parent)
    : QObject(parent), label_(QString::fromStdString(label)), cancel_(std::move(cancel)), texts_(std::move(texts)) {}

void UpdateProgressModel::setState(const UpdateFlowState& state) {
  // An equal state emits nothing, which spares the bindings needless updates. The new state is
  // stored before the signal because listeners read it back through the getters.
  if (state == state_) return;
  state_ = state;
  emit stateChanged();
}

QString UpdateProgressModel::text(const char* key) const {
  // Without a lookup function the key itself is shown.
  return QString::fromStdString(texts_ ? texts_(key) : std::string(key));
}

QString UpdateProgressModel::title() const { return text(l10n::key::downloadingUpdate); }
QString UpdateProgressModel::cancelText() const { return text(l10n::key::cancel); }
// Passing data() alone relies on the names being null-terminated string literals.
QString UpdateProgressModel::kind() const { return QString::fromUtf8(flowKindName(state_.kind).data()); }

double UpdateProgressModel::progress() const {
  auto p = state_.progress();
  return p ? *p : -1.0;
}

QString UpdateProgressModel::statusText() const {
  if (state_.kind == UpdateFlowKind::verifying) return text(l10n::key::verifyingUpdate);
  if (state_.kind == UpdateFlowKind::downloading) {
    std::string s = formatBytes(state_.received);
    // With an unknown total only the received amount appears.
    if (state_.total > 0) s += " / " + formatBytes(state_.total);
    return QString::fromStdString(s);
  }
  // Idle, ready and failed all end up here.
  return text(l10n::key::preparingDownload);
}

bool UpdateProgressModel::finished() const {
  return state_.kind == UpdateFlowKind::ready || state_.kind == UpdateFlowKind::failed;
}

void UpdateProgressModel::cancel() {
  // The state stays unchanged here; the dialog sees the cancellation only once a new state is set.
  if (cancel_) cancel_();
}

}  // namespace zup::appupdate
