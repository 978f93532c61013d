// The English texts of the update flow's messages, by key, for a host without its own
// localisation of them.
#pragma once

#include <string>

namespace zup::appupdate {

// The English text of the key; the key itself when it has none.
std::string updateText(const std::string& key);

}  // namespace zup::appupdate
