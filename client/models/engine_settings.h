// The engine settings the client owns and the user edits (`OrvexConfig`), with the geo
// database addresses and the proxy-group record. The JSON forms use the engine's own
// kebab-case keys; the TUN and DNS sections are in orvex_config.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/record.h"
#include "client/enum/enums.h"
#include "client/models/orvex_config.h"

namespace zup::models {

// The default download addresses of the four geo databases: the product's own release
// storage, fixed at build time (ZUP_GEO_*_URL, client/pannel/CMakeLists.txt).
std::string defaultGeoMmdbUrl();
std::string defaultGeoAsnUrl();
std::string defaultGeoIpUrl();
std::string defaultGeoSiteUrl();

class GeoXUrl {
#define ZUP_FIELDS(F)                              \
  F(std::string, mmdb, defaultGeoMmdbUrl())        \
  F(std::string, asn, defaultGeoAsnUrl())          \
  F(std::string, geoip, defaultGeoIpUrl())         \
  F(std::string, geosite, defaultGeoSiteUrl())
  ZUP_RECORD(GeoXUrl, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Each key defaults by itself.
  static GeoXUrl fromJson(const Json& json);
  // None gives the defaults; so does any failure inside the section.
  static GeoXUrl safeFormJson(const Json* json);
  Json toJson() const;
};

using OptionalStrings = std::optional<StringList>;

class ProxyGroup {
#define ZUP_FIELDS(F)                              \
  F(std::string, name)                             \
  F(enums::GroupType, type, enums::GroupType::Selector) \
  F(OptionalStrings, proxies)                      \
  F(OptionalStrings, use)                          \
  F(std::optional<std::int64_t>, interval)         \
  F(std::optional<bool>, lazy)                     \
  F(std::optional<std::string>, url)               \
  F(std::optional<std::int64_t>, timeout)          \
  F(std::optional<std::int64_t>, maxFailedTimes)   \
  F(std::optional<std::string>, filter)            \
  F(std::optional<std::string>, excludeFilter)     \
  F(std::optional<std::string>, excludeType)       \
  F(common::AnyJson, expectedStatus)               \
  F(std::optional<bool>, hidden)                   \
  F(std::optional<std::string>, icon)
  ZUP_RECORD(ProxyGroup, ZUP_FIELDS)
#undef ZUP_FIELDS

  // "name" and "type" are required. "type" takes the engine's group words ("select",
  // "url-test", ...) and also the type names the writer emits, so a written group reads
  // back.
  static ProxyGroup fromJson(const Json& json);
  // All fifteen keys, absent values as null; the type by its name ("Selector").
  Json toJson() const;
};

class OrvexConfig {
#define ZUP_FIELDS(F)                                                                          \
  F(std::int64_t, mixedPort, 7890)                                                             \
  F(std::int64_t, socksPort, 0)                                                                \
  F(std::int64_t, port, 0)                                                                     \
  F(std::int64_t, redirPort, 0)                                                                \
  F(std::int64_t, tproxyPort, 0)                                                               \
  F(enums::Mode, mode, enums::Mode::rule)                                                      \
  F(bool, allowLan, false)                                                                     \
  F(enums::LogLevel, logLevel, enums::LogLevel::error)                                         \
  F(bool, ipv6, true)                                                                          \
  F(enums::FindProcessMode, findProcessMode, enums::FindProcessMode::always)                   \
  F(std::int64_t, keepAliveInterval, 30)                                                       \
  F(bool, unifiedDelay, true)                                                                  \
  F(bool, tcpConcurrent, true)                                                                 \
  F(Tun, tun)                                                                                  \
  F(Dns, dns)                                                                                  \
  F(GeoXUrl, geoXUrl)                                                                          \
  F(enums::GeodataLoader, geodataLoader, enums::GeodataLoader::memconservative)                \
  F(std::vector<ProxyGroup>, proxyGroups)                                                      \
  F(StringList, rule)                                                                          \
  F(std::optional<std::string>, globalUa)                                                      \
  F(enums::ExternalControllerStatus, externalController, enums::ExternalControllerStatus::close) \
  F(OrderedStringMap, hosts)
  ZUP_RECORD(OrvexConfig, ZUP_FIELDS)
#undef ZUP_FIELDS

  // A wrong JSON type for a top-level key fails the read; bad content inside "tun",
  // "dns" and "geox-url" gives that section's defaults; any "find-process-mode" text
  // other than "off" reads as always.
  static OrvexConfig fromJson(const Json& json);
  // All 22 keys in declaration order ("global-ua" null when none).
  Json toJson() const;
};

}  // namespace zup::models
