/*
 * Connects back to the client, turns the lines it sends into actions and writes replies and events
 * to it. startServer dials with a blocking connect, then on the loop publishes a Writer through
 * current(), spawns writeLoop and stays in readLoop, which spawns a handler for each decoded
 * action. Output from Send and SendEvent is posted to the loop, pushed into the LineQueue and
 * written by writeLoop, so the Writer is touched on the loop alone and needs no lock. When
 * readLoop ends, later lines are discarded and the engine is stopped.
 */
#include "core/app/link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "core/app/dispatch.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/log/log.h"

namespace engine::app {

namespace link_detail {

using Socket = boost::asio::generic::stream_protocol::socket;

// The link's writer side; lives on the loop.
struct Writer {
  explicit Writer(Socket* s) : socket(s) {}
  Socket* socket;
  LineQueue queue;
  WaitQueue wake;
  WaitQueue drained;
  // Set while a popped line is being sent. The queue may already be empty then, so Flush needs
  // this to wait for the last line.
  bool writing = false;
  bool closed = false;
};

Writer*& current() {
  static Writer* w = nullptr;
  return w;
}

// Keeps going after closed is set until the queue is empty, so lines accepted earlier are still
// popped; their writes may then fail without effect.
awaitable<void> writeLoop(Writer* w) {
  for (;;) {
    while (w->queue.Empty() && !w->closed) {
      // Said once the client has caught up; the warning is itself an event when logs are
      // forwarded, and there is room for it now.
      if (uint64_t dropped = w->queue.TakeDropped())
        log::Warnln("[APP] client link: %d events dropped while the client was not reading", dropped);
      // The warning may have put a line in the queue, so it is checked again before sleeping.
      if (!w->queue.Empty()) break;
      w->drained.NotifyAll();
      (void)co_await w->wake.Wait();
    }
    if (w->queue.Empty()) break;
    std::string line = w->queue.Pop();
    w->writing = true;
    // A failed write is not reported: the read loop ends on its next read.
    (void)co_await boost::asio::async_write(*w->socket, boost::asio::buffer(line),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    w->writing = false;
  }
  w->drained.NotifyAll();
}

// The blocking dial runs before the loop does anything else.
int dial(const std::string& address, std::string* failure) {
  int fd = -1;
  if (IsDecimal(address)) {
    const std::string text = "127.0.0.1:" + address;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good port.
    errno = 0;
    long port = std::strtol(address.c_str(), &end, 10);
    // IsDecimal lets signs through: "+80" dials port 80, while "-1" and "70000" stop here.
    if (errno != 0 || port < 0 || port > 65535) {
      *failure = "dial tcp: address " + text + ": invalid port";
      return -1;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The text is built before close, which could overwrite errno.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *failure = "dial tcp " + text + ": connect: " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed struct supplies: with Linux's 108-byte
  // sun_path, 107 bytes fit and 108 do not.
  if (address.size() >= sizeof sa.sun_path) {
    *failure = "dial unix " + address + ": connect: invalid argument";
    return -1;
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *failure = "dial unix " + address + ": connect: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

awaitable<void> readLoop(Socket* socket) {
  std::string pending;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(boost::asio::buffer(buf),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    // Bytes kept from earlier reads hold no line feed, so the search starts at the new ones: with
    // 6 kept, at index 6.
    size_t from = pending.size();
    pending.append(buf, n);
    bool stop = false;
    size_t start = 0;
    for (size_t nl = pending.find('\n', from); nl != std::string::npos; nl = pending.find('\n', start)) {
      // The view includes the line feed, which JSON takes as whitespace. The Action owns copies,
      // so erasing from pending later does not affect a running handler. A blank line fails to
      // parse and ends the link.
      auto action = DecodeAction(std::string_view(pending).substr(start, nl + 1 - start));
      start = nl + 1;
      if (!action) {
        stop = true;
        break;
      }
      Spawn(handleAction(std::move(*action)));
    }
    if (stop) break;
    pending.erase(0, start);
  }
}

}  // namespace link_detail

bool IsDecimal(std::string_view arg) {
  size_t i = 0;
  if (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) i = 1;
  if (i == arg.size()) return false;
  for (; i < arg.size(); i++) {
    if (arg[i] < '0' || arg[i] > '9') return false;
  }
  return true;
}

std::optional<Action> DecodeAction(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  Action a;
  if (j.is_null()) return a;
  if (!j.is_object()) return std::nullopt;
  for (auto& [key, value] : j.items()) {
    if (key == "id" || key == "method") {
      // A null id or method stays empty, whereas a null data is stored as JSON null and so differs
      // from a missing one.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      (key == "id" ? a.id : a.method) = value.get<std::string>();
    } else if (key == "data") {
      a.data = value;
    }
  }
  return a;
}

std::string JSONString(std::string_view text) {
  common::structure::JSONWriter w;
  w.String(text);
  return w.Take();
}

std::string ActionResult::Json() const {
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("method");
  w.String(method);
  w.Key("data");
  w.Raw(data);
  w.Key("code");
  w.Int(code);
  w.EndObject();
  return w.Take();
}

void ActionResult::send() const { Send(Json()); }

bool LineQueue::Push(std::string line, bool event) {
  if (event && bytes_ >= event_bound_) {
    dropped_++;
    return false;
  }
  // Counted before the move, which leaves the string's size unspecified. The test above looks at
  // the bytes held before this line, so one event can overshoot the bound.
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  return true;
}

std::string LineQueue::Pop() {
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= line.size();
  return line;
}

void ActionResult::successText(std::string_view text) { success(JSONString(text)); }
void ActionResult::successBool(bool b) { success(b ? "true" : "false"); }

namespace {
void Queue(std::string bytes, bool event) {
  bytes.push_back('\n');
  Dispatch([line = std::move(bytes), event]() mutable {
    auto* w = link_detail::current();
    if (!w || w->closed) return;
    if (w->queue.Push(std::move(line), event)) w->wake.NotifyOne();
  });
}
}  // namespace

void Send(std::string bytes) { Queue(std::move(bytes), false); }
void SendEvent(std::string bytes) { Queue(std::move(bytes), true); }

void sendMessage(std::string_view type, std::string data_json) {
  common::structure::JSONWriter m;
  m.BeginObject();
  m.Key("type");
  m.String(type);
  m.Key("data");
  m.Raw(data_json);
  m.EndObject();
  SendEvent(ActionResult{"", "message", m.Take(), 0}.Json());
}

awaitable<void> Flush() {
  // The queued sends are posted to the loop: let them land first.
  co_await Yield();
  auto* w = link_detail::current();
  while (w && !w->closed && (w->writing || !w->queue.Empty())) {
    (void)co_await w->drained.Wait();
    w = link_detail::current();
  }
}

int startServer(std::string address) {
  std::string failure;
  int fd = link_detail::dial(address, &failure);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  RunUntilComplete(std::function<awaitable<void>()>([fd]() -> awaitable<void> {
    // dial returns a bare descriptor, so the family is read back from it to choose the Asio
    // protocol.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int protocol = ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP;
    // Both live until the process ends: tasks still running then are abandoned with them.
    auto* socket =
        new link_detail::Socket(Loop(), boost::asio::generic::stream_protocol(ss.ss_family, protocol), fd);
    auto* writer = new link_detail::Writer(socket);
    link_detail::current() = writer;
    Spawn(link_detail::writeLoop(writer));
    co_await link_detail::readLoop(socket);
    // Set before the wake, so that writeLoop sees it and leaves instead of waiting again.
    writer->closed = true;
    writer->wake.NotifyAll();
    boost::system::error_code ec;
    // With the error_code overloads a peer that has already gone raises no exception, and
    // stopEngine still runs.
    socket->shutdown(link_detail::Socket::shutdown_both, ec);
    socket->close(ec);
    co_await stopEngine();
  }));
  return 0;
}

}  // namespace engine::app
