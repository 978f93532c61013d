#pragma once
// The process-wide TCP keep-alive settings, written into every outbound dialer and inbound
// listen configuration. Every value is set on the socket explicitly (15 s idle, 15 s
// interval, 9 probes unless configured), so sockets behave the same whatever the system's
// defaults are.

#include <chrono>

#include "core/engine/common/errors/errors.h"

namespace engine::component::keepalive {

inline constexpr Duration kDefaultIdle = std::chrono::seconds(15);
inline constexpr Duration kDefaultInterval = std::chrono::seconds(15);
inline constexpr int kDefaultCount = 9;

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
void SetDisableKeepAlive(bool off);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();
// Whether the system takes a per-socket probe count; probed once.
bool SupportTCPKeepAliveCount();

struct KeepAliveConfig {
  bool enable = false;
  Duration idle{};      // 0: 15 s
  Duration interval{};  // 0: 15 s
  int count = 0;        // 0: 9 probes; -1: the system's count
};

// What a dialer or listen configuration carries; a period of -1 means probes off.
struct KeepAliveSettings {
  Duration period{};
  KeepAliveConfig config;
};

// The current settings into a dialer's or listen configuration's record.
void SetNetDialer(KeepAliveSettings& d);
void SetNetListenConfig(KeepAliveSettings& l);

// One socket option as Apply sets it.
struct SocketOption {
  int level;
  int name;
  int value;
};
inline constexpr size_t kMaxOptions = 4;
// The options Apply sets, in its order; the count is returned. A caller that sets several
// options at once (the dialer) takes them from here.
size_t Options(const KeepAliveSettings& s, SocketOption (&out)[kMaxOptions]);

// How long a connection stays idle before its first probe; Duration::max() with probes off.
Duration FirstProbeAfter(const KeepAliveSettings& s);

// Writes the settings onto a TCP socket.
Result<void> Apply(int fd, const KeepAliveSettings& s);

}  // namespace engine::component::keepalive
