// The process-wide objects of the state besides the container: the network-detection state
// that the dashboard's detection card watches, and the signed-in flag the panel follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/debouncer.h"
#include "client/http/request.h"
#include "client/models/common.h"
#include "client/providers/store.h"

namespace zup::state {
class GlobalState;
class LoginState;
}  // namespace zup::state

namespace zup::providers {

inline constexpr common::Milliseconds kCheckIpDelay{1200};
inline constexpr common::Milliseconds kCheckIpFallback{300};

// Decides when the public address is looked up again, cancels stale lookups and publishes
// the outcome. At most one lookup is live; a lookup cancelled by a newer check never
// overwrites the newer outcome.
class DetectionState {
 public:
  // The IP lookup: the error "cancelled" once the token was cancelled, success with the
  // first answer, success without data when every service failed.
  using Lookup = std::function<QCoro::Task<http::IpResult>(http::CancelTokenPtr)>;
  using Listener = std::function<void(const models::NetworkDetectionState&)>;

  struct Options {
    state::GlobalState* global = nullptr;  // required
    common::Clock* clock = nullptr;        // the process clock when none
    common::Debouncer* debouncer = nullptr;  // the process-wide one when none
    Lookup lookup{};
  };

  explicit DetectionState(Options options);
  ~DetectionState();
  DetectionState(const DetectionState&) = delete;
  DetectionState& operator=(const DetectionState&) = delete;

  // Installed once the HTTP client exists; without one a check ends as if no service answered.
  void setLookup(Lookup lookup) { options_.lookup = std::move(lookup); }

  const models::NetworkDetectionState& value() const { return value_; }
  // Told of every published change; `fireImmediately` calls at once with the current value.
  Subscription listen(Listener fn, bool fireImmediately = false);

  // A check 1200 ms later; a newer call within the delay replaces the pending one.
  void startCheck();
  // startCheck only when no lookup runs and no address is known.
  void tryStartCheck();
  // The check itself (what the debounced startCheck runs).
  void checkIp();

 private:
  QCoro::Task<void> lookUp(http::CancelTokenPtr token);
  void publish(models::NetworkDetectionState next);
  common::Clock& clock() const;
  common::Debouncer& debouncer() const;

  Options options_;
  models::NetworkDetectionState value_{{.isLoading = true}};
  std::optional<bool> lastRunning_;
  http::CancelTokenPtr token_;
  std::unique_ptr<common::Timer> fallback_;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
  std::uint64_t nextListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process-wide detection state over the process-wide global state, made on first use.
DetectionState& detectionState();
// The signed-in flag: the global state's sign-in, sign-out and start-up set it.
state::LoginState& loginStateListenable();

}  // namespace zup::providers
