// `DedicatedSyncWatcher`: follows machines whose change happens on the panel's side after
// a payment, a renewal, an IP change or a refund, through the machine lists the notifier
// loads, until the change is seen or its time runs out; then it brings the subscription
// profile up to date (retrying 30, 60 and 120 s after a failure) and shows a notice. It
// keeps the list polled while anything is watched, adopts machines in transition, expects
// the machine of a paid order whose id is not known yet, and refreshes the balance when
// money goes back to the account. An epoch guards every timer and job against a sign-out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/dedicated/dedicated_notifier.h"

namespace zup::pannel::dedicated {

struct DedicatedSyncGoal {
  enum class Kind { becomeActive, ipChanged, gone, awaitReclaim };
  Kind kind = Kind::becomeActive;
  std::optional<std::int64_t> previousChangedAt;  // IpChanged only

  static DedicatedSyncGoal becomeActive() { return {Kind::becomeActive, std::nullopt}; }
  static DedicatedSyncGoal ipChanged(std::optional<std::int64_t> previous) { return {Kind::ipChanged, previous}; }
  static DedicatedSyncGoal gone() { return {Kind::gone, std::nullopt}; }
  static DedicatedSyncGoal awaitReclaim() { return {Kind::awaitReclaim, std::nullopt}; }
};

enum class DedicatedSyncOutcome { ready, ipUpdated, removed, failed, subscriptionFailed };
std::string toString(DedicatedSyncOutcome value);
// The notice's message key ("dedicatedNoticeReady", ...).
const char* noticeKey(DedicatedSyncOutcome outcome);

struct DedicatedSyncFailure {
  DedicatedSyncOutcome outcome;
  std::string regionLabel;
};

struct DedicatedSyncState {
  std::map<std::int64_t, DedicatedSyncGoal> goals;
  int pendingNewMachines = 0;
  // By machine, in the order they failed.
  std::vector<std::pair<std::int64_t, DedicatedSyncFailure>> syncFailures;
};

class DedicatedSubscriptionRefresher {
 public:
  virtual ~DedicatedSubscriptionRefresher() = default;
  // True when the subscription profile was brought up to date.
  virtual QCoro::Task<bool> refresh() = 0;
};

// The controller's profile operations the refresher uses.
struct SubscriptionProfileOps {
  std::function<bool(const std::string& url)> hasProfile;     // a profile with exactly that URL
  std::function<QCoro::Task<void>(std::string url)> update;   // download it again, re-apply quietly
  std::function<QCoro::Task<bool>(std::string url)> add;      // replacing only the subscription, no navigation
};

// Fetches the subscription again, then updates the profile of its URL or adds it.
class AppSubscriptionRefresher : public DedicatedSubscriptionRefresher {
 public:
  AppSubscriptionRefresher(std::function<UserSubscribeNotifier*()> subscription, std::function<std::string()> panelOrigin,
                           std::function<std::optional<SubscriptionProfileOps>()> profiles)
      : subscription_(subscription), panelOrigin_(std::move(panelOrigin)), profiles_(std::move(profiles)) {}
  QCoro::Task<bool> refresh() override;

 private:
  std::function<UserSubscribeNotifier*()> subscription_;
  std::function<std::string()> panelOrigin_;
  std::function<std::optional<SubscriptionProfileOps>()> profiles_;
};

struct DedicatedSyncOptions {
  DedicatedNotifier* notifier = nullptr;  // required; outlives the watcher
  std::function<void(DedicatedSyncOutcome, const std::string& regionLabel)> notice;
  std::function<void()> refreshBalance;
  std::shared_ptr<DedicatedSubscriptionRefresher> refresher;
};

class DedicatedSyncWatcher : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kActivePoll{20};
  static constexpr std::chrono::seconds kReclaimPoll{60};
  static constexpr std::chrono::minutes kExpectationTime{40};

  explicit DedicatedSyncWatcher(DedicatedSyncOptions options, QObject* parent = nullptr);
  ~DedicatedSyncWatcher() override;

  const DedicatedSyncState& state() const { return published_; }
  void watch(std::int64_t machineId, DedicatedSyncGoal goal);
  void watchForNewMachine(std::set<std::int64_t> knownIds);
  void watchProvisioning(const DedicatedMachines& machines);
  QCoro::Task<void> retryFailedSync();
  void start();
  void stop();
  void reset();

  // For tests and diagnostics.
  std::optional<std::chrono::milliseconds> pollInterval() const { return pollInterval_; }
  bool started() const { return started_; }
  bool hasRefreshJob(std::int64_t machineId) const { return jobs_.count(machineId) > 0; }

 signals:
  void stateChanged();

 private:
  struct Entry {
    std::uint64_t serial = 0;
    DedicatedSyncGoal goal;
    std::int64_t machinesGen = 0;
    std::int64_t startedAtMs = 0;
    std::int64_t budgetMinutes = 30;
    std::unique_ptr<common::Timer> timer;
  };
  struct Expectation {
    std::uint64_t serial = 0;
    std::set<std::int64_t> knownIds;
    std::int64_t minGen = 0;
    std::unique_ptr<common::Timer> timer;
  };
  struct Job {
    std::uint64_t serial = 0;
    DedicatedSyncOutcome outcome;
    std::string label;
    std::unique_ptr<common::Timer> timer;
  };

  common::Clock& clock() const { return options_.notifier->clock(); }
  std::int64_t nowMs() const;
  void publish();
  void updatePolling();
  void armTimeout(std::int64_t id, std::int64_t budgetMinutes);
  std::string regionLabel(const DedicatedMachine& machine, const DedicatedState& state) const;
  void evaluate(std::int64_t id, const DedicatedState& state, bool newer);
  void fail(std::int64_t id, const DedicatedState& state);
  void achieve(std::int64_t id, DedicatedSyncOutcome outcome);
  QCoro::Task<void> runJob(std::int64_t id, std::uint64_t serial, int attempt);
  void flushFailures();
  void matchExpectations(const DedicatedState& state);
  void adopt(const DedicatedMachines& machines);
  void onNotifierChanged();
  void notify(DedicatedSyncOutcome outcome, const std::string& label);
  void refreshBalance();
  void clear();

  DedicatedSyncOptions options_;
  DedicatedSyncState published_;
  std::map<std::int64_t, Entry> entries_;
  std::vector<Expectation> expectations_;
  std::set<std::int64_t> claimedIds_;
  std::set<std::int64_t> dismissedIds_;
  std::map<std::int64_t, std::string> labels_;
  std::map<std::int64_t, Job> jobs_;
  std::vector<std::pair<std::int64_t, DedicatedSyncFailure>> failures_;
  std::uint64_t epoch_ = 0;
  std::uint64_t serials_ = 0;
  bool started_ = false;
  std::function<void()> pollRelease_;
  std::optional<std::chrono::milliseconds> pollInterval_;
  std::int64_t lastGen_ = 0;
};

}  // namespace zup::pannel::dedicated
