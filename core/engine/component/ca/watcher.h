#pragma once
// Watches files for changes (written, replaced, removed) and calls back on its own thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::ca {

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> files, std::function<void()> on_change);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  struct Shared;
  FileWatcher() = default;
  static void Run(std::shared_ptr<Shared> s);
  // Shared with the thread, which may outlive us when the last holder drops us from inside
  // the callback.
  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace engine::component::ca

namespace engine::component::ca {

// A value loaded from files and reloaded whenever one of them changes. A reload that fails
// keeps the value held before (on_failure reports it). The file is read and parsed outside
// the lock, so readers never wait on the disk. Without a watcher the value stays as loaded.
template <class T>
class WatchedValue {
 public:
  using Loader = std::function<Result<T>()>;

  static std::shared_ptr<WatchedValue> Fixed(T value) {
    auto w = std::make_shared<WatchedValue>(Private{});
    w->value_ = std::move(value);
    return w;
  }
  static std::shared_ptr<WatchedValue> Watch(T value, std::vector<std::string> files, Loader load,
                                             std::function<void(const Error&)> on_failure) {
    auto w = Fixed(std::move(value));
    w->load_ = std::move(load);
    w->on_failure_ = std::move(on_failure);
    std::weak_ptr<WatchedValue> weak = w;
    auto watcher = FileWatcher::Start(std::move(files), [weak] {
      if (auto v = weak.lock()) v->Reload();
    });
    if (watcher) w->watcher_ = std::move(*watcher);
    return w;
  }

  T Get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  bool Watching() const { return watcher_ != nullptr; }
  // Reloads finished so far (kept or replaced); waits up to timeout for one past `seen`.
  uint64_t WaitReload(uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(reload_mu_);
    reload_cv_.wait_for(lock, timeout, [&] { return reloads_ > seen; });
    return reloads_;
  }

  struct Private {};
  explicit WatchedValue(Private) {}

 private:
  void Reload() {
    auto fresh = load_();
    if (!fresh) {
      if (on_failure_) on_failure_(fresh.error());
    } else {
      std::unique_lock lock(mu_);
      value_ = std::move(*fresh);
    }
    std::lock_guard lock(reload_mu_);
    reloads_++;
    reload_cv_.notify_all();
  }

  mutable std::shared_mutex mu_;
  T value_{};
  Loader load_;
  std::function<void(const Error&)> on_failure_;
  mutable std::mutex reload_mu_;
  mutable std::condition_variable reload_cv_;
  uint64_t reloads_ = 0;
  std::unique_ptr<FileWatcher> watcher_;  // last: stopped before the rest goes
};

}  // namespace engine::component::ca
