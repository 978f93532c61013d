/*
 * Shows queued notices one after another. message() appends to the waiting queue and process()
 * moves the front notice to the screen with a timer; the timer, a swipe or the action button ends
 * in remove(), which calls process() again. The busy flag ties these together: while it is set,
 * new notices only wait.
 */
#include "client/manager/status_manager.h"

#include <algorithm>

#include "client/common/common_print.h"

namespace zup::manager {

StatusManager::StatusManager(common::Clock* clock, QObject* parent) : QObject(parent), clock_(clock) {}

StatusManager::~StatusManager() { dispose(); }

common::Clock& StatusManager::clock() const { return clock_ != nullptr ? *clock_ : common::processClock(); }

void StatusManager::message(std::string text, std::optional<models::MessageActionState> action) {
  common::commonPrint().log("message: " + text);
  // Only the newest pending notice is compared. With "a" visible and "b" waiting, another "b" is
  // dropped but another "a" is queued.
  const models::CommonMessage* last = !waiting_.empty() ? &waiting_.back() : (visible_ ? &*visible_ : nullptr);
  if (last != nullptr && last->text() == text) return;
  if (waiting_.size() >= kStatusQueueBound) waiting_.pop_front();
  waiting_.push_back(models::CommonMessage::create(std::move(text), std::move(action)));
  process();
}

void StatusManager::process() {
  if (busy_ || waiting_.empty()) return;
  models::CommonMessage next = std::move(waiting_.front());
  waiting_.pop_front();
  busy_ = true;
  // Id and duration are read before the move below leaves next without its contents. The timer
  // captures its own copy of the id.
  const std::string id = next.id();
  const auto duration = next.duration();
  visible_ = std::move(next);
  timers_[id] = clock().startTimer(duration, [this, id] { remove(id); });
  emit visibleChanged();
}

void StatusManager::remove(const std::string& id) {
  if (auto it = timers_.find(id); it != timers_.end()) {
    // The handle may be the one whose callback runs now; destroying it from there is allowed.
    auto timer = std::move(it->second);
    timers_.erase(it);
    timer->cancel();
  }
  if (visible_ && visible_->id() == id) {
    visible_.reset();
    emit visibleChanged();
  }
  // Cleared after the signal, so a notice sent by a slot of visibleChanged waits its turn and
  // process() below keeps the order.
  busy_ = false;
  process();
}

void StatusManager::cancel(const std::string& id) {
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [&](const auto& m) { return m.id() == id; }),
                 waiting_.end());
  if (visible_ && visible_->id() == id) remove(id);
}

void StatusManager::runAction(const QString& id) {
  if (!visible_ || visible_->id() != id.toStdString()) return;
  // Copied before cancel() clears visible_. The action then runs with the next notice, if there is
  // one, already on screen.
  const auto action = visible_->actionState();
  cancel(id.toStdString());
  if (action && action->action()) action->action()();
}

void StatusManager::dispose() {
  for (auto& [id, timer] : timers_) timer->cancel();
  timers_.clear();
  waiting_.clear();
}

QString StatusManager::visibleId() const { return visible_ ? QString::fromStdString(visible_->id()) : QString(); }
QString StatusManager::visibleText() const { return visible_ ? QString::fromStdString(visible_->text()) : QString(); }
QString StatusManager::visibleActionLabel() const {
  return visible_ && visible_->actionState() ? QString::fromStdString(visible_->actionState()->label()) : QString();
}

}  // namespace zup::manager
