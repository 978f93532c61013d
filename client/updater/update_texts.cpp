#include "client/updater/update_texts.h"

#include <map>

namespace zup::appupdate {

std::string updateText(const std::string& key) {
  static const std::map<std::string, std::string> kTexts = {
      {"discoverNewVersion", "Discover the new version"},
      {"updateNow", "Update now"},
      {"updateLater", "Later"},
      {"redownloadInstall", "Re-download and install"},
      {"mandatoryUpdateTip", "This version is too old and must be updated to continue"},
      {"checkUpdate", "Check for updates"},
      {"alreadyLatestVersion", "Already up to date"},
      {"updateCheckFailed", "Failed to fetch update info, please try again later"},
      {"downloadingUpdate", "Downloading update"},
      {"preparingDownload", "Preparing download\u2026"},
      {"verifyingUpdate", "Verifying update package"},
      {"updateFailedTip", "Automatic update failed. Your current version is not affected"},
      {"failReasonNetwork", "Network error or download interrupted"},
      {"failReasonDisk", "Not enough disk space"},
      {"failReasonVerify", "Update package verification failed"},
      {"failReasonUnknown", "An unknown error occurred"},
      {"retry", "Retry"},
      {"updateReadyTip", "Update package downloaded and verified"},
      {"installAndRestart", "Install and restart"},
      {"installFailedTip", "Could not start the installer. Retry, or use re-download and install."},
      {"reinstallRequiredTip",
       "The last automatic update could not complete (your current install requires a one-time manual update). "
       "Please re-download and install the latest version; automatic updates will work afterward."},
      {"ok", "OK"},
      {"cancel", "Cancel"},
      {"confirm", "Confirm"},
      {"tip", "tip"},
  };
  auto it = kTexts.find(key);
  return it == kTexts.end() ? key : it->second;
}

}  // namespace zup::appupdate
