/*
 * Sets the realtime clock through clock_settime and splits a time into the UTC fields of a
 * Windows-style record. Both start from nanoseconds since 1970, and a refused write comes back as
 * an error built from errno.
 */
#include <time.h>

#include <cerrno>

#include "core/engine/ntp/ntp/clock.h"

namespace engine::ntp::ntp {

SystemTimeRecord ToSystemTimeRecord(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ns / 1000000000);
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need flooring: -1 ns gives sec 0 and rem
  // -1, corrected to sec -1 and rem 999999999, which is 999 ms.
  if (rem < 0) {
    rem += 1000000000;
    sec--;
  }
  tm u;
  gmtime_r(&sec, &u);
  return {static_cast<uint16_t>(u.tm_year + 1900), static_cast<uint16_t>(u.tm_mon + 1), 0,
          static_cast<uint16_t>(u.tm_mday),        static_cast<uint16_t>(u.tm_hour),    static_cast<uint16_t>(u.tm_min),
          static_cast<uint16_t>(u.tm_sec),         static_cast<uint16_t>(rem / 1000000)};
}

namespace {
class RealtimeWriter final : public ClockWriter {
 public:
  Result<void> SetSystemTime(SystemTime t) override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) return SysError("clock_settime", std::error_code(errno, std::generic_category()));
    return Ok();
  }
};
}  // namespace

std::shared_ptr<ClockWriter> SystemClockWriter() { return std::make_shared<RealtimeWriter>(); }

}  // namespace engine::ntp::ntp
