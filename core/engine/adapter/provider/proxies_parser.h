#pragma once
// The proxies parser of a provider: content bytes (a file or a subscription download) to the
// provider's proxy list. Armoured age content is decrypted first; then the bytes are read as
// YAML with a "proxies" list, or else as share links. The mappings pass the name and type
// filters in filter order, get the forced dialer proxy and the override, and become proxies.
//
//   auto parser = NewProxiesParser({.name = "sub", .tunnel = t, .filter = "HK`US"});
//   auto list = (*parser)->Parse(bytes);
//
// Stateless between calls apart from its compiled settings; safe from several tasks at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/override_block.h"
#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::provider {

struct ProxiesParserSettings {
  std::string name;  // the provider's, given to every proxy as its provider name
  constant::TunnelPtr tunnel;
  std::string filter;          // expressions separated by backticks
  std::string exclude_filter;  // the same
  std::string exclude_type;    // type names separated by "|"
  std::string dialer_proxy;
  overrideSchema override_;
  std::string age_secret_key;
};

class ProxiesParser {
 public:
  explicit ProxiesParser(ProxiesParserSettings s) : s_(std::move(s)) {}
  // "decrypt config error: %w", the YAML and share-link errors joined as "%w, %w",
  // "file must have a `proxies` field", then the errors of ParseMappings.
  Result<std::vector<constant::ProxyPtr>> Parse(std::string_view content) const;
  // The filter passes over mappings already read: "proxy %d override error: %w",
  // "proxy %d error: %w", "doesn't match any proxy, please check your filter",
  // "file doesn't have any proxy". The mappings are consumed.
  Result<std::vector<constant::ProxyPtr>> ParseMappings(std::vector<common::structure::Map> mappings) const;

 private:
  friend Result<std::shared_ptr<const ProxiesParser>> NewProxiesParser(ProxiesParserSettings settings);
  ProxiesParserSettings s_;
  std::vector<std::string> excludeTypes_;
  std::vector<RegexpPtr> excludeFilters_;
  std::vector<RegexpPtr> filters_;  // one entry, null, when there is no filter
  std::vector<std::string> ageKeys_;
};
using ProxiesParserPtr = std::shared_ptr<const ProxiesParser>;

// "invalid excludeFilter regex: %w", "invalid filter regex: %w", "invalid age-secret-key: %w".
Result<ProxiesParserPtr> NewProxiesParser(ProxiesParserSettings settings);

// The content format's list: the "proxies" mappings of YAML content, or the converted share
// links, or an error as Parse words it.
Result<std::vector<common::structure::Map>> ReadProxyMappings(std::string_view content);

}  // namespace engine::adapter::provider
