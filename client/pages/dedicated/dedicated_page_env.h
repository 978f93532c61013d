// What the dedicated screens need from the rest of the client: the process's dedicated
// notifier and sync watcher, the sign-in flag and the preferences store. The program's
// environment is filled from the process on first use; tests fill their own before.
#pragma once

#include "client/pannel/dedicated/dedicated_notifier.h"
#include "client/pannel/dedicated/dedicated_sync.h"

namespace zup::prefs {
class Preferences;
}
namespace zup::state {
class LoginState;
}

namespace zup::dedicatedpages {

struct DedicatedPageEnvironment {
  pannel::dedicated::DedicatedNotifier* notifier = nullptr;
  pannel::dedicated::DedicatedSyncWatcher* watcher = nullptr;
  state::LoginState* loginState = nullptr;  // signed out while none
  prefs::Preferences* preferences = nullptr;
};

// The process's environment, filled from the process's dedicated machines on first use when
// no notifier was set.
DedicatedPageEnvironment& dedicatedPageEnvironment();

}  // namespace zup::dedicatedpages
