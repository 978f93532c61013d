/*
 * Keeps the update preferences in one JSON file, where missing or mistyped fields fall back to
 * defaults. load() and update() first take a turn from enqueue(), which chains each operation to
 * the future of the one before it, and complete their own completer when the file work is done. An
 * update therefore reads, changes and writes as one unit among the operations of the same store.
 * Two stores on one path would not wait for each other.
 */
#include "client/updater/updater_prefs.h"

#include <filesystem>
#include <limits>

#include <QRandomGenerator>

#include "client/storage/atomic_file.h"

namespace zup::appupdate {

namespace {

// Gives 0 for a missing key, for a non-integer such as 5.0, and for an unsigned value beyond the
// signed range: 9223372036854775808 reads as 0 instead of wrapping to a negative number.
std::int64_t strictInt(const Json& object, const char* key) {
  if (!object.contains(key)) return 0;
  const Json& v = object[key];
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

}  // namespace

std::string UpdaterPrefs::generateDeviceId() {
  static constexpr char kHex[] = "0123456789abcdef";
  QRandomGenerator* random = QRandomGenerator::system();
  auto digits = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kHex[random->bounded(16)];
    return out;
  };
  std::string id = digits(8) + "-" + digits(4) + "-4" + digits(3) + "-";
  // The variant digit: 8 plus 0 to 3 picks 8, 9, a or b, as a version-4 UUID requires.
  id += kHex[8 + random->bounded(4)];
  id += digits(3) + "-" + digits(12);
  return id;
}

UpdaterPrefs UpdaterPrefs::fresh() {
  UpdaterPrefs p;
  p.deviceId = generateDeviceId();
  return p;
}

Json UpdaterPrefs::toJson() const {
  Json j = Json::object();
  j["schema"] = 1;
  j["device_id"] = deviceId;
  j["etag"] = etag;
  // Null stands for no cached answer; fromJson() takes only an object here, so null reads back as
  // none.
  j["cached_response"] = cachedResponse ? *cachedResponse : Json(nullptr);
  j["skipped_build"] = skippedBuild;
  j["failure_cooldown_build"] = failureCooldownBuild;
  j["failure_cooldown_until_ms"] = failureCooldownUntilMs;
  return j;
}

UpdaterPrefs UpdaterPrefs::fromJson(const Json& object) {
  UpdaterPrefs p;
  if (object.contains("device_id") && object["device_id"].is_string() &&
      !object["device_id"].get_ref<const std::string&>().empty()) {
    p.deviceId = object["device_id"].get<std::string>();
  } else {
    p.deviceId = generateDeviceId();
  }
  if (object.contains("etag") && object["etag"].is_string()) p.etag = object["etag"].get<std::string>();
  if (object.contains("cached_response") && object["cached_response"].is_object()) {
    p.cachedResponse = object["cached_response"];
  }
  p.skippedBuild = strictInt(object, "skipped_build");
  p.failureCooldownBuild = strictInt(object, "failure_cooldown_build");
  p.failureCooldownUntilMs = strictInt(object, "failure_cooldown_until_ms");
  return p;
}

UpdaterPrefs UpdaterPrefs::copyWith(const UpdaterPrefsChange& change) const {
  UpdaterPrefs p = *this;
  if (change.etag) p.etag = *change.etag;
  // Two levels of optional: an empty inner value clears the cached answer, while an absent outer
  // one keeps it.
  if (change.cachedResponse) p.cachedResponse = *change.cachedResponse;
  if (change.skippedBuild) p.skippedBuild = *change.skippedBuild;
  if (change.failureCooldownBuild) p.failureCooldownBuild = *change.failureCooldownBuild;
  if (change.failureCooldownUntilMs) p.failureCooldownUntilMs = *change.failureCooldownUntilMs;
  return p;
}

// Starts with a completed tail, so the first operation has nothing to wait for.
UpdaterPrefsStore::UpdaterPrefsStore(std::string path) : path_(std::move(path)) {
  common::Completer<bool> done;
  done.complete(true);
  tail_ = done.future();
}

QCoro::Task<common::Completer<bool>> UpdaterPrefsStore::enqueue() {
  common::Future<bool> previous = tail_;
  common::Completer<bool> mine;
  // Replaced before the wait, so the order of calls fixes the order of turns: with A, B and C
  // queued, B waits for A's future and C for B's.
  tail_ = mine.future();
  if (!previous.isCompleted()) {
    try {
      co_await previous;
    } catch (...) {
    }
  }
  co_return mine;
}

QCoro::Task<UpdaterPrefs> UpdaterPrefsStore::load() {
  common::Completer<bool> turn = co_await enqueue();
  UpdaterPrefs prefs = loadNow();
  turn.complete(true);
  co_return prefs;
}

QCoro::Task<UpdaterPrefs> UpdaterPrefsStore::update(std::function<UpdaterPrefs(UpdaterPrefs)> change) {
  common::Completer<bool> turn = co_await enqueue();
  std::exception_ptr failure;
  UpdaterPrefs next;
  try {
    next = change(loadNow());
    saveNow(next);
  } catch (...) {
    failure = std::current_exception();
  }
  // Released before the rethrow; otherwise a throwing `change` would leave the later operations
  // waiting forever.
  turn.complete(true);
  if (failure) std::rethrow_exception(failure);
  co_return next;
}

UpdaterPrefs UpdaterPrefsStore::loadNow() {
  std::error_code ec;
  if (std::filesystem::exists(path_, ec)) {
    try {
      Json decoded = Json::parse(storage::readWholeFile(path_));
      if (decoded.is_object()) return UpdaterPrefs::fromJson(decoded);
    } catch (...) {
    }
  }
  // Reached when the file is missing or does not parse to an object. The fresh record is written
  // at once, so the next load can find the same device id.
  UpdaterPrefs fresh = UpdaterPrefs::fresh();
  saveNow(fresh);
  return fresh;
}

// A failed write is swallowed, so the caller still gets its record and goes on with it.
void UpdaterPrefsStore::saveNow(const UpdaterPrefs& prefs) {
  try {
    storage::writeFileAtomically(path_, prefs.toJson().dump());
  } catch (...) {
  }
}

}  // namespace zup::appupdate
