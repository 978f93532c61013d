/*
 * Provides local stream sockets for the control API: a listener on a socket file, accepted and
 * dialled sockets wrapped as Conn, and pipe names mapped to socket files. A LocalConn and its
 * suspended operations share one ConnState, which has a Direction for reads and another for writes
 * to enforce deadlines. ListenNamedPipe checks the descriptor text, resolves the name to a path
 * and then listens through ListenUnix. None of this state is locked, so calls on one connection or
 * listener must not run on several threads at once.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/hub/route/local_socket.h"

namespace engine::hub::route {

namespace local_socket_detail {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
// Errors come back as values next to the byte count instead of being thrown, so the loops below
// can tell an abort from a real failure.
constexpr auto kAwaitLocal = asio::as_tuple(asio::use_awaitable);

Error Sys(std::string_view op, int code) { return SysError(op, std::error_code(code, std::generic_category())); }

// One direction's deadline: a timer that cancels the pending operation when it passes.
struct Direction {
  explicit Direction(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  asio::cancellation_signal sig;
  SteadyTime deadline = kNoDeadline;
  bool pending = false;
  bool Expired() const { return deadline != kNoDeadline && SteadyClock::now() >= deadline; }
  void Arm() {
    if (deadline == kNoDeadline) return;
    timer.expires_at(deadline);
    timer.async_wait([this](boost::system::error_code ec) {
      // A cancelled wait arrives with an error and does nothing. The check of pending covers a
      // timer that had already fired when its operation finished.
      if (!ec && pending) sig.emit(asio::cancellation_type::total);
    });
  }
  // Also works while an operation is suspended: a deadline already past cancels it at once, a
  // later one restarts the timer, and kNoDeadline leaves it waiting without a limit.
  void Set(SteadyTime t) {
    deadline = t;
    timer.cancel();
    if (!pending) return;
    if (Expired()) {
      sig.emit(asio::cancellation_type::total);
    } else {
      Arm();
    }
  }
};

// Held through shared_ptr so that a suspended Read or Write keeps the socket, timers and signals
// alive even when the LocalConn is gone.
struct ConnState {
  explicit ConnState(local::socket s) : sock(std::move(s)), rd(Loop()), wr(Loop()) {}
  local::socket sock;
  Direction rd, wr;
  bool closed = false;
  std::string path;
};

class LocalConn final : public Conn {
 public:
  explicit LocalConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  ~LocalConn() override {
    if (!s_->closed) (void)Close();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // This copy, not the object, is used after each suspension, since the LocalConn may have been
    // destroyed meanwhile. Its destructor closes the state, so the loop then ends with
    // ErrNetClosing.
    auto s = s_;
    if (b.empty()) co_return size_t{0};
    for (;;) {
      if (s->closed) co_return ErrNetClosing;
      if (s->rd.Expired()) co_return ErrDeadlineExceeded;
      // There is one flag and one cancellation slot per direction, so at most one Read may be
      // outstanding at a time; the same holds for Write.
      s->rd.pending = true;
      s->rd.Arm();
      auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(b.data(), b.size()),
                                                      asio::bind_cancellation_slot(s->rd.sig.slot(), kAwaitLocal));
      s->rd.pending = false;
      s->rd.timer.cancel();
      if (!ec) co_return n;
      // An abort doesn't tell its cause, so the loop starts over: the checks at its top report a
      // close or a passed deadline, and if the deadline was moved on in the meantime the read is
      // simply issued again.
      if (ec == asio::error::operation_aborted) continue;
      if (ec == asio::error::eof) co_return ErrEOF;
      co_return Sys("read", ec.value());
    }
  }

  // Returns once all bytes are taken, however the kernel splits them: if 4 of 10 go first, the
  // next round offers the other 6. On an error the count already sent is not reported.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto s = s_;
    size_t done = 0;
    while (done < b.size()) {
      if (s->closed) co_return ErrNetClosing;
      if (s->wr.Expired()) co_return ErrDeadlineExceeded;
      s->wr.pending = true;
      s->wr.Arm();
      auto [ec, n] = co_await s->sock.async_write_some(asio::buffer(b.data() + done, b.size() - done),
                                                       asio::bind_cancellation_slot(s->wr.sig.slot(), kAwaitLocal));
      s->wr.pending = false;
      s->wr.timer.cancel();
      // Added before the error is looked at, so that bytes taken before an abort are not sent
      // twice.
      done += n;
      if (!ec || ec == asio::error::operation_aborted) continue;
      co_return Sys("write", ec.value());
    }
    co_return done;
  }

  Result<void> Close() override {
    if (s_->closed) return ErrNetClosing;
    // Set before the socket is closed, so that operations woken by the close find it and return
    // ErrNetClosing. A second Close gets the same error.
    s_->closed = true;
    boost::system::error_code ec;
    s_->sock.close(ec);
    s_->rd.timer.cancel();
    s_->wr.timer.cancel();
    s_->rd.sig.emit(asio::cancellation_type::terminal);
    s_->wr.sig.emit(asio::cancellation_type::terminal);
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr::Host("unix", s_->path, 0); }
  // Each peer is reported as "@", so this address can't tell clients apart.
  NetAddr RemoteAddr() const override { return NetAddr::Host("unix", "@", 0); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    s_->rd.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    s_->wr.Set(t);
    return Ok();
  }
  // Ends the sending half alone: the peer reads end of file, while this side can still receive.
  Result<void> CloseWrite() override {
    boost::system::error_code ec;
    s_->sock.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) return Sys("shutdown", ec.value());
    return Ok();
  }

 private:
  std::shared_ptr<ConnState> s_;
};

// Takes over a descriptor that is already bound and listening; the acceptor owns it from then on.
class UnixListener final : public LocalListener {
 public:
  UnixListener(int fd, std::string path) : acceptor_(Loop()), path_(std::move(path)) {
    boost::system::error_code ec;
    acceptor_.assign(local(), fd, ec);
  }
  ~UnixListener() override { (void)Close(); }

  awaitable<Result<ConnPtr>> Accept() override {
    for (;;) {
      if (closed_) co_return ErrNetClosing;
      // Asio is used just to wait for readiness. The accept is done by hand so that close-on-exec
      // and non-blocking mode are set in the same call that creates the descriptor.
      auto [ec] = co_await acceptor_.async_wait(local::acceptor::wait_read, kAwaitLocal);
      // Checked again because Close may have run during the wait; the caller then gets
      // ErrNetClosing instead of the raw abort error.
      if (closed_) co_return ErrNetClosing;
      if (ec) co_return Sys("accept", ec.value());
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // The client may be gone again by the time of the accept, or a signal may interrupt it.
        // Neither concerns the listener, so it waits for the next connection.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        co_return Sys("accept", errno);
      }
      local::socket sock(Loop());
      boost::system::error_code aec;
      sock.assign(local(), fd, aec);
      // When assign fails the socket object does not own the descriptor, so it has to be closed
      // here or it would leak.
      if (aec) {
        ::close(fd);
        continue;
      }
      auto state = std::make_shared<ConnState>(std::move(sock));
      state->path = path_;
      co_return ConnPtr(std::make_shared<LocalConn>(std::move(state)));
    }
  }
  // The socket file stays on disk after this; a later ListenUnix on the same path removes it.
  Result<void> Close() override {
    if (closed_) return ErrNetClosing;
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    return Ok();
  }
  std::string Path() const override { return path_; }

 private:
  local::acceptor acceptor_;
  std::string path_;
  bool closed_ = false;
};

bool FillAddr(const std::string& path, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // The path must leave room for a closing zero, which the memset supplies. sun_path has 108 bytes
  // on Linux, so 107 is the longest path accepted.
  if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

// --- the security descriptor's text form -----------------------------------------------

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

// Cuts the text into pairs, so "CIOI" is checked as "CI" and "OI" and "CIO" fails for its odd
// length. Empty text passes, which lets an entry leave its flags out.
bool TwoLetterRun(std::string_view s, std::initializer_list<std::string_view> set) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    if (!OneOf(s.substr(i, 2), set)) return false;
  }
  return true;
}

bool ValidSID(std::string_view s) {
  static const std::initializer_list<std::string_view> aliases = {
      "AA", "AC", "AN", "AO", "AP", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY", "DA", "DC",
      "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA", "LA", "LG", "LS", "LU", "LW",
      "ME", "MP", "MS", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RA", "RC", "RD", "RE", "RM", "RO",
      "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "UD", "WD", "WR"};
  if (OneOf(s, aliases)) return true;
  if (s.substr(0, 4) != "S-1-") return false;
  s.remove_prefix(4);
  // True while the last character was a digit, so each dash needs a number before it and the text
  // must end in one. "S-1-5-18" passes; "S-1-5-" and "S-1--5" do not.
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

bool ValidGUID(std::string_view s) {
  // The two object fields of an entry are optional, so empty counts as valid.
  if (s.empty()) return true;
  static constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (shape[i] == '-' ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool ValidRights(std::string_view s) {
  // Refused here because the pair check below would let empty text through.
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (char c : s.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    // Ten characters are "0x" and eight hex digits, the most a 32-bit mask can hold.
    return s.size() <= 10;
  }
  return TwoLetterRun(s, {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC", "LC", "SW", "LO",
                          "DT", "CR", "FA", "FR", "FW", "FX", "KA", "KR", "KW", "KX", "NR", "NW", "NX"});
}

// Checks one entry without its parentheses. "A;;GA;;;OW" splits into "A", "", "GA", "", "" and
// "OW": type, flags, rights, two object fields and account.
Result<void> ValidACE(std::string_view ace) {
  std::array<std::string_view, 6> f;
  size_t n = 0;
  while (true) {
    size_t semi = ace.find(';');
    // Tested before storing, so that a seventh field is reported instead of written past the
    // array.
    if (n == f.size()) return Errorf("ace (%s): too many fields", std::string(ace));
    f[n++] = ace.substr(0, semi);
    if (semi == std::string_view::npos) break;
    ace.remove_prefix(semi + 1);
  }
  if (n != f.size()) return NewError("ace: want six fields");
  if (!OneOf(f[0], {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML", "SP"}))
    return Errorf("ace: unknown type %q", std::string(f[0]));
  if (!TwoLetterRun(f[1], {"CI", "OI", "NP", "IO", "ID", "SA", "FA"}))
    return Errorf("ace: bad flags %q", std::string(f[1]));
  if (!ValidRights(f[2])) return Errorf("ace: bad rights %q", std::string(f[2]));
  if (!ValidGUID(f[3]) || !ValidGUID(f[4])) return NewError("ace: bad object type");
  if (!ValidSID(f[5])) return Errorf("ace: bad account %q", std::string(f[5]));
  return Ok();
}

Result<void> ValidACL(std::string_view acl) {
  size_t open = acl.find('(');
  // The flags are what stands before the first parenthesis, or the whole text when there is none.
  // In "P(A;;GA;;;OW)" that is "P". A list without flags or entries passes.
  std::string_view flags = acl.substr(0, open);
  while (!flags.empty()) {
    if (flags.starts_with("NO_ACCESS_CONTROL")) {
      flags.remove_prefix(17);
    } else if (flags.starts_with("AI") || flags.starts_with("AR")) {
      flags.remove_prefix(2);
    } else if (flags.starts_with("P")) {
      flags.remove_prefix(1);
    } else {
      return Errorf("bad access list flags %q", std::string(flags));
    }
  }
  if (open == std::string_view::npos) return Ok();
  acl.remove_prefix(open);
  while (!acl.empty()) {
    if (acl.front() != '(') return NewError("access list: text between entries");
    size_t close = acl.find(')');
    if (close == std::string_view::npos) return NewError("access list: unterminated entry");
    // The view passed on leaves out both parentheses: for "(A;;GA;;;OW)" close is 11, so ten
    // characters from index 1 are checked.
    if (auto r = ValidACE(acl.substr(1, close - 1)); !r) return r.error();
    acl.remove_prefix(close + 1);
  }
  return Ok();
}

}  // namespace local_socket_detail

Result<std::unique_ptr<LocalListener>> ListenUnix(const std::string& path, unsigned mode) {
  using namespace local_socket_detail;
  sockaddr_un sa;
  if (!FillAddr(path, &sa)) return Errorf("listen unix %s: invalid socket path", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Wrap(Sys("socket", errno), "listen unix %s", path);
  // The socket file is made owner-only from its first moment; the mode asked for follows.
  mode_t old = ::umask(0177);
  // The umask turns 0777 into 0600 for the new file. It applies to the whole process, so it is put
  // back right after the bind, whether that worked or not.
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved at once because the calls that follow, close above all, may overwrite errno.
  int bind_errno = errno;
  ::umask(old);
  if (b != 0) {
    ::close(fd);
    return Wrap(Sys("bind", bind_errno), "listen unix %s", path);
  }
  if (::listen(fd, 128) != 0) {
    // From the bind on a socket file exists, so the failure paths from here remove it as well as
    // closing the descriptor.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Wrap(Sys("listen", e), "listen unix %s", path);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Wrap(Sys("chmod", e), "listen unix %s", path);
  }
  return std::unique_ptr<LocalListener>(std::make_unique<UnixListener>(fd, path));
}

awaitable<Result<ConnPtr>> DialUnix(std::string path) {
  using namespace local_socket_detail;
  local::socket sock(Loop());
  auto [ec] = co_await sock.async_connect(local::endpoint(path), kAwaitLocal);
  if (ec) co_return Wrap(Sys("connect", ec.value()), "dial unix %s", path);
  auto state = std::make_shared<ConnState>(std::move(sock));
  state->path = path;
  co_return ConnPtr(std::make_shared<LocalConn>(std::move(state)));
}

// Splits the text into parts that start with O:, G:, D: or S: and checks each by its kind.
// "O:BAD:(A;;GA;;;OW)" gives the account "BA", ending where "D:" starts at index 4, and then an
// access list with one entry.
Result<void> ParseSDDL(std::string_view sddl) {
  using namespace local_socket_detail;
  if (sddl.empty()) return NewError("sddl: empty security descriptor");
  auto marker = [](std::string_view s, size_t i) {
    return i + 1 < s.size() && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
  };
  size_t i = 0;
  while (i < sddl.size()) {
    if (!marker(sddl, i)) return Errorf("sddl: malformed security descriptor %q", std::string(sddl));
    char kind = sddl[i];
    size_t start = i + 2, end = start;
    int depth = 0;
    // A marker counts just outside parentheses, so letters and colons within an entry can't start
    // a new part. An unclosed parenthesis runs to the end of the text and is then refused by
    // ValidACL.
    while (end < sddl.size() && (depth > 0 || !marker(sddl, end))) {
      if (sddl[end] == '(') depth++;
      if (sddl[end] == ')') depth--;
      end++;
    }
    std::string_view body = sddl.substr(start, end - start);
    Result<void> r = Ok();
    if (kind == 'O' || kind == 'G') {
      if (!ValidSID(body)) r = Errorf("bad account %q", std::string(body));
    } else {
      r = ValidACL(body);
    }
    if (!r) return Wrap(r.error(), "sddl: malformed security descriptor %q", std::string(sddl));
    i = end;
  }
  return Ok();
}

Result<std::string> NamedPipePath(std::string_view name) {
  static constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (!name.starts_with(prefix)) return NewError("windows namedpipe must start with \"\\\\.\\pipe\\\"");
  std::string_view rest = name.substr(prefix.size());
  // What remains must be one plain file name, so that the result stays within the pipe folder; a
  // zero byte would cut the path short in the system calls.
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return Errorf("invalid pipe name %q", std::string(name));
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset.
  std::string base = runtime && *runtime ? runtime : "/tmp";
  std::string dir = base + "/zup-pipe-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Wrap(local_socket_detail::Sys("mkdir", errno), "pipe folder %s", dir);
  struct stat st;
  // An existing folder passes the mkdir above, so its kind and owner are checked here. lstat looks
  // at a link itself, so a link is refused even when it leads to a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Errorf("pipe folder %s is not a folder of this user", dir);
  std::string file;
  // Pipe names may hold backslashes, so for user 1000 with the temporary folder "\\.\pipe\a\b"
  // becomes "/tmp/zup-pipe-1000/a_b".
  for (char c : rest) file.push_back(c == '\\' ? '_' : c);
  return dir + "/" + file;
}

Result<std::unique_ptr<LocalListener>> ListenNamedPipe(std::string_view name) {
  const char* env = std::getenv("LISTEN_NAMEDPIPE_SDDL");
  std::string sddl = env && *env ? env : std::string(kDefaultPipeSDDL);
  // The descriptor is checked for its form but not turned into permissions: whatever it grants,
  // the socket file gets mode 0600. Malformed text stops the listen before NamedPipePath makes the
  // folder.
  if (auto r = ParseSDDL(sddl); !r) return r.error();
  auto path = NamedPipePath(name);
  if (!path) return path.error();
  return ListenUnix(*path, 0600);
}

}  // namespace engine::hub::route
