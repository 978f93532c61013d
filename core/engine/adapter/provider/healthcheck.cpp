/*
 * Runs URL tests over a set of proxies, once when Process starts and then on a ticker. A tick that
 * is not skipped goes through Check and singleDo_ to Run, which copies the proxy list and the
 * registered URLs under mu_, has execute spawn one TestOne for each matching proxy, and waits
 * until the shared TestGroup is empty. RegisterHealthCheckTask adds URLs, and Touch leaves the
 * time stamp that a lazy check needs before it tests. Tasks take shared_from_this, so the object
 * must be held by a shared_ptr. Close cancels ctx_, which ends the ticker.
 */
#include "core/engine/adapter/provider/healthcheck.h"

#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/log/log.h"

namespace engine::adapter::provider {
namespace healthcheck_detail {

// The added 1 keeps 0 free to mean never touched, even for a clock that starts at its epoch;
// Process takes the 1 off again.
int64_t Stamp(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() + 1;
}

}  // namespace healthcheck_detail

// Holds the spawner while ten tests are in flight and lets the run wait for all of them.
struct HealthCheck::TestGroup {
  int inflight = 0;
  WaitQueue slots;
  WaitQueue done;
};

// Parts are cut at the backquote, trimmed and dropped when blank, so HK, a backquote, spaces, a
// backquote and US|JP give HK and US|JP.
std::vector<std::string> SplitFilters(std::string_view filter) {
  std::vector<std::string> out;
  filter = common::utils::TrimSpace(filter);
  if (filter.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t at = filter.find('`', start);
    std::string_view part = common::utils::TrimSpace(filter.substr(start, at == std::string_view::npos ? at : at - start));
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, Options options)
    : url_(std::move(options.url)),
      proxies_(std::move(proxies)),
      interval_(options.interval),
      lazy_(options.lazy),
      expectedStatus_(std::move(options.expected_status)),
      timeout_(options.timeout),
      clock_(std::move(options.clock)),
      singleDo_(std::chrono::seconds(1), clock_.now) {
  std::tie(ctx_, ctxCancel_) = WithCancel(Context::Background());
}

HealthCheck::~HealthCheck() { ctxCancel_(); }

SteadyTime HealthCheck::Now() const { return clock_.now ? clock_.now() : SteadyClock::now(); }

bool HealthCheck::Auto() const {
  std::lock_guard lk(mu_);
  return interval_ != Duration::zero();
}

Duration HealthCheck::Interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

// A run in progress keeps the copy it took; the new list counts from the next run.
void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lk(mu_);
  proxies_ = std::move(proxies);
}

void HealthCheck::Touch() { lastTouch_.store(healthcheck_detail::Stamp(Now())); }

void HealthCheck::Close() { ctxCancel_(); }

std::map<std::string, std::set<std::string>> HealthCheck::ExtraFilters() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [url, opt] : extra_) out[url] = opt.filters;
  return out;
}

