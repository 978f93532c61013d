/*
 * Turns the core's flat listing of proxies by name into the list of groups, in two passes: the
 * first picks the names, the second resolves each group's members.
 */
#include "client/controller/groups.h"

#include <algorithm>

#include "client/common/json_read.h"

namespace zup::controller {

namespace {

// Goes by the "type" text alone; a null, non-object or untyped description counts as no group.
bool IsGroupDescription(const common::Json* description) {
  if (description == nullptr || !description->is_object()) return false;
  const common::Json* type = common::json::Get(*description, "type");
  if (type == nullptr || !type->is_string()) return false;
  const auto& names = enums::groupTypeValueList();
  return std::find(names.begin(), names.end(), type->get_ref<const std::string&>()) != names.end();
}

}  // namespace

models::GroupList buildGroups(const common::Json& proxies) {
  models::GroupList groups;
  if (!proxies.is_object() || proxies.empty()) return groups;
  std::vector<std::string> names{"GLOBAL"};
  if (const common::Json* global = common::json::Get(proxies, "GLOBAL")) {
    for (const std::string& member : common::json::StringListOr(*global, "all", {})) {
      if (IsGroupDescription(common::json::Get(proxies, member))) names.push_back(member);
    }
  }
  for (const std::string& name : names) {
    const common::Json* description = common::json::Get(proxies, name);
    // Without a GLOBAL entry this skips the one name in the list, and the result is empty.
    if (description == nullptr) continue;
    // A copy, because "all" is replaced below while the listing is still needed for later groups.
    common::Json group = *description;
    common::Json members = common::Json::array();
    for (const std::string& member : common::json::StringListOr(group, "all", {})) {
      if (const common::Json* m = common::json::Get(proxies, member)) members.push_back(*m);
    }
    group["all"] = std::move(members);
    groups.push_back(models::Group::fromJson(group));
  }
  return groups;
}

}  // namespace zup::controller
