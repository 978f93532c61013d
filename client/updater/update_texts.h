// The texts of the update flow's messages by key, from the localisation frame (the current
// locale's text, else the English one).
#pragma once

#include <string>

namespace zup::appupdate {

// The text of the key; the key itself when the tables have no such key.
std::string updateText(const std::string& key);

}  // namespace zup::appupdate
