#pragma once
// Fetcher keeps one provider's content loaded and fresh: first from the provider's local file,
// else from a bundled copy, else through its vehicle; afterwards on a timer (HTTP) or when
// the file changes (file vehicles). Content whose MD5 digest equals the loaded one is neither
// parsed nor stored again, and failed pulls come back sooner through a back-off.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/component/ca/watcher.h"
#include "core/engine/component/slowdown/backoff.h"
#include "core/engine/log/log.h"

namespace engine::adapter::provider {

// An open copy of a provider's content inside an archive.
class BundleMember {
 public:
  virtual ~BundleMember() = default;
  virtual Result<std::string> ReadAll() = 0;
  virtual Result<SystemTime> ModTime() = 0;
  virtual Result<void> Close() = 0;
};
// Opens the member anew on every call (blocking: the fetcher calls it on the blocking pool).
using BundleFile = std::function<Result<std::unique_ptr<BundleMember>>()>;

namespace detail {
// Sets the file's access and modification times; failures are ignored.
void Touch(const std::string& path, SystemTime t);
// The whole file, or none when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path);
bool Exists(const std::string& path);
}  // namespace detail

template <class T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
 public:
  using Parser = std::function<Result<T>(std::string_view)>;
  using OnUpdate = std::function<void(const T&)>;
  struct Loaded {
    std::optional<T> content;  // none when nothing new was applied
    bool same = false;
  };

  Fetcher(std::string name, Duration interval, VehiclePtr vehicle, BundleFile bundle, Parser parser,
          OnUpdate on_update)
      : name_(std::move(name)),
        vehicle_(std::move(vehicle)),
        bundleFile_(std::move(bundle)),
        parser_(std::move(parser)),
        interval_(interval),
        onUpdate_(std::move(on_update)) {
    std::tie(ctx_, ctxCancel_) = WithCancel(Context::Background());
    backoff_.Factor = 2;
    backoff_.Jitter = false;
    backoff_.Min = std::min<Duration>(interval, std::chrono::seconds(10));
    backoff_.Max = interval;
  }
  ~Fetcher() { ctxCancel_(); }

  const std::string& Name() const { return name_; }
  provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  std::optional<SystemTime> UpdatedAt() const {
    std::lock_guard lk(mu_);
    return updatedAt_;
  }
  uint64_t BackoffAttempts() const { return backoff_.attempt.load(); }

  // The first load; starts the pull loop or the file watcher.
  awaitable<Result<std::optional<T>>> Initial() {
    auto self = this->shared_from_this();
    const std::string path = vehicle_->Path();
    if (detail::Exists(path)) {
      auto mtime = ModTime(path);
      auto read = [path] { return detail::ReadFileBytes(path); };
      std::optional<std::string> bytes = co_await RunBlocking(read);
      // A file that exists but cannot be read is a failed load, not an empty one: the bundle
      // and the network come next.
      if (bytes) {
        auto load = [self, &bytes] { return self->LoadBuf(bytes, Hash(bytes), false); };
        Result<Loaded> res = co_await RunBlocking(load);
        SetUpdatedAt(mtime);
        if (res) {
          auto started = StartPullLoop(OlderThanInterval(mtime));
          if (!started) co_return started.error();
          co_return std::move(res->content);
        }
      }
    }
    if (bundleFile_) {
      struct Opened {
        Result<std::unique_ptr<BundleMember>> member = NewError("not opened");
        std::optional<std::string> bytes;
        std::optional<SystemTime> mtime;
      };
      auto open = [bundle = bundleFile_] {
        Opened o;
        o.member = bundle();
        if (!o.member) return o;
        if (auto b = (*o.member)->ReadAll()) o.bytes = std::move(*b);
        if (auto t = (*o.member)->ModTime()) o.mtime = *t;
        return o;
      };
      Opened opened = co_await RunBlocking(open);
      if (!opened.member) {
        log::Warnln("[Provider] %s read bundle file error: %s", name_, opened.member.error().Message());
      } else {
        auto load = [self, &opened] { return self->LoadBuf(opened.bytes, Hash(opened.bytes), true); };
        Result<Loaded> res = co_await RunBlocking(load);
        SetUpdatedAt(opened.mtime);
        (void)(*opened.member)->Close();
        if (res) {
          log::Infoln("[Provider] %s extract successful from bundle file", name_);
          auto started = StartPullLoop(OlderThanInterval(opened.mtime));
          if (!started) co_return started.error();
          co_return std::move(res->content);
        }
        log::Warnln("[Provider] %s read bundle file error: %s", name_, res.error().Message());
      }
    }
    Result<Loaded> up = co_await Update();
    auto started = StartPullLoop(false);
    if (!started) co_return started.error();
    if (!up) co_return up.error();
    co_return std::move(up->content);
  }

  // One pull through the vehicle.
  awaitable<Result<Loaded>> Update() {
    auto self = this->shared_from_this();
    HashType old;
    {
      std::lock_guard lk(mu_);
      old = hash_;
    }
    Result<VehicleRead> got = co_await vehicle_->Read(ctx_, old);
    if (!got) {
      backoff_.AddAttempt();
      co_return got.error();
    }
    const bool write = vehicle_->Type() != VehicleType::File;
    auto load = [self, &got, write] { return self->LoadBuf(got->content, got->hash, write); };
    co_return co_await RunBlocking(load);
  }

