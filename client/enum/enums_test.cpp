/*
 * Pins down the spellings, the order and some of the numeric codes of the client's enums. One
 * helper turns an enum into the list of its stored names, so a whole table is compared at once.
 * The parsing tests go the other way, from text back to a value, and check that near misses throw
 * UnknownNameError. The functions that classify group types and rule actions are checked against
 * the same value lists.
 */
#include "client/enum/enums.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zup::enums {
namespace {

// Keeps the order Values<E>() yields, so a single list comparison catches a renamed, missing,
// extra or moved value.
template <class E>
std::vector<std::string> StoredNames() {
  std::vector<std::string> out;
  for (E v : Values<E>()) out.emplace_back(StoredName(v));
  return out;
}

using Names = std::vector<std::string>;

TEST(Enums, StoredNamesInDeclarationOrder) {
  EXPECT_EQ(StoredNames<Mode>(), (Names{"rule", "global", "direct"}));
  EXPECT_EQ(StoredNames<LogLevel>(), (Names{"debug", "info", "warning", "error", "silent"}));
  EXPECT_EQ(StoredNames<TunStack>(), (Names{"gvisor", "system", "mixed"}));
  EXPECT_EQ(StoredNames<DnsMode>(), (Names{"normal", "fake-ip", "redir-host", "hosts"}));
  EXPECT_EQ(StoredNames<ExternalControllerStatus>(), (Names{"", "127.0.0.1:9090"}));
  EXPECT_EQ(StoredNames<GroupType>(), (Names{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
  EXPECT_EQ(StoredNames<DashboardWidget>(),
            (Names{"networkSpeed", "outboundModeV2", "outboundMode", "trafficUsage", "networkDetection", "tunButton",
                   "vpnButton", "systemProxyButton", "intranetIp", "memoryInfo"}));
  EXPECT_EQ(StoredNames<KeyboardModifier>(), (Names{"alt", "capsLock", "control", "fn", "radu", "shift"}));
  EXPECT_EQ(StoredNames<TrafficUnit>(), (Names{"B", "KB", "MB", "GB", "TB"}));
  EXPECT_EQ(StoredNames<CoreEventType>(), (Names{"log", "delay", "request", "loaded", "crash"}));
  EXPECT_EQ(StoredNames<PageLabel>(),
            (Names{"dashboard", "proxies", "profiles", "tools", "purchase", "referer", "userInfo"}));
  // FunctionTag is checked by size alone, RuleAction by size and one sample. SRC_IP_ASN shows the
  // two text forms: the stored name has hyphens, while Text keeps the underscores and puts the
  // type name in front.
  EXPECT_EQ(Count<FunctionTag>(), 12u);
  EXPECT_EQ(Count<RuleAction>(), 33u);
  EXPECT_EQ(StoredName(RuleAction::SRC_IP_ASN), "SRC-IP-ASN");
  EXPECT_EQ(Text(RuleAction::SRC_IP_ASN), "RuleAction.SRC_IP_ASN");
}

TEST(Enums, ActionMethodTable) {
  const Names wire = {"message", "initOrvex", "getIsInit", "forceGc", "shutdown", "validateConfig", "updateConfig",
                      "getConfig", "getProxies", "changeProxy", "getTraffic", "getTotalTraffic", "resetTraffic",
                      "asyncTestDelay", "getConnections", "closeConnections", "resetConnections", "closeConnection",
                      "getExternalProviders", "getExternalProvider", "updateGeoData", "updateExternalProvider",
                      "sideLoadExternalProvider", "startLog", "stopLog", "startListener", "stopListener",
                      "getCountryCode", "getMemory", "crash", "setupConfig", "deleteFile", "setState", "startTun",
                      "stopTun", "getRunTime", "updateDns", "getAndroidVpnOptions", "getCurrentProfileName"};
  // Stops the test if the expected list itself was edited to the wrong length, before it is used
  // to judge the enum.
  ASSERT_EQ(wire.size(), 39u);
  EXPECT_EQ(StoredNames<ActionMethod>(), wire);
  // Positions count from zero, so setupConfig, the 31st name in the list, has index 30.
  EXPECT_EQ(Index(ActionMethod::setupConfig), 30u);
  EXPECT_EQ(Text(ActionMethod::initOrvex), "ActionMethod.initOrvex");
  // The wire code is a mapping apart from the position: error is -1, which no index could be.
  EXPECT_EQ(WireCode(ResultType::success), 0);
  EXPECT_EQ(WireCode(ResultType::error), -1);
}

TEST(Enums, ReadingStoredNames) {
  // fake-ip is the stored name; the value's own name is not.
  EXPECT_EQ(ParseStored<DnsMode>("fake-ip"), DnsMode::fakeIp);
  EXPECT_THROW(ParseStored<DnsMode>("fakeIp"), UnknownNameError);
  EXPECT_EQ(ParseStored<ExternalControllerStatus>(""), ExternalControllerStatus::close);
  EXPECT_EQ(ParseStored<ExternalControllerStatus>("127.0.0.1:9090"), ExternalControllerStatus::open);
  EXPECT_THROW(ParseStored<ExternalControllerStatus>("127.0.0.1:9091"), UnknownNameError);
  // Matching is case-sensitive: "rule" is the stored name, "Rule" is unknown.
  EXPECT_THROW(ParseStored<Mode>("Rule"), UnknownNameError);
  // Parses the same text again to read the message. A parse that did not throw would pass silently
  // here; the EXPECT_THROW above reports that case.
  try {
    ParseStored<Mode>("Rule");
  } catch (const UnknownNameError& e) {
    EXPECT_STREQ(e.what(), "`Rule` is not one of the supported values: rule, global, direct");
  }
  EXPECT_EQ(Text(Mode::rule), "Mode.rule");
}

TEST(Enums, GroupTypeOperations) {
  EXPECT_TRUE(isComputedSelected(GroupType::URLTest));
  EXPECT_TRUE(isComputedSelected(GroupType::Fallback));
  EXPECT_FALSE(isComputedSelected(GroupType::Selector));
  EXPECT_FALSE(isComputedSelected(GroupType::LoadBalance));
  EXPECT_FALSE(isComputedSelected(GroupType::Relay));
  EXPECT_EQ(groupTypeValueList(), (Names{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));

  // Profiles spell the group types in words of their own, such as "url-test" for the value stored
  // as "URLTest".
  const std::pair<const char*, GroupType> words[] = {{"url-test", GroupType::URLTest},
                                                     {"select", GroupType::Selector},
                                                     {"fallback", GroupType::Fallback},
                                                     {"load-balance", GroupType::LoadBalance},
                                                     {"relay", GroupType::Relay}};
  for (const auto& [word, type] : words) EXPECT_EQ(parseProfileType(word), type) << word;
  // The two vocabularies do not mix: a stored name is refused as a profile word.
  EXPECT_THROW(parseProfileType("Selector"), UnknownNameError);
}

TEST(Enums, RuleActionParams) {
  // Collecting the matches and comparing the whole list also proves the negative: the other 26 of
  // the 33 actions must report no params.
  std::vector<RuleAction> with;
  for (RuleAction a : Values<RuleAction>()) {
    if (hasParams(a)) with.push_back(a);
  }
  EXPECT_EQ(with, (std::vector<RuleAction>{RuleAction::IP_CIDR, RuleAction::IP_CIDR6, RuleAction::IP_SUFFIX,
                                           RuleAction::IP_ASN, RuleAction::GEOIP, RuleAction::SRC_IP_ASN,
                                           RuleAction::RULE_SET}));
}

}  // namespace
}  // namespace zup::enums
