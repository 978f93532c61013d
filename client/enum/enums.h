// The client's enumerations: values in declaration order (a value's index is its
// position) and the names they are stored and sent under.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/enum/enum_traits.h"

namespace zup::enums {

// ---- Core link ----

enum class CoreEventType { log, delay, request, loaded, crash };
ZUP_ENUM_TRAITS(CoreEventType, {"log"}, {"delay"}, {"request"}, {"loaded"}, {"crash"});

// State of the link to the core; it starts at connecting.
enum class CoreStatus { connecting, connected, disconnected };
ZUP_ENUM_TRAITS(CoreStatus, {"connecting"}, {"connected"}, {"disconnected"});

// Wire codes: success 0, error -1.
enum class ResultType { success, error };
ZUP_ENUM_TRAITS(ResultType, {"success"}, {"error"});
int WireCode(ResultType type);

// Action names of the link; the wire name of each value is its own name.
enum class ActionMethod {
  message,
  initOrvex,
  getIsInit,
  forceGc,
  shutdown,
  validateConfig,
  updateConfig,
  getConfig,
  getProxies,
  changeProxy,
  getTraffic,
  getTotalTraffic,
  resetTraffic,
  asyncTestDelay,
  getConnections,
  closeConnections,
  resetConnections,
  closeConnection,
  getExternalProviders,
  getExternalProvider,
  updateGeoData,
  updateExternalProvider,
  sideLoadExternalProvider,
  startLog,
  stopLog,
  startListener,
  stopListener,
  getCountryCode,
  getMemory,
  crash,
  setupConfig,
  deleteFile,
  setState,
  startTun,
  stopTun,
  getRunTime,
  updateDns,
  getAndroidVpnOptions,
  getCurrentProfileName,
};
ZUP_ENUM_TRAITS(ActionMethod, {"message"}, {"initOrvex"}, {"getIsInit"}, {"forceGc"}, {"shutdown"},
                {"validateConfig"}, {"updateConfig"}, {"getConfig"}, {"getProxies"}, {"changeProxy"},
                {"getTraffic"}, {"getTotalTraffic"}, {"resetTraffic"}, {"asyncTestDelay"},
                {"getConnections"}, {"closeConnections"}, {"resetConnections"}, {"closeConnection"},
                {"getExternalProviders"}, {"getExternalProvider"}, {"updateGeoData"},
                {"updateExternalProvider"}, {"sideLoadExternalProvider"}, {"startLog"}, {"stopLog"},
                {"startListener"}, {"stopListener"}, {"getCountryCode"}, {"getMemory"}, {"crash"},
                {"setupConfig"}, {"deleteFile"}, {"setState"}, {"startTun"}, {"stopTun"},
                {"getRunTime"}, {"updateDns"}, {"getAndroidVpnOptions"}, {"getCurrentProfileName"});

// ---- Engine settings ----

enum class Mode { rule, global, direct };
ZUP_ENUM_TRAITS(Mode, {"rule"}, {"global"}, {"direct"});

enum class LogLevel { debug, info, warning, error, silent };
ZUP_ENUM_TRAITS(LogLevel, {"debug"}, {"info"}, {"warning"}, {"error"}, {"silent"});

enum class TunStack { gvisor, system, mixed };
ZUP_ENUM_TRAITS(TunStack, {"gvisor"}, {"system"}, {"mixed"});

enum class DnsMode { normal, fakeIp, redirHost, hosts };
ZUP_ENUM_TRAITS(DnsMode, {"normal"}, {"fakeIp", "fake-ip"}, {"redirHost", "redir-host"}, {"hosts"});

enum class FindProcessMode { always, off };
ZUP_ENUM_TRAITS(FindProcessMode, {"always"}, {"off"});

enum class GeodataLoader { standard, memconservative };
ZUP_ENUM_TRAITS(GeodataLoader, {"standard"}, {"memconservative"});

// The stored text is the control API's listen address, empty when closed.
enum class ExternalControllerStatus { close, open };
ZUP_ENUM_TRAITS(ExternalControllerStatus, {"close", ""}, {"open", "127.0.0.1:9090"});

enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };
ZUP_ENUM_TRAITS(GroupType, {"Selector"}, {"URLTest"}, {"Fallback"}, {"LoadBalance"}, {"Relay"});

