/*
 * Holds the process-wide keep-alive settings and turns them into socket options. The setters store
 * into atomics, and Write copies the current values into a dialer's or listener's record, so later
 * changes do not reach records already filled. Options translates a record into setsockopt values,
 * which Apply then sets on a socket in order.
 */
#include "core/engine/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace engine::component::keepalive {

namespace {
std::atomic<int64_t> idle_ns{0};
std::atomic<int64_t> interval_ns{0};
std::atomic<bool> disabled{false};

Error Errno(std::string_view op) { return SysError(op, std::error_code(errno, std::generic_category())); }

// The TCP options take whole seconds and reject 0. Zero or less becomes the fallback, 200 ms
// becomes 1, and 2.9 s is cut to 2.
int Seconds(Duration d, Duration fallback) {
  if (d <= Duration::zero()) d = fallback;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

KeepAliveConfig CurrentConfig() {
  // Count 0 makes Options write the default of 9; -1 makes it leave the count alone.
  return KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), SupportTCPKeepAliveCount() ? 0 : -1};
}

void Write(KeepAliveSettings& s) {
  if (DisableKeepAlive()) {
    s.period = Duration(-1);
    s.config = KeepAliveConfig{};
    return;
  }
  s.config = CurrentConfig();
}
}  // namespace

void SetKeepAliveIdle(Duration d) { idle_ns.store(d.count()); }
void SetKeepAliveInterval(Duration d) { interval_ns.store(d.count()); }
void SetDisableKeepAlive(bool off) { disabled.store(off); }
Duration KeepAliveIdle() { return Duration(idle_ns.load()); }
Duration KeepAliveInterval() { return Duration(interval_ns.load()); }
bool DisableKeepAlive() { return disabled.load(); }

bool SupportTCPKeepAliveCount() {
  static const bool supported = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // Linux has taken TCP_KEEPCNT for a long time
    int one = 1;
    // Only ENOPROTOOPT means the option is unknown; another error says nothing about support.
    bool ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
    close(fd);
    return ok;
  }();
  return supported;
}

void SetNetDialer(KeepAliveSettings& d) { Write(d); }
void SetNetListenConfig(KeepAliveSettings& l) { Write(l); }

size_t Options(const KeepAliveSettings& s, SocketOption (&out)[kMaxOptions]) {
  int on = (s.period < Duration::zero() || !s.config.enable) ? 0 : 1;
  size_t n = 0;
  out[n++] = {SOL_SOCKET, SO_KEEPALIVE, on};
  // With probes off the timings have no effect, so only SO_KEEPALIVE is written.
  if (!on) return n;
  out[n++] = {IPPROTO_TCP, TCP_KEEPIDLE, Seconds(s.config.idle, kDefaultIdle)};
  out[n++] = {IPPROTO_TCP, TCP_KEEPINTVL, Seconds(s.config.interval, kDefaultInterval)};
  if (s.config.count >= 0) out[n++] = {IPPROTO_TCP, TCP_KEEPCNT, s.config.count == 0 ? kDefaultCount : s.config.count};
  return n;
}

Duration FirstProbeAfter(const KeepAliveSettings& s) {
  // The same condition as in Options, so both agree on when probes are off.
  if (s.period < Duration::zero() || !s.config.enable) return Duration::max();
  return std::chrono::seconds(Seconds(s.config.idle, kDefaultIdle));
}

Result<void> Apply(int fd, const KeepAliveSettings& s) {
  SocketOption opts[kMaxOptions];
  size_t n = Options(s, opts);
  for (size_t i = 0; i < n; i++) {
    // Stops at the first failure; options set before it remain on the socket.
    if (setsockopt(fd, opts[i].level, opts[i].name, &opts[i].value, sizeof opts[i].value) != 0)
      return Errno("setsockopt");
  }
  return Ok();
}

}  // namespace engine::component::keepalive
