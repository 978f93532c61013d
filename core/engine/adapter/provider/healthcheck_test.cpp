/*
 * Drives a health check through construction, filter splitting, registration, single runs and its
 * periodic loop, and reads the outcome from fake proxies that count tests per URL and from
 * captured log lines. Coroutine tests run under RunFor, whose time limit turns a hang into a
 * failure. Where timing matters, a FakeTime replaces the clock: the test moves the time, then
 * wakes the loop's sleep by hand, in that order, so that the loop judges the tick by the new time.
 * Tests that start a background task wait for a visible condition, such as a log line or a wait
 * count, before their next step.
 */
#include "core/engine/adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/adapter/provider/testutil_test.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::adapter::provider {
namespace healthcheck_test {

using namespace std::chrono_literals;
using testing::FakeProxy;
using testing::LogLines;
using testing::Eventually;

// Time that moves only when the test says; the ticker's waits end when the test ticks.
struct FakeTime {
  // Nanoseconds since the steady clock's epoch. It starts at 1000 s, so Advance(500ms) makes the
  // health check see 1000.5 s.
  std::atomic<int64_t> ns{std::chrono::nanoseconds(1000s).count()};
  int waits = 0;
  WaitQueue ticks;

  void Advance(Duration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  // Both functions capture the shared pointer, so the fake time lives as long as a health check
  // holds the clock.
  HealthCheckClock Clock(const std::shared_ptr<FakeTime>& self) {
    HealthCheckClock c;
    c.now = [self] { return SteadyTime(std::chrono::nanoseconds(self->ns.load())); };
    // The requested duration is dropped: a wait ends through ticks or its context, however far the
    // time is advanced. The interval still matters for the lazy comparison, which reads now.
    c.sleep = [self](Context ctx, Duration) { return Wait(self, ctx); };
    return c;
  }
  static awaitable<Result<void>> Wait(std::shared_ptr<FakeTime> self, Context ctx) {
    // Counted before the wait begins, so waits == n tells a test that the loop has come to its
    // n-th sleep.
    self->waits++;
    co_return co_await self->ticks.Wait(ctx);
  }
};

// Named coroutines: GCC 12 frees the arguments of an immediately invoked coroutine lambda
// twice.
awaitable<void> CloseWhenStarted(HealthCheckPtr h, std::shared_ptr<FakeProxy> p) {
  {
    // The URL is fixed here, so a caller must build its health check with the same one or the
    // condition never holds.
    std::function<bool()> cond = [p] { return p->Started("http://main.example") == 1; };
    co_await Eventually(cond);
  }
  h->Close();
}
// done may be null; otherwise it must outlive the task, which writes through it after Process has
// returned.
awaitable<void> ProcessUntilClosed(HealthCheckPtr h, bool* done) {
  co_await h->Process();
  if (done) *done = true;
}
// g points into the caller's coroutine, which must stay in its Wait until each of these tasks has
// called Done.
awaitable<void> CheckThenDone(HealthCheckPtr h, WaitGroup* g) {
  co_await h->Check();
  g->Done();
}

// The result shares ownership of the same objects, so a test can read the counters of its fakes
// after the run. The braces pick the iterator-range constructor, since an iterator does not
// convert to a proxy pointer.
std::vector<constant::ProxyPtr> Proxies(const std::vector<std::shared_ptr<FakeProxy>>& fakes) {
  return {fakes.begin(), fakes.end()};
}

std::vector<std::shared_ptr<FakeProxy>> MakeFakes(std::vector<std::string> names) {
  std::vector<std::shared_ptr<FakeProxy>> out;
  for (auto& n : names) out.push_back(std::make_shared<FakeProxy>(std::move(n)));
  return out;
}

// With a null t the clock members stay empty and real time applies. The expected statuses stay at
// their default, which prints as "*".
HealthCheck::Options Opts(std::string url, Duration interval, bool lazy, const std::shared_ptr<FakeTime>& t) {
  HealthCheck::Options o;
  o.url = std::move(url);
  o.interval = interval;
  o.lazy = lazy;
  o.timeout = 2s;
  if (t) o.clock = t->Clock(t);
  return o;
}

TEST(HealthCheck, ConstructionNormalises) {
  struct Case {
    std::string url;
    unsigned timeout_ms, interval_s;
    std::string expected;
    Duration want_timeout, want_interval;
    std::string want_expected;
  };
  const Case cases[] = {
      {"http://t.example/204", 0, 300, "200/204", 5000ms, 300s, "200/204"},
      {"http://t.example/204", 1500, 0, "", 1500ms, 0s, "*"},
      // Without a URL there is nothing to check periodically, and nothing to expect.
      {"", 100, 300, "204", 100ms, 0s, "*"},
  };
  for (const auto& c : cases) {
    auto ranges = common::utils::NewUnsignedRanges<uint16_t>(c.expected);
    // Must hold before the dereference below; a text that does not parse ends the test here.
    ASSERT_TRUE(ranges.has_value());
    auto hc = NewHealthCheck({}, c.url, c.timeout_ms, c.interval_s, true, *ranges);
    EXPECT_EQ(hc->Timeout(), c.want_timeout) << c.url;
    EXPECT_EQ(hc->Interval(), c.want_interval) << c.url;
    EXPECT_EQ(hc->Auto(), c.want_interval != 0s) << c.url;
    EXPECT_EQ(hc->ExpectedStatus().String(), c.want_expected) << c.url;
  }
}

// The fourth case cuts at four backticks into " HK ", " ", "", " US " and "JP"; trimming and
// dropping the empty parts leaves three. The last case shows that a space inside a filter
// survives.
TEST(HealthCheck, SplitFilters) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"HK", {"HK"}},
      {" HK ` `` US `JP", {"HK", "US", "JP"}},
      {"`a b`", {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFilters(c.text), c.want) << c.text;
}

TEST(HealthCheck, Registration) {
  LogLines logs;
  auto hc = NewHealthCheck({}, "http://own.example", 0, 0, false, {});
  // The own URL and a blank one are ignored, and do not lend their interval.
  hc->RegisterHealthCheckTask("http://own.example", {}, "HK", 60);
  hc->RegisterHealthCheckTask("  ", {}, "", 60);
  EXPECT_TRUE(logs.Has("ignore invalid health check url: http://own.example"));
  EXPECT_EQ(hc->Interval(), 0s);
  EXPECT_TRUE(hc->ExtraFilters().empty());

  // The first registration gives a health check without an interval its interval.
  hc->RegisterHealthCheckTask(" http://a.example ", {{200, 200}}, "HK`US", 60);
  EXPECT_EQ(hc->Interval(), 60s);
  EXPECT_TRUE(hc->Auto());
  // An interval is adopted only while there is none: 60 s is already set, so 120 s changes
  // nothing.
  hc->RegisterHealthCheckTask("http://b.example", {}, "", 120);
  EXPECT_EQ(hc->Interval(), 60s);

  // Filters only grow: a registration without filters does not widen the task to all.
  hc->RegisterHealthCheckTask("http://a.example", {}, "", 0);
  EXPECT_TRUE(logs.Has("health check url: http://a.example exists"));
  // " HK" is trimmed to the "HK" already in the set, so only "JP" is new and the task ends up with
  // three filters.
  hc->RegisterHealthCheckTask("http://a.example", {}, "JP` HK", 0);
  auto extra = hc->ExtraFilters();
  // This guards the lookups below: operator[] would create an absent entry, and its empty filter
  // set would pass the last expectation.
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra["http://a.example"], (std::set<std::string>{"HK", "JP", "US"}));
  EXPECT_TRUE(extra["http://b.example"].empty());
}

