/*
 * Chains two text lookups: the caller's comes first, and a missing lookup or an answer equal to
 * the key leads to the localisation tables.
 */
#include "client/desktop/desktop_texts.h"

#include "client/l10n/l10n.h"

namespace zup::desktop {

std::string desktopText(const std::string& key) { return l10n::textOfKey(QString::fromStdString(key)).toStdString(); }

TextLookup withDesktopTexts(TextLookup lookup) {
  return [lookup = std::move(lookup)](const std::string& key) {
    if (lookup) {
      std::string text = lookup(key);
      if (text != key) return text;
    }
    return desktopText(key);
  };
}

}  // namespace zup::desktop
