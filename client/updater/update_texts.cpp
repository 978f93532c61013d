/*
 * Bridges the updater's standard strings to the Qt-based translation lookup.
 */
#include "client/updater/update_texts.h"

#include "client/l10n/l10n.h"

namespace zup::appupdate {

std::string updateText(const std::string& key) { return l10n::textOfKey(QString::fromStdString(key)).toStdString(); }

}  // namespace zup::appupdate