TEST(HealthCheck, CheckRunsMainAndExtraTasks) {
  auto fakes = MakeFakes({"HK 1", "US 1", "JP 1", "HK 2"});
  auto hc = NewHealthCheck(Proxies(fakes), Opts("http://main.example", 0s, false, nullptr));
  // "HK 1" matches both filters and must still be tested once; "HK 2" matches only the first, "US
  // 1" and "JP 1" only the second.
  hc->RegisterHealthCheckTask("http://hk-us.example", {}, "^HK`1$", 0);
  hc->RegisterHealthCheckTask("http://none.example", {}, "^DE", 0);
  hc->RegisterHealthCheckTask("http://all.example", {{204, 204}}, "", 0);
  LogLines logs;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await hc->Check(); }));
  for (const auto& f : fakes) {
    EXPECT_EQ(f->Tests("http://main.example"), 1) << f->Name();
    EXPECT_EQ(f->Tests("http://all.example"), 1) << f->Name();
    EXPECT_EQ(f->Tests("http://none.example"), 0) << f->Name();
  }
  // "^HK|1$": every name but "HK 2"... which starts with HK; so all four.
  for (const auto& f : fakes) EXPECT_EQ(f->Tests("http://hk-us.example"), 1) << f->Name();
  // Each task hands its own status range to the proxy, so the range registered for one URL does
  // not leak into the main test.
  EXPECT_EQ(fakes[0]->LastExpected("http://all.example"), "204");
  EXPECT_EQ(fakes[0]->LastExpected("http://main.example"), "*");
  EXPECT_TRUE(logs.Has("Start New Health Checking {"));
  EXPECT_TRUE(logs.Has("Finish A Health Checking {"));
  // The match stops at the brace because the id after it is not known to the test.
  EXPECT_TRUE(logs.Has("Health Checking, proxy: JP 1, url: http://main.example, id: {"));
  EXPECT_TRUE(logs.Has("Health Checked, proxy: JP 1, url: http://main.example, alive: true, delay: 7 ms uid: {"));
}

