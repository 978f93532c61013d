/*
 * Keeps the published clock offset fresh: a coroutine per service queries the server, stores the
 * offset, writes the system clock if asked, and sleeps until the next round. ReCreateNTPService
 * stops the last service before starting another, with one mutex guarding that pointer and the
 * shared clock writer. Stopping only cancels the context; the loop sets the offset to zero as it
 * leaves.
 */
#include "core/engine/ntp/ntp/service.h"

#include <time.h>

#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"

namespace engine::ntp::ntp {
namespace {

// "2024-05-01 13:45:10 +0800" in the local zone.
std::string LocalTimeText(SystemTime t) {
  time_t sec = std::chrono::system_clock::to_time_t(t);
  tm l;
  localtime_r(&sec, &l);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &l);
  return buf;
}

struct PackageState {
  std::mutex mu;
  std::shared_ptr<Service> last;
  std::shared_ptr<ClockWriter> clock;
};
// Allocated once and never deleted, so it stays valid during static destruction at exit.
PackageState& State() {
  static auto* s = new PackageState();
  return *s;
}

}  // namespace

Service::Service(NetAddr server, DatagramDialer dialer, Duration interval, bool sync_system_time,
                 std::shared_ptr<ClockWriter> clock, Duration query_timeout)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(interval),
      query_timeout_(query_timeout),
      syncSystemTime_(sync_system_time),
      clock_(std::move(clock)) {
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is %t", syncSystemTime_);
  // The coroutine's own parameter keeps the service alive until the loop ends, even after it was
  // replaced. shared_from_this requires that a shared_ptr already owns the service.
  Spawn(ctx_, [](std::shared_ptr<Service> self) -> awaitable<void> { co_await self->loopUpdate(); }(shared_from_this()));
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
}

awaitable<void> Service::loopUpdate() {
  auto next = SteadyClock::now();
  while (!ctx_.Done()) {
    auto r = co_await update();
    if (!r) log::Warnln("Sync time failed: %s", r.error());
    next += interval_;
    auto now = SteadyClock::now();
    // Rounds follow a fixed schedule, but missed ones are not made up: with a 60 s interval, a
    // round of 75 s leaves next 15 s in the past, so it moves to now.
    if (next < now) next = now;
    auto slept = co_await Sleep(ctx_, next - now);
    if (!slept) break;
  }
  SetOffset(std::chrono::nanoseconds(0));
}

awaitable<Result<void>> Service::update() {
  Result<QueryResult> res = Error();
  for (int i = 0; i < 3; i++) {
    res = co_await Query(ctx_, dialer_, server_, query_timeout_);
    if (res) break;
    // A stop during the query counts as success, so loopUpdate logs no failure for it.
    if (ctx_.Done()) co_return Ok();
  }
  if (!res) co_return res.error();
  auto offset = res->offset;
  if (offset > offset.zero()) {
    log::Infoln("System clock is behind NTP time by %s", FormatDuration(offset));
  } else if (offset < offset.zero()) {
    log::Infoln("System clock is ahead of NTP time by %s", FormatDuration(-offset));
  }
  SetOffset(offset);
  if (syncSystemTime_) {
    auto w = clock_ ? clock_->SetSystemTime(res->time) : Result<void>(NewError("no clock writer"));
    if (!w) {
      log::Errorln("Write time to system: %s", w.error());
      // One refusal ends the writing for the life of this service; later rounds still publish the
      // offset.
      syncSystemTime_ = false;
    } else {
      log::Infoln("Sync system time success: %s", LocalTimeText(res->time));
    }
  }
  co_return Ok();
}

void SetClockWriter(std::shared_ptr<ClockWriter> clock) {
  std::lock_guard l(State().mu);
  State().clock = std::move(clock);
}

void ReCreateNTPService(std::string server, int64_t interval_minutes, DatagramDialer dialer, bool write_to_system) {
  auto& st = State();
  std::lock_guard l(st.mu);
  // Stopped before the checks below, so an empty or unparsable server also ends the previous
  // service.
  if (st.last) st.last->Stop();
  if (server.empty() || interval_minutes <= 0) return;
  auto addr = NetAddr::Parse("udp", server);
  if (!addr) {
    log::Warnln("Sync time failed: %s", addr.error());
    return;
  }
  if (!dialer) dialer = DirectDialer();
  if (!st.clock) st.clock = SystemClockWriter();
  st.last = std::make_shared<Service>(*addr, std::move(dialer), std::chrono::minutes(interval_minutes), write_to_system,
                                      st.clock);
  st.last->Start();
}

}  // namespace engine::ntp::ntp
