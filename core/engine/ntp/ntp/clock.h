#pragma once
// Writing the system clock, behind a small layer so that tests use a fake and never the
// machine's clock.

#include <cstdint>
#include <memory>

#include "core/engine/common/errors/errors.h"

namespace engine::ntp::ntp {

class ClockWriter {
 public:
  virtual ~ClockWriter() = default;
  virtual Result<void> SetSystemTime(SystemTime t) = 0;
};

// Windows' system-time record: the UTC fields, day of week left 0, milliseconds rounded down.
struct SystemTimeRecord {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
  friend bool operator==(const SystemTimeRecord&, const SystemTimeRecord&) = default;
};
SystemTimeRecord ToSystemTimeRecord(SystemTime t);

// The platform's writer: SetSystemTime on Windows, clock_settime elsewhere (both need the
// right to change the time).
std::shared_ptr<ClockWriter> SystemClockWriter();

}  // namespace engine::ntp::ntp
