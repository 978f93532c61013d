/*
 * Decides whether this installation is offered a build, from the server's answer and the stored
 * preferences. `check` joins the fetch under way or starts one, then tests the answer in a fixed
 * order: build number, roll-out, skipped build, deferral. A periodic tick runs an automatic check,
 * hands the decision to the callback and arms the next timer. The fetch, check and tick coroutines
 * hold a shared pointer across their awaits, while the timer holds a weak one, so an armed timer
 * doesn't keep the coordinator alive.
 */
#include "client/updater/update_coordinator.h"

#include "client/common/detached.h"

namespace zup::appupdate {

UpdateCoordinator::UpdateCoordinator(UpdateCoordinatorOptions options) : options_(std::move(options)) {}

UpdateCoordinator::~UpdateCoordinator() { stopPeriodic(); }

common::Clock& UpdateCoordinator::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

std::int64_t UpdateCoordinator::nowMs() const { return clock().now().millisecondsSinceEpoch(); }

QCoro::Task<std::optional<UpdateCheckResponse>> UpdateCoordinator::fetchAndCache() {
  auto self = shared_from_this();
  UpdaterPrefs prefs = co_await options_.prefs->load();
  UpdateQuery query{options_.platform, options_.arch, options_.currentBuild, options_.channel, prefs.etag};
  UpdateFetchResult result = co_await options_.check(std::move(query));
  // A 304 brings no new answer, so the stored one stands for it. With nothing stored it falls
  // through to the next line and the check ends as an error.
  if (result.statusCode == 304 && prefs.cachedResponse) co_return UpdateCheckResponse::parse(*prefs.cachedResponse);
  if (result.statusCode != 200) co_return std::nullopt;
  UpdateCheckResponse parsed = UpdateCheckResponse::parse(result.data ? *result.data : Json(nullptr));
  const Json cache = parsed.toCacheJson();
  const std::string etag = result.etag;
  // The change is applied to the preferences that `update` hands over, not to `prefs`, which was
  // loaded before the request and may be old by now.
  co_await options_.prefs->update([&](UpdaterPrefs p) {
    UpdaterPrefsChange change;
    change.etag = etag;
    change.cachedResponse = cache;
    return p.copyWith(change);
  });
  co_return parsed;
}

namespace {

QCoro::Task<void> runCoordinatorFetch([[maybe_unused]] std::shared_ptr<UpdateCoordinator> self,
                                      QCoro::Task<std::optional<UpdateCheckResponse>> fetch,
                                      common::Completer<std::optional<UpdateCheckResponse>> done,
                                      std::function<void()> clear) {
  try {
    auto response = co_await std::move(fetch);
    // Cleared before completing, so that a check started by a resumed waiter begins a new fetch
    // instead of joining the finished one.
    clear();
    done.complete(std::move(response));
  } catch (...) {
    clear();
    done.completeError(std::current_exception());
  }
}

}  // namespace

QCoro::Task<UpdateDecision> UpdateCoordinator::check(bool manual) {
  auto self = shared_from_this();
  common::Future<std::optional<UpdateCheckResponse>> pending;
  if (inFlight_) {
    pending = *inFlight_;
  } else {
    common::Completer<std::optional<UpdateCheckResponse>> done;
    pending = done.future();
    // Set before the fetch starts, because QCoro tasks run at once: if the fetch ended without
    // suspending, a later assignment would put back a finished future after `clear` had run.
    inFlight_ = pending;
    std::weak_ptr<UpdateCoordinator> weak = self;
    auto clear = [weak] {
      if (auto s = weak.lock()) s->inFlight_.reset();
    };
    runCoordinatorFetch(self, fetchAndCache(), done, clear);
  }
  std::optional<UpdateCheckResponse> response;
  try {
    response = co_await pending;
  } catch (...) {
    response.reset();
  }
  UpdateDecision decision;
  if (!response) co_return decision;  // error

  UpdaterPrefs prefs;
  try {
    prefs = co_await options_.prefs->load();
  } catch (...) {
    prefs = UpdaterPrefs::fresh();
  }
  decision.fallbackDownloadUrl = response->fallbackDownloadUrl;
  const auto& u = response->update;
  if (!u || options_.currentBuild >= u->build) {
    decision.kind = UpdateDecisionKind::upToDate;
    co_return decision;
  }
  // Build 120 with a lowest supported build of 130 makes the update mandatory even if the release
  // isn't marked so. Mandatory updates and manual checks pass over the three holds below.
  const bool mandatory = u->mandatory || options_.currentBuild < u->minSupportedBuild;
  decision.update = u;
  if (!manual && !mandatory) {
    // With a roll-out of 25, bucket 24 goes on and bucket 25 is held.
    if (rolloutBucket(prefs.deviceId, u->releaseId) >= u->rollout) {
      decision.kind = UpdateDecisionKind::heldByRollout;
      co_return decision;
    }
    if (u->build == prefs.skippedBuild) {
      decision.kind = UpdateDecisionKind::skippedByUser;
      co_return decision;
    }
    // The deferral for this run has no end time; the stored one lapses once the clock reaches its
    // end.
    if (u->build == runDeferredBuild ||
        (u->build == prefs.failureCooldownBuild && nowMs() < prefs.failureCooldownUntilMs)) {
      decision.kind = UpdateDecisionKind::deferredByUser;
      co_return decision;
    }
  }
  decision.kind = UpdateDecisionKind::available;
  decision.mandatory = mandatory;
  co_return decision;
}

void UpdateCoordinator::startPeriodic(std::function<void(UpdateDecision)> onDecision,
                                      std::function<bool()> shouldCheck) {
  if (disposed_) return;
  // A second call replaces the running timer and callbacks. It also sets `periodicStopped_`, hence
  // the reset after it. The first check comes one interval later, not now.
  stopPeriodic();
  periodicStopped_ = false;
  onDecision_ = std::move(onDecision);
  shouldCheck_ = std::move(shouldCheck);
  armPeriodic();
}

void UpdateCoordinator::armPeriodic() {
  std::weak_ptr<UpdateCoordinator> weak = weak_from_this();
  timer_ = clock().startTimer(kPeriodicInterval, [weak] {
    if (auto self = weak.lock()) common::runDetached(self->periodicTick(), "periodic update check");
  });
}

QCoro::Task<void> UpdateCoordinator::periodicTick() {
  auto self = shared_from_this();
  timer_.reset();
  bool wanted = false;
  try {
    wanted = shouldCheck_ && shouldCheck_();
  } catch (...) {
    wanted = false;
  }
  if (wanted) {
    UpdateDecision decision = co_await check(false);
    if (!periodicStopped_ && !disposed_ && onDecision_) {
      try {
        onDecision_(std::move(decision));
      } catch (...) {
      }
    }
  }
  // Armed only after the check, and also when none was wanted, so a setting turned on later is
  // noticed at the next tick. The flags are read again because a stop may have come during the
  // check.
  if (!periodicStopped_ && !disposed_) armPeriodic();
}

void UpdateCoordinator::stopPeriodic() {
  periodicStopped_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
}

void UpdateCoordinator::dispose() {
  disposed_ = true;
  stopPeriodic();
}

QCoro::Task<void> UpdateCoordinator::skipBuild(std::int64_t build) {
  co_await options_.prefs->update([build](UpdaterPrefs p) {
    UpdaterPrefsChange change;
    change.skippedBuild = build;
    return p.copyWith(change);
  });
}

QCoro::Task<void> UpdateCoordinator::deferBuild(std::int64_t build) {
  const std::int64_t until = nowMs() + kFailureCooldownMs;
  co_await options_.prefs->update([build, until](UpdaterPrefs p) {
    UpdaterPrefsChange change;
    change.failureCooldownBuild = build;
    change.failureCooldownUntilMs = until;
    return p.copyWith(change);
  });
}

}  // namespace zup::appupdate