// True for the group types whose member the engine chooses itself.
bool isComputedSelected(GroupType type);

// The names of all group types in order; recognises group entries among the core's proxies.
const std::vector<std::string>& groupTypeValueList();

// Maps a profile's YAML group word ("select", "url-test", ...) to its type; any other
// word raises UnknownNameError.
GroupType parseProfileType(std::string_view word);

// Rule kinds of a rule line; the text is the kind name with hyphens for underscores.
enum class RuleAction {
  DOMAIN,
  DOMAIN_SUFFIX,
  DOMAIN_KEYWORD,
  DOMAIN_REGEX,
  GEOSITE,
  IP_CIDR,
  IP_CIDR6,
  IP_SUFFIX,
  IP_ASN,
  GEOIP,
  SRC_GEOIP,
  SRC_IP_ASN,
  SRC_IP_CIDR,
  SRC_IP_SUFFIX,
  DST_PORT,
  SRC_PORT,
  IN_PORT,
  IN_TYPE,
  IN_USER,
  IN_NAME,
  PROCESS_PATH,
  PROCESS_PATH_REGEX,
  PROCESS_NAME,
  PROCESS_NAME_REGEX,
  UID,
  NETWORK,
  DSCP,
  RULE_SET,
  AND,
  OR,
  NOT,
  SUB_RULE,
  MATCH,
};
ZUP_ENUM_TRAITS(RuleAction, {"DOMAIN"}, {"DOMAIN_SUFFIX", "DOMAIN-SUFFIX"},
                {"DOMAIN_KEYWORD", "DOMAIN-KEYWORD"}, {"DOMAIN_REGEX", "DOMAIN-REGEX"}, {"GEOSITE"},
                {"IP_CIDR", "IP-CIDR"}, {"IP_CIDR6", "IP-CIDR6"}, {"IP_SUFFIX", "IP-SUFFIX"},
                {"IP_ASN", "IP-ASN"}, {"GEOIP"}, {"SRC_GEOIP", "SRC-GEOIP"}, {"SRC_IP_ASN", "SRC-IP-ASN"},
                {"SRC_IP_CIDR", "SRC-IP-CIDR"}, {"SRC_IP_SUFFIX", "SRC-IP-SUFFIX"}, {"DST_PORT", "DST-PORT"},
                {"SRC_PORT", "SRC-PORT"}, {"IN_PORT", "IN-PORT"}, {"IN_TYPE", "IN-TYPE"},
                {"IN_USER", "IN-USER"}, {"IN_NAME", "IN-NAME"}, {"PROCESS_PATH", "PROCESS-PATH"},
                {"PROCESS_PATH_REGEX", "PROCESS-PATH-REGEX"}, {"PROCESS_NAME", "PROCESS-NAME"},
                {"PROCESS_NAME_REGEX", "PROCESS-NAME-REGEX"}, {"UID"}, {"NETWORK"}, {"DSCP"},
                {"RULE_SET", "RULE-SET"}, {"AND"}, {"OR"}, {"NOT"}, {"SUB_RULE", "SUB-RULE"}, {"MATCH"});

// True for the rule kinds that accept the trailing options "src" and "no-resolve".
bool hasParams(RuleAction action);

// ---- Client settings ----

enum class RouteMode { bypassPrivate, config };
ZUP_ENUM_TRAITS(RouteMode, {"bypassPrivate"}, {"config"});

enum class AccessControlMode { acceptSelected, rejectSelected };
ZUP_ENUM_TRAITS(AccessControlMode, {"acceptSelected"}, {"rejectSelected"});

enum class AccessSortType { none, name, time };
ZUP_ENUM_TRAITS(AccessSortType, {"none"}, {"name"}, {"time"});

enum class ProxiesType { tab, list };
ZUP_ENUM_TRAITS(ProxiesType, {"tab"}, {"list"});

enum class ProxiesSortType { none, delay, name };
ZUP_ENUM_TRAITS(ProxiesSortType, {"none"}, {"delay"}, {"name"});

enum class ProxiesLayout { loose, standard, tight };
ZUP_ENUM_TRAITS(ProxiesLayout, {"loose"}, {"standard"}, {"tight"});

