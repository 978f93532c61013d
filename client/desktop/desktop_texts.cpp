#include "client/desktop/desktop_texts.h"

#include <map>

namespace zup::desktop {

std::string desktopEnglishText(const std::string& key) {
  static const std::map<std::string, std::string> texts = {
      {"tip", "tip"},
      {"confirm", "Confirm"},
      {"cancel", "Cancel"},
      {"add", "Add"},
      {"profile", "Profile"},
      {"create", "Create"},
      {"doYouWantToPass", "Do you want to pass"},
      {"show", "Show"},
      {"start", "Start"},
      {"stop", "Stop"},
      {"rule", "Smart"},
      {"global", "Global"},
      {"tun", "TUN"},
      {"systemProxy", "System proxy"},
      {"autoLaunch", "Auto launch"},
      {"copyEnvVar", "Copying environment variables"},
      {"exit", "Exit"},
      {"installConfigReplacesProfiles", "Every other profile will be replaced."},
  };
  auto it = texts.find(key);
  return it == texts.end() ? key : it->second;
}

TextLookup withDesktopTexts(TextLookup lookup) {
  return [lookup = std::move(lookup)](const std::string& key) {
    if (lookup) {
      std::string text = lookup(key);
      if (text != key) return text;
    }
    return desktopEnglishText(key);
  };
}

}  // namespace zup::desktop
