// Provider content as a subscription server sends it: the proxies parser over armoured age
// content (the test identity), YAML with a "proxies" list or share links, through a filter
// pass, an exclusion, the forced dialer proxy and an override with renaming and an
// expression; the "subscription-userinfo" header reader; the URL redaction of log lines. The
// first byte picks the reader.

#include <string>

#include "core/engine/adapter/provider/proxies_parser.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/log/log.h"

namespace provider = engine::adapter::provider;

namespace proxies_fuzz {

const provider::ProxiesParser& Parser() {
  static const provider::ProxiesParserPtr parser = [] {
    engine::log::SetLevel(engine::log::LogLevel::kSilent);
    provider::ProxiesParserSettings s;
    s.name = "fuzz";
    s.filter = "^[A-Z]`\\d$`";
    s.exclude_filter = "(?i)expired";
    s.exclude_type = "vless|SSR";
    s.dialer_proxy = "relay";
    auto block = engine::common::structure::LoadYAML(
        "{udp: false, proxy-name: [{pattern: '(\\w+)-(\\d+)', target: '$2 ${1}'}], additional-suffix: ' |',"
        " override-expr: ['.tfo = (.port > 1000)']}");
    (void)engine::common::structure::Decoder(engine::common::structure::ProviderSettings())
        .Decode(*block, &s.override_);
    s.age_secret_key = "AGE-SECRET-KEY-12VU5WD8KULG3MFJAEALETJVQKA63LERN7HQYKNM70CLALWJ9C6HQJQUP6M";
    return *provider::NewProxiesParser(std::move(s));
  }();
  return *parser;
}

int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)Parser().Parse(text);
      break;
    case 1:
      (void)provider::NewSubscriptionInfo(text);
      break;
    default:
      (void)provider::RedactURLs(text);
      break;
  }
  return 0;
}

}  // namespace proxies_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return proxies_fuzz::FuzzOne(data, size); }
