// The buttons of the update prompt and of the download failure message.
#pragma once

#include <string>

namespace zup::appupdate {

struct UpdatePromptOptions {
  bool showLater = false;
  bool dismissible = true;
  bool hasManual = false;
  std::string manualUrl;
  bool operator==(const UpdatePromptOptions&) const = default;
};

// The manual URL is the fallback URL, else the package URL (both trimmed).
UpdatePromptOptions updatePromptOptions(const std::string& fallbackUrl, bool mandatory, const std::string& packageUrl);

}  // namespace zup::appupdate
