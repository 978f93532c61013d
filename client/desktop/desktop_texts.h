// The texts of the tray and the deep-link dialog by key, from the localisation frame, for a
// text lookup that does not know them (it answers with the key).
#pragma once

#include <string>

#include "client/desktop/tray.h"

namespace zup::desktop {

// The current locale's text of a key, or the key itself when the tables lack it.
std::string desktopText(const std::string& key);
// The lookup, falling back to desktopText where it answers with the key.
TextLookup withDesktopTexts(TextLookup lookup);

}  // namespace zup::desktop
