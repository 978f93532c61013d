// The update preferences ("updater_prefs.json" in the update folder): the cached answer
// and its entity tag, the random device id of the roll-out, the skipped build and the
// failure cool-down. Every operation on the file goes through one queue, so reads and
// writes never overlap and run in call order; the file never causes a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/values.h"

namespace zup::appupdate {

using common::Json;

struct UpdaterPrefsChange {
  std::optional<std::string> etag;
  std::optional<std::optional<Json>> cachedResponse;
  std::optional<std::int64_t> skippedBuild;
  std::optional<std::int64_t> failureCooldownBuild;
  std::optional<std::int64_t> failureCooldownUntilMs;
};

struct UpdaterPrefs {
  std::string deviceId;
  std::string etag;
  std::optional<Json> cachedResponse;
  std::int64_t skippedBuild = 0;
  std::int64_t failureCooldownBuild = 0;
  std::int64_t failureCooldownUntilMs = 0;

  // A new record: a new device id, everything else empty.
  static UpdaterPrefs fresh();
  // A random version-4 UUID in lower case, each digit drawn from the system's secure source.
  static std::string generateDeviceId();
  Json toJson() const;
  // Integers must be JSON integers (a text reads as 0); an empty or missing id gets a new one.
  static UpdaterPrefs fromJson(const Json& object);
  // Keeps the device id.
  UpdaterPrefs copyWith(const UpdaterPrefsChange& change) const;
};

inline constexpr const char* kUpdaterPrefsFile = "updater_prefs.json";

class UpdaterPrefsStore {
 public:
  explicit UpdaterPrefsStore(std::string path);
  UpdaterPrefsStore(const UpdaterPrefsStore&) = delete;
  UpdaterPrefsStore& operator=(const UpdaterPrefsStore&) = delete;

  const std::string& path() const { return path_; }
  QCoro::Task<UpdaterPrefs> load();
  // Loads, applies `change`, stores and gives the stored record.
  QCoro::Task<UpdaterPrefs> update(std::function<UpdaterPrefs(UpdaterPrefs)> change);

 private:
  // Waits for the operations queued before it; gives the completer that releases the next.
  QCoro::Task<common::Completer<bool>> enqueue();
  UpdaterPrefs loadNow();
  void saveNow(const UpdaterPrefs& prefs);

  std::string path_;
  common::Future<bool> tail_;
};

}  // namespace zup::appupdate
