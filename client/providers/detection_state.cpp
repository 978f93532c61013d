/*
 * Turns triggers for an address check into one current lookup and tells listeners its outcome.
 * startCheck goes through the debouncer to checkIp, which publishes a loading state, replaces the
 * token and starts lookUp detached; the token then decides whether lookUp may still publish.
 * Callbacks that can outlive the object hold a weak reference to alive_ and test it before using a
 * member. Nothing here locks.
 */
#include "client/providers/detection_state.h"

#include <exception>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/state/global_state.h"

namespace zup::providers {

namespace {

}  // namespace

DetectionState::DetectionState(Options options) : options_(std::move(options)) {}

DetectionState::~DetectionState() {
  *alive_ = false;
  if (token_) token_->cancel();
  debouncer().cancel(enums::FunctionTag::checkIp);
}

common::Clock& DetectionState::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

common::Debouncer& DetectionState::debouncer() const {
  return options_.debouncer != nullptr ? *options_.debouncer : common::debouncer();
}

Subscription DetectionState::listen(Listener fn, bool fireImmediately) {
  const std::uint64_t id = ++nextListener_;
  listeners_.emplace_back(id, fn);
  if (fireImmediately) fn(value_);
  std::weak_ptr<bool> alive = alive_;
  return Subscription([this, alive, id] {
    auto a = alive.lock();
    if (!a || !*a) return;
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  });
}

void DetectionState::publish(models::NetworkDetectionState next) {
  if (next == value_) return;
  value_ = std::move(next);
  // A listener may end its own subscription while being told.
  auto snapshot = listeners_;
  for (const auto& [id, fn] : snapshot) fn(value_);
}

void DetectionState::startCheck() {
  std::weak_ptr<bool> alive = alive_;
  debouncer().call(
      enums::FunctionTag::checkIp,
      [this, alive] {
        auto a = alive.lock();
        if (a && *a) checkIp();
      },
      kCheckIpDelay);
}

void DetectionState::tryStartCheck() {
  if (!value_.isLoading() && !value_.ipInfo()) startCheck();
}

void DetectionState::checkIp() {
  const models::AppState& app = options_.global->appState();
  if (!app.isInit()) return;
  // lastRunning_ starts empty, and an empty optional does not equal false, so the test below
  // cannot skip the first check.
  const bool running = app.runTime().has_value();
  // A stopped client does not look its direct address up again.
  if (lastRunning_ == false && !running && value_.ipInfo()) return;
  // A fallback left from a failed lookup would otherwise end the loading state of this new check.
  fallback_.reset();
  publish(models::NetworkDetectionState({.isLoading = true}));
  lastRunning_ = running;
  // Comes after the loading state is published: should the old lookup fail at once, while its
  // token is still current, it publishes an equal state and no listener is told.
  if (token_) token_->cancel();
  token_ = std::make_shared<http::CancelToken>();
  common::runDetached(lookUp(token_), "network detection");
}

QCoro::Task<void> DetectionState::lookUp(http::CancelTokenPtr token) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<http::IpResult> result;
  if (options_.lookup) {
    // The copy keeps the callable alive across the wait, even if setLookup replaces the member.
    auto lookup = options_.lookup;
    result.emplace(co_await lookup(token));
  } else {
    result.emplace(http::IpResult::success(std::nullopt));
  }
  auto a = alive.lock();
  if (!a || !*a) co_return;
  if (!result->isSuccess()) {
    // Cancelled by a newer check, which publishes its own outcome; a stale one stays silent.
    if (token == token_) publish(models::NetworkDetectionState({.isLoading = true}));
    co_return;
  }
  if (token != token_) co_return;
  const auto& info = result->data();
  if (info && *info) {
    publish(models::NetworkDetectionState(
        {.isLoading = false, .ipInfo = models::IpInfo({.ip = (*info)->ip(), .countryCode = (*info)->countryCode()})}));
    co_return;
  }
  // Every service failed: the card keeps loading a little longer, then shows no address.
  fallback_ = clock().startTimer(kCheckIpFallback, [this, alive] {
    auto live = alive.lock();
    if (!live || !*live) return;
    publish(models::NetworkDetectionState({.isLoading = false}));
  });
}

DetectionState& detectionState() {
  // Never deleted, so no destructor runs at process exit.
  static DetectionState* instance = new DetectionState({.global = &state::GlobalState::instance()});
  return *instance;
}

state::LoginState& loginStateListenable() { return state::GlobalState::instance().loginState(); }

}  // namespace zup::providers
