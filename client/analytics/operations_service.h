// The operations heartbeat: the installation registers once (retried after 5 to 160 s)
// and, while a user is signed in, sends a heartbeat about once a minute with a sequence
// number that grows by one. Nothing in it names the account. Heartbeats run one at a
// time (in flight, pending), and a generation number keeps one that began before a
// sign-in change, a network change or disposal from sending. Nothing is shown or logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/analytics/operations_api.h"
#include "client/analytics/operations_identity.h"
#include "client/common/async.h"
#include "client/common/clock.h"

namespace zup::analytics {

struct OperationsConfig {
  common::Milliseconds heartbeatInterval{60000};
  int maxRegistrationRetries = 6;
  common::Milliseconds requestTimeout{8000};
};

// The platform text the calls carry: the update target's platform of this build.
std::string operationsPlatform();

struct OperationsServiceOptions {
  std::shared_ptr<OperationsApi> api;      // required
  std::string build;                       // the build number as decimal text
  std::shared_ptr<OperationsStore> store;  // required
  std::string version;
  std::string platform = operationsPlatform();
  OperationsConfig config{};
  common::Clock* clock = nullptr;  // the process clock when none
  // A real in 0..1 for the heartbeat interval; the system's secure source when none.
  std::function<double()> random{};
};

class OperationsService : public std::enable_shared_from_this<OperationsService> {
 public:
  static std::shared_ptr<OperationsService> create(OperationsServiceOptions options);
  explicit OperationsService(OperationsServiceOptions options);

  // The same future on every call; the first runs the start sequence. Never fails.
  common::Future<bool> start();
  void setLoggedIn(bool loggedIn);
  void networkChanged();
  void resume();
  void dispose();

  const std::optional<OperationsIdentity>& identity() const { return identity_; }
  bool registered() const { return registered_; }
  int retryCount() const { return retryCount_; }
  bool retryPending() const { return retryTimer_ != nullptr && retryTimer_->isActive(); }
  bool heartbeatScheduled() const { return heartbeatTimer_ != nullptr && heartbeatTimer_->isActive(); }

 private:
  common::Clock& clock() const;
  Json commonFields() const;
  OperationsIdentity newIdentity() const;
  QCoro::Task<void> runStart(common::Completer<bool> done);
  QCoro::Task<void> registration();
  void scheduleRetry();
  QCoro::Task<void> onRetry();
  QCoro::Task<void> heartbeat();
  void scheduleHeartbeat();
  QCoro::Task<void> onHeartbeatTimer();
  // After a rejected credential: a new identity, written (a write error is ignored).
  QCoro::Task<void> startOver();

  OperationsServiceOptions options_;
  std::optional<OperationsIdentity> identity_;
  std::unique_ptr<common::Timer> heartbeatTimer_;
  std::unique_ptr<common::Timer> retryTimer_;
  bool signedIn_ = false;
  bool disposed_ = false;
  bool registered_ = false;
  bool registering_ = false;
  bool inFlight_ = false;
  bool pending_ = false;
  std::uint64_t generation_ = 0;
  int retryCount_ = 0;
  std::optional<common::Future<bool>> started_;
};

// What the shell hands over at start-up.
struct OperationsStartup {
  std::string homeDir;
  std::string version;
  std::string build;
  const http::HttpOverrides* overrides = nullptr;
  std::shared_ptr<pannel::PanelContext> panel;  // its origin, once selected
  bool loggedIn = false;
  common::Clock* clock = nullptr;
};

// Creates the identity store in the home folder, the API on the panel origin and the
// service, passes the sign-in state and awaits the start (whose errors end in retries).
// The shell then calls setLoggedIn, networkChanged, resume and dispose as things change.
QCoro::Task<std::shared_ptr<OperationsService>> startOperations(OperationsStartup startup);

}  // namespace zup::analytics
