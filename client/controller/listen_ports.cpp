/*
 * Tests each configured port by opening a listening socket on it and closing it again, so the port
 * is free for the engine afterwards. The first failure ends the search and carries the system's
 * text into the notice.
 */
#include "client/controller/listen_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zup::controller {

namespace {

// An empty text when the port can be bound for listening, else the system's reason. The
// same socket options as the engine's listeners: an address in TIME_WAIT is free to them.
std::string bindFailure(std::int64_t port, bool everyAddress) {
  // Zero and out-of-range values count as not taken. The range check also protects the 16-bit cast
  // below, where 65536 would become 0.
  if (port <= 0 || port > 65535) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing is known about the port, so none is reported.
  if (fd < 0) return {};
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  std::string reason;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    // Read before the close, which may change errno.
    reason = std::strerror(errno);
  }
  ::close(fd);
  return reason;
}

}  // namespace

std::optional<TakenPort> firstTakenPort(const models::OrvexConfig& settings) {
  // The order decides which port is named when several are taken: mixedPort comes first.
  const std::vector<std::pair<const char*, std::int64_t>> ports = {{"mixedPort", settings.mixedPort()},
                                                                   {"port", settings.port()},
                                                                   {"socksPort", settings.socksPort()},
                                                                   {"redirPort", settings.redirPort()},
                                                                   {"tproxyPort", settings.tproxyPort()}};
  for (const auto& [name, port] : ports) {
    std::string reason = bindFailure(port, settings.allowLan());
    if (!reason.empty()) return TakenPort{name, port, std::move(reason)};
  }
  return std::nullopt;
}

std::string takenPortMessage(const TakenPort& taken) {
  return "The proxy did not start: port " + std::to_string(taken.port) + " (" + taken.name +
         ") cannot be opened: " + taken.reason +
         ". Another program may be using it; close that program or choose another port in the network settings.";
}

}  // namespace zup::controller
