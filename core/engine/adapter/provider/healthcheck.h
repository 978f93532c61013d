#pragma once
// HealthCheck keeps the delay figures of a proxy list fresh: a check runs the URL test of
// every proxy against the provider's own test URL and against each extra URL that groups
// registered (optionally only on the proxies whose names their filters match), at most ten
// tests at a time. The results live in the proxies' own histories. Checks run at an interval
// (optionally only while the provider is in use), after list changes and on demand.
//
//   auto hc = NewHealthCheck(proxies, "https://cp.example/generate_204", 5000, 300, true, {});
//   if (hc->Auto()) Spawn(hc->Process());   // the periodic loop, until Close
//   co_await hc->Check();                   // one run now (shared with a run in progress)
//
// Thread-safe: Touch, SetProxies, RegisterHealthCheckTask and Close may be called from any
// thread; Process and Check run on the engine loop.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/singledo/singledo.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::provider {

using StatusRanges = common::utils::IntRanges<uint16_t>;

// At most this many URL tests of one run are in flight.
inline constexpr int kHealthCheckParallelism = 10;

// Time as the health check sees it; tests replace both to move time themselves.
struct HealthCheckClock {
  std::function<SteadyTime()> now;                                  // lazy skips, the 1 s window
  std::function<awaitable<Result<void>>(Context, Duration)> sleep;  // the ticker's waits
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  struct Options {
    std::string url;
    Duration timeout{};   // of one URL test
    Duration interval{};  // 0: no periodic check
    bool lazy = false;
    StatusRanges expected_status;
    HealthCheckClock clock;  // empty members: the steady clock and the runtime's Sleep
  };
  HealthCheck(std::vector<constant::ProxyPtr> proxies, Options options);
  ~HealthCheck();

  // Whether a periodic check is set (interval not 0).
  bool Auto() const;
  // The periodic loop: one check at once in a task of its own, then one per tick (skipped
  // while lazy and untouched for an interval), until Close.
  awaitable<void> Process();
  // Replaces the tested list (the provider calls it under its own write lock).
  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  // Adds an extra task for url or widens its filters (filter: expressions separated by
  // backticks); the own URL and a blank one are ignored. A health check without an interval
  // adopts interval_s.
  void RegisterHealthCheckTask(std::string url, StatusRanges expected_status, std::string filter,
                               unsigned interval_s);
  void Touch();
  // One run now; concurrent calls share it and calls within 1 s of its end do nothing.
  awaitable<void> Check();
  void Close();
  bool Closed() const { return ctx_.Done(); }

  const std::string& URL() const { return url_; }
  const StatusRanges& ExpectedStatus() const { return expectedStatus_; }
  Duration Interval() const;
  bool Lazy() const { return lazy_; }
  Duration Timeout() const { return timeout_; }
  // The registered extra tasks: URL to filters (for tests and the groups' views).
  std::map<std::string, std::set<std::string>> ExtraFilters() const;

 private:
  struct extraOption {
    StatusRanges expectedStatus;
    std::set<std::string> filters;
  };
  struct TestGroup;

  awaitable<Result<bool>> Run();
  awaitable<void> execute(std::shared_ptr<TestGroup> group, std::vector<constant::ProxyPtr> proxies,
                          std::string url, std::string id, StatusRanges expected,
                          std::vector<std::string> filters);
  static awaitable<void> TestOne(std::shared_ptr<HealthCheck> self, std::shared_ptr<TestGroup> group,
                                 constant::ProxyPtr proxy, std::string url, std::string id, StatusRanges expected);
  SteadyTime Now() const;

  Context ctx_;
  CancelFunc ctxCancel_;
  const std::string url_;
  mutable std::mutex mu_;  // extra_, interval_, proxies_
  std::map<std::string, extraOption> extra_;
  std::vector<constant::ProxyPtr> proxies_;
  Duration interval_;
  const bool lazy_;
  const StatusRanges expectedStatus_;
  std::atomic<int64_t> lastTouch_{0};  // steady-clock nanoseconds plus one; 0: never touched
  const Duration timeout_;
  const HealthCheckClock clock_;
  common::singledo::Single<bool> singleDo_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// timeout_ms 0 becomes 5000. Without a URL the interval is 0 and the expected statuses are
// empty, whatever was given.
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeout_ms,
                              unsigned interval_s, bool lazy, StatusRanges expected_status);
// The same from a full option record (tests use it for their clocks and short intervals).
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheck::Options options);

// The filters of a filter text: split at backticks, each part trimmed, empty parts dropped.
std::vector<std::string> SplitFilters(std::string_view filter);

}  // namespace engine::adapter::provider
