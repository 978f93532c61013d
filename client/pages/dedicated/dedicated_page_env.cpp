/*
 * Hands every caller the same function-local environment, filling its four pointers from the
 * process's singletons once a process notifier exists.
 */
#include "client/pages/dedicated/dedicated_page_env.h"

#include "client/pannel/dedicated/dedicated_wiring.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"

namespace zup::dedicatedpages {

DedicatedPageEnvironment& dedicatedPageEnvironment() {
  static DedicatedPageEnvironment env;
  // Checked on each call until a notifier is set, so a call before wiring leaves room for a later
  // one to fill it.
  if (env.notifier == nullptr && pannel::dedicated::processDedicatedNotifier() != nullptr) {
    env.notifier = pannel::dedicated::processDedicatedNotifier();
    env.watcher = pannel::dedicated::processDedicatedSync();
    env.loginState = &state::GlobalState::instance().loginState();
    env.preferences = &prefs::Preferences::instance();
  }
  return env;
}

}  // namespace zup::dedicatedpages
