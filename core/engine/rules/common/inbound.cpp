/*
 * Makes the rules that judge a connection by how it came in, and holds the matching code of the
 * list kinds. A factory checks and splits the payload text first and builds a rule only when every
 * part is accepted; otherwise the error goes back to the caller. Matching is then a linear search
 * for the connection's own value in the stored list.
 */
#include "core/engine/rules/common/inbound.h"

#include <algorithm>

#include "core/engine/common/utils/strings.h"

namespace engine::rules::common {

Result<RulePtr> NewNetworkType(std::string_view network, std::string adapter) {
  // Upper-casing makes the check ignore case, so "tcp" and "Tcp" are both accepted.
  auto up = engine::common::utils::ToUpperASCII(network);
  if (up == "TCP") return RulePtr(std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter)));
  if (up == "UDP") return RulePtr(std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter)));
  return NewError("unsupported network type, only TCP/UDP");
}

MatchResult NameList::Match(Metadata& m, const RuleMatchHelper&) {
  // Any field other than the first two falls through to RematchName. RuleType below has the same
  // fallback, so a new Field value needs a branch in both.
  const std::string& v = field_ == kInName ? m.InName : field_ == kInUser ? m.InUser : m.RematchName;
  return {std::find(names_.begin(), names_.end(), v) != names_.end(), adapter_};
}

constant::RuleType NameList::RuleType() const {
  return field_ == kInName ? constant::RuleType::InName : field_ == kInUser ? constant::RuleType::InUser : constant::RuleType::RematchName;
}

namespace {
// Shared by the three name factories, which differ in the field and in the error text for an empty
// payload.
Result<RulePtr> NewNameList(NameList::Field f, std::string payload, std::string adapter, std::string_view empty) {
  auto names = SplitNames(payload, empty);
  if (!names) return names.error();
  // The payload is moved here, after SplitNames has read it, and is kept whole for Payload().
  return RulePtr(std::make_shared<NameList>(f, std::move(*names), std::move(adapter), std::move(payload)));
}
}  // namespace

Result<RulePtr> NewInName(std::string payload, std::string adapter) {
  return NewNameList(NameList::kInName, std::move(payload), std::move(adapter), "in name couldn't be empty");
}
Result<RulePtr> NewInUser(std::string payload, std::string adapter) {
  return NewNameList(NameList::kInUser, std::move(payload), std::move(adapter), "in user couldn't be empty");
}
Result<RulePtr> NewRematchName(std::string payload, std::string adapter) {
  return NewNameList(NameList::kRematchName, std::move(payload), std::move(adapter),
                     "rematch name couldn't be empty");
}

MatchResult InType::Match(Metadata& m, const RuleMatchHelper&) {
  return {std::find(types_.begin(), types_.end(), m.Type) != types_.end(), adapter_};
}

Result<RulePtr> NewInType(std::string payload, std::string adapter) {
  auto names = SplitNames(payload, "in type couldn't be empty");
  if (!names) return names.error();
  std::vector<constant::Type> types;
  for (const auto& n : *names) {
    auto up = engine::common::utils::ToUpperASCII(n);
    // Handled before ParseType because one word stands for two types: "socks" adds both SOCKS4 and
    // SOCKS5.
    if (up == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(up);
    // One unknown name rejects the whole rule; the types gathered so far are dropped.
    if (!t) return t.error();
    types.push_back(*t);
  }
  return RulePtr(std::make_shared<InType>(std::move(types), std::move(adapter), engine::common::utils::ToUpperASCII(payload)));
}

}  // namespace engine::rules::common
