/*
 * Runs the start of the program and of its background service, and handles a failed start.
 * runStartup carries out the steps it is given in order; the first exception ends them, is logged
 * and leads to the failure screen. When the cause is corrupt preferences, it first awaits the
 * given reset step. tryResetCorruptPreferences sets the profiles folder aside before it touches
 * the preferences, and puts the folder back if the preferences cannot be reset. runService follows
 * a shorter path and starts the proxy without waiting for it.
 */
#include "client/startup/startup.h"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "client/common/clock.h"
#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"
#include "client/storage/atomic_file.h"

namespace zup::startup {

namespace fs = std::filesystem;

namespace {

std::string startupDemangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the result goes back through std::free.
  // "St13runtime_error" becomes "std::runtime_error"; a name that cannot be decoded is returned as
  // it came.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Settings and setup are taken by value so that they live in the coroutine's frame, as runService
// may have returned before this ends. The global state is only pointed to and must outlive the
// task.
QCoro::Task<void> serviceApply(state::GlobalState* global, models::OrvexConfig settings, models::SetupState setup) {
  auto preloadInvoke = [global] { common::runDetached(global->handleStart(), "service step"); };
  co_await global->setupConfig(std::move(settings), std::move(setup), preloadInvoke);
}

}  // namespace

// This and the two functions below throw the stored exception again to learn its type, so `error`
// must not be null.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const prefs::CorruptPreferencesException& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string errorTypeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return startupDemangle(typeid(e).name());
  } catch (...) {
    // Reached by thrown values that are not a std::exception: `throw 42` gives "int". The current
    // type can be asked for only while the exception is being handled.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t != nullptr ? startupDemangle(t->name()) : std::string("unknown");
  }
}

bool isCorruptPreferences(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const prefs::CorruptPreferencesException&) {
    return true;
  } catch (...) {
    return false;
  }
}

void rollbackProfilesMove(const std::optional<std::string>& moved, const std::string& former, const BootLog& log) {
  // An empty `moved` means the folder never left its place, so there is nothing to undo.
  if (!moved) return;
  std::error_code ec;
  fs::rename(*moved, former, ec);
  if (ec) {
    log.write("profiles dir rollback failed (data kept at " + *moved + "): " + ec.message());
    return;
  }
  log.write("profiles dir rollback ok");
}

QCoro::Task<bool> tryResetCorruptPreferences(ResetOptions o) {
  common::Clock& clock = o.clock != nullptr ? *o.clock : common::processClock();
  const BootLog& log = *o.log;
  const std::string stamp = std::to_string(clock.now().millisecondsSinceEpoch());

  std::optional<std::string> moved;
  {
    std::error_code ec;
    // A folder that does not exist is no error: ec stays clear, the move is skipped and the reset
    // goes on.
    const bool exists = fs::exists(o.profilesPath, ec);
    if (!ec && exists) {
      const std::string target = o.profilesPath + ".corrupt-" + stamp + ".bak";
      fs::rename(o.profilesPath, target, ec);
      if (!ec) {
        log.write("profiles dir moved to " + target);
        moved = target;
      }
    }
    // Catches a failed check as well as a failed rename. Stopping here leaves the preferences
    // untouched, and no rollback is needed since nothing was moved.
    if (ec) {
      log.write("profiles backup failed, aborting reset: " + ec.message());
      co_return false;
    }
  }

  try {
    std::error_code ec;
    if (fs::exists(o.preferencesPath, ec)) {
      const std::string backup = o.preferencesPath + ".corrupt-" + stamp + ".bak";
      // The original is removed only after the copy exists and is limited to its owner. These
      // calls throw on failure, which skips the removal and leads to the rollback below.
      fs::copy_file(o.preferencesPath, backup, fs::copy_options::overwrite_existing);
      fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write);
      fs::remove(o.preferencesPath);
      log.write("reset corrupt preferences, backup at " + backup);
      co_return true;
    }
    // With no file to set aside, an open store can still be cleared in place. The snapshot before
    // it is a courtesy: if it fails, that is logged and the clearing goes ahead.
    if (co_await o.preferences->isInit()) {
      try {
        // Secrets stay in the protected form the store keeps them in.
        std::optional<common::Json> dump = co_await o.preferences->dumpAll();
        if (dump) {
          const std::string snapshot = o.preferencesPath + ".corrupt-" + stamp + ".snapshot.json";
          storage::writeFileAtomically(snapshot, dump->dump());
          log.write("preferences snapshot at " + snapshot);
        }
      } catch (const std::exception& e) {
        log.write(std::string("preferences snapshot failed (continuing): ") + e.what());
      }
      if (co_await o.preferences->clearPreferences()) {
        log.write("reset corrupt preferences by clearing the open store");
        co_return true;
      }
    }
    log.write("preferences reset unavailable or clear() reported failure");
  } catch (const std::exception& e) {
    log.write(std::string("preferences reset failed: ") + e.what());
  }
  // Each failure after the move ends here, so the profiles return to their path when the
  // preferences were not reset.
  rollbackProfilesMove(moved, o.profilesPath, log);
  co_return false;
}

QCoro::Task<bool> runStartup(StartupSteps steps, const BootLog& log, std::int64_t pid) {
  log.write("=== boot pid=" + std::to_string(pid) + " ===");
  // co_await is not allowed inside a catch handler, so the exception is kept here and the reset
  // and the failure screen are awaited after the handler.
  std::exception_ptr failure;
  try {
    const std::int64_t version = steps.systemVersion();
    // Each step logs its success, so the last "ok" line locates a failure: if it is "initApp ok",
    // installHttpOverrides threw.
    log.write("system.version ok (" + std::to_string(version) + ")");
    co_await steps.initApp(version);
    log.write("initApp ok");
    steps.installHttpOverrides();
    log.write("httpOverrides ok");
    steps.runApp();
    log.write("runApp ok");
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string text = errorText(failure);
  log.write("FATAL: " + text + "\n" + errorTypeName(failure));
  bool reset = false;
  // Other failures leave the stored data alone, and the failure screen is then told that no reset
  // took place.
  if (isCorruptPreferences(failure)) reset = co_await steps.resetCorruptPreferences();
  co_await steps.showBootFailure(text, reset);
  co_return false;
}

QCoro::Task<void> runService(ServiceSteps steps) {
  state::GlobalState& global = *steps.global;
  // Set before init, so that code run by init already sees the service mode.
  global.isService = true;
  try {
    co_await global.init();
  } catch (const prefs::CorruptPreferencesException& e) {
    if (steps.debugPrint) steps.debugPrint("service boot aborted, corrupt preferences: " + e.toString());
    if (steps.loadLocalisation) steps.loadLocalisation();
    co_return;
  }
  co_await steps.preloadCore();
  co_await steps.initCore(steps.version);
  const models::OrvexConfig& current = global.config().patchOrvexConfig();
  // `current` is a const reference, so the service works on a changed copy in which tun is off,
  // whatever the configuration says.
  models::OrvexConfig settings = current.copyWith({.tun = current.tun().copyWith({.enable = false})});
  models::SetupState setup = global.getSetupState(global.config().currentProfileId());
  // Not awaited: the proxy starts from inside the apply, once the configuration is ready.
  common::runDetached(serviceApply(&global, std::move(settings), std::move(setup)), "service step");
}

}  // namespace zup::startup
