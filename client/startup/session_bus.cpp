/*
 * Finds out whether the session bus answers, and turns the process away from one that stays mute.
 * guardSessionBus reads the environment, sessionBusSocket turns the address into a socket, and
 * probeBus connects to it and sends the start of the authentication. One deadline covers
 * connecting, sending and waiting for the reply. Only a silent bus changes the environment; an
 * unreadable address, a refusal or an answer leaves it alone.
 */
#include "client/startup/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zup::startup {

namespace {

using Clock = std::chrono::steady_clock;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value of an address with its %XX escapes undone; none when an escape is cut or bad.
std::optional<std::string> Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must lie inside the value. In "bad%2" the escape is at 3 and the size is 5, so 3
    // + 2 >= 5 gives none; in "%2c" 2 is below 3, and the result is a comma.
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = HexValue(value[i + 1]);
    const int lo = HexValue(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Milliseconds left until `end`, at least 0.
int Left(Clock::time_point end) {
  // Less than a millisecond rounds down to 0, which makes poll return at once. A negative number
  // must not get through, since poll would then wait without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until `end`; false when the time ran out first.
bool WaitFor(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // The time left is worked out again on each pass, so signals that interrupt poll cannot
    // stretch the wait past `end`.
    const int n = ::poll(&p, 1, Left(end));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the error
  }
}

// Closes the descriptor on each of probeBus's many ways out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<BusSocket> sessionBusSocket(std::string_view address, std::string_view runtimeDir) {
  const auto runtimeBus = [&]() -> std::optional<BusSocket> {
    // Without this check an unset folder would lead to "/bus" at the root of the file system.
    if (runtimeDir.empty()) return std::nullopt;
    return BusSocket{.name = std::string(runtimeDir) + "/bus", .abstract = false};
  };
  if (address.empty()) return runtimeBus();
  const std::string_view first = address.substr(0, address.find(';'));
  const size_t colon = first.find(':');
  if (colon == std::string_view::npos || first.substr(0, colon) != "unix") return std::nullopt;
  std::string_view rest = first.substr(colon + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, eq);
    // The pairs are split before the escapes are undone, so an escaped comma stays inside its
    // value. A bad escape in any pair ahead of the path rejects the whole address.
    std::optional<std::string> value = Unescape(pair.substr(eq + 1));
    if (!value) return std::nullopt;
    if (key == "path") return BusSocket{.name = std::move(*value), .abstract = false};
    if (key == "abstract") return BusSocket{.name = std::move(*value), .abstract = true};
    if (key == "runtime" && *value == "yes") return runtimeBus();
  }
  return std::nullopt;
}

BusAnswer probeBus(const BusSocket& socket, std::chrono::milliseconds within) {
  const Clock::time_point end = Clock::now() + within;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = socket.abstract ? 1 : 0;
  // The name must fit sun_path, 108 bytes on Linux, along with the leading zero byte of an
  // abstract name or the closing one of a path.
  if (socket.name.empty() || socket.name.size() + offset >= sizeof(addr.sun_path)) return BusAnswer::none;
  std::memcpy(addr.sun_path + offset, socket.name.data(), socket.name.size());
  // An abstract name is delimited by this length, so zero bytes counted after it would become part
  // of the name. On Linux, where sun_path starts at 2, the abstract name "ab" gives 2 + 1 + 2 = 5
  // and the path "/a" gives 2 + 0 + 2 + 1 = 5.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socket.name.size() +
                                             (socket.abstract ? 0 : 1));
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return BusAnswer::none;
  // A local listener whose queue is full refuses a non-blocking connect with EAGAIN; the
  // library's blocking connect would wait for room.
  for (;;) {
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (!WaitFor(fd.fd, POLLOUT, end)) return BusAnswer::silent;
      int error = 0;
      socklen_t size = sizeof(error);
      // A writable socket only means that the connect has ended; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return BusAnswer::none;
      break;
    }
    if (errno != EAGAIN) return BusAnswer::none;
    // The connect is tried again every 10 ms. A queue still full at the deadline counts as silent,
    // because a blocking connect would be stuck there too.
    if (Left(end) == 0) return BusAnswer::silent;
    ::usleep(10000);
  }
  // The client's first bytes: a zero byte, then the EXTERNAL mechanism with the user's number
  // in hexadecimal ASCII.
  std::string hello("\0AUTH EXTERNAL ", 15);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each digit is sent as the two hexadecimal digits of its character code: user 1000 becomes
  // 31303030.
  for (char digit : std::to_string(::getuid())) {
    hello += kHex[(digit >> 4) & 0xf];
    hello += kHex[digit & 0xf];
  }
  hello += "\r\n";
  size_t sent = 0;
  while (sent < hello.size()) {
    // MSG_NOSIGNAL makes a closed connection an error result; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd.fd, hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd.fd, POLLOUT, end)) return BusAnswer::silent;
    } else {
      return BusAnswer::answered;  // closed by the bus: the library fails at once as well
    }
  }
  // The reply is not read. Bytes and a closed connection both make the socket readable, and either
  // one means the library would not wait.
  if (!WaitFor(fd.fd, POLLIN, end)) return BusAnswer::silent;
  return BusAnswer::answered;
}

std::string guardSessionBus(std::chrono::milliseconds within) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string_view given = address != nullptr ? address : "";
  std::optional<BusSocket> socket = sessionBusSocket(given, runtime != nullptr ? runtime : "");
  if (!socket || probeBus(*socket, within) != BusAnswer::silent) return {};
  // Copied before setenv, because `given` looks into the environment's own storage, which that
  // call may replace.
  const std::string named = given.empty() ? socket->name : std::string(given);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kDisabledBusAddress, 1);
  return "the session bus at " + named + " did not answer within " + std::to_string(within.count()) +
         " ms: the client runs without it (no tray, portals or desktop appearance)";
}

}  // namespace zup::startup
