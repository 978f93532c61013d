// What the order screens use of the rest of the client, gathered in one place so that the
// view models run against the process's objects in the program and against fakes in tests:
// the panel context, the sign-in, notices, the system browser, the account's notifiers, the
// controller's profile and page operations, the purchase segment and the dedicated machines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/dedicated/dedicated_records.h"
#include "client/pannel/http_service.h"

namespace zup::prefs {
class Preferences;
}

namespace zup::pannel {

class PurchaseSegmentNotifier;

using dedicated::DedicatedBlockReason;
using dedicated::DedicatedMachine;
using dedicated::DedicatedStatus;

// The dedicated machines as the payment follow-up uses them: the machines holder, its sync
// watcher and the machine page (client/pannel/dedicated implements it over its notifier and
// watcher).
class DedicatedAccess {
 public:
  virtual ~DedicatedAccess() = default;
  // The loaded list, or while loading again or after a failed load the previous one.
  virtual std::optional<std::vector<DedicatedMachine>> machines() const = 0;
  virtual std::optional<DedicatedMachine> machine(std::int64_t id) const = 0;
  // Never fails; true when the list was updated (or superseded).
  virtual QCoro::Task<bool> refreshMachines(bool force) = 0;
  // Follows the machine until it is active (the watcher's BecomeActive).
  virtual void watch(std::int64_t machineId) = 0;
  virtual void watchProvisioning(std::vector<DedicatedMachine> machines) = 0;
  virtual void watchForNewMachine(std::set<std::int64_t> knownIds) = 0;
  virtual void openMachinePage(std::int64_t machineId) = 0;
};

struct OrderEnvironment {
  std::shared_ptr<PanelContext> panel;  // the process's when none
  AuthResponseHandler* authHandler = nullptr;
  common::Clock* clock = nullptr;  // the process clock when none
  prefs::Preferences* preferences = nullptr;
  std::function<std::optional<std::string>()> accessToken = [] { return std::optional<std::string>(); };
  std::function<bool()> loggedIn = [] { return false; };
  std::function<std::string()> panelOrigin = [] { return std::string(); };
  // A message key with its arguments, shown as the application notice.
  std::function<void(const std::string& key, const std::vector<std::string>& args)> notify =
      [](const std::string&, const std::vector<std::string>&) {};
  // An already localised text (a panel message) as the application notice.
  std::function<void(const std::string& text)> notifyText = [](const std::string&) {};
  // Hands an http(s) address to the system browser.
  std::function<void(const std::string& url)> openUrl = [](const std::string&) {};
  UserInfoNotifier* userInfo = nullptr;
  UserSubscribeNotifier* subscription = nullptr;
  std::function<AccountController*()> controller = [] { return static_cast<AccountController*>(nullptr); };
  PurchaseSegmentNotifier* segment = nullptr;
  DedicatedAccess* dedicated = nullptr;

  HttpService http() const { return panel ? HttpService(panel) : HttpService(); }
  common::Clock& clockRef() const { return clock != nullptr ? *clock : common::processClock(); }
};

// The environment of the program's screens (filled by installProcessOrders).
OrderEnvironment& processOrderEnvironment();

}  // namespace zup::pannel
