// The update records: the panel's answer to the update check, the release it offers with
// its package, and the decision taken for this installation. All are plain values built
// by the parsers here, which never fail: an unusable entry is simply absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"

namespace zup::appupdate {

using common::Json;

// A JSON integer as it is, or a text holding a decimal integer; none for anything else.
std::optional<std::int64_t> asInt(const Json& value);

struct UpdatePackage {
  std::string url;
  std::vector<std::string> mirrors;
  std::int64_t size = 0;  // bytes; 0 = unknown
  std::string sha256;     // lower case
  std::string signature;  // Base64 of the Ed25519 signature over the 32 digest bytes

  // None unless the value is an object with a non-empty "url" text.
  static std::optional<UpdatePackage> tryParse(const Json& value);
  Json toJson() const;
  bool operator==(const UpdatePackage&) const = default;
};

struct AppUpdateInfo {
  std::int64_t releaseId = 0;
  std::string version;
  std::int64_t build = 0;
  std::int64_t minSupportedBuild = 0;
  bool mandatory = false;
  int rollout = 100;  // 0..100
  std::string releaseNotes;
  UpdatePackage package;

  // None unless "build" is above 0 and "package" is usable.
  static std::optional<AppUpdateInfo> tryParse(const Json& value);
  Json toJson() const;
  bool operator==(const AppUpdateInfo&) const = default;
};

struct UpdateCheckResponse {
  std::optional<AppUpdateInfo> update;
  std::string fallbackDownloadUrl;

  static UpdateCheckResponse parse(const Json& value);
  // The normalised form stored in the preferences; parse reads it back into an equal value.
  Json toCacheJson() const;
  bool operator==(const UpdateCheckResponse&) const = default;
};

// The raw result of one check call.
struct UpdateFetchResult {
  int statusCode = 0;
  std::optional<Json> data;
  std::string etag;
};

enum class UpdateDecisionKind { upToDate, available, heldByRollout, skippedByUser, deferredByUser, error };
std::string_view kindName(UpdateDecisionKind kind);

struct UpdateDecision {
  UpdateDecisionKind kind = UpdateDecisionKind::error;
  std::optional<AppUpdateInfo> update;
  bool mandatory = false;
  std::string fallbackDownloadUrl;
};

// FNV-1a over the low bytes of the text's UTF-16 code units (the text is UTF-8).
std::uint32_t fnv1a32(std::string_view text);
// The device's roll-out bucket for a release, 0..99.
int rolloutBucket(std::string_view deviceId, std::int64_t releaseId);

}  // namespace zup::appupdate
