#pragma once
// The process-wide traffic figures and the table of live tracked connections.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/utils/uuid.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/constant/adapters.h"

namespace engine::tunnel::statistic {

struct TrackerInfo {
  common::utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  SystemTime Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;
  // {"id","metadata","upload","download","start","chains","providerChains","rule","rulePayload"}
  std::string MarshalJSON() const;
  void WriteJSON(common::structure::JSONWriter& w) const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

class Tracker : public constant::Connection {
 public:
  virtual Result<void> Close() = 0;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;
  // {"downloadTotal","uploadTotal","connections" (null when empty),"memory"}
  std::string MarshalJSON() const;
};

class Manager {
 public:
  Manager();
  void Join(TrackerPtr t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id) const;
  template <class F>
  void Range(F&& visit) const {
    connections_.Range([&](const std::string&, const TrackerPtr& t) { return visit(t); });
  }
  std::pair<int64_t, int64_t> Now() const { return Current(false); }
  std::pair<int64_t, int64_t> Current(bool only_proxy) const;
  std::pair<int64_t, int64_t> Total(bool only_proxy) const;
  uint64_t Memory();
  struct Snapshot Snapshot() const;
  void ResetStatistic();
  void PushUploaded(int64_t size, std::string_view last_chain);
  void PushDownloaded(int64_t size, std::string_view last_chain);
  // One tick: each temp counter moves into its blip. The ticker task calls it every second.
  void Tick();
  // Starts the 1 s ticker on the engine loop; it runs as long as the process.
  void StartTicker();

 private:
  common::xsync::Map<std::string, TrackerPtr> connections_;
  std::atomic<int64_t> upload_temp_{0}, download_temp_{0}, upload_blip_{0}, download_blip_{0};
  std::atomic<int64_t> upload_total_{0}, download_total_{0};
  std::atomic<int64_t> proxy_upload_temp_{0}, proxy_download_temp_{0}, proxy_upload_blip_{0},
      proxy_download_blip_{0};
  std::atomic<int64_t> proxy_upload_total_{0}, proxy_download_total_{0};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  std::atomic<bool> ticking_{false};
};

Manager& GlobalManager();

// Set by the control layer at start-up: pushes the "request" event for a new tracker.
void SetRequestNotify(std::function<void(const TrackerPtr&)> hook);

// The chain entry that decides whether traffic counts as proxied: the used outbound.
inline std::string_view LastOf(const constant::Chain& c) { return c.empty() ? std::string_view() : c.front(); }

}  // namespace engine::tunnel::statistic