TEST(HealthCheck, FilterJoinedAsAlternation) {
  auto fakes = MakeFakes({"HK 1", "US 2", "JP 3"});
  auto hc = NewHealthCheck(Proxies(fakes), Opts("", 0s, false, nullptr));
  // The space before "^US" has to be trimmed: left in, the pattern would ask for a character
  // before the start of the name and "US 2" could not match.
  hc->RegisterHealthCheckTask("http://x.example", {}, "^HK` ^US", 0);
  LogLines logs;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await hc->Check(); }));
  EXPECT_EQ(fakes[0]->Tests("http://x.example"), 1);
  EXPECT_EQ(fakes[1]->Tests("http://x.example"), 1);
  EXPECT_EQ(fakes[2]->Tests("http://x.example"), 0);
  // With an empty URL the main task is skipped, the registered one still runs.
  EXPECT_TRUE(logs.Has("Health Check has been skipped due to testUrl is empty, {"));
}

TEST(HealthCheck, EmptyListDoesNothing) {
  auto hc = NewHealthCheck({}, Opts("http://main.example", 0s, false, nullptr));
  LogLines logs;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await hc->Check(); }));
  // The text is also part of the start line, so a run over an empty list must not even announce
  // itself.
  EXPECT_FALSE(logs.Has("Health Checking"));
}

TEST(HealthCheck, ResultWindowOfOneSecond) {
  auto t = std::make_shared<FakeTime>();
  auto fakes = MakeFakes({"a", "b"});
  auto hc = NewHealthCheck(Proxies(fakes), Opts("http://main.example", 0s, false, t));
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    co_await hc->Check();
    EXPECT_EQ(fakes[0]->Tests("http://main.example"), 1);
    t->Advance(500ms);
    co_await hc->Check();  // inside the window: nothing
    EXPECT_EQ(fakes[0]->Tests("http://main.example"), 1);
    // The run ended at 1000 s and the time is now 1001.1 s. The ignored call at 1000.5 s must not
    // have restarted the window, or this check would be skipped too.
    t->Advance(600ms);
    co_await hc->Check();
    EXPECT_EQ(fakes[0]->Tests("http://main.example"), 2);
  }));
}

TEST(HealthCheck, ConcurrentChecksShareOneRun) {
  auto fakes = MakeFakes({"a", "b", "c"});
  for (auto& f : fakes) f->yields = 20;
  // The fake time stands still, so a call arriving after the run has ended falls into the
  // one-second window. The count of one therefore does not depend on how the three tasks are
  // scheduled.
  auto hc = NewHealthCheck(Proxies(fakes), Opts("http://main.example", 0s, false, std::make_shared<FakeTime>()));
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    WaitGroup wg;
    for (int i = 0; i < 3; ++i) {
      // Added before the spawn, so that Wait cannot find a count of zero while a task has yet to
      // start.
      wg.Add();
      Spawn(CheckThenDone(hc, &wg));
    }
    co_await wg.Wait();
  }));
  for (const auto& f : fakes) EXPECT_EQ(f->Tests("http://main.example"), 1) << f->Name();
}

TEST(HealthCheck, AtMostTenTestsInFlight) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("p" + std::to_string(i));
  auto fakes = MakeFakes(names);
  // One counter shared by the fakes, so it sees the main and the extra task together: 25 proxies
  // times 2 URLs make 50 tests under a single limit.
  auto flight = std::make_shared<testing::Flight>();
  for (auto& f : fakes) {
    f->yields = 10;
    f->flight = flight;
  }
  auto hc = NewHealthCheck(Proxies(fakes), Opts("http://main.example", 0s, false, nullptr));
  hc->RegisterHealthCheckTask("http://extra.example", {}, "", 0);
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> { co_await hc->Check(); }));
  // Equality, not an upper bound: the run must also reach ten tests at once. The zero below shows
  // that Check returns only after its last test has ended.
  EXPECT_EQ(flight->max, kHealthCheckParallelism);
  EXPECT_EQ(flight->now, 0);
  for (const auto& f : fakes) {
    EXPECT_EQ(f->Tests("http://main.example"), 1) << f->Name();
    EXPECT_EQ(f->Tests("http://extra.example"), 1) << f->Name();
  }
}

