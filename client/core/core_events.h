// The core's pushed events and the client's own crash event, fanned out to listeners in
// the order they were sent, always later on the event loop than the send.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/common/clock.h"
#include "client/common/debouncer.h"
#include "client/models/common.h"
#include "client/models/core.h"

namespace zup::core {

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const models::Log& /*log*/) {}
  virtual void onDelay(const models::Delay& /*delay*/) {}
  virtual void onRequest(const models::TrackerInfo& /*info*/) {}
  virtual void onLoaded(const std::string& /*providerName*/) {}
  virtual void onCrash(const std::string& /*message*/) {}
};

class CoreEventManager {
 public:
  static CoreEventManager& instance();

  // Queues the event; it is delivered on a later turn of the event loop.
  void sendEvent(models::CoreEvent event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);

 private:
  void deliver();
  void dispatch(const models::CoreEvent& event);

  std::deque<models::CoreEvent> queue_;
  bool scheduled_ = false;
  std::vector<CoreEventListener*> listeners_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

 public:
  CoreEventManager() = default;
  ~CoreEventManager() = default;
  CoreEventManager(const CoreEventManager&) = delete;
  CoreEventManager& operator=(const CoreEventManager&) = delete;
};

// What the core container needs of the running application: the state holders, the
// controller and the notices. The application root supplies it.
class CoreContainerHost {
 public:
  virtual ~CoreContainerHost() = default;
  virtual void addLog(const models::Log& log) = 0;
  virtual void addRequest(const models::TrackerInfo& info) = 0;
  virtual void showNotice(const std::string& text) = 0;
  virtual void setDelay(const models::Delay& delay) = 0;
  virtual void updateGroupsDebounce() = 0;
  // Fetches the provider from the core and files it in the provider list; a provider the
  // core does not know leaves the list as it is.
  virtual void refreshProvider(const std::string& name) = 0;
  virtual bool isUserRestart() const = 0;
  virtual void clearUserRestart() = 0;
  virtual bool isForeground() const = 0;
  virtual enums::CoreStatus coreStatus() const = 0;
  virtual void setCoreStatus(enums::CoreStatus status) = 0;
  // The controller's shutdown of the link; not awaited.
  virtual void shutdown() = 0;
  virtual void startLog() = 0;
  virtual void stopLog() = 0;
};

inline constexpr common::Milliseconds kEventGroupUpdateDelay{5000};

// The listener that the running application registers for its whole life.
class CoreContainer : public CoreEventListener {
 public:
  CoreContainer(CoreContainerHost* host, CoreEventManager* manager = nullptr, common::Clock* clock = nullptr);
  ~CoreContainer() override;

  // Registers with the event manager and switches the core's log stream to the setting.
  void initState(bool openLogs);
  void dispose();
  // The log setting changed: start or stop the core's log stream.
  void onOpenLogsChanged(bool openLogs);

  void onLog(const models::Log& log) override;
  void onDelay(const models::Delay& delay) override;
  void onRequest(const models::TrackerInfo& info) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& message) override;

 private:
  CoreContainerHost* host_;
  CoreEventManager* manager_;
  common::Debouncer debouncer_;
  bool registered_ = false;
};

}  // namespace zup::core
