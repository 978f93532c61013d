/*
 * Registers the installation with the service and then sends numbered heartbeats while a user is
 * signed in. start loads or creates the identity and hands it to registration; a failure there
 * leads to scheduleRetry and onRetry, and success opens the way to heartbeat and its timer. A
 * credential the service rejects sends the flow back to registration with a fresh identity. The
 * coroutines share the member flags, so disposed_ is tested again after an await, and they hold a
 * shared pointer to the service while they run, whereas the timers hold only weak ones.
 */
#include "client/analytics/operations_service.h"

#include <algorithm>
#include <cmath>

#include <QRandomGenerator>

namespace zup::analytics {

std::string operationsPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::shared_ptr<OperationsService> OperationsService::create(OperationsServiceOptions options) {
  return std::make_shared<OperationsService>(std::move(options));
}

OperationsService::OperationsService(OperationsServiceOptions options) : options_(std::move(options)) {
  if (!options_.random) options_.random = [] { return QRandomGenerator::system()->generateDouble(); };
}

common::Clock& OperationsService::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

Json OperationsService::commonFields() const {
  Json j = Json::object();
  j["installation_id"] = identity_ ? identity_->installationId : "";
  j["platform"] = options_.platform;
  j["version"] = options_.version;
  j["build"] = options_.build;
  return j;
}

OperationsIdentity OperationsService::newIdentity() const { return OperationsIdentity::create(clock().now()); }

common::Future<bool> OperationsService::start() {
  if (!started_) {
    common::Completer<bool> done;
    // Stored before runStart runs, so a call made while the start is under way gets this future
    // and begins no second start.
    started_ = done.future();
    auto task = runStart(done);
    (void)task;
  }
  return *started_;
}

QCoro::Task<void> OperationsService::runStart(common::Completer<bool> done) {
  auto self = shared_from_this();
  bool failed = false;
  try {
    identity_ = co_await options_.store->read();
    if (!disposed_) {
      // A registration that began and never brought a credential is not resumed.
      if (!identity_ || (!identity_->credential && identity_->registrationAttempted)) {
        identity_ = newIdentity();
        co_await options_.store->write(*identity_);
      }
      co_await registration();
    }
  } catch (...) {
    failed = true;
  }
  if (failed) scheduleRetry();
  // Completed last, when a failed start has already set its retry, and with false rather than an
  // error.
  done.complete(!failed);
}

QCoro::Task<void> OperationsService::registration() {
  auto self = shared_from_this();
  if (disposed_ || !identity_ || registering_) co_return;
  registering_ = true;
  try {
    if (!identity_->credential) {
      // The mark is saved before the request, so if the process ends before a credential is
      // stored, the next start sees it and draws a new id.
      identity_ = identity_->copyWith({.registrationAttempted = true});
      co_await options_.store->write(*identity_);
      if (disposed_) {
        registering_ = false;
        co_return;
      }
      Json body = commonFields();
      body["first_started_at"] = identity_->firstStartedAt.toUtc().toIso8601String();
      std::string credential = co_await options_.api->registerInstallation(std::move(body));
      if (disposed_) {
        registering_ = false;
        co_return;
      }
      if (credential.empty()) throw OperationsStateError("Empty collection credential");
      // Kept in memory before the write: should that fail, the retry skips the request and the
      // credential is saved with the next heartbeat.
      identity_ = identity_->copyWith({.credential = std::optional<std::string>(credential)});
      co_await options_.store->write(*identity_);
    }
    if (disposed_) {
      registering_ = false;
      co_return;
    }
    registered_ = true;
    retryCount_ = 0;
    retryTimer_.reset();
    // Cleared before the heartbeat below, because a rejection there calls scheduleRetry, which
    // does nothing while registering_ is set.
    registering_ = false;
  } catch (...) {
    registering_ = false;
    throw;
  }
  if (signedIn_) {
    co_await heartbeat();
    scheduleHeartbeat();
  }
}

void OperationsService::scheduleRetry() {
  if (disposed_ || registered_ || registering_ || retryPending()) return;
  if (retryCount_ >= options_.config.maxRegistrationRetries) return;
  // Doubles from 5 s: counts 0 to 5 give 5, 10, 20, 40, 80 and 160, and a count of 6 would give
  // 320, cut to 300. Capping the shift at 20 keeps it from overflowing.
  const std::int64_t seconds = std::min<std::int64_t>(std::int64_t{5} << std::min(retryCount_, 20), 300);
  std::weak_ptr<OperationsService> weak = weak_from_this();
  retryTimer_ = clock().startTimer(std::chrono::seconds(seconds), [weak] {
    if (auto self = weak.lock()) {
      auto task = self->onRetry();
      (void)task;
    }
  });
}

QCoro::Task<void> OperationsService::onRetry() {
  auto self = shared_from_this();
  retryTimer_.reset();
  if (disposed_) co_return;
  ++retryCount_;
  // Without an identity the start failed before one was loaded or made, so start must run again;
  // unless started_ is cleared it would just return the old future.
  if (!identity_) {
    started_.reset();
    start();
    co_return;
  }
  bool rejected = false;
  try {
    co_await registration();
  } catch (const OperationsCredentialRejected&) {
    rejected = true;
  } catch (...) {
    scheduleRetry();
    co_return;
  }
  if (rejected) {
    co_await startOver();
    scheduleRetry();
  }
}

QCoro::Task<void> OperationsService::startOver() {
  auto self = shared_from_this();
  // Replaced in memory first, so registration goes on with the new id even if the write fails.
  identity_ = newIdentity();
  try {
    co_await options_.store->write(*identity_);
  } catch (...) {
  }
}

QCoro::Task<void> OperationsService::heartbeat() {
  auto self = shared_from_this();
  if (disposed_ || !signedIn_ || !registered_) co_return;
  if (inFlight_) {
    // However many requests arrive meanwhile, they collapse into one further heartbeat.
    pending_ = true;
    co_return;
  }
  inFlight_ = true;
  pending_ = false;
  const std::uint64_t generation = generation_;
  bool rejected = false;
  try {
    OperationsIdentity next = identity_->copyWith({.sequence = identity_->sequence + 1});
    // The new number is saved before it is sent, so a restart does not reuse it; a failed write
    // leaves identity_ on the old number.
    co_await options_.store->write(next);
    identity_ = next;
    // The number is used up even when nothing is sent.
    if (!disposed_ && signedIn_ && generation == generation_) {
      Json body = commonFields();
      body["sequence"] = next.sequence;
      body["geo"] = nullptr;
      body["ipv6"] = Json{{"status", "unknown"}, {"reason", "direct_path_unverified"}, {"observed_at", nullptr}};
      co_await options_.api->heartbeat(next.credential.value_or(""), std::move(body));
    }
  } catch (const OperationsCredentialRejected&) {
    rejected = true;
  } catch (...) {
  }
  if (rejected) {
    registered_ = false;
    co_await startOver();
    scheduleRetry();
  }
  inFlight_ = false;
  if (pending_ && !disposed_ && signedIn_ && registered_) {
    auto again = heartbeat();
    (void)again;
  }
}

void OperationsService::scheduleHeartbeat() {
  heartbeatTimer_.reset();
  if (disposed_ || !signedIn_ || !registered_) return;
  // The share runs from 0.95 to 1: of 60000 ms, 0 gives 57000, 0.5 gives 58500 and 1 gives 60000.
  const double r = std::clamp(options_.random(), 0.0, 1.0);
  const auto interval = static_cast<double>(options_.config.heartbeatInterval.count());
  const auto delay = common::Milliseconds(std::llround((0.95 + 0.05 * r) * interval));
  std::weak_ptr<OperationsService> weak = weak_from_this();
  heartbeatTimer_ = clock().startTimer(delay, [weak] {
    if (auto self = weak.lock()) {
      auto task = self->onHeartbeatTimer();
      (void)task;
    }
  });
}

QCoro::Task<void> OperationsService::onHeartbeatTimer() {
  auto self = shared_from_this();
  co_await heartbeat();
  scheduleHeartbeat();
}

void OperationsService::setLoggedIn(bool loggedIn) {
  if (disposed_ || loggedIn == signedIn_) return;
  // A sign-in before registration sends nothing here; registration reads the flag when it
  // finishes.
  signedIn_ = loggedIn;
  ++generation_;
  heartbeatTimer_.reset();
  if (!loggedIn) {
    pending_ = false;
    options_.api->cancelHeartbeat();
  } else if (registered_) {
    auto task = heartbeat();
    (void)task;
    scheduleHeartbeat();
  }
}

void OperationsService::networkChanged() {
  if (disposed_) return;
  ++generation_;
  options_.api->cancelHeartbeat();
  if (!registered_ && identity_) scheduleRetry();
  if (signedIn_ && registered_) {
    auto task = heartbeat();
    (void)task;
  }
}

void OperationsService::resume() {
  if (disposed_) return;
  networkChanged();
  // The timer starts afresh from now, which networkChanged alone does not do.
  if (signedIn_ && registered_) scheduleHeartbeat();
}

void OperationsService::dispose() {
  if (disposed_) return;
  // Set first, so a coroutine resumed by the cancellation below finds the service disposed.
  disposed_ = true;
  ++generation_;
  heartbeatTimer_.reset();
  retryTimer_.reset();
  options_.api->cancelHeartbeat();
  options_.api->close();
}

QCoro::Task<std::shared_ptr<OperationsService>> startOperations(OperationsStartup startup) {
  OperationsServiceOptions options;
  options.store = co_await FileOperationsStore::create(startup.homeDir);
  options.api = std::make_shared<HttpOperationsApi>(HttpOperationsApi::panelOrigin(startup.panel), startup.overrides,
                                                    startup.clock, options.config.requestTimeout);
  options.version = startup.version;
  options.build = startup.build;
  options.clock = startup.clock;
  std::shared_ptr<OperationsService> service = OperationsService::create(std::move(options));
  // Passed before start, so that registration itself sends the first heartbeat for a signed-in
  // user.
  service->setLoggedIn(startup.loggedIn);
  common::Future<bool> started = service->start();
  co_await started;
  co_return service;
}

}  // namespace zup::analytics