  // Content pushed from outside, taken as if it had been fetched (and always stored).
  awaitable<Result<Loaded>> SideUpdate(std::string bytes) {
    auto self = this->shared_from_this();
    std::optional<std::string> content = std::move(bytes);
    auto load = [self, &content] { return self->LoadBuf(content, Hash(content), true); };
    co_return co_await RunBlocking(load);
  }

  // Ends the pull loop and any fetch in flight, and stops the file watcher.
  Result<void> Close() {
    ctxCancel_();
    std::unique_ptr<component::ca::FileWatcher> w;
    {
      std::lock_guard lk(watcherMu_);
      w = std::move(watcher_);
    }
    return Ok();
  }

 private:
  static HashType Hash(const std::optional<std::string>& bytes) {
    return common::utils::MakeHash(bytes ? std::string_view(*bytes) : std::string_view());
  }

  void SetUpdatedAt(std::optional<SystemTime> t) {
    std::lock_guard lk(mu_);
    updatedAt_ = t;
  }

  bool OlderThanInterval(std::optional<SystemTime> t) const {
    return !t || std::chrono::system_clock::now() - *t > interval_;
  }

  // Loads, file writes and callbacks of one fetcher never overlap.
  Result<Loaded> LoadBuf(const std::optional<std::string>& bytes, HashType hash, bool update_file) {
    std::lock_guard lk(mu_);
    const SystemTime now = std::chrono::system_clock::now();
    if (hash == hash_) {
      if (update_file) detail::Touch(vehicle_->Path(), now);
      updatedAt_ = now;
      backoff_.Reset();
      return Loaded{std::nullopt, true};
    }
    if (!bytes) return Loaded{std::nullopt, true};
    Result<T> parsed = parser_(*bytes);
    if (!parsed) {
      backoff_.AddAttempt();
      return parsed.error();
    }
    backoff_.Reset();
    if (update_file) {
      auto w = vehicle_->Write(*bytes);
      if (!w) return w.error();
    }
    updatedAt_ = now;
    hash_ = hash;
    if (onUpdate_) onUpdate_(*parsed);
    return Loaded{std::move(*parsed), false};
  }

  Result<void> StartPullLoop(bool force) {
    if (vehicle_->Type() != VehicleType::File) {
      if (interval_ > Duration::zero()) Spawn(ctx_, PullLoop(this->shared_from_this(), force));
      return Ok();
    }
    // Saves come as bursts of events; the reload waits until the file has been quiet 100 ms.
    std::weak_ptr<Fetcher> weak = this->shared_from_this();
    auto on_change = [weak] {
      Post([weak] {
        auto self = weak.lock();
        if (!self) return;
        uint64_t gen = ++self->changeGen_;
        Spawn(self->ctx_, Settle(self, gen));
      });
    };
    auto w = component::ca::FileWatcher::Start({vehicle_->Path()}, on_change);
    if (!w) return w.error();
    std::lock_guard lk(watcherMu_);
    watcher_ = std::move(*w);
    return Ok();
  }

  static awaitable<void> Settle(std::shared_ptr<Fetcher> self, uint64_t gen) {
    Context ctx = self->ctx_;
    Result<void> slept = co_await Sleep(ctx, std::chrono::milliseconds(100));
    if (!slept || gen != self->changeGen_) co_return;
    co_await self->UpdateWithLog();
  }

  static awaitable<void> PullLoop(std::shared_ptr<Fetcher> self, bool force) {
    const Duration interval = self->interval_;
    Duration wait = Duration::zero();
    if (auto at = self->UpdatedAt()) {
      Duration since = std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - *at);
      wait = std::min(interval, interval - since);
    }
    if (force) {
      log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
      co_await self->UpdateWithLog();
    }
    if (auto n = self->backoff_.Attempt(); n >= 1) wait = std::min(wait, self->backoff_.ForAttempt(n));
    for (;;) {
      Context ctx = self->ctx_;
      Result<void> slept = co_await Sleep(ctx, std::max(wait, Duration::zero()));
      if (!slept) co_return;
      co_await self->UpdateWithLog();
      wait = interval;
      if (auto n = self->backoff_.Attempt(); n >= 1) wait = std::min(interval, self->backoff_.ForAttempt(n));
    }
  }

  awaitable<void> UpdateWithLog() {
    Result<Loaded> r = co_await Update();
    if (!r) {
      log::Warnln("[Provider] %s pull error: %s", name_, RedactURLs(r.error().Message()));
    } else if (r->same) {
      log::Debugln("[Provider] %s's content doesn't change", name_);
    } else {
      log::Infoln("[Provider] %s's content update", name_);
    }
  }

  const std::string name_;
  const VehiclePtr vehicle_;
  const BundleFile bundleFile_;
  const Parser parser_;
  const Duration interval_;
  const OnUpdate onUpdate_;
  Context ctx_;
  CancelFunc ctxCancel_;

  mutable std::mutex mu_;  // loadBufMutex: guards hash_ and updatedAt_ too
  std::optional<SystemTime> updatedAt_;
  HashType hash_;
  component::slowdown::Backoff backoff_;

  std::mutex watcherMu_;
  std::unique_ptr<component::ca::FileWatcher> watcher_;
  uint64_t changeGen_ = 0;  // loop only
};

template <class T>
std::shared_ptr<Fetcher<T>> NewFetcher(std::string name, Duration interval, VehiclePtr vehicle, BundleFile bundle,
                                       typename Fetcher<T>::Parser parser, typename Fetcher<T>::OnUpdate on_update) {
  return std::make_shared<Fetcher<T>>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                      std::move(parser), std::move(on_update));
}

}  // namespace engine::adapter::provider
