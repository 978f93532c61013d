/*
 * Drives a DetectionState with a fake clock and lookups answered by hand, so that delays and the
 * order of answers are exact. A check that gets through reaches lookUp, which stores its token and
 * a Completer in pending and waits; the test then answers by index, in whatever order the case
 * needs, and inspects the value. Indexes start at 0 in each test, so the size of pending tells how
 * many lookups were started.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/async.h"
#include "client/providers/detection_state.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"

namespace zup::providers {
namespace detection_test {

using common::Milliseconds;
using models::NetworkDetectionState;

// A detection state over a fresh global state, whose lookups wait until the test answers.
class Detection : public ::testing::Test {
 public:
  Detection() : global(state::GlobalStateOptions{}), debouncer(&clock) {
    global.setConfig(models::Config());
    // checkIp returns at once without isInit, so no test would see a lookup.
    global.setAppState(models::AppState().copyWith({.isInit = true}));
    detection = std::make_unique<DetectionState>(DetectionState::Options{
        .global = &global, .clock = &clock, .debouncer = &debouncer, .lookup = [this](http::CancelTokenPtr token) {
          return lookUp(std::move(token));
        }});
    sub = detection->listen([this](const NetworkDetectionState& s) { seen.push_back(s); });
  }
  ~Detection() override {
    sub.close();
    detection.reset();
  }

  QCoro::Task<http::IpResult> lookUp(http::CancelTokenPtr token) {
    common::Completer<http::IpResult> answer;
    // The stored Completer stands for the same answer as the local one, which is how a later
    // complete call resumes this coroutine.
    pending.push_back({token, answer});
    co_return co_await answer.future();
  }
  // Answers lookup i: with an address, with none (every service failed) or as cancelled.
  void answer(std::size_t i, std::optional<std::string> ip) {
    ASSERT_LT(i, pending.size());
    pending[i].answer.complete(http::IpResult::success(
        ip ? std::optional<http::IpInfo>(http::IpInfo({.ip = *ip, .countryCode = "NL"})) : std::nullopt));
  }
  // Cancelling a token does not end the fake lookup; a test reports it here, at the moment it
  // chooses.
  void cancelled(std::size_t i) { pending[i].answer.complete(http::IpResult::error("cancelled")); }
  void setRunning(bool on) {
    global.setAppState(global.appState().copyWith({.runTime = on ? std::optional<std::int64_t>(1) : std::nullopt}));
  }
  // A trigger and the debounce delay.
  void check() {
    detection->startCheck();
    clock.advance(kCheckIpDelay);
  }
  bool hasAddress(const std::string& ip) const {
    const auto& v = detection->value();
    return !v.isLoading() && v.ipInfo() && v.ipInfo()->ip() == ip && v.ipInfo()->countryCode() == "NL";
  }

  struct Pending {
    http::CancelTokenPtr token;
    common::Completer<http::IpResult> answer;
  };
  // Declaration order matters: the debouncer takes the clock's address, and the detection state
  // uses both, so the clock is built first and destroyed after them.
  testing::FakeClock clock;
  state::GlobalState global;
  common::Debouncer debouncer;
  std::unique_ptr<DetectionState> detection;
  std::vector<Pending> pending;
  std::vector<NetworkDetectionState> seen;
  Subscription sub;
};

TEST_F(Detection, StartsLoadingAndTriggersWithinTheDelayRunOneCheck) {
  EXPECT_TRUE(detection->value().isLoading());
  EXPECT_FALSE(detection->value().ipInfo());
  for (int i = 0; i < 3; ++i) {
    detection->startCheck();
    // Each call falls 1 ms short of the 1200 ms delay before the next one restarts it, so 3597 ms
    // pass without a lookup and one more millisecond starts it.
    clock.advance(Milliseconds(1199));
  }
  EXPECT_TRUE(pending.empty());
  clock.advance(Milliseconds(1));
  ASSERT_EQ(pending.size(), 1u);
  answer(0, "198.51.100.7");
  EXPECT_TRUE(hasAddress("198.51.100.7"));
}

TEST_F(Detection, ChecksBeforeTheCoreIsInitialisedAreDropped) {
  global.setAppState(global.appState().copyWith({.isInit = false}));
  check();
  EXPECT_TRUE(pending.empty());
  // The check returns before it publishes, so not even a loading state is seen.
  EXPECT_TRUE(seen.empty());
}

// A stopped client with a known address does not look it up again; a start does, and the
// stop after it does once more, since the running flag changed.
TEST_F(Detection, AStoppedClientKeepsItsKnownAddress) {
  check();
  answer(0, "192.0.2.1");
  // Skipped: the last check ran stopped, the client is still stopped and an address is known.
  check();
  EXPECT_EQ(pending.size(), 1u);
  setRunning(true);
  check();
  ASSERT_EQ(pending.size(), 2u);
  // The new loading state carries no address, so the earlier one is gone while the lookup runs.
  EXPECT_TRUE(detection->value().isLoading());
  EXPECT_FALSE(detection->value().ipInfo());
  answer(1, "203.0.113.9");
  EXPECT_TRUE(hasAddress("203.0.113.9"));
  setRunning(false);
  // The last check ran while running, so this one goes through; it records the stopped state,
  // which makes the check at the end a skipped one.
  check();
  ASSERT_EQ(pending.size(), 3u);
  answer(2, "192.0.2.1");
  check();
  EXPECT_EQ(pending.size(), 3u);
}

TEST_F(Detection, EveryServiceFailingShowsNoAddressAfter300Ms) {
  check();
  answer(0, std::nullopt);
  EXPECT_TRUE(detection->value().isLoading());
  // At 299 ms the fallback has not fired yet.
  clock.advance(kCheckIpFallback - Milliseconds(1));
  EXPECT_TRUE(detection->value().isLoading());
  clock.advance(Milliseconds(1));
  EXPECT_EQ(detection->value(), NetworkDetectionState({.isLoading = false}));

  // A newer check cancels the fallback of a failed one.
  setRunning(true);
  check();
  answer(1, std::nullopt);
  setRunning(false);
  // Called directly because the debounce delay of 1200 ms would let the 300 ms fallback fire
  // first. The 1000 ms that follow would expose a fallback still pending.
  detection->checkIp();
  clock.advance(Milliseconds(1000));
  EXPECT_TRUE(detection->value().isLoading());
  answer(2, "192.0.2.4");
  EXPECT_TRUE(hasAddress("192.0.2.4"));
}

TEST_F(Detection, AStaleLookupNeverOverwritesTheNewerOutcome) {
  check();
  setRunning(true);
  check();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending[0].token->isCancelled());
  EXPECT_FALSE(pending[1].token->isCancelled());
  answer(1, "203.0.113.2");
  // Lookup 0 no longer holds the current token, so its error must not bring the loading state back
  // over the address.
  cancelled(0);
  EXPECT_TRUE(hasAddress("203.0.113.2"));
  // Even a stale lookup that answered anyway is ignored.
  setRunning(false);
  check();
  setRunning(true);
  check();
  // The two checks above made lookups 2 and 3. The newer one answers first, then the older
  // succeeds with another address, which the token comparison drops.
  answer(3, "203.0.113.3");
  answer(2, "192.0.2.2");
  clock.advance(Milliseconds(1000));
  EXPECT_TRUE(hasAddress("203.0.113.3"));
}

TEST_F(Detection, TryStartCheckOnlyWithoutALookupOrAnAddress) {
  // Loading at start: nothing.
  detection->tryStartCheck();
  clock.advance(kCheckIpDelay);
  EXPECT_TRUE(pending.empty());
  detection->checkIp();
  answer(0, std::nullopt);
  // Lets the fallback end the loading state, leaving neither a lookup nor an address: the one case
  // in which tryStartCheck goes on.
  clock.advance(kCheckIpFallback);
  detection->tryStartCheck();
  clock.advance(kCheckIpDelay);
  ASSERT_EQ(pending.size(), 2u);
  answer(1, "192.0.2.8");
  // Now an address is known, so the count stays at 2.
  detection->tryStartCheck();
  clock.advance(kCheckIpDelay);
  EXPECT_EQ(pending.size(), 2u);
}

}  // namespace detection_test
}  // namespace zup::providers