// A URL that is blank or equal to the main one is ignored. For a URL already registered only the
// filters are merged in; its first expected status stays.
void HealthCheck::RegisterHealthCheckTask(std::string url, StatusRanges expected_status, std::string filter,
                                          unsigned interval_s) {
  std::string_view trimmed = common::utils::TrimSpace(url);
  if (trimmed.empty() || trimmed == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::string key(trimmed);
  std::lock_guard lk(mu_);
  // An interval already set wins over later ones. Process returns when it finds zero, so a check
  // without an interval must get it here before Process starts if it is to tick.
  if (interval_ == Duration::zero()) interval_ = std::chrono::seconds(interval_s);
  auto it = extra_.find(key);
  if (it != extra_.end()) {
    for (auto& f : SplitFilters(filter)) it->second.filters.insert(std::move(f));
    log::Debugln("health check url: %s exists", key);
    return;
  }
  extraOption opt;
  opt.expectedStatus = std::move(expected_status);
  for (auto& f : SplitFilters(filter)) opt.filters.insert(std::move(f));
  extra_.emplace(std::move(key), std::move(opt));
}

namespace healthcheck_detail {

awaitable<void> CheckTask(std::shared_ptr<HealthCheck> self) { co_await self->Check(); }

awaitable<Result<void>> DefaultSleep(Context ctx, Duration d) { co_return co_await Sleep(ctx, d); }

}  // namespace healthcheck_detail

awaitable<void> HealthCheck::Process() {
  auto self = shared_from_this();
  Context ctx = ctx_;
  Spawn(ctx, healthcheck_detail::CheckTask(self));
  // Without an interval there is nothing to tick for (and a zero period would spin).
  if (Interval() == Duration::zero()) co_return;
  // A ticker: ticks come every interval from the start; ticks missed while a check ran are
  // dropped, as a ticker's are.
  SteadyTime next = Now() + Interval();
  for (;;) {
    Duration wait = std::max(next - Now(), Duration::zero());
    Result<void> slept = Ok();
    if (clock_.sleep) {
      slept = co_await clock_.sleep(ctx, wait);
    } else {
      slept = co_await Sleep(ctx, wait);
    }
    if (!slept || ctx.Done()) co_return;
    const Duration interval = Interval();
    const SteadyTime now = Now();
    // With an interval of 10 s and a check that runs from 10 s to 35 s, the tick due at 20 s fires
    // at 35 s; next would be 30 s, already past, so it becomes 45 s.
    next += interval;
    if (next <= now) next = now + interval;
    const int64_t touched = lastTouch_.load();
    // A touched value of 0 means never touched. With an interval of 300 s, a touch 299 s ago lets
    // the check run and one 300 s ago skips it.
    if (lazy_ && (touched == 0 || now - SteadyTime(std::chrono::nanoseconds(touched - 1)) >= interval)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await Check();
  }
}

awaitable<void> HealthCheck::Check() {
  auto self = shared_from_this();
  {
    // Run locks mu_ itself, so this lock has to end before the await below.
    std::lock_guard lk(mu_);
    if (proxies_.empty()) co_return;
  }
  auto run = [self] { return self->Run(); };
  auto done = co_await singleDo_.Do(run);
  (void)done;
}

awaitable<Result<bool>> HealthCheck::Run() {
  auto self = shared_from_this();
  const std::string id = common::utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", id);
  std::vector<constant::ProxyPtr> proxies;
  std::map<std::string, extraOption> extra;
  {
    // Tests work on copies, so mu_ is not held while they wait and SetProxies can go on meanwhile.
    std::lock_guard lk(mu_);
    proxies = proxies_;
    extra = extra_;
  }
  auto group = std::make_shared<TestGroup>();
  co_await execute(group, proxies, url_, id, expectedStatus_, {});
  for (const auto& [url, opt] : extra) {
    std::vector<std::string> filters(opt.filters.begin(), opt.filters.end());
    co_await execute(group, proxies, url, id, opt.expectedStatus, std::move(filters));
  }
  // execute returns when its last test is spawned, not finished, so the run waits here for the
  // rest.
  while (group->inflight > 0) {
    Result<void> woke = co_await group->done.Wait();
    (void)woke;
  }
  log::Debugln("Finish A Health Checking {%s}", id);
  co_return true;
}

awaitable<void> HealthCheck::execute(std::shared_ptr<TestGroup> group, std::vector<constant::ProxyPtr> proxies,
                                     std::string url, std::string id, StatusRanges expected,
                                     std::vector<std::string> filters) {
  url = std::string(common::utils::TrimSpace(url));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
    co_return;
  }
  RegexpPtr filter;
  if (!filters.empty()) {
    std::string joined;
    // HK and US become HK|US, so a proxy needs to match just one filter.
    for (const auto& f : filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    auto compiled = Regexp::Compile(joined);
    // Each filter was compiled on its own when it was registered; an alternation of valid
    // expressions that still fails matches nothing rather than everything.
    if (!compiled) co_return;
    filter = *compiled;
  }
  auto self = shared_from_this();
  for (const auto& proxy : proxies) {
    if (filter && !filter->MatchString(proxy->Name())) continue;
    // The group is shared by all URLs of the run, so the limit holds across them. The count is
    // checked again after a wake-up.
    while (group->inflight >= kHealthCheckParallelism) {
      Result<void> woke = co_await group->slots.Wait();
      (void)woke;
    }
    // Counted before the spawn, so Run cannot see zero while a spawned test has yet to start.
    group->inflight++;
    Spawn(ctx_, TestOne(self, group, proxy, url, id, expected));
  }
}

awaitable<void> HealthCheck::TestOne(std::shared_ptr<HealthCheck> self, std::shared_ptr<TestGroup> group,
                                     constant::ProxyPtr proxy, std::string url, std::string id,
                                     StatusRanges expected) {
  // Runs also when the task is torn down, so the run never waits for a test that is gone.
  struct Release {
    std::shared_ptr<TestGroup> g;
    ~Release() {
      // The count goes down before the wake-ups, so a woken waiter sees the free place.
      g->inflight--;
      g->slots.NotifyOne();
      if (g->inflight == 0) g->done.NotifyAll();
    }
  } release{group};
  auto [ctx, cancel] = WithTimeout(self->ctx_, self->timeout_);
  log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, id);
  Result<uint16_t> got = co_await proxy->URLTest(ctx, url, expected);
  (void)got;
  log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", proxy->Name(), url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
  cancel();
}

// A timeout of 0 becomes 5000 ms. Without a URL the interval is cleared, so Auto is false until a
// registered task brings one.
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheck::Options options) {
  if (options.timeout == Duration::zero()) options.timeout = std::chrono::milliseconds(5000);
  if (options.url.empty()) {
    options.interval = Duration::zero();
    options.expected_status.clear();
  }
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(options));
}

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeout_ms,
                              unsigned interval_s, bool lazy, StatusRanges expected_status) {
  HealthCheck::Options o;
  o.url = std::move(url);
  o.timeout = std::chrono::milliseconds(timeout_ms);
  o.interval = std::chrono::seconds(interval_s);
  o.lazy = lazy;
  o.expected_status = std::move(expected_status);
  return NewHealthCheck(std::move(proxies), std::move(o));
}

}  // namespace engine::adapter::provider
