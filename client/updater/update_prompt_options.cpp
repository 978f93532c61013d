/*
 * Decides which ways out the update prompt offers, from the mandatory flag and the available
 * links.
 */
#include "client/updater/update_prompt_options.h"

#include <QString>

namespace zup::appupdate {

namespace {
std::string trimmedText(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }
}  // namespace

UpdatePromptOptions updatePromptOptions(const std::string& fallbackUrl, bool mandatory, const std::string& packageUrl) {
  UpdatePromptOptions o;
  o.manualUrl = trimmedText(fallbackUrl);
  if (o.manualUrl.empty()) o.manualUrl = trimmedText(packageUrl);
  o.hasManual = !o.manualUrl.empty();
  o.showLater = !mandatory;
  // A mandatory release without any link stays dismissible, as no manual download could be
  // offered.
  o.dismissible = !(mandatory && o.hasManual);
  return o;
}

}  // namespace zup::appupdate
