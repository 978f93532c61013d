/*
 * Turns JSON from the core into records and back, and holds the small lookups, orderings and text
 * formats built on those records. Reading goes from the outside in: a reader first requires an
 * object, then hands nested objects to their own readers, so an error in a nested part fails the
 * whole record. Required fields must be present, while others fall back to a default or stay
 * absent. Log lines take their time from the process clock instead of the input.
 */
#include "client/models/common.h"

#include "client/common/clock.h"
#include "client/common/format.h"
#include "client/common/json_read.h"
#include "client/common/utils.h"

namespace zup::models {

namespace json = common::json;
using common::JsonReadError;

Proxy Proxy::fromJson(const Json& j) {
  json::RequireObject(j, "Proxy");
  return Proxy({.name = json::RequiredString(j, "name"),
                .type = json::RequiredString(j, "type"),
                .now = json::OptionalString(j, "now")});
}

// The "now" key is written whether or not there is a value, so the object has the same three keys
// each time.
Json Proxy::toJson() const {
  Json j = Json::object();
  j["name"] = name();
  j["type"] = type();
  j["now"] = json::FromOptional(now());
  return j;
}

Group Group::fromJson(const Json& j) {
  json::RequireObject(j, "Group");
  ProxyList all;
  // A null pointer here means there is no member list, and the group is read with an empty one.
  if (const Json* members = json::OptionalArray(j, "all")) {
    // Nothing is caught here, so a single malformed member rejects the group instead of being
    // skipped.
    for (const Json& m : *members) all.push_back(Proxy::fromJson(m));
  }
  // The initialisers must follow the record's field order. They are also evaluated in it, so a bad
  // type is reported before a missing name.
  return Group({.type = json::RequiredEnum<enums::GroupType>(j, "type"),
                .all = std::move(all),
                .now = json::OptionalString(j, "now"),
                .hidden = json::OptionalBool(j, "hidden"),
                .testUrl = json::OptionalString(j, "testUrl"),
                .icon = json::StringOr(j, "icon", ""),
                .name = json::RequiredString(j, "name")});
}

Json Group::toJson() const {
  Json members = Json::array();
  for (const Proxy& p : all()) members.push_back(p.toJson());
  Json j = Json::object();
  j["type"] = json::FromEnum(type());
  j["all"] = std::move(members);
  j["now"] = json::FromOptional(now());
  j["hidden"] = json::FromOptional(hidden());
  j["testUrl"] = json::FromOptional(testUrl());
  j["icon"] = icon();
  j["name"] = name();
  return j;
}

// With now "A" and proposed "B", a computed group answers "A" and any other group "B". With now
// absent, both answer "B".
std::string Group::getCurrentSelectedName(std::string_view proposed) const {
  if (enums::isComputedSelected(type())) {
    // An empty now is treated like an absent one, so the result falls back to the proposal, which
    // may itself be empty.
    if (now() && !now()->empty()) return *now();
    return std::string(proposed);
  }
  if (!proposed.empty()) return std::string(proposed);
  return now().value_or("");
}

// The result points into the caller's vector: it is valid only while that vector lives and is not
// changed. Names must match exactly.
const Group* getGroup(const GroupList& groups, std::string_view name) {
  for (const Group& g : groups) {
    if (g.name() == name) return &g;
  }
  return nullptr;
}

Log Log::fromJson(const Json& j) {
  json::RequireObject(j, "Log");
  return Log({.logLevel = json::EnumOr(j, "LogLevel", enums::LogLevel::info),
              .payload = json::StringOr(j, "Payload", ""),
              .dateTime = common::showFull(common::processClock().now())});
}

// "dateTime" is written for the reader of the output only: passing this object to fromJson stamps
// a new time.
Json Log::toJson() const {
  Json j = Json::object();
  j["LogLevel"] = json::FromEnum(logLevel());
  j["Payload"] = payload();
  j["dateTime"] = dateTime();
  return j;
}

Log Log::app(std::string text) {
  return Log({.logLevel = enums::LogLevel::info,
              .payload = std::move(text),
              .dateTime = common::showFull(common::processClock().now())});
}

// No field is required: an empty object gives uid 0, empty texts and lists, and no dnsMode.
Metadata Metadata::fromJson(const Json& j) {
  json::RequireObject(j, "Metadata");
  return Metadata({.uid = json::IntegerOr(j, "uid", 0),
                   .network = json::StringOr(j, "network", ""),
                   .sourceIP = json::StringOr(j, "sourceIP", ""),
                   .sourcePort = json::StringOr(j, "sourcePort", ""),
                   .destinationIP = json::StringOr(j, "destinationIP", ""),
                   .destinationPort = json::StringOr(j, "destinationPort", ""),
                   .host = json::StringOr(j, "host", ""),
                   .dnsMode = json::OptionalEnum<enums::DnsMode>(j, "dnsMode"),
                   .process = json::StringOr(j, "process", ""),
                   .processPath = json::StringOr(j, "processPath", ""),
                   .remoteDestination = json::StringOr(j, "remoteDestination", ""),
                   .sourceGeoIP = json::StringListOr(j, "sourceGeoIP", {}),
                   .destinationGeoIP = json::StringListOr(j, "destinationGeoIP", {}),
                   .destinationIPASN = json::StringOr(j, "destinationIPASN", ""),
                   .sourceIPASN = json::StringOr(j, "sourceIPASN", ""),
                   .specialRules = json::StringOr(j, "specialRules", ""),
                   .specialProxy = json::StringOr(j, "specialProxy", "")});
}

Json Metadata::toJson() const {
  Json j = Json::object();
  j["uid"] = uid();
  j["network"] = network();
  j["sourceIP"] = sourceIP();
  j["sourcePort"] = sourcePort();
  j["destinationIP"] = destinationIP();
  j["destinationPort"] = destinationPort();
  j["host"] = host();
  // The enum can only be converted when present; a default-constructed Json is null and stands for
  // an absent mode.
  j["dnsMode"] = dnsMode() ? json::FromEnum(*dnsMode()) : Json();
  j["process"] = process();
  j["processPath"] = processPath();
  j["remoteDestination"] = remoteDestination();
  j["sourceGeoIP"] = json::FromStrings(sourceGeoIP());
  j["destinationGeoIP"] = json::FromStrings(destinationGeoIP());
  j["destinationIPASN"] = destinationIPASN();
  j["sourceIPASN"] = sourceIPASN();
  j["specialRules"] = specialRules();
  j["specialProxy"] = specialProxy();
  return j;
}

TrackerInfo TrackerInfo::fromJson(const Json& j) {
  json::RequireObject(j, "TrackerInfo");
  // The start is checked before the record is built, so a bad date is reported ahead of any other
  // missing field. tryParse signals failure by an empty result, which becomes a format error
  // carrying the text.
  std::string start = json::RequiredString(j, "start");
  auto parsed = DateTime::tryParse(start);
  if (!parsed) throw JsonReadError(JsonReadError::Kind::format, "Invalid date format " + start);
  return TrackerInfo({.id = json::RequiredString(j, "id"),
                      .upload = json::IntegerOr(j, "upload", 0),
                      .download = json::IntegerOr(j, "download", 0),
                      .start = *parsed,
                      .metadata = Metadata::fromJson(json::RequiredObject(j, "metadata")),
                      .chains = json::RequiredStringList(j, "chains"),
                      .rule = json::RequiredString(j, "rule"),
                      .rulePayload = json::RequiredString(j, "rulePayload"),
                      .downloadSpeed = json::OptionalInteger(j, "downloadSpeed"),
                      .uploadSpeed = json::OptionalInteger(j, "uploadSpeed")});
}

Json TrackerInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id();
  j["upload"] = upload();
  j["download"] = download();
  // Written as text because fromJson expects "start" to be a string.
  j["start"] = start().toIso8601String();
  j["metadata"] = metadata().toJson();
  j["chains"] = json::FromStrings(chains());
  j["rule"] = rule();
  j["rulePayload"] = rulePayload();
  j["downloadSpeed"] = json::FromOptional(downloadSpeed());
  j["uploadSpeed"] = json::FromOptional(uploadSpeed());
  return j;
}

