// The English texts of the keys the tray and the deep-link dialog use, for a text lookup
// that does not know them (it answers with the key).
#pragma once

#include <string>

#include "client/desktop/tray.h"

namespace zup::desktop {

// The English text of a key, or the key itself.
std::string desktopEnglishText(const std::string& key);
// The lookup, falling back to desktopEnglishText where it answers with the key.
TextLookup withDesktopTexts(TextLookup lookup);

}  // namespace zup::desktop
