/*
 * Converts the panel's JSON into update records and back, and assigns devices to roll-out buckets.
 * Parsing runs from the outside in: the response reads its data object, which holds the release,
 * which in turn needs a usable package. A failed required field removes the whole release, whereas
 * optional fields fall back to defaults. The JSON writers use the same keys as the parsers, so a
 * cached answer goes back through the same path.
 */
#include "client/updater/update_models.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <QString>

namespace zup::appupdate {

std::optional<std::int64_t> asInt(const Json& value) {
  // Unsigned values are tested first because they also count as integers, and one above the signed
  // 64-bit maximum would otherwise change its value in the conversion. Floating-point numbers such
  // as 5.0 give none.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // from_chars does not accept a leading plus, so one is removed here: "+12" becomes 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "12a" and "12 " are rejected, as is a number too large for
  // 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

namespace {

std::int64_t intField(const Json& object, const char* key, std::int64_t fallback) {
  // The presence check has to come first, since indexing a const JSON object with a missing key is
  // not allowed. The fallback serves both a missing and an unusable value.
  if (!object.contains(key)) return fallback;
  return asInt(object[key]).value_or(fallback);
}

std::string textField(const Json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

std::string lower(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change, independent of the locale, which is enough for hexadecimal
    // digests.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<UpdatePackage> UpdatePackage::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  UpdatePackage p;
  p.url = textField(value, "url");
  if (p.url.empty()) return std::nullopt;
  if (value.contains("mirrors") && value["mirrors"].is_array()) {
    for (const Json& m : value["mirrors"]) {
      // Empty or non-text mirrors are dropped one by one; the others keep their order.
      if (m.is_string() && !m.get_ref<const std::string&>().empty()) p.mirrors.push_back(m.get<std::string>());
    }
  }
  p.size = intField(value, "size", 0);
  p.sha256 = lower(textField(value, "sha256"));
  p.signature = textField(value, "signature");
  return p;
}

Json UpdatePackage::toJson() const {
  Json j = Json::object();
  j["url"] = url;
  j["mirrors"] = mirrors;
  j["size"] = size;
  j["sha256"] = sha256;
  j["signature"] = signature;
  return j;
}

std::optional<AppUpdateInfo> AppUpdateInfo::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::int64_t build = intField(value, "build", 0);
  // A missing or unreadable build becomes 0 through the fallback and is rejected here too.
  if (build <= 0) return std::nullopt;
  if (!value.contains("package")) return std::nullopt;
  auto package = UpdatePackage::tryParse(value["package"]);
  if (!package) return std::nullopt;
  AppUpdateInfo u;
  u.releaseId = intField(value, "release_id", 0);
  u.version = textField(value, "version");
  u.build = build;
  u.minSupportedBuild = intField(value, "min_supported_build", 0);
  // Only a JSON true counts; the text "true" or the number 1 leaves the release optional.
  u.mandatory = value.contains("mandatory") && value["mandatory"].is_boolean() && value["mandatory"].get<bool>();
  // Clamping happens in 64 bits before narrowing to int, so a huge value cannot wrap. 150 becomes
  // 100, -5 becomes 0, and a missing value means 100.
  u.rollout = static_cast<int>(std::clamp<std::int64_t>(intField(value, "rollout", 100), 0, 100));
  u.releaseNotes = textField(value, "release_notes");
  u.package = std::move(*package);
  return u;
}

Json AppUpdateInfo::toJson() const {
  Json j = Json::object();
  j["release_id"] = releaseId;
  j["version"] = version;
  j["build"] = build;
  j["min_supported_build"] = minSupportedBuild;
  j["mandatory"] = mandatory;
  j["rollout"] = rollout;
  j["release_notes"] = releaseNotes;
  j["package"] = package.toJson();
  return j;
}

UpdateCheckResponse UpdateCheckResponse::parse(const Json& value) {
  UpdateCheckResponse r;
  // Without a data object the result is an empty response, which looks the same as an answer
  // offering no release.
  if (!value.is_object() || !value.contains("data") || !value["data"].is_object()) return r;
  const Json& data = value["data"];
  if (data.contains("update")) r.update = AppUpdateInfo::tryParse(data["update"]);
  if (data.contains("fallback_download") && data["fallback_download"].is_object()) {
    r.fallbackDownloadUrl = textField(data["fallback_download"], "url");
  }
  return r;
}

Json UpdateCheckResponse::toCacheJson() const {
  Json fallback = Json::object();
  fallback["url"] = fallbackDownloadUrl;
  Json data = Json::object();
  // An absent release is written as null, which tryParse turns back into none because it is not an
  // object.
  data["update"] = update ? update->toJson() : Json(nullptr);
  data["fallback_download"] = std::move(fallback);
  Json out = Json::object();
  out["data"] = std::move(data);
  return out;
}

std::string_view kindName(UpdateDecisionKind kind) {
  switch (kind) {
    case UpdateDecisionKind::upToDate: return "upToDate";
    case UpdateDecisionKind::available: return "available";
    case UpdateDecisionKind::heldByRollout: return "heldByRollout";
    case UpdateDecisionKind::skippedByUser: return "skippedByUser";
    case UpdateDecisionKind::deferredByUser: return "deferredByUser";
    case UpdateDecisionKind::error: return "error";
  }
  return "error";
}

std::uint32_t fnv1a32(std::string_view text) {
  const QString units = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  std::uint32_t hash = 0x811C9DC5u;
  for (QChar unit : units) {
    // Only the low byte of each unit counts, so U+0141 hashes like "A" (0x41). The unsigned
    // multiplication wraps at 32 bits by design. Changing either would move devices to other
    // buckets.
    hash ^= static_cast<std::uint32_t>(unit.unicode() & 0xFF);
    hash *= 0x01000193u;
  }
  return hash;
}

int rolloutBucket(std::string_view deviceId, std::int64_t releaseId) {
  // The hashed text has the form "device:7" for release 7. The same pair always lands in the same
  // bucket, while another release can place the device elsewhere.
  std::string text(deviceId);
  text += ':';
  text += std::to_string(releaseId);
  return static_cast<int>(fnv1a32(text) % 100);
}

}  // namespace zup::appupdate
