#include "client/providers/store.h"

#include <QTimer>

#include "client/common/clock.h"

namespace zup::providers {

Container::Container(state::GlobalState& global, common::Clock* clock) : global_(global), clock_(clock) {}

Container::~Container() {
  *alive_ = false;
  // Listeners of derived values close their subscriptions while being torn down; with the
  // container going they only find holders already disposed.
  auto entries = std::move(entries_);
  for (auto& [id, e] : entries) e.holder->dispose();
}

common::Clock& Container::clock() const { return clock_ != nullptr ? *clock_ : common::processClock(); }

void Container::scheduleDisposal(const std::string& id) {
  if (!*alive_) return;
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive, id] {
    auto a = alive.lock();
    if (a && *a) disposeIfUnwatched(id);
  });
}

void Container::disposeIfUnwatched(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.holder->listenerCount() > 0) return;
  Entry e = std::move(it->second);
  entries_.erase(it);
  // Disposal may end subscriptions of a derived value, which schedules its inputs in turn.
  e.holder->dispose();
}

void Container::disposeUnwatched() {
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries_) {
    if (e.holder->listenerCount() == 0) ids.push_back(id);
  }
  for (const auto& id : ids) disposeIfUnwatched(id);
}

}  // namespace zup::providers
