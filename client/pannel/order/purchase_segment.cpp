/*
 * Maps segments to stored names and back, and keeps a notifier's segment in step with the
 * preferences. The stored name is read once in a detached task and applied only if the user has
 * not chosen meanwhile. A choice changes memory at once and is written in the background.
 */
#include "client/pannel/order/purchase_segment.h"

#include <QPointer>

#include "client/common/detached.h"
#include "client/prefs/preferences.h"

namespace zup::pannel {

std::string_view purchaseSegmentName(PurchaseSegment segment) {
  return segment == PurchaseSegment::dedicated ? "dedicated" : "shared";
}

std::optional<PurchaseSegment> purchaseSegmentFromName(std::string_view name) {
  if (name == "shared") return PurchaseSegment::shared;
  if (name == "dedicated") return PurchaseSegment::dedicated;
  return std::nullopt;
}

PurchaseSegmentNotifier::PurchaseSegmentNotifier(prefs::Preferences* preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {}

PurchaseSegment PurchaseSegmentNotifier::build() {
  if (!restoreStarted_) {
    restoreStarted_ = true;
    common::runDetached(restore(), "purchase segment restore");
  }
  return PurchaseSegment::shared;
}

QCoro::Task<void> PurchaseSegmentNotifier::restore() {
  QPointer<PurchaseSegmentNotifier> self(this);
  // Copied before the await, so the end can be reported even if the notifier is destroyed during
  // the read.
  common::Completer<bool> done = restoredDone_;
  std::optional<std::string> stored;
  try {
    if (preferences_ != nullptr) stored = co_await preferences_->getStringByKey(prefs::keys::purchaseSegment);
  } catch (...) {
    stored.reset();
  }
  if (self && !userChose_ && stored) {
    if (auto segment = purchaseSegmentFromName(*stored); segment && *segment != segment_) {
      segment_ = *segment;
      emit segmentChanged();
    }
  }
  done.complete(true);
}

QCoro::Task<void> PurchaseSegmentNotifier::restored() {
  // Without a started restore nothing would complete the future awaited below.
  if (!restoreStarted_) build();
  common::Future<bool> f = restoredDone_.future();
  co_await f;
}

void PurchaseSegmentNotifier::select(PurchaseSegment segment) {
  // Set even when the segment stays the same: picking shared during the read must still keep a
  // stored "dedicated" from replacing it.
  userChose_ = true;
  const bool changed = segment != segment_;
  segment_ = segment;
  if (preferences_ != nullptr) {
    prefs::Preferences* p = preferences_;
    std::string name(purchaseSegmentName(segment));
    // Parameters live in the coroutine frame; captures would die with the lambda while the write
    // is suspended.
    auto write = [](prefs::Preferences* p, std::string name) -> QCoro::Task<void> {
      co_await p->saveStringByKey(prefs::keys::purchaseSegment, name);
    };
    common::runDetached(write(p, std::move(name)), "purchase segment write");
  }
  if (changed) emit segmentChanged();
}

void PurchaseSegmentNotifier::selectIndex(int index) {
  // An index other than 1, even -1, selects shared.
  select(index == 1 ? PurchaseSegment::dedicated : PurchaseSegment::shared);
}

}  // namespace zup::pannel
