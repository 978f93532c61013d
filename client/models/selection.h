// Pure functions over proxy groups: following selections through nested groups, the delay
// a member shows, and sorting the members. Safe to run on background workers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/enum/enums.h"
#include "client/models/common.h"

namespace zup::models {

// Test URL -> proxy name -> delay in milliseconds or null.
using DelayMap = std::map<std::string, std::map<std::string, std::optional<std::int64_t>>>;
// Group name -> the proxy name the user chose in it.
using SelectedMap = std::map<std::string, std::string>;

// Follows the name through the chain of group selections to the proxy really in use,
// with the test URL of the last group passed. Selections kept from an older profile can
// form a cycle; the walk then stops at the first group it reaches a second time, and the
// result names that group.
SelectedProxyState computeRealSelectedProxyState(std::string_view name, const GroupList& groups,
                                                 const SelectedMap& selectedMap);

// The delay of the member the name resolves to, under the resolved test URL when there is
// one, else under `testUrl`; 0 when the table has no value.
DelayState computeProxyDelayState(const DelayMap& delays, const GroupList& groups, std::string_view name,
                                  const SelectedMap& selectedMap, std::string_view testUrl);

// The groups with each group's members sorted: core order, by name (UTF-16 code units) or
// by delay state (under the group's own test URL when set, else the default).
GroupList computeSort(std::string_view defaultTestUrl, const DelayMap& delays, const GroupList& groups,
                      const SelectedMap& selectedMap, enums::ProxiesSortType sortType);

}  // namespace zup::models
