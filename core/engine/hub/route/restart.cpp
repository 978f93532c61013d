#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/engine/common/errors/gofmt.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/route/restart.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/log/log.h"

namespace engine::hub::route {

namespace restart_detail {

RestartExec& ExecSlot() {
  static auto* fn = new RestartExec();
  return *fn;
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink /proc/self/exe", std::error_code(errno, std::generic_category()));
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

// Every descriptor above the standard three is closed by the exec, so the new image holds
// nothing of the old one (the client link, listeners, the cache file's lock).
void CloseOnExecAll() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < max; fd++) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The same process image again, in place: the same process id and arguments, so the client
// that started this core recognises it when it dials back.
Error ExecInPlace(const std::string& path, const std::vector<std::string>& args) {
  CloseOnExecAll();
  std::vector<char*> argv;
  std::string argv0 = path;
  argv.push_back(argv0.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(path.c_str(), argv.data());
  return SysError("exec " + path, std::error_code(errno, std::generic_category()));
}

awaitable<void> restartExecutable(std::string path) {
  co_await executor::Shutdown();
  std::vector<std::string> args = ProcessArgs();
  log::Infoln("restarting: %q %s", path, QuoteArgs(args));
  RestartExec exec = ExecSlot();
  Error err = exec ? exec(path, args) : ExecInPlace(path, args);
  // A failed start ends the process as a fatal log would.
  log::Errorln("restarting: %s", err.Message());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

awaitable<void> restart(Request&, ResponseWriter& w) {
  Result<std::string> path = ExecutablePath();
  if (!path) {
    RenderError(w, 500, newError(Sprintf("getting path: %s", path.error().Message())));
    co_return;
  }
  RenderJSONText(w, 0, R"({"status":"ok"})");
  (void)co_await w.Flush();
  Spawn(restartExecutable(*path));
}

}  // namespace restart_detail

std::string QuoteArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += Sprintf("%q", args[i]);
  }
  return out + "]";
}

void SetRestartExec(RestartExec fn) { restart_detail::ExecSlot() = std::move(fn); }

Result<std::string> CurrentExecutablePath() { return restart_detail::ExecutablePath(); }
awaitable<void> RestartExecutable(std::string path) { return restart_detail::restartExecutable(std::move(path)); }

void restartRouter(RouteTable& t) { t.Add("POST", "/restart", restart_detail::restart); }

}  // namespace engine::hub::route