// 1572864 bytes are divided to 1536 and then to 1.5, which leaves unit at 2 and gives MB. 1023 is
// not divided and stays in B.
TrafficShow traffic(Number bytes) {
  double value = bytes.toDouble();
  std::size_t unit = 0;
  // The limit of 4 keeps the cast to TrafficUnit below within B to TB, so 1024 TB is shown as
  // such. Negative values fail the first test and stay in bytes.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return TrafficShow({.value = common::fixed(value),
                      .unit = std::string(enums::Name(static_cast<enums::TrafficUnit>(unit)))});
}

// A missing counter reads as 0, so an empty object is a valid record of no traffic.
Traffic Traffic::fromJson(const Json& j) {
  json::RequireObject(j, "Traffic");
  return Traffic({.up = json::NumberOr(j, "up", 0), .down = json::NumberOr(j, "down", 0)});
}

Json Traffic::toJson() const {
  Json j = Json::object();
  j["up"] = up().toJson();
  j["down"] = down().toJson();
  return j;
}

// Each direction is scaled on its own, so the two may show different units. The escapes are the up
// and down arrows.
std::string Traffic::speedText() const {
  return "\u2191 " + traffic(up()).show() + "/s   \u2193 " + traffic(down()).show() + "/s";
}

Script Script::fromJson(const Json& j) {
  json::RequireObject(j, "Script");
  return Script({.id = json::RequiredString(j, "id"),
                 .label = json::RequiredString(j, "label"),
                 .content = json::RequiredString(j, "content")});
}

Json Script::toJson() const {
  Json j = Json::object();
  j["id"] = id();
  j["label"] = label();
  j["content"] = content();
  return j;
}

// The id is made here and not taken from the caller, so two scripts with the same label and
// content still have different ids.
Script Script::create(std::string label, std::string content) {
  return Script({.id = common::utils().uuidV4(), .label = std::move(label), .content = std::move(content)});
}

// As with getGroup, the pointer refers into the caller's vector and lasts only while that is
// unchanged.
const Script* getScript(const std::vector<Script>& scripts, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const Script& s : scripts) {
    if (s.id() == *id) return &s;
  }
  return nullptr;
}

std::strong_ordering DelayState::compareTo(const DelayState& other) const {
  // Maps 120 to 0, 0 to 1 and -1 to 2. Comparing the plain numbers would put failed delays in
  // front of measured ones.
  auto klass = [](std::int64_t d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
  int a = klass(delay()), b = klass(other.delay());
  if (a != b) return a <=> b;
  // Reached only within one class: 80 comes before 120, and -2 before -1. The group flag is not
  // compared, so two unequal states can tie in this order.
  return delay() <=> other.delay();
}

IpInfo IpInfo::fromJson(const Json& j, std::string_view ipKey, std::string_view countryKey) {
  const Json* ip = json::Get(j, ipKey);
  const Json* country = json::Get(j, countryKey);
  // The null tests must precede is_string, which dereferences the pointers. Past this check both
  // values are known to be text, so the get calls below cannot fail on the type.
  if (ip == nullptr || country == nullptr || !ip->is_string() || !country->is_string()) {
    throw JsonReadError(JsonReadError::Kind::format, "invalid json");
  }
  return IpInfo({.ip = ip->get<std::string>(), .countryCode = country->get<std::string>()});
}

}  // namespace zup::models
