// The session bus as the client finds it before its first window. The window's thread makes
// D-Bus calls (the appearance settings, the tray, the portals) and a connection to the bus
// waits for the bus's answer without a time limit: a bus that takes connections but never
// answers would hold the start for good. Such a bus is told apart before the first call and
// the process is pointed at an address that fails at once, so the desktop integration the bus
// carries is off rather than the client stuck.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zup::startup {

// A local socket of the bus: a file, or a name in the abstract namespace.
struct BusSocket {
  std::string name;
  bool abstract = false;
  bool operator==(const BusSocket&) const = default;
};

// The socket a bus address leads to first, as the D-Bus library tries them: the first
// address of the list, when it is a local one ("unix:path=", "unix:abstract=",
// "unix:runtime=yes"), with its percent escapes undone. No address at all means the bus of the
// runtime folder, "<runtime>/bus". None for other transports (tcp, launchers) and for an
// address that cannot be read: those are left to the library.
std::optional<BusSocket> sessionBusSocket(std::string_view address, std::string_view runtimeDir);

enum class BusAnswer {
  // Nothing listens there (no such socket, refused): the library fails at once too.
  none,
  // The bus began its side of the authentication (or closed the connection) in time.
  answered,
  // The connection or the bus's first reply did not come within the time.
  silent,
};

// Connects and opens the authentication exchange as a client does, then closes.
BusAnswer probeBus(const BusSocket& socket, std::chrono::milliseconds within);

// The address that makes every D-Bus connection of the process fail at once.
inline constexpr const char* kDisabledBusAddress = "disabled:";

// Looks at the session bus of this process's environment; when it is silent for `within`,
// sets DBUS_SESSION_BUS_ADDRESS to kDisabledBusAddress. Gives the line for the start-up log,
// empty when nothing was changed. Call it before anything in the process uses D-Bus.
std::string guardSessionBus(std::chrono::milliseconds within);

}  // namespace zup::startup
