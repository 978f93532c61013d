/*
 * Plays the service control manager on Linux with a signal, an eventfd and a status file. The
 * dispatcher matches the environment's service name against the table, blocks SIGTERM, starts the
 * entry on a second thread and then polls on the calling thread until that entry returns. The
 * entry registers its handler and reports its status from its own thread, so the name, path,
 * handler and context they share are kept under one mutex. The dispatcher has to run first,
 * because registration and status reports fail while the name is empty.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "helper/src/service/windows/service_control.h"

namespace zup::helper {
namespace {

constexpr ServiceStatusHandle kHandle = 1;

engine::Error Errno(std::string_view op) { return engine::SysError(op, std::error_code(errno, std::system_category())); }

class LinuxServiceControlManager final : public ServiceControlManager {
 public:
  engine::Result<void> StartServiceCtrlDispatcher(const ServiceTableEntry* table) override {
    const char* marker = std::getenv(kServiceNameVariable);
    if (!marker) return ServiceError(kErrorFailedServiceControllerConnect);
    const ServiceTableEntry* entry = nullptr;
    for (auto* e = table; e->lpServiceName; ++e) {
      // The scan goes on after a match, so of two entries with the same name the later one is
      // taken.
      if (Utf8FromUtf16(e->lpServiceName) == marker) entry = e;
    }
    if (!entry || !entry->lpServiceProc) return ServiceError(kErrorFailedServiceControllerConnect);
    {
      std::lock_guard lock(mu_);
      // Set before the service thread exists, because the entry's first call, the registration, is
      // checked against this name.
      name_ = entry->lpServiceName;
      const char* status = std::getenv(kServiceStatusVariable);
      status_path_ = status ? status : "";
    }

    // The stop signal is taken from a signalfd on this thread; it is blocked before the
    // service thread starts, so every thread inherits the mask and none takes it.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    int sfd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    int efd = ::eventfd(0, EFD_CLOEXEC);
    if (sfd < 0 || efd < 0) {
      // The error is built before the descriptors are closed, since close may overwrite errno.
      auto err = Errno("signalfd");
      if (sfd >= 0) ::close(sfd);
      if (efd >= 0) ::close(efd);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return err;
    }
    std::u16string arg0 = entry->lpServiceName;
    char16_t* argv[] = {arg0.data(), nullptr};
    std::thread service([&] {
      entry->lpServiceProc(1, argv);
      // Wakes the poll below once the entry has returned; without it the loop would wait for ever.
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
      // A poll broken off by a signal is simply tried again.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        [[maybe_unused]] auto n = ::read(sfd, &info, sizeof info);
        HandlerFunctionEx handler;
        void* context;
        {
          std::lock_guard lock(mu_);
          // Copied under the lock and called after it is released: a handler that reports its
          // status takes mu_ again, and the mutex is not recursive.
          handler = handler_;
          context = context_;
        }
        if (handler) {
          handler(kServiceControlStop, 0, nullptr, context);
        } else {
          // With no handler registered yet, the blocked SIGTERM would have no effect, so the
          // process is ended here.
          ExitProcess(0);
        }
      }
      if (fds[1].revents & POLLIN) break;
    }
    service.join();
    ::close(sfd);
    ::close(efd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {};
  }

  engine::Result<ServiceStatusHandle> RegisterServiceCtrlHandlerEx(const char16_t* name, HandlerFunctionEx handler,
                                                                  void* context) override {
    std::lock_guard lock(mu_);
    if (name_.empty() || !name || name_ != name) return ServiceError(kErrorServiceDoesNotExist);
    handler_ = handler;
    context_ = context;
    return kHandle;
  }

  engine::Result<void> SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    if (handle != kHandle || name_.empty()) return ServiceError(6);
    // Without a status file the report succeeds and nothing is written.
    if (status_path_.empty()) return {};
    std::string text = "Name " + Utf8FromUtf16(name_) + "\n";
    auto field = [&](const char* key, uint64_t v) { text += std::string(key) + " " + std::to_string(v) + "\n"; };
    field("dwServiceType", s.dwServiceType);
    field("dwCurrentState", s.dwCurrentState);
    field("dwControlsAccepted", s.dwControlsAccepted);
    field("dwWin32ExitCode", s.dwWin32ExitCode);
    field("dwServiceSpecificExitCode", s.dwServiceSpecificExitCode);
    field("dwCheckPoint", s.dwCheckPoint);
    field("dwWaitHint", s.dwWaitHint);
    field("ProcessId", static_cast<uint64_t>(::getpid()));
    // Written beside its place and moved over it, so a reader never sees half a report.
    const std::string tmp = status_path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Errno("open " + tmp);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands on the left so that it runs even after a failed or short write.
    ok = ::close(fd) == 0 && ok;
    if (!ok) return Errno("write " + tmp);
    if (::rename(tmp.c_str(), status_path_.c_str()) != 0) return Errno("rename " + tmp);
    return {};
  }

  void ExitProcess(uint32_t code) override { ::_exit(static_cast<int>(code)); }

 private:
  std::mutex mu_;
  std::u16string name_;
  std::string status_path_;
  HandlerFunctionEx handler_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace

ServiceControlManager& SystemServiceControlManager() {
  // Allocated once and never deleted, so a service thread can still use it while static objects
  // are destroyed.
  static auto* scm = new LinuxServiceControlManager();
  return *scm;
}

}  // namespace zup::helper