TEST(HealthCheck, TestsAreBoundedByTimeoutAndClose) {
  auto fakes = MakeFakes({"slow"});
  fakes[0]->block = true;
  HealthCheck::Options o = Opts("http://main.example", 0s, false, nullptr);
  o.timeout = 50ms;
  auto hc = NewHealthCheck(Proxies(fakes), o);
  // The test's context ends at the time-out, and the run ends with it.
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await hc->Check(); }));
  EXPECT_EQ(fakes[0]->Tests("http://main.example"), 1);
  EXPECT_TRUE(fakes[0]->saw_deadline);

  // Close ends a test in flight.
  auto slow = MakeFakes({"slower"});
  slow[0]->block = true;
  // Far beyond the 10 s of RunFor, so only Close can end the test in time.
  o.timeout = 1h;
  auto hc2 = NewHealthCheck(Proxies(slow), o);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Spawned before the check, because Check returns only when the blocked test has ended, and
    // that needs the Close from this task.
    Spawn(CloseWhenStarted(hc2, slow[0]));
    co_await hc2->Check();
  }));
  EXPECT_TRUE(slow[0]->ended_by_context);
}

TEST(HealthCheck, PeriodicLoopLazyAndTouched) {
  struct Case {
    bool lazy, touch;
    int want_tests;  // after the first check and two ticks
    bool want_skip_line;
  };
  const Case cases[] = {
      {true, false, 1, true},    // never touched: only the first check
      {true, true, 3, false},    // touched before each tick
      {false, false, 3, false},  // not lazy: every tick
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTime>();
    auto fakes = MakeFakes({"a"});
    auto hc = NewHealthCheck(Proxies(fakes), Opts("http://main.example", 10s, c.lazy, t));
    LogLines logs;
    bool ended = false;
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Spawn(ProcessUntilClosed(hc, &ended));
      {
        // Both conditions are needed: the first check runs in a task of its own, so it may finish
        // before or after the loop reaches its first sleep.
        std::function<bool()> cond = [&] { return logs.Count("Finish A Health Checking") == 1 && t->waits == 1; };
        co_await Eventually(cond);
      }
      for (int tick = 1; tick <= 2; ++tick) {
        t->Advance(10s);  // also past the 1 s window
        // The touch comes after the advance, so its age is zero at the tick. The other way round
        // it would be 10 s old, a full interval, and the tick would be skipped.
        if (c.touch) hc->Touch();
        t->ticks.NotifyOne();
        {
          // The loop sleeps once more after handling a tick, so the count is 2 after the first and
          // 3 after the second. Waiting for it keeps the next tick from coming while the loop is
          // still busy.
          std::function<bool()> cond = [&] { return t->waits == tick + 1; };
          co_await Eventually(cond);
        }
      }
      hc->Close();
      {
        // No tick is sent after Close, so the loop can only end because the closed context ends
        // its sleep.
        std::function<bool()> cond = [&] { return ended; };
        co_await Eventually(cond);
      }
    })) << c.lazy << c.touch;
    // The first check is not subject to the lazy rule, so the count is 1 when both ticks are
    // skipped and 1 + 2 = 3 when both run.
    EXPECT_EQ(fakes[0]->Tests("http://main.example"), c.want_tests) << c.lazy << c.touch;
    EXPECT_EQ(logs.Has("Skip once health check because we are lazy"), c.want_skip_line) << c.lazy << c.touch;
  }
}

TEST(HealthCheck, TouchOlderThanIntervalSkips) {
  auto t = std::make_shared<FakeTime>();
  auto fakes = MakeFakes({"a"});
  auto hc = NewHealthCheck(Proxies(fakes), Opts("http://main.example", 10s, true, t));
  LogLines logs;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(ProcessUntilClosed(hc, nullptr));
    {
      std::function<bool()> cond = [&] { return logs.Count("Finish A Health Checking") == 1 && t->waits == 1; };
      co_await Eventually(cond);
    }
    // Touched at 1000 s and ticked at 1010 s with an interval of 10 s: the age equals the
    // interval, which is the boundary of the lazy rule, so only the first check remains in the
    // count.
    hc->Touch();
    t->Advance(10s);  // a touch exactly one interval old counts as unused
    t->ticks.NotifyOne();
    {
      std::function<bool()> cond = [&] { return t->waits == 2; };
      co_await Eventually(cond);
    }
    hc->Close();
  }));
  EXPECT_EQ(fakes[0]->Tests("http://main.example"), 1);
  EXPECT_TRUE(logs.Has("Skip once health check because we are lazy"));
}

}  // namespace healthcheck_test
}  // namespace engine::adapter::provider
