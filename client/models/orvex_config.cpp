/*
 * Reads and writes the TUN and DNS sections of the engine settings. The fromJson methods fill
 * missing keys from the field defaults and throw on bad content; the two safe readers wrap them
 * and return a default section instead. The fallback filter has no safe reader, so its errors
 * travel up through Dns::fromJson and reset the whole DNS section when that was called by
 * Dns::safeDnsFromJson. Tun::getRealTun derives the TUN settings meant for the engine from the
 * stored ones.
 */
#include "client/models/orvex_config.h"

#include "client/common/json_read.h"

namespace zup::models {

namespace json = common::json;

namespace {

// The fallback applies only when OptionalObject finds no object. A present but empty {} gives an
// empty map, which lets a user remove all default entries. One value that is not a text fails the
// whole map; entries are not skipped one by one.
OrderedStringMap ReadOrderedMap(const Json& j, std::string_view key, OrderedStringMap fallback) {
  const Json* v = json::OptionalObject(j, key);
  if (v == nullptr) return fallback;
  OrderedStringMap out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) {
      throw common::JsonReadError(common::JsonReadError::Kind::type,
                                  "\"" + std::string(key) + "\": values must be texts");
    }
    // Appending keeps the entries in the order in which the Json object yields them.
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Starting from object() writes an empty map as {}, which ReadOrderedMap reads as empty. A null
// there could not stand for "the user cleared this".
Json WriteOrderedMap(const OrderedStringMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

// Takes each missing key from d by itself, so {"enable":true} changes one field and leaves the
// others at their defaults.
Tun Tun::fromJson(const Json& j) {
  json::RequireObject(j, "tun");
  Fields d;
  return Tun({.enable = json::BoolOr(j, "enable", d.enable),
              .device = json::StringOr(j, "device", d.device),
              .autoRoute = json::BoolOr(j, "auto-route", d.autoRoute),
              .stack = json::EnumOr(j, "stack", d.stack),
              .dnsHijack = json::StringListOr(j, "dns-hijack", d.dnsHijack),
              .routeAddress = json::StringListOr(j, "route-address", d.routeAddress)});
}

// Lets a config with a broken TUN section still load. Nothing of the section survives a failure,
// so "enable" falls back to its default along with the rest.
Tun Tun::safeFormJson(const Json* j) {
  if (j == nullptr) return Tun();
  try {
    return fromJson(*j);
  } catch (const std::exception&) {
    return Tun();
  }
}

Json Tun::toJson() const {
  Json j = Json::object();
  j["enable"] = enable();
  j["device"] = device();
  j["auto-route"] = autoRoute();
  j["stack"] = json::FromEnum(stack());
  j["dns-hijack"] = json::FromStrings(dnsHijack());
  j["route-address"] = json::FromStrings(routeAddress());
  return j;
}

// Returns a changed copy and leaves the stored settings as they were. With autoRoute false and one
// route address stored, the result has autoRoute true and no addresses. The empty list must be
// passed explicitly, because copyWith keeps the old value of a field that is left out.
Tun Tun::getRealTun(enums::RouteMode) const {
  // The stored route addresses never reach the engine, whichever route mode is set.
  return copyWith({.autoRoute = true, .routeAddress = StringList{}});
}

// Used only for a filter that is present; Dns::fromJson handles a missing one. Keys left out of it
// take this record's own defaults.
FallbackFilter FallbackFilter::fromJson(const Json& j) {
  json::RequireObject(j, "fallback-filter");
  Fields d;
  return FallbackFilter({.geoip = json::BoolOr(j, "geoip", d.geoip),
                         .geoipCode = json::StringOr(j, "geoip-code", d.geoipCode),
                         .geosite = json::StringListOr(j, "geosite", d.geosite),
                         .ipcidr = json::StringListOr(j, "ipcidr", d.ipcidr),
                         .domain = json::StringListOr(j, "domain", d.domain)});
}

Json FallbackFilter::toJson() const {
  Json j = Json::object();
  j["geoip"] = geoip();
  j["geoip-code"] = geoipCode();
  j["geosite"] = json::FromStrings(geosite());
  j["ipcidr"] = json::FromStrings(ipcidr());
  j["domain"] = json::FromStrings(domain());
  return j;
}

// Builds a new map on each call, so a caller can alter its copy without affecting later ones. Keys
// are not limited to host names, as the "geosite:" prefix shows.
OrderedStringMap defaultNameserverPolicy() {
  return {{"www.baidu.com", "114.114.114.114"},
          {"+.internal.crop.com", "10.0.0.1"},
          {"geosite:cn", "https://doh.pub/dns-query"}};
}

Dns Dns::fromJson(const Json& j) {
  json::RequireObject(j, "dns");
  Fields d;
  // Without a filter object the default from d is used whole. With one, FallbackFilter::fromJson
  // fills the gaps key by key.
  const Json* filter = json::OptionalObject(j, "fallback-filter");
  return Dns({.enable = json::BoolOr(j, "enable", d.enable),
              .listen = json::StringOr(j, "listen", d.listen),
              .preferH3 = json::BoolOr(j, "prefer-h3", d.preferH3),
              .useHosts = json::BoolOr(j, "use-hosts", d.useHosts),
              .useSystemHosts = json::BoolOr(j, "use-system-hosts", d.useSystemHosts),
              .respectRules = json::BoolOr(j, "respect-rules", d.respectRules),
              .ipv6 = json::BoolOr(j, "ipv6", d.ipv6),
              .defaultNameserver = json::StringListOr(j, "default-nameserver", d.defaultNameserver),
              .enhancedMode = json::EnumOr(j, "enhanced-mode", d.enhancedMode),
              .fakeIpRange = json::StringOr(j, "fake-ip-range", d.fakeIpRange),
              .fakeIpFilter = json::StringListOr(j, "fake-ip-filter", d.fakeIpFilter),
              .nameserverPolicy = ReadOrderedMap(j, "nameserver-policy", d.nameserverPolicy),
              .nameserver = json::StringListOr(j, "nameserver", d.nameserver),
              .fallback = json::StringListOr(j, "fallback", d.fallback),
              .proxyServerNameserver = json::StringListOr(j, "proxy-server-nameserver", d.proxyServerNameserver),
              .fallbackFilter = filter == nullptr ? d.fallbackFilter : FallbackFilter::fromJson(*filter)});
}

// Takes a reference, so the caller must deal with a missing section first. The fallback covers
// everything: a policy such as {"a":1} throws in ReadOrderedMap, and "listen" and "nameserver"
// return to their defaults with it.
Dns Dns::safeDnsFromJson(const Json& j) {
  try {
    return fromJson(j);
  } catch (const std::exception&) {
    return Dns();
  }
}

Json Dns::toJson() const {
  Json j = Json::object();
  j["enable"] = enable();
  j["listen"] = listen();
  j["prefer-h3"] = preferH3();
  j["use-hosts"] = useHosts();
  j["use-system-hosts"] = useSystemHosts();
  j["respect-rules"] = respectRules();
  j["ipv6"] = ipv6();
  j["default-nameserver"] = json::FromStrings(defaultNameserver());
  j["enhanced-mode"] = json::FromEnum(enhancedMode());
  j["fake-ip-range"] = fakeIpRange();
  j["fake-ip-filter"] = json::FromStrings(fakeIpFilter());
  j["nameserver-policy"] = WriteOrderedMap(nameserverPolicy());
  j["nameserver"] = json::FromStrings(nameserver());
  j["fallback"] = json::FromStrings(fallback());
  j["proxy-server-nameserver"] = json::FromStrings(proxyServerNameserver());
  // Written even when it equals the default, so reading the output back goes through
  // FallbackFilter::fromJson and not the missing-filter branch.
  j["fallback-filter"] = fallbackFilter().toJson();
  return j;
}

}  // namespace zup::models
