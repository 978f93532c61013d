#pragma once
// The NTP service: queries the server at once and then every interval, publishes the
// measured offset, and when asked writes the server's time into the system clock (until the
// first refused write).

#include <memory>
#include <mutex>
#include <string>

#include "core/engine/common/runtime/context.h"
#include "core/engine/ntp/ntp/clock.h"
#include "core/engine/ntp/ntp/sntp.h"

namespace engine::ntp::ntp {

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(NetAddr server, DatagramDialer dialer, Duration interval, bool sync_system_time,
          std::shared_ptr<ClockWriter> clock, Duration query_timeout = std::chrono::seconds(5));

  void Start();
  // Ends the loop; it does not wait for an exchange already under way.
  void Stop();

  // One synchronisation with up to three queries.
  awaitable<Result<void>> update();
  bool SyncSystemTime() const { return syncSystemTime_; }

 private:
  awaitable<void> loopUpdate();

  NetAddr server_;
  DatagramDialer dialer_;
  Duration interval_;
  Duration query_timeout_;
  Context ctx_;
  CancelFunc cancel_;
  bool syncSystemTime_;
  std::shared_ptr<ClockWriter> clock_;
};

// Replaces the running service. An empty server text or an interval (minutes) below 1
// leaves none running. An empty dialer means a direct socket.
void ReCreateNTPService(std::string server, int64_t interval_minutes, DatagramDialer dialer, bool write_to_system);
// The writer services made from now on use; the platform's by default.
void SetClockWriter(std::shared_ptr<ClockWriter> clock);

}  // namespace engine::ntp::ntp
