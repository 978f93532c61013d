/*
 * Derives the view mode from the window width, decides whether changed settings call for another
 * setup, and builds messages with their ids.
 */
#include "client/models/app_state.h"

#include "client/common/utils.h"

namespace zup::models {

enums::ViewMode viewModeOf(double width) {
  // Both bounds belong to the smaller mode: 600 is mobile, 840 is laptop, 841 is desktop. NaN
  // fails every comparison, so it is tested explicitly and gives desktop.
  if (std::isnan(width) || width > 600) {
    return std::isnan(width) || width > 840 ? enums::ViewMode::desktop : enums::ViewMode::laptop;
  }
  return enums::ViewMode::mobile;
}

enums::ViewMode AppState::viewMode() const { return viewModeOf(viewSize().width()); }

bool SetupState::needSetup(const std::optional<SetupState>& last) const {
  if (!last) return true;
  if (profileId() != last->profileId() || profileLastUpdateDate() != last->profileLastUpdateDate()) return true;
  if (overwriteType() == last->overwriteType()) {
    if (overwriteType() == enums::OverwriteType::script) {
      // While both states use the script type, a change in the added rules alone does not count.
      if (scriptContent() != last->scriptContent()) return true;
    } else if (addedRules() != last->addedRules()) {
      return true;
    }
  } else if (addedRules() != last->addedRules() || scriptContent() != last->scriptContent()) {
    return true;
  }
  if (overrideDns() != last->overrideDns()) return true;
  // DNS edits count only while the override is on; switching it was caught just above.
  if (overrideDns() && dns() != last->dns()) return true;
  return false;
}

CommonMessage CommonMessage::create(std::string text, std::optional<MessageActionState> action) {
  return CommonMessage(
      {.id = common::utils().uuidV4(), .text = std::move(text), .actionState = std::move(action)});
}

}  // namespace zup::models
