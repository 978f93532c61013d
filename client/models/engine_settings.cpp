/*
 * Reads and writes the user's engine settings, the proxy groups and the geo database addresses as
 * JSON. OrvexConfig::fromJson is the entry point: it reads plain keys directly, passes each group
 * to ProxyGroup::fromJson and hands the TUN, DNS and geo sections to readers that fall back to
 * defaults. A failure in a plain key or a group therefore stops the whole read, while one inside
 * those three sections resets only that section. Each toJson uses the same keys as its reader, so
 * a key has to be changed in both places.
 */
#include "client/models/engine_settings.h"

#include "client/common/json_read.h"
#include "client/models/text_helpers.h"
#include "geo_build_settings.h"

namespace zup::models {

namespace json = common::json;
using common::JsonReadError;

namespace {

// Keeps "no list" apart from "an empty list". FromOptionalStrings relies on this when writing:
// none becomes null, while an empty list goes through FromStrings.
OptionalStrings OptionalStringList(const Json& j, std::string_view key) {
  if (json::Get(j, key) == nullptr) return std::nullopt;
  return json::RequiredStringList(j, key);
}

Json FromOptionalStrings(const OptionalStrings& v) { return v ? json::FromStrings(*v) : Json(nullptr); }

// Tries the engine's words first and the stored names second, so "select" and "Selector" can both
// be read. Only UnknownNameError leads to the second lookup. RequiredString stands outside the
// try, so a missing or wrongly typed "type" goes straight to the caller.
enums::GroupType ReadGroupType(const Json& j) {
  std::string word = json::RequiredString(j, "type");
  try {
    return enums::parseProfileType(word);
  } catch (const enums::UnknownNameError&) {
    // The writer emits the type's name; reading it back must give the same group.
    if (auto stored = enums::FromStored<enums::GroupType>(word)) return *stored;
    // Reached when neither lookup knows the word. The message lists just the engine's words, not
    // the stored names that are also accepted.
    throw JsonReadError(JsonReadError::Kind::argument,
                        "`" + word + "` is not one of the supported values: select, url-test, fallback, "
                        "load-balance, relay");
  }
}

// A present section must be an object; what lies inside it is the safe reader's business.
const Json* SectionObject(const Json& j, std::string_view key) { return json::OptionalObject(j, key); }

}  // namespace

// These four feed the field defaults of GeoXUrl, so a changed macro alters both a default-built
// GeoXUrl and any key missing from a parsed one.
std::string defaultGeoMmdbUrl() { return ZUP_GEO_MMDB_URL; }
std::string defaultGeoAsnUrl() { return ZUP_GEO_ASN_URL; }
std::string defaultGeoIpUrl() { return ZUP_GEO_GEOIP_URL; }
std::string defaultGeoSiteUrl() { return ZUP_GEO_GEOSITE_URL; }

// A default-built Fields supplies the fallback values, which keeps the defaults in one place, the
// field list in the header. Failures are thrown; safeFormJson is the variant that absorbs them.
GeoXUrl GeoXUrl::fromJson(const Json& j) {
  json::RequireObject(j, "geox-url");
  Fields d;
  return GeoXUrl({.mmdb = json::StringOr(j, "mmdb", d.mmdb),
                  .asn = json::StringOr(j, "asn", d.asn),
                  .geoip = json::StringOr(j, "geoip", d.geoip),
                  .geosite = json::StringOr(j, "geosite", d.geosite)});
}

// All or nothing: if reading "asn" throws, a good "mmdb" read just before it is dropped too, and
// all four addresses return to their defaults.
GeoXUrl GeoXUrl::safeFormJson(const Json* j) {
  if (j == nullptr) return GeoXUrl();
  try {
    return fromJson(*j);
  } catch (const std::exception&) {
    return GeoXUrl();
  }
}

Json GeoXUrl::toJson() const {
  Json j = Json::object();
  j["mmdb"] = mmdb();
  j["asn"] = asn();
  j["geoip"] = geoip();
  j["geosite"] = geosite();
  return j;
}

ProxyGroup ProxyGroup::fromJson(const Json& j) {
  json::RequireObject(j, "proxy-groups");
  // The status is held as raw JSON without a type check, so whatever form it arrives in is the
  // form toJson writes back. A missing key becomes an empty AnyJson.
  const Json* status = json::Get(j, "expected-status");
  return ProxyGroup({.name = json::RequiredString(j, "name"),
                     .type = ReadGroupType(j),
                     .proxies = OptionalStringList(j, "proxies"),
                     .use = OptionalStringList(j, "use"),
                     .interval = json::OptionalInteger(j, "interval"),
                     .lazy = json::OptionalBool(j, "lazy"),
                     .url = json::OptionalString(j, "url"),
                     .timeout = json::OptionalInteger(j, "timeout"),
                     .maxFailedTimes = json::OptionalInteger(j, "max-failed-times"),
                     .filter = json::OptionalString(j, "filter"),
                     .excludeFilter = json::OptionalString(j, "expected-filter"),
                     .excludeType = json::OptionalString(j, "exclude-type"),
                     .expectedStatus = status == nullptr ? common::AnyJson() : common::AnyJson(*status),
                     .hidden = json::OptionalBool(j, "hidden"),
                     .icon = json::OptionalString(j, "icon")});
}

Json ProxyGroup::toJson() const {
  Json j = Json::object();
  j["name"] = name();
  // Writes the stored name and not the engine's word, which is why ReadGroupType needs its second
  // lookup. Dropping that lookup would make saved groups unreadable.
  j["type"] = json::FromEnum(type());
  j["proxies"] = FromOptionalStrings(proxies());
  j["use"] = FromOptionalStrings(use());
  j["interval"] = json::FromOptional(interval());
  j["lazy"] = json::FromOptional(lazy());
  j["url"] = json::FromOptional(url());
  j["timeout"] = json::FromOptional(timeout());
  j["max-failed-times"] = json::FromOptional(maxFailedTimes());
  j["filter"] = json::FromOptional(filter());
  j["expected-filter"] = json::FromOptional(excludeFilter());
  j["exclude-type"] = json::FromOptional(excludeType());
  j["expected-status"] = expectedStatus().value;
  j["hidden"] = json::FromOptional(hidden());
  j["icon"] = json::FromOptional(icon());
  return j;
}

// Builds the whole record in a single step at the end, so a throw on the way leaves no half-filled
// config behind. Missing plain keys take their value from d.
OrvexConfig OrvexConfig::fromJson(const Json& j) {
  json::RequireObject(j, "OrvexConfig");
  Fields d;

  enums::FindProcessMode find = d.findProcessMode;
  // Treated apart from the other enums so that an unknown text is accepted: it becomes always. A
  // value that is not a text, such as 3, still fails the read, and a missing key keeps the
  // default.
  if (const Json* v = json::Get(j, "find-process-mode")) {
    if (!v->is_string()) {
      throw JsonReadError(JsonReadError::Kind::type, "\"find-process-mode\": expected a text");
    }
    find = enums::FromStored<enums::FindProcessMode>(v->get_ref<const std::string&>())
               .value_or(enums::FindProcessMode::always);
  }

  // Groups keep the order of the array, and a missing array gives an empty list. One bad group
  // throws out of the loop and fails the entire config, as there is no fallback for a single
  // group.
  std::vector<ProxyGroup> groups;
  if (const Json* list = json::OptionalArray(j, "proxy-groups")) {
    for (const auto& item : *list) groups.push_back(ProxyGroup::fromJson(item));
  }

  OrderedStringMap hosts = detail::TextMapEntries(j, "hosts");

  // The pointer refers into j and is used only during this call. Dns::safeDnsFromJson takes a
  // reference, so the missing case is decided here, while the TUN and geo readers accept a null
  // pointer themselves. A section that is not an object fails in SectionObject, before any
  // fallback can apply.
  const Json* dns = SectionObject(j, "dns");
  // C++ requires designated initializers to follow declaration order, so a new field has to be
  // placed here at the same position as in the header's field list.
  return OrvexConfig({.mixedPort = json::IntegerOr(j, "mixed-port", d.mixedPort),
                      .socksPort = json::IntegerOr(j, "socks-port", d.socksPort),
                      .port = json::IntegerOr(j, "port", d.port),
                      .redirPort = json::IntegerOr(j, "redir-port", d.redirPort),
                      .tproxyPort = json::IntegerOr(j, "tproxy-port", d.tproxyPort),
                      .mode = json::EnumOr(j, "mode", d.mode),
                      .allowLan = json::BoolOr(j, "allow-lan", d.allowLan),
                      .logLevel = json::EnumOr(j, "log-level", d.logLevel),
                      .ipv6 = json::BoolOr(j, "ipv6", d.ipv6),
                      .findProcessMode = find,
                      .keepAliveInterval = json::IntegerOr(j, "keep-alive-interval", d.keepAliveInterval),
                      .unifiedDelay = json::BoolOr(j, "unified-delay", d.unifiedDelay),
                      .tcpConcurrent = json::BoolOr(j, "tcp-concurrent", d.tcpConcurrent),
                      .tun = Tun::safeFormJson(SectionObject(j, "tun")),
                      .dns = dns == nullptr ? Dns() : Dns::safeDnsFromJson(*dns),
                      .geoXUrl = GeoXUrl::safeFormJson(SectionObject(j, "geox-url")),
                      .geodataLoader = json::EnumOr(j, "geodata-loader", d.geodataLoader),
                      .proxyGroups = std::move(groups),
                      .rule = json::StringListOr(j, "rule", d.rule),
                      .globalUa = json::OptionalString(j, "global-ua"),
                      .externalController = json::EnumOr(j, "external-controller", d.externalController),
                      .hosts = std::move(hosts)});
}

// Writes the sections even when they hold nothing but defaults. A saved config thus carries the
// defaults of its day, and later changes to them do not reach it.
Json OrvexConfig::toJson() const {
  Json j = Json::object();
  j["mixed-port"] = mixedPort();
  j["socks-port"] = socksPort();
  j["port"] = port();
  j["redir-port"] = redirPort();
  j["tproxy-port"] = tproxyPort();
  j["mode"] = json::FromEnum(mode());
  j["allow-lan"] = allowLan();
  j["log-level"] = json::FromEnum(logLevel());
  j["ipv6"] = ipv6();
  j["find-process-mode"] = json::FromEnum(findProcessMode());
  j["keep-alive-interval"] = keepAliveInterval();
  j["unified-delay"] = unifiedDelay();
  j["tcp-concurrent"] = tcpConcurrent();
  j["tun"] = tun().toJson();
  j["dns"] = dns().toJson();
  j["geox-url"] = geoXUrl().toJson();
  j["geodata-loader"] = json::FromEnum(geodataLoader());
  // Starting from array() makes an empty group list come out as [] instead of null.
  Json groups = Json::array();
  for (const auto& g : proxyGroups()) groups.push_back(g.toJson());
  j["proxy-groups"] = std::move(groups);
  j["rule"] = json::FromStrings(rule());
  j["global-ua"] = json::FromOptional(globalUa());
  j["external-controller"] = json::FromEnum(externalController());
  // Starts as an object for the same reason: no hosts gives {}. If the map holds a key twice, the
  // later value overwrites the earlier one.
  Json hosts_json = Json::object();
  for (const auto& [k, v] : hosts()) hosts_json[k] = v;
  j["hosts"] = std::move(hosts_json);
  return j;
}

}  // namespace zup::models
