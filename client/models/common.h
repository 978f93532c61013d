// Records of what the core reports about the running engine (groups, log lines,
// connections, traffic) and small values the screens and derived state pass around.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/date_time.h"
#include "client/common/record.h"
#include "client/enum/enums.h"

namespace zup::models {

using common::Callback;
using common::DateTime;
using common::Json;
using common::Number;
using StringList = std::vector<std::string>;

// One member of a group.
class Proxy {
#define ZUP_FIELDS(F)                       \
  F(std::string, name)                      \
  F(std::string, type)                      \
  F(std::optional<std::string>, now)
  ZUP_RECORD(Proxy, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Proxy fromJson(const Json& json);
  Json toJson() const;
};

using ProxyList = std::vector<Proxy>;

// One proxy group of the running configuration.
class Group {
#define ZUP_FIELDS(F)                                               \
  F(enums::GroupType, type, enums::GroupType::Selector)             \
  F(ProxyList, all)                                                 \
  F(std::optional<std::string>, now)                                \
  F(std::optional<bool>, hidden)                                    \
  F(std::optional<std::string>, testUrl)                            \
  F(std::string, icon)                                              \
  F(std::string, name)
  ZUP_RECORD(Group, ZUP_FIELDS)
#undef ZUP_FIELDS

  // "all" arrives as member objects (the core controller replaces names by objects).
  static Group fromJson(const Json& json);
  Json toJson() const;

  // The member that counts as selected, given the user's choice for this group ("" for
  // none): for URLTest and Fallback the engine's current member when known, else the
  // choice; for the others the choice when set, else the current member, else "".
  std::string getCurrentSelectedName(std::string_view proposed) const;
};

using GroupList = std::vector<Group>;

// The first group of that name, or none.
const Group* getGroup(const GroupList& groups, std::string_view name);

// One log line; the stamp is the local time at which it was read or made.
class Log {
#define ZUP_FIELDS(F)                                       \
  F(enums::LogLevel, logLevel, enums::LogLevel::info)       \
  F(std::string, payload)                                   \
  F(std::string, dateTime)
  ZUP_RECORD(Log, ZUP_FIELDS)
#undef ZUP_FIELDS

  // "LogLevel" (absent: info) and "Payload"; "dateTime" is not read but stamped now.
  static Log fromJson(const Json& json);
  Json toJson() const;
  // A client line: level info, the text as payload, stamped now.
  static Log app(std::string text);
};

// The connection request as the engine describes it; ports are decimal texts.
class Metadata {
#define ZUP_FIELDS(F)                                   \
  F(std::int64_t, uid, 0)                               \
  F(std::string, network)                               \
  F(std::string, sourceIP)                              \
  F(std::string, sourcePort)                            \
  F(std::string, destinationIP)                         \
  F(std::string, destinationPort)                       \
  F(std::string, host)                                  \
  F(std::optional<enums::DnsMode>, dnsMode)             \
  F(std::string, process)                               \
  F(std::string, processPath)                           \
  F(std::string, remoteDestination)                     \
  F(StringList, sourceGeoIP)                            \
  F(StringList, destinationGeoIP)                       \
  F(std::string, destinationIPASN)                      \
  F(std::string, sourceIPASN)                           \
  F(std::string, specialRules)                          \
  F(std::string, specialProxy)
  ZUP_RECORD(Metadata, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Metadata fromJson(const Json& json);
  Json toJson() const;
};

// One connection, from the core's "request" events.
class TrackerInfo {
#define ZUP_FIELDS(F)                                   \
  F(std::string, id)                                    \
  F(std::int64_t, upload, 0)                            \
  F(std::int64_t, download, 0)                          \
  F(DateTime, start)                                    \
  F(Metadata, metadata)                                 \
  F(StringList, chains)                                 \
  F(std::string, rule)                                  \
  F(std::string, rulePayload)                           \
  F(std::optional<std::int64_t>, downloadSpeed)         \
  F(std::optional<std::int64_t>, uploadSpeed)
  ZUP_RECORD(TrackerInfo, ZUP_FIELDS)
#undef ZUP_FIELDS

  static TrackerInfo fromJson(const Json& json);
  Json toJson() const;
};

// A byte count formatted for display.
class TrafficShow {
#define ZUP_FIELDS(F)       \
  F(std::string, value)     \
  F(std::string, unit)
  ZUP_RECORD(TrafficShow, ZUP_FIELDS)
#undef ZUP_FIELDS

  // The value immediately followed by the unit: "1.5MB".
  std::string show() const { return value() + unit(); }
};

// Divides by 1024 while the value is at least 1024, at most four times, and pairs the
// result, formatted with `fixed`, with "B", "KB", "MB", "GB" or "TB".
TrafficShow traffic(Number bytes);

// A pair of byte counters; each keeps whether it is an integer or a real.
class Traffic {
#define ZUP_FIELDS(F)       \
  F(Number, up)             \
  F(Number, down)
  ZUP_RECORD(Traffic, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Traffic fromJson(const Json& json);
  Json toJson() const;
  Number speed() const { return up() + down(); }
  // "↑ 1.5KB/s   ↓ 0B/s".
  std::string speedText() const;
};

// One user override script.
class Script {
#define ZUP_FIELDS(F)       \
  F(std::string, id)        \
  F(std::string, label)     \
  F(std::string, content)
  ZUP_RECORD(Script, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Script fromJson(const Json& json);
  Json toJson() const;
  // A new script with a random version-4 UUID as id.
  static Script create(std::string label, std::string content);
};

// None for no id; otherwise the first script with that id, or none.
const Script* getScript(const std::vector<Script>& scripts, const std::optional<std::string>& id);

// One input of the add and edit dialogs of the list input pages.
class Field {
 public:
  using Validator = Callback<std::optional<std::string>(const std::string&)>;
#define ZUP_FIELDS(F)       \
  F(std::string, label)     \
  F(std::string, value)     \
  F(Validator, validator)
  ZUP_RECORD(Field, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// The delay of a member as the delay sort sees it: above 0 measured, 0 no result yet,
// below 0 failed.
class DelayState {
#define ZUP_FIELDS(F)            \
  F(std::int64_t, delay, 0)      \
  F(bool, group, false)
  ZUP_RECORD(DelayState, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Measured delays first, fastest first; then those without a result; then failed ones,
  // the more negative first.
  std::strong_ordering compareTo(const DelayState& other) const;
};

// The result of following a chosen name through nested groups.
class SelectedProxyState {
#define ZUP_FIELDS(F)                           \
  F(std::string, proxyName)                     \
  F(bool, group, false)                         \
  F(std::optional<std::string>, testUrl)
  ZUP_RECORD(SelectedProxyState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// The public address and its country, as an IP-information service answers.
class IpInfo {
#define ZUP_FIELDS(F)           \
  F(std::string, ip)            \
  F(std::string, countryCode)
  ZUP_VALUE_RECORD(IpInfo, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Reads the two keys a service uses; a missing or non-text value fails with a format
  // error "invalid json".
  static IpInfo fromJson(const Json& json, std::string_view ipKey, std::string_view countryKey);
};

class NetworkDetectionState {
#define ZUP_FIELDS(F)                  \
  F(bool, isLoading, false)            \
  F(std::optional<IpInfo>, ipInfo)
  ZUP_RECORD(NetworkDetectionState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

}  // namespace zup::models
