/*
 * Turns inotify events on the directories of the watched files into on_change calls from one
 * thread. Start fills a Shared block with the descriptors, the watch list and the callback, and
 * the thread holds its own reference, so the block lasts until both the FileWatcher and Run have
 * let go. Run sleeps in poll on inotify and on an eventfd, which the destructor writes to end the
 * loop.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/engine/component/ca/watcher.h"

namespace engine::component::ca {

struct FileWatcher::Shared {
  int inotify_fd = -1;
  int stop_fd = -1;
  std::vector<std::pair<int, std::string>> watched;  // directory watch, file name
  std::function<void()> on_change;
  ~Shared() {
    if (inotify_fd >= 0) close(inotify_fd);
    if (stop_fd >= 0) close(stop_fd);
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> files, std::function<void()> on_change) {
  auto s = std::make_shared<Shared>();
  s->on_change = std::move(on_change);
  s->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->inotify_fd < 0) return SysError("inotify_init", std::error_code(errno, std::generic_category()));
  s->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stop_fd < 0) return SysError("eventfd", std::error_code(errno, std::generic_category()));
  // Editors and deployments replace files by renaming over them, so the directory is watched.
  for (const auto& f : files) {
    std::filesystem::path p(f);
    std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    int wd = inotify_add_watch(s->inotify_fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
    if (wd < 0) return SysError("inotify_add_watch", std::error_code(errno, std::generic_category()));
    // Adding a directory twice yields the same wd, so files in one directory are told apart by
    // name.
    s->watched.emplace_back(wd, p.filename().string());
  }
  std::unique_ptr<FileWatcher> w(new FileWatcher());
  w->s_ = s;
  w->thread_ = std::thread([s] { Run(s); });
  return w;
}

FileWatcher::~FileWatcher() {
  uint64_t one = 1;
  (void)!write(s_->stop_fd, &one, sizeof one);
  // A thread cannot join itself. Once detached, Run returns from the callback and finds stop_fd
  // readable at its next poll.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void FileWatcher::Run(std::shared_ptr<Shared> s) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{s->inotify_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    bool changed = false;
    // Empties the non-blocking queue before calling back, so a burst of events costs one
    // on_change.
    for (;;) {
      ssize_t n = read(s->inotify_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? ev->name : "";
        for (const auto& [wd, file] : s->watched)
          if (wd == ev->wd && name == file) changed = true;
        // ev->len counts the name's padding too, so it, not the string's length, leads to the next
        // event.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (changed) s->on_change();
  }
}

}  // namespace engine::component::ca
