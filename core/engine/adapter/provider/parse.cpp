/*
 * Turns one decoded configuration entry into a proxy provider. The entry is first decoded into a
 * private schema; from that come a health check, then a proxies parser, then the vehicle that the
 * type asks for. The finished parts are moved into the provider, which owns them from then on. The
 * first step that fails returns its error, so the order of the steps also decides which of several
 * mistakes in an entry is reported.
 */
#include "core/engine/adapter/provider/parse.h"

#include "core/engine/common/structure/structure.h"
#include "core/engine/constant/path/path.h"

namespace engine::adapter::provider {

namespace structure = common::structure;

namespace parse_detail {

// The initial values stand for keys that the entry leaves out, so an absent health-check block
// means disabled, lazy, and 0 for both times.
struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
};

// Holds the keys of all provider types together; a key that the chosen type has no use for is
// decoded and then ignored, such as url for a file provider.
struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<structure::Map> Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  overrideSchema Override;
  component::http::Header Header;
};

// Only enable lacks omitempty: a health-check block that is present must say whether it is on, or
// decoding fails with unset fields.
const structure::Table<healthCheckSchema>& StructureFields(const healthCheckSchema*) {
  using structure::F;
  using S = healthCheckSchema;
  static const structure::Table<S> t{"provider.healthCheckSchema",
                                     "provider",
                                     {
                                         F("enable", &S::Enable),
                                         F("url,omitempty", &S::URL),
                                         F("interval,omitempty", &S::Interval),
                                         F("timeout,omitempty", &S::TestTimeout),
                                         F("lazy,omitempty", &S::Lazy),
                                         F("expected-status,omitempty", &S::ExpectedStatus),
                                     }};
  return t;
}

// Only type is required here. Whether path or url is needed depends on the type, which the table
// cannot express.
const structure::Table<proxyProviderSchema>& StructureFields(const proxyProviderSchema*) {
  using structure::F;
  using S = proxyProviderSchema;
  static const structure::Table<S> t{"provider.proxyProviderSchema",
                                     "provider",
                                     {
                                         F("type", &S::Type),
                                         F("path,omitempty", &S::Path),
                                         F("url,omitempty", &S::URL),
                                         F("proxy,omitempty", &S::Proxy),
                                         F("interval,omitempty", &S::Interval),
                                         F("filter,omitempty", &S::Filter),
                                         F("exclude-filter,omitempty", &S::ExcludeFilter),
                                         F("exclude-type,omitempty", &S::ExcludeType),
                                         F("dialer-proxy,omitempty", &S::DialerProxy),
                                         F("size-limit,omitempty", &S::SizeLimit),
                                         F("payload,omitempty", &S::Payload),
                                         F("age-secret-key,omitempty", &S::AgeSecretKey),
                                         F("health-check,omitempty", &S::HealthCheck),
                                         F("override,omitempty", &S::Override),
                                         F("header,omitempty", &S::Header),
                                     }};
  return t;
}

}  // namespace parse_detail

Result<ProxyProviderPtr> ParseProxyProvider(const std::string& name, const structure::Value& entry,
                                            constant::TunnelPtr tunnel) {
  parse_detail::proxyProviderSchema schema;
  if (auto d = structure::Decoder(structure::ProviderSettings()).Decode(entry, &schema); !d) return d.error();
  const parse_detail::healthCheckSchema& hcs = schema.HealthCheck;
  // The health check takes unsigned seconds and milliseconds; a negative value would wrap
  // into a period of decades.
  if (hcs.Interval < 0) return Errorf("health-check.interval must not be negative: %d", hcs.Interval);
  if (hcs.TestTimeout < 0) return Errorf("health-check.timeout must not be negative: %d", hcs.TestTimeout);
  // Parsed whether or not the check is enabled, so a malformed expected-status fails the entry
  // even with enable: false.
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(hcs.ExpectedStatus);
  if (!expected) return expected.error();
  unsigned hc_interval = 0;
  // An interval of 0 stands for no periodic check. A disabled block with interval 60 therefore
  // gives 0, while an enabled one without an interval gives 300 seconds. The cast keeps the value
  // because negative ones have returned above.
  if (hcs.Enable) hc_interval = hcs.Interval == 0 ? 300 : static_cast<unsigned>(hcs.Interval);
  // The URL, timeout and expected status go in for a disabled check too, which keeps them for
  // checks made on demand.
  HealthCheckPtr hc = NewHealthCheck({}, hcs.URL, static_cast<unsigned>(hcs.TestTimeout), hc_interval, hcs.Lazy,
                                     std::move(*expected));

  ProxiesParserSettings ps;
  ps.name = name;
  ps.tunnel = std::move(tunnel);
  ps.filter = schema.Filter;
  ps.exclude_filter = schema.ExcludeFilter;
  ps.exclude_type = schema.ExcludeType;
  ps.dialer_proxy = schema.DialerProxy;
  ps.override_ = schema.Override;
  ps.age_secret_key = schema.AgeSecretKey;
  // Built before the type is looked at, so a bad filter is reported ahead of an unsupported type
  // or a refused path.
  auto parser = NewProxiesParser(std::move(ps));
  if (!parser) return parser.error();

  VehiclePtr vehicle;
  // The type is compared exactly: key names may be in any letter case, but the value HTTP is
  // refused.
  if (schema.Type == "file") {
    auto path = SafeProviderPath(schema.Path);
    if (!path) return path.error();
    vehicle = NewFileVehicle(*path);
  } else if (schema.Type == "http") {
    // Without a path the local copy is named by a hash of the URL alone, so the same URL leads to
    // the same file whatever the provider is called. A path in the entry replaces this one after
    // passing the same check as a file provider's path.
    std::string path = constant::Path().GetPathByHash("proxies", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafeProviderPath(schema.Path);
      if (!safe) return safe.error();
      path = *safe;
    }
    vehicle = NewHTTPVehicle(schema.URL, path, schema.Proxy, schema.Header, kProviderHTTPTimeout, schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // An inline provider has no vehicle and no refresh interval, so it returns here; its payload
    // is parsed at once, and an empty one is an error.
    auto p = NewInlineProvider(name, std::move(schema.Payload), std::move(*parser), std::move(hc));
    if (!p) return p.error();
    return ProxyProviderPtr(std::move(*p));
  } else {
    return Errorf("%w: %s", NewError("unsupport vehicle type"), schema.Type);
  }
  // The payload is passed for file and HTTP providers as well: it serves as their list until the
  // first load.
  auto p = NewProxySetProvider(name, std::chrono::seconds(schema.Interval), std::move(schema.Payload),
                               std::move(*parser), std::move(vehicle), std::move(hc));
  if (!p) return p.error();
  return ProxyProviderPtr(std::move(*p));
}

}  // namespace engine::adapter::provider
