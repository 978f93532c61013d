/*
 * Follows group selections down to the proxy in effect, looks up its measured delay, and sorts
 * group members by name or delay. The delay lookup relies on the resolved name and test URL, and
 * the delay sort runs that lookup for each member. All results are new values; the groups passed
 * in are not changed.
 */
#include "client/models/selection.h"

#include <algorithm>
#include <set>

#include <QString>

namespace zup::models {

// If group A selects B and B selects node n, the name goes A, B, n and the loop ends because n is
// no group. The test URL is then that of B, the last group passed.
SelectedProxyState computeRealSelectedProxyState(std::string_view name, const GroupList& groups,
                                                 const SelectedMap& selectedMap) {
  SelectedProxyState state({.proxyName = std::string(name)});
  std::set<std::string> visited;
  while (true) {
    if (state.proxyName().empty()) return state;
    state = state.copyWith({.group = true});
    const Group* group = getGroup(groups, state.proxyName());
    if (group == nullptr) return state;
    // Groups may select each other; a group met a second time ends the walk, which would otherwise
    // never stop.
    if (!visited.insert(group->name()).second) return state;
    auto chosen = selectedMap.find(group->name());
    std::string selection = group->getCurrentSelectedName(chosen == selectedMap.end() ? "" : chosen->second);
    if (selection.empty()) return state;
    state = SelectedProxyState({.proxyName = std::move(selection), .group = true, .testUrl = group->testUrl()});
  }
}

DelayState computeProxyDelayState(const DelayMap& delays, const GroupList& groups, std::string_view name,
                                  const SelectedMap& selectedMap, std::string_view testUrl) {
  SelectedProxyState resolved = computeRealSelectedProxyState(name, groups, selectedMap);
  // The URL of the resolved group goes first, and the caller's is used when that is absent or
  // empty.
  std::string url = resolved.testUrl() && !resolved.testUrl()->empty() ? *resolved.testUrl() : std::string(testUrl);
  // Zero stands for no result: an unknown URL, an unknown name or a stored entry without a value.
  std::int64_t delay = 0;
  if (auto byUrl = delays.find(url); byUrl != delays.end()) {
    if (auto byName = byUrl->second.find(resolved.proxyName()); byName != byUrl->second.end()) {
      delay = byName->second.value_or(0);
    }
  }
  return DelayState({.delay = delay, .group = resolved.group()});
}

GroupList computeSort(std::string_view defaultTestUrl, const DelayMap& delays, const GroupList& groups,
                      const SelectedMap& selectedMap, enums::ProxiesSortType sortType) {
  if (sortType == enums::ProxiesSortType::none) return groups;
  GroupList out;
  out.reserve(groups.size());
  for (const Group& group : groups) {
    ProxyList members = group.all();
    if (sortType == enums::ProxiesSortType::name) {
      std::stable_sort(members.begin(), members.end(), [](const Proxy& a, const Proxy& b) {
        // QString compares case-sensitively by UTF-16 code units, so "Z" sorts before "a".
        return QString::fromStdString(a.name()).compare(QString::fromStdString(b.name())) < 0;
      });
    } else {
      std::string url = group.testUrl() && !group.testUrl()->empty() ? *group.testUrl() : std::string(defaultTestUrl);
      std::vector<std::pair<DelayState, Proxy>> keyed;
      keyed.reserve(members.size());
      // Each delay state is computed once per member, not in every comparison, and is resolved
      // against the unsorted input groups.
      for (Proxy& p : members) keyed.emplace_back(computeProxyDelayState(delays, groups, p.name(), selectedMap, url), p);
      // The stable sort keeps members that compare equal in their original order.
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first.compareTo(b.first) < 0; });
      members.clear();
      for (auto& [state, p] : keyed) members.push_back(std::move(p));
    }
    out.push_back(group.copyWith({.all = std::move(members)}));
  }
  return out;
}

}  // namespace zup::models