enum class ProxiesIconStyle { none, standard, icon };
ZUP_ENUM_TRAITS(ProxiesIconStyle, {"none"}, {"standard"}, {"icon"});

enum class ProxyCardType { expand, shrink, min };
ZUP_ENUM_TRAITS(ProxyCardType, {"expand"}, {"shrink"}, {"min"});

enum class DashboardWidget {
  networkSpeed,
  outboundModeV2,
  outboundMode,
  trafficUsage,
  networkDetection,
  tunButton,
  vpnButton,
  systemProxyButton,
  intranetIp,
  memoryInfo,
};
ZUP_ENUM_TRAITS(DashboardWidget, {"networkSpeed"}, {"outboundModeV2"}, {"outboundMode"}, {"trafficUsage"},
                {"networkDetection"}, {"tunButton"}, {"vpnButton"}, {"systemProxyButton"}, {"intranetIp"},
                {"memoryInfo"});

enum class RecoveryStrategy { compatible, override };
ZUP_ENUM_TRAITS(RecoveryStrategy, {"compatible"}, {"override"});

enum class HotAction { start, view, mode, proxy, tun };
ZUP_ENUM_TRAITS(HotAction, {"start"}, {"view"}, {"mode"}, {"proxy"}, {"tun"});

enum class KeyboardModifier { alt, capsLock, control, fn, radu, shift };
ZUP_ENUM_TRAITS(KeyboardModifier, {"alt"}, {"capsLock"}, {"control"}, {"fn"}, {"radu"}, {"shift"});

enum class OverwriteType { standard, script };
ZUP_ENUM_TRAITS(OverwriteType, {"standard"}, {"script"});

enum class OverrideRuleType { override, added };
ZUP_ENUM_TRAITS(OverrideRuleType, {"override"}, {"added"});

enum class RuleTarget { DIRECT, REJECT, MATCH };
ZUP_ENUM_TRAITS(RuleTarget, {"DIRECT"}, {"REJECT"}, {"MATCH"});

enum class TrafficUnit { B, KB, MB, GB, TB };
ZUP_ENUM_TRAITS(TrafficUnit, {"B"}, {"KB"}, {"MB"}, {"GB"}, {"TB"});

// ---- Never stored ----

enum class ReplaceScope { none, subscriptionOnly, all };
ZUP_ENUM_TRAITS(ReplaceScope, {"none"}, {"subscriptionOnly"}, {"all"});

enum class Language { yaml, javaScript, json };
ZUP_ENUM_TRAITS(Language, {"yaml"}, {"javaScript"}, {"json"});

enum class QueryTag { proxies };
ZUP_ENUM_TRAITS(QueryTag, {"proxies"});

// Keys of the shared debouncer and throttler.
enum class FunctionTag {
  updateGroups,
  updateOrvexConfig,
  changeProxy,
  checkIp,
  handleWill,
  applyProfile,
  savePreferences,
  updateDelay,
  addCheckIpNum,
  autoLaunch,
  renderPause,
  loadedProvider,
};
ZUP_ENUM_TRAITS(FunctionTag, {"updateGroups"}, {"updateOrvexConfig"}, {"changeProxy"}, {"checkIp"},
                {"handleWill"}, {"applyProfile"}, {"savePreferences"}, {"updateDelay"}, {"addCheckIpNum"},
                {"autoLaunch"}, {"renderPause"}, {"loadedProvider"});

// ---- Screens and shell ----

// Pages of the main navigation; dashboard is shown first.
enum class PageLabel { dashboard, proxies, profiles, tools, purchase, referer, userInfo };
ZUP_ENUM_TRAITS(PageLabel, {"dashboard"}, {"proxies"}, {"profiles"}, {"tools"}, {"purchase"}, {"referer"},
                {"userInfo"});

// Layout class of the window.
enum class ViewMode { mobile, laptop, desktop };
ZUP_ENUM_TRAITS(ViewMode, {"mobile"}, {"laptop"}, {"desktop"});

enum class NavigationItemMode { mobile, desktop, more };
ZUP_ENUM_TRAITS(NavigationItemMode, {"mobile"}, {"desktop"}, {"more"});

// The system's appearance.
enum class Brightness { light, dark };
ZUP_ENUM_TRAITS(Brightness, {"light"}, {"dark"});

}  // namespace zup::enums
