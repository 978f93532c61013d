// `UpdateCoordinator`: one per process. It runs the update check (concurrent checks share
// one fetch), caches the answer under its entity tag, takes the decision for this
// installation (roll-out, skip, deferral, mandatory), and repeats it on a chain of 6 h
// one-shot timers on the client clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/updater/update_api.h"
#include "client/updater/update_models.h"
#include "client/updater/updater_prefs.h"

namespace zup::appupdate {

inline constexpr common::Milliseconds kPeriodicInterval{21'600'000};
inline constexpr std::int64_t kFailureCooldownMs = 21'600'000;

struct UpdateCoordinatorOptions {
  CheckFunction check;
  std::shared_ptr<UpdaterPrefsStore> prefs;
  std::int64_t currentBuild = 0;
  std::string platform;
  std::string arch;
  std::string channel = "stable";
  common::Clock* clock = nullptr;  // the process clock when none
};

class UpdateCoordinator : public std::enable_shared_from_this<UpdateCoordinator> {
 public:
  explicit UpdateCoordinator(UpdateCoordinatorOptions options);
  ~UpdateCoordinator();

  // Never fails: failures are the `error` decision.
  QCoro::Task<UpdateDecision> check(bool manual);

  void startPeriodic(std::function<void(UpdateDecision)> onDecision, std::function<bool()> shouldCheck);
  void stopPeriodic();
  void dispose();
  bool isDisposed() const { return disposed_; }
  bool isPeriodicArmed() const { return timer_ != nullptr; }

  QCoro::Task<void> skipBuild(std::int64_t build);
  QCoro::Task<void> deferBuild(std::int64_t build);

  std::int64_t currentBuild() const { return options_.currentBuild; }
  UpdaterPrefsStore& prefs() { return *options_.prefs; }
  // Milliseconds since the Unix epoch on the coordinator's clock.
  std::int64_t nowMs() const;

  // A build the user put off for the rest of this run; never stored.
  std::int64_t runDeferredBuild = 0;

 private:
  common::Clock& clock() const;
  QCoro::Task<std::optional<UpdateCheckResponse>> fetchAndCache();
  void armPeriodic();
  QCoro::Task<void> periodicTick();

  UpdateCoordinatorOptions options_;
  std::optional<common::Future<std::optional<UpdateCheckResponse>>> inFlight_;
  std::unique_ptr<common::Timer> timer_;
  std::function<void(UpdateDecision)> onDecision_;
  std::function<bool()> shouldCheck_;
  bool periodicStopped_ = false;
  bool disposed_ = false;
};

}  // namespace zup::appupdate
