/*
 * Puts chosen states into a real UpdateProgressModel, so QML can show each stage without a
 * download. The constructor hands the model a fixed release label, a callback that counts cancels
 * and the text lookup; each state method then replaces the model's state at once.
 */
#include "client/updater/dialog/progress_driver.h"

#include "client/updater/update_flow.h"
#include "client/updater/update_texts.h"

namespace zup::appupdate {

UpdateProgressDriver::UpdateProgressDriver(QObject* parent) : QObject(parent) {
  model_ = std::make_unique<UpdateProgressModel>(
      releaseLabel("2.58.0", 20261201),
      [this] {
        // Counts before signalling, so a handler that reads cancels sees the new number.
        ++cancels_;
        emit cancelsChanged();
      },
      [](const std::string& key) { return updateText(key); });
}

void UpdateProgressDriver::downloading(double received, double total) {
  // QML passes its numbers as doubles; the casts drop any fraction, so 10.9 becomes 10.
  model_->setState(UpdateFlowState::downloading(static_cast<std::int64_t>(received), static_cast<std::int64_t>(total)));
}
void UpdateProgressDriver::verifying() { model_->setState(UpdateFlowState::verifying()); }
void UpdateProgressDriver::ready() { model_->setState(UpdateFlowState::ready("/updates/ready/x.zip")); }
void UpdateProgressDriver::failed() { model_->setState(UpdateFlowState::failed(UpdateFailReason::network)); }

QString UpdateProgressDriver::promptBody(const QString& version, const QString& notes, bool mandatory,
                                         const QString& errorColor) const {
  AppUpdateInfo u;
  u.version = version.toStdString();
  u.build = 20261201;
  u.releaseNotes = notes.toStdString();
  return QString::fromStdString(
      updatePromptBody(u, mandatory, errorColor.toStdString(), updateText("mandatoryUpdateTip")));
}

QString UpdateProgressDriver::text(const QString& key) const { return QString::fromStdString(updateText(key.toStdString())); }

}  // namespace zup::appupdate
