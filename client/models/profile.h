// The record of one profile: an engine configuration downloaded from a subscription URL,
// kept in <home>/profiles/<id>.yaml, with its label, update schedule, traffic figures,
// proxy choices and rule overwrite. The file operations are in client/profile.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/clock.h"
#include "client/common/date_time.h"
#include "client/common/record.h"
#include "client/models/overwrite.h"
#include "client/models/secret_text.h"
#include "client/models/subscription_info.h"

namespace zup::models {

using ProfileSelectedMap = std::map<std::string, std::string>;
using ProfileUnfoldSet = std::set<std::string>;

class Profile {
#define ZUP_FIELDS(F)                                                \
  F(std::string, id)                                                 \
  F(std::optional<std::string>, label)                               \
  F(std::optional<std::string>, currentGroupName)                    \
  F(UrlText, url)                                                    \
  F(std::optional<common::DateTime>, lastUpdateDate)                 \
  F(std::chrono::microseconds, autoUpdateDuration, std::chrono::hours(1)) \
  F(std::optional<SubscriptionInfo>, subscriptionInfo)               \
  F(bool, autoUpdate, true)                                          \
  F(ProfileSelectedMap, selectedMap)                                 \
  F(ProfileUnfoldSet, unfoldSet)                                     \
  F(OverrideData, overrideData)                                      \
  F(Overwrite, overwrite)
  ZUP_RECORD(Profile, ZUP_FIELDS)
#undef ZUP_FIELDS

  // A new profile for the URL: the id is the current time in milliseconds, automatic
  // update on every 3600 s, nothing else set.
  static Profile normal(std::string url, const common::Clock& clock = common::processClock());

  // "id" and "autoUpdateDuration" (microseconds) are required.
  static Profile fromJson(const Json& json);
  // All twelve keys; "lastUpdateDate" as local ISO-8601 text without zone.
  Json toJson() const;
};

// The first profile with the id; none for no id or no match.
const Profile* getProfile(const std::vector<Profile>& profiles, const std::optional<std::string>& id);

// The "subscription-userinfo" header: "upload=1; download=2; total=3; expire=4". No header
// gives all zeros; a key or value that does not parse counts as absent (0). A part without
// "=" (an empty part after a trailing ";" too) raises std::out_of_range.
SubscriptionInfo formHString(const std::optional<std::string>& header);

}  // namespace zup::models
