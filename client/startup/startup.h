// The client's start: the guarded boot steps with their log lines, the recovery of settings
// that cannot be read (profiles folder and preferences moved aside under one stamp), and the
// headless service start. The window side (the normal root, the failure window) is handed in
// as steps, so all of this runs without a display.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/startup/boot_log.h"

namespace zup::common {
class Clock;
}
namespace zup::prefs {
class Preferences;
}
namespace zup::state {
class GlobalState;
}

namespace zup::startup {

struct ResetOptions {
  prefs::Preferences* preferences = nullptr;  // required
  std::string profilesPath;                   // <home>/profiles
  std::string preferencesPath;                // <home>/shared_preferences.json
  const BootLog* log = nullptr;               // required
  common::Clock* clock = nullptr;             // the process clock when none
};

// Moves the profiles folder aside, then backs up and deletes the preferences file (or, when
// it is missing, snapshots and clears the open store). True when the settings were reset;
// on a failed reset the profiles folder is moved back.
QCoro::Task<bool> tryResetCorruptPreferences(ResetOptions options);
// Puts a moved profiles folder back; nothing without a moved path.
void rollbackProfilesMove(const std::optional<std::string>& moved, const std::string& former, const BootLog& log);

// The error's text form ("CorruptPreferencesException: ..." for the store's error) and the
// type the log names in place of a stack trace, which C++ exceptions do not carry.
std::string errorText(const std::exception_ptr& error);
std::string errorTypeName(const std::exception_ptr& error);
bool isCorruptPreferences(const std::exception_ptr& error);

struct StartupSteps {
  std::function<std::int64_t()> systemVersion;
  std::function<QCoro::Task<void>(std::int64_t version)> initApp;
  std::function<void()> installHttpOverrides;
  std::function<void()> runApp;
  std::function<QCoro::Task<bool>()> resetCorruptPreferences;
  // The failure window in place of the normal root.
  std::function<QCoro::Task<void>(std::string errorText, bool reset)> showBootFailure;
};

// main's guarded block: true when the normal root runs, false when the failure window
// took its place.
QCoro::Task<bool> runStartup(StartupSteps steps, const BootLog& log, std::int64_t pid);

struct ServiceSteps {
  state::GlobalState* global = nullptr;  // required
  std::int64_t version = 0;
  std::function<QCoro::Task<void>()> preloadCore;                   // the link's listener and the core
  std::function<QCoro::Task<void>(std::int64_t version)> initCore;  // geo files and the core's init
  std::function<void(const std::string&)> debugPrint;
  std::function<void()> loadLocalisation;  // the platform locale, else "en"
};

// The headless start (`zup --service`): the global state without the application state, the
// core started and initialised, the current profile applied with TUN off, the proxy
// started once the configuration is ready. Corrupt settings end it without a reset.
QCoro::Task<void> runService(ServiceSteps steps);

}  // namespace zup::startup
