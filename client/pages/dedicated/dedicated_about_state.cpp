/*
 * Keeps the about card's folded state in step with a stored preference. The constructor starts
 * restore() without waiting, and toggle() changes the value first and stores it afterwards, so the
 * page does not wait for storage.
 */
#include "client/pages/dedicated/dedicated_about_state.h"

#include "client/common/detached.h"
#include "client/pages/dedicated/dedicated_page_env.h"
#include "client/prefs/preferences.h"

namespace zup::dedicatedpages {

DedicatedAboutState::DedicatedAboutState(QObject* parent)
    : DedicatedAboutState(dedicatedPageEnvironment().preferences, parent) {}

DedicatedAboutState::DedicatedAboutState(prefs::Preferences* preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
  if (preferences_ != nullptr) common::runDetached(restore(), "dedicated about restore");
}

DedicatedAboutState::~DedicatedAboutState() { *alive_ = false; }

QCoro::Task<void> DedicatedAboutState::restore() {
  // A copy of the shared flag, since the object may be gone when the read returns.
  std::shared_ptr<bool> alive = alive_;
  const bool stored = co_await preferences_->getBoolByKey(kAboutExpandedKey);
  // A toggle made before the stored value arrived wins.
  if (!*alive || touched_ || stored == expanded_) co_return;
  expanded_ = stored;
  emit expandedChanged();
}

void DedicatedAboutState::toggle() {
  touched_ = true;
  expanded_ = !expanded_;
  emit expandedChanged();
  if (preferences_ == nullptr) return;
  prefs::Preferences* p = preferences_;
  const bool value = expanded_;
  // The pointer and value are passed as parameters, so the write does not touch this object.
  common::runDetached([](prefs::Preferences* prefs, bool v) -> QCoro::Task<void> {
    co_await prefs->saveBoolByKey(kAboutExpandedKey, v);
  }(p, value), "dedicated about store");
}

}  // namespace zup::dedicatedpages
