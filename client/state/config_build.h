// The second stage of the engine configuration build: the profile's configuration map
// (as the core parsed it, with its rules under "rules") rewritten by the client's engine
// settings, the added rules and the provider paths. A pure function of copies, so it runs
// on a worker and is tested as a table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"
#include "client/models/engine_settings.h"
#include "client/models/rule.h"

namespace zup::state {

using common::Json;

struct BuildInput {
  Json map = Json::object();
  // The engine settings with their TUN section already replaced by the real one.
  models::OrvexConfig settings{};
  // The added rules (none in script mode).
  std::vector<models::Rule> added{};
  std::string ua{};
  bool appendSystemDns = false;
  bool overrideDns = false;
  std::string profileId{};
  // <home>/profiles
  std::string profilesDir{};
};

// The rewritten map; "rules" is its last key.
Json buildRealConfig(BuildInput input);

// The text split at every run of comma, blank and semicolon: a list of the non-empty parts
// when there are more than one, otherwise the text unchanged.
Json splitValue(const std::string& text);

// <profiles>/providers/<id>/<kind>/<md5 of url>
std::string providerFilePath(const std::string& profilesDir, const std::string& profileId, std::string_view kind,
                             const std::string& url);

// The added rules' lines followed by the profile's; an added rule whose target is MATCH
// takes the target of the profile's last MATCH rule that has one.
std::vector<std::string> mergeRules(const std::vector<models::Rule>& added, const std::vector<std::string>& profileRules);

}  // namespace zup::state
