// The TUN and DNS sections of the engine settings that the client controls, with their
// JSON forms under the engine's own kebab-case keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/common/record.h"
#include "client/enum/enums.h"

namespace zup::models {

using common::Json;
using StringList = std::vector<std::string>;
// A map whose entries keep their order, as the engine's policy tables do.
using OrderedStringMap = std::vector<std::pair<std::string, std::string>>;

class Tun {
#define ZUP_FIELDS(F)                                        \
  F(bool, enable, false)                                     \
  F(std::string, device, "Zup")                              \
  F(bool, autoRoute, false)                                  \
  F(enums::TunStack, stack, enums::TunStack::mixed)          \
  F(StringList, dnsHijack, "any:53")                         \
  F(StringList, routeAddress)
  ZUP_RECORD(Tun, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Tun fromJson(const Json& json);
  // None gives the defaults; so does any failure inside the section.
  static Tun safeFormJson(const Json* json);
  Json toJson() const;
  // What the engine gets: auto-route on and no route addresses, whatever the route mode.
  Tun getRealTun(enums::RouteMode routeMode) const;
};

class FallbackFilter {
#define ZUP_FIELDS(F)                                                      \
  F(bool, geoip, true)                                                     \
  F(std::string, geoipCode, "CN")                                          \
  F(StringList, geosite, "gfw")                                            \
  F(StringList, ipcidr, "240.0.0.0/4")                                     \
  F(StringList, domain, "+.google.com", "+.facebook.com", "+.youtube.com")
  ZUP_RECORD(FallbackFilter, ZUP_FIELDS)
#undef ZUP_FIELDS

  static FallbackFilter fromJson(const Json& json);
  Json toJson() const;
};

OrderedStringMap defaultNameserverPolicy();

class Dns {
#define ZUP_FIELDS(F)                                                                       \
  F(bool, enable, true)                                                                     \
  F(std::string, listen, "0.0.0.0:1053")                                                    \
  F(bool, preferH3, false)                                                                  \
  F(bool, useHosts, true)                                                                   \
  F(bool, useSystemHosts, true)                                                             \
  F(bool, respectRules, false)                                                              \
  F(bool, ipv6, true)                                                                       \
  F(StringList, defaultNameserver, "223.5.5.5")                                             \
  F(enums::DnsMode, enhancedMode, enums::DnsMode::fakeIp)                                   \
  F(std::string, fakeIpRange, "198.18.0.1/16")                                              \
  F(StringList, fakeIpFilter, "*.lan", "localhost.ptlogin2.qq.com")                         \
  F(OrderedStringMap, nameserverPolicy, defaultNameserverPolicy())                          \
  F(StringList, nameserver, "https://doh.pub/dns-query", "https://dns.alidns.com/dns-query") \
  F(StringList, fallback, "tls://8.8.4.4", "tls://1.1.1.1")                                 \
  F(StringList, proxyServerNameserver, "https://doh.pub/dns-query")                         \
  F(FallbackFilter, fallbackFilter)
  ZUP_RECORD(Dns, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Dns fromJson(const Json& json);
  // The reader; on any failure inside it the complete defaults.
  static Dns safeDnsFromJson(const Json& json);
  Json toJson() const;
};

}  // namespace zup::models
