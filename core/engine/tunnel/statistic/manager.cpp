/*
 * Keeps the live connections and traffic counters, and writes them out as JSON. Trackers enter
 * through Join and go through Leave, while the Push methods add bytes to running totals and to
 * temporary counters. Once a second Tick moves the temporary counters into the blip values that
 * Current returns. Snapshot combines the connections, the totals and the last stored memory
 * figure.
 */
#include "core/engine/tunnel/statistic/manager.h"

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/memory/memory.h"
#include "core/engine/constant/metadata_json.h"
#include "core/engine/rules/wrapper/wrapper.h"

namespace engine::tunnel::statistic {
namespace {

// Guards notify. The hook sits behind a shared_ptr so that Join can keep it alive while another
// thread replaces it.
std::mutex notify_mu;
std::shared_ptr<const std::function<void(const TrackerPtr&)>> notify;

}  // namespace

// An empty function clears the hook.
void SetRequestNotify(std::function<void(const TrackerPtr&)> hook) {
  std::lock_guard lock(notify_mu);
  notify = hook ? std::make_shared<const std::function<void(const TrackerPtr&)>>(std::move(hook)) : nullptr;
}

Manager& GlobalManager() {
  static Manager m;
  return m;
}

Manager::Manager() : pid_(static_cast<int32_t>(getpid())) {}

void Manager::Join(TrackerPtr t) {
  std::shared_ptr<const std::function<void(const TrackerPtr&)>> hook;
  {
    std::lock_guard lock(notify_mu);
    hook = notify;
  }
  // Called outside the lock, so the hook may itself call SetRequestNotify without deadlock. The
  // tracker is not stored yet, so Get does not find it from inside the hook.
  if (hook) (*hook)(t);
  // The id is taken first because t is moved in the next call, and the order in which arguments
  // are evaluated is not fixed.
  auto id = t->ID();
  connections_.Store(std::move(id), std::move(t));
}

void Manager::Leave(const Tracker& t) { connections_.Delete(t.ID()); }

TrackerPtr Manager::Get(const std::string& id) const {
  auto [t, ok] = connections_.Load(id);
  return ok ? t : nullptr;
}

std::pair<int64_t, int64_t> Manager::Current(bool only_proxy) const {
  if (only_proxy) return {proxy_upload_blip_.load(), proxy_download_blip_.load()};
  return {upload_blip_.load(), download_blip_.load()};
}

std::pair<int64_t, int64_t> Manager::Total(bool only_proxy) const {
  if (only_proxy) return {proxy_upload_total_.load(), proxy_download_total_.load()};
  return {upload_total_.load(), download_total_.load()};
}

// If the query fails, the previous figure is kept and returned. Snapshot does not query at all, so
// it shows the value from the last successful call here.
uint64_t Manager::Memory() {
  if (auto info = component::memory::GetMemoryInfo(static_cast<uint32_t>(pid_))) memory_.store(info->RSS);
  return memory_.load();
}

Snapshot Manager::Snapshot() const {
  // The struct keyword is needed because the member function of the same name hides the type. The
  // counters are loaded one after another, so traffic during the call can show in one and not in
  // another.
  struct Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = upload_total_.load();
  s.DownloadTotal = download_total_.load();
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  for (auto* c : {&upload_temp_, &download_temp_, &upload_blip_, &download_blip_, &upload_total_, &download_total_,
                  &proxy_upload_temp_, &proxy_download_temp_, &proxy_upload_blip_, &proxy_download_blip_,
                  &proxy_upload_total_, &proxy_download_total_}) {
    c->store(0);
  }
}

// Traffic whose last_chain is "DIRECT" counts only in the overall figures: 100 bytes over DIRECT
// and 50 over P0 add 150 to the upload total and 50 to the proxy total.
void Manager::PushUploaded(int64_t size, std::string_view last_chain) {
  upload_temp_.fetch_add(size, std::memory_order_relaxed);
  upload_total_.fetch_add(size, std::memory_order_relaxed);
  if (last_chain != "DIRECT") {
    proxy_upload_temp_.fetch_add(size, std::memory_order_relaxed);
    proxy_upload_total_.fetch_add(size, std::memory_order_relaxed);
  }
}

void Manager::PushDownloaded(int64_t size, std::string_view last_chain) {
  download_temp_.fetch_add(size, std::memory_order_relaxed);
  download_total_.fetch_add(size, std::memory_order_relaxed);
  if (last_chain != "DIRECT") {
    proxy_download_temp_.fetch_add(size, std::memory_order_relaxed);
    proxy_download_total_.fetch_add(size, std::memory_order_relaxed);
  }
}

// exchange reads and clears in one step, so bytes pushed meanwhile fall into the next interval
// instead of being lost.
void Manager::Tick() {
  upload_blip_.store(upload_temp_.exchange(0));
  download_blip_.store(download_temp_.exchange(0));
  proxy_upload_blip_.store(proxy_upload_temp_.exchange(0));
  proxy_download_blip_.store(proxy_download_temp_.exchange(0));
}

// Only the first call starts the loop, which has no exit, so the manager must outlive it. The
// pointer is passed as a parameter because parameters are copied into the coroutine frame, while
// captures would die with the temporary lambda.
void Manager::StartTicker() {
  if (ticking_.exchange(true)) return;
  Spawn([](Manager* m) -> awaitable<void> {
    for (;;) {
      co_await SleepFor(std::chrono::seconds(1));
      m->Tick();
    }
  }(this));
}

std::string TrackerInfo::MarshalJSON() const {
  common::structure::JSONWriter w;
  WriteJSON(w);
  return w.Take();
}

void TrackerInfo::WriteJSON(common::structure::JSONWriter& w) const {
  // An empty list is written as an empty array, not as null.
  auto chain = [&w](std::string_view key, const std::vector<std::string>& names) {
    w.Key(key);
    w.BeginArray();
    for (const auto& n : names) w.String(n);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("id");
  w.String(UUID.String());
  w.Key("metadata");
  if (Metadata) {
    Metadata->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Key("upload");
  w.Int(UploadTotal.load());
  w.Key("download");
  w.Int(DownloadTotal.load());
  auto start = rules::wrapper::FormatRFC3339Nano(Start);
  w.Key("start");
  // A start time that cannot be formatted becomes an empty string, so the key is always present.
  w.String(start ? *start : std::string());
  chain("chains", Chain);
  chain("providerChains", ProviderChain);
  w.Key("rule");
  w.String(Rule);
  w.Key("rulePayload");
  w.String(RulePayload);
  w.EndObject();
}

std::string Snapshot::MarshalJSON() const {
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("downloadTotal");
  w.Int(DownloadTotal);
  w.Key("uploadTotal");
  w.Int(UploadTotal);
  w.Key("connections");
  // Unlike the chains, an empty connection list is written as null, so readers must accept both
  // null and an array.
  if (Connections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : Connections) c->WriteJSON(w);
    w.EndArray();
  }
  w.Key("memory");
  w.Uint(Memory);
  w.EndObject();
  return w.Take();
}

}  // namespace engine::tunnel::statistic
