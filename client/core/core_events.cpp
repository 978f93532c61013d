/*
 * Queues core events and delivers them from the Qt event loop, then turns them into calls on the
 * application's host. The manager drains its queue in one posted call and decodes each event's
 * JSON separately for each listener. CoreContainer is such a listener between initState and
 * dispose, and its handlers forward to the host, with group updates held back by a debouncer.
 */
#include "client/core/core_events.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

#include "client/common/common_print.h"

namespace zup::core {

CoreEventManager& CoreEventManager::instance() {
  static CoreEventManager manager;
  return manager;
}

void CoreEventManager::sendEvent(models::CoreEvent event) {
  queue_.push_back(std::move(event));
  // One posted call drains the whole queue, so three sends before the loop turns post one
  // delivery.
  if (scheduled_) return;
  scheduled_ = true;
  // The posted call belongs to the application object and can outlive the manager, so it checks
  // this token before touching any member.
  std::weak_ptr<int> alive = alive_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive] {
        if (alive.expired()) return;
        deliver();
      },
      Qt::QueuedConnection);
}

void CoreEventManager::addListener(CoreEventListener* listener) { listeners_.push_back(listener); }

void CoreEventManager::removeListener(CoreEventListener* listener) { std::erase(listeners_, listener); }

void CoreEventManager::deliver() {
  // Cleared first, so that an event sent by a listener during the loop can post a delivery of its
  // own.
  scheduled_ = false;
  while (!queue_.empty()) {
    models::CoreEvent event = std::move(queue_.front());
    queue_.pop_front();
    dispatch(event);
  }
}

void CoreEventManager::dispatch(const models::CoreEvent& event) {
  // A listener may remove itself or others while an event is delivered.
  std::vector<CoreEventListener*> listeners = listeners_;
  for (CoreEventListener* listener : listeners) {
    // The copy may still hold a listener that an earlier one removed, perhaps before deleting it,
    // so the live list decides.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    // Caught per listener: unreadable data or a throwing handler costs only this listener its
    // event.
    try {
      const common::Json& data = event.data().value;
      switch (event.type()) {
        case enums::CoreEventType::log:
          listener->onLog(models::Log::fromJson(data));
          break;
        case enums::CoreEventType::delay:
          listener->onDelay(models::Delay::fromJson(data));
          break;
        case enums::CoreEventType::request:
          listener->onRequest(models::TrackerInfo::fromJson(data));
          break;
        case enums::CoreEventType::loaded:
          // dump() would put quotes around a string, so a string is taken as it is.
          listener->onLoaded(data.is_string() ? data.get<std::string>() : data.dump());
          break;
        case enums::CoreEventType::crash:
          listener->onCrash(data.is_string() ? data.get<std::string>() : data.dump());
          break;
      }
    } catch (const std::exception& e) {
      common::commonPrint().log(std::string("Failed to read core event: ") + e.what(), enums::LogLevel::error);
    }
  }
}

CoreContainer::CoreContainer(CoreContainerHost* host, CoreEventManager* manager, common::Clock* clock)
    : host_(host), manager_(manager != nullptr ? manager : &CoreEventManager::instance()), debouncer_(clock) {}

CoreContainer::~CoreContainer() { dispose(); }

void CoreContainer::initState(bool openLogs) {
  if (!registered_) manager_->addListener(this);
  registered_ = true;
  onOpenLogsChanged(openLogs);
}

void CoreContainer::dispose() {
  if (registered_) manager_->removeListener(this);
  registered_ = false;
}

void CoreContainer::onOpenLogsChanged(bool openLogs) {
  if (openLogs) {
    host_->startLog();
  } else {
    host_->stopLog();
  }
}

void CoreContainer::onLog(const models::Log& log) {
  host_->addLog(log);
  if (log.logLevel() == enums::LogLevel::error) host_->showNotice(log.payload());
}

void CoreContainer::onDelay(const models::Delay& delay) {
  host_->setDelay(delay);
  debouncer_.call(enums::FunctionTag::updateDelay, [host = host_] { host->updateGroupsDebounce(); },
                  kEventGroupUpdateDelay);
}

void CoreContainer::onRequest(const models::TrackerInfo& info) { host_->addRequest(info); }

void CoreContainer::onLoaded(const std::string& providerName) {
  host_->refreshProvider(providerName);
  debouncer_.call(enums::FunctionTag::loadedProvider, [host = host_] { host->updateGroupsDebounce(); },
                  kEventGroupUpdateDelay);
}

void CoreContainer::onCrash(const std::string& message) {
  // The flag is read before it is cleared below, so one user restart silences one end of the link.
  if (!host_->isUserRestart() && host_->isForeground()) host_->showNotice(message);
  host_->clearUserRestart();
  if (host_->coreStatus() == enums::CoreStatus::connected) {
    // Set before the shutdown, so a further crash event finds the status changed and does not shut
    // down again.
    host_->setCoreStatus(enums::CoreStatus::disconnected);
    host_->shutdown();
  }
}

}  // namespace zup::core
