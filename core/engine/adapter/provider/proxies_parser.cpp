/*
 * Turns a provider's content into proxies in two stages: bytes become key-value mappings, and
 * mappings that pass the filters become proxy objects. NewProxiesParser splits and compiles the
 * settings once and returns a const parser. Parse decrypts if needed, has ReadProxyMappings read
 * the bytes and hands the result to ParseMappings, which also takes mappings that did not come
 * from content. A mapping the filters reject is skipped, but an override or decoding error on an
 * accepted one fails the whole call, so no partial list is returned.
 */
#include "core/engine/adapter/provider/proxies_parser.h"

#include <set>

#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/age/age.h"
#include "core/engine/log/log.h"

namespace engine::adapter::provider {

namespace structure = common::structure;

namespace proxies_parser_detail {

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty input gives one empty part,
// which is why the callers test for an empty setting first. The views point into s, so its text
// must outlive them.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

Error UnmarshalError(const structure::Value& v, std::string_view into) {
  return Errorf("yaml: unmarshal errors: cannot unmarshal %s into %s", std::string(v.KindName()), into);
}

// The YAML reading of the content format; none when the document is not that format at all.
Result<std::optional<std::vector<structure::Map>>> ReadYAMLMappings(std::string_view content) {
  auto doc = structure::LoadYAML(content);
  if (!doc) return doc.error();
  std::optional<std::vector<structure::Map>> none;
  if (doc->IsNull()) return none;
  if (!doc->IsMap()) return UnmarshalError(*doc, "provider.ProxySchema");
  structure::Value* list = doc->AsMap().Find("proxies");
  // A missing and a null list both count as none. An empty list is different: it yields an empty
  // vector, and the failure comes later from ParseMappings.
  if (!list || list->IsNull()) return none;
  if (!list->IsList()) return UnmarshalError(*list, "[]map[string]interface {}");
  std::vector<structure::Map> out;
  out.reserve(list->AsList().size());
  for (auto& item : list->AsList()) {
    if (item.IsNull()) {
      // An empty mapping holds the null item's place, so the index in later "proxy %d" errors
      // still matches the position in the list. ParseMappings skips it for lack of a name.
      out.emplace_back();
      continue;
    }
    if (!item.IsMap()) return UnmarshalError(item, "map[string]interface {}");
    out.push_back(std::move(item.AsMap()));
  }
  return std::optional<std::vector<structure::Map>>(std::move(out));
}

// A value of another kind counts as absent, so a proxy whose name is an integer is skipped. The
// pointer reaches into the map and must not be used once the map is changed or moved.
const std::string* TextOf(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v && v->IsText() ? &v->AsText() : nullptr;
}

// What a proxy's decoder would read as a set "skip-cert-verify".
bool SkipsVerification(const structure::Map& m) {
  const structure::Value* v = m.Find("skip-cert-verify");
  if (!v) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsInt()) return v->AsInt() != 0;
  if (v->IsUint()) return v->AsUint() != 0;
  if (v->IsText()) {
    const std::string& t = v->AsText();
    return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
  }
  return false;
}

}  // namespace proxies_parser_detail

// Share links are tried when the YAML reading fails, which includes text that loads as something
// other than a map. A YAML map without "proxies" ends here with its own error and is not tried as
// links.
Result<std::vector<structure::Map>> ReadProxyMappings(std::string_view content) {
  auto yaml = proxies_parser_detail::ReadYAMLMappings(content);
  if (yaml) {
    if (!*yaml) return NewError("file must have a `proxies` field");
    return std::move(**yaml);
  }
  auto links = common::convert::ConvertsV2Ray(content);
  if (!links) return Errorf("%w, %w", yaml.error(), links.error());
  return std::move(*links);
}

Result<ProxiesParserPtr> NewProxiesParser(ProxiesParserSettings settings) {
  auto p = std::make_shared<ProxiesParser>(std::move(settings));
  // The settings argument has been moved from by now, so everything below reads the parser's own
  // copy.
  const ProxiesParserSettings& s = p->s_;
  if (!s.exclude_type.empty()) {
    for (auto t : proxies_parser_detail::SplitAll(s.exclude_type, '|')) p->excludeTypes_.emplace_back(t);
  }
  if (!s.exclude_filter.empty()) {
    for (auto part : proxies_parser_detail::SplitAll(s.exclude_filter, '`')) {
      auto re = Regexp::Compile(part);
      if (!re) return Errorf("invalid excludeFilter regex: %w", re.error());
      p->excludeFilters_.push_back(std::move(*re));
    }
  }
  if (s.filter.empty()) {
    // The null entry makes ParseMappings run one pass that accepts every name; with no entry at
    // all its outer loop would not run and no proxy would come out.
    p->filters_.push_back(nullptr);
  } else {
    for (auto part : proxies_parser_detail::SplitAll(s.filter, '`')) {
      auto re = Regexp::Compile(part);
      if (!re) return Errorf("invalid filter regex: %w", re.error());
      p->filters_.push_back(std::move(*re));
    }
  }
  if (!s.age_secret_key.empty()) {
    if (auto v = component::age::VeritySecretKeys({s.age_secret_key}); !v) {
      return Errorf("invalid age-secret-key: %w", v.error());
    }
    p->ageKeys_.push_back(s.age_secret_key);
  }
  return ProxiesParserPtr(std::move(p));
}

Result<std::vector<constant::ProxyPtr>> ProxiesParser::Parse(std::string_view content) const {
  // Only armoured content is handed to the decrypter, so plain content is not copied.
  std::vector<uint8_t> plain;
  if (content.size() > 33 && content.starts_with(component::age::kArmorBegin)) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    auto got = component::age::DecryptBytes(bytes, ageKeys_);
    if (!got) return Errorf("decrypt config error: %w", got.error());
    plain = std::move(*got);
    // From here content views the decrypted buffer, so plain is declared outside this block to
    // stay alive while the mappings are read.
    content = std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size());
  }
  auto mappings = ReadProxyMappings(content);
  if (!mappings) return mappings.error();
  return ParseMappings(std::move(*mappings));
}

Result<std::vector<constant::ProxyPtr>> ProxiesParser::ParseMappings(std::vector<structure::Map> mappings) const {
  using proxies_parser_detail::TextOf;
  std::vector<constant::ProxyPtr> out;
  std::set<std::string, std::less<>> names;
  // A mapping is taken once; its later checks compare its name as written, not the name the
  // override gave it, so a renamed proxy cannot be taken again by a later filter.
  std::vector<bool> taken(mappings.size(), false);
  size_t insecure = 0;
  const std::vector<parser::ProxyOption> options{parser::WithTunnelForAPI(s_.tunnel),
                                                 parser::WithProviderName(s_.name)};
  // Filters form the outer loop, so their order decides the order of the result: "HK`US" over US1,
  // HK1, US2 gives HK1, US1, US2.
  for (const RegexpPtr& filter : filters_) {
    for (size_t k = 0; k < mappings.size(); ++k) {
      // A taken mapping has been moved out of the vector below, so it must not be read again.
      if (taken[k]) continue;
      structure::Map& m = mappings[k];
      if (!excludeTypes_.empty()) {
        const std::string* type = TextOf(m, "type");
        // With excluded types set, a mapping that has no text type is dropped as well.
        if (!type) continue;
        bool excluded = false;
        // The whole type is compared, ignoring case: "SS" excludes "ss" but not "ssr".
        for (const auto& t : excludeTypes_) excluded = excluded || structure::internal::EqualFold(*type, t);
        if (excluded) continue;
      }
      const std::string* name_ptr = TextOf(m, "name");
      if (!name_ptr) continue;
      bool excluded = false;
      for (const auto& re : excludeFilters_) excluded = excluded || re->MatchString(*name_ptr);
      if (excluded) continue;
      if (filter && !filter->MatchString(*name_ptr)) continue;
      // Of several mappings with the same written name, the first one accepted wins and the others
      // are skipped without an error.
      if (names.contains(*name_ptr)) continue;
      // Copied because the override may rewrite the name and the move below empties the mapping,
      // while the set needs the name as written.
      std::string name = *name_ptr;

      // The forced dialer proxy goes in first, so the override works on a mapping that already has
      // it. The certificate check is read after both, to count the setting the proxy really gets.
      if (!s_.dialer_proxy.empty()) m.Set("dialer-proxy", structure::Value(s_.dialer_proxy));
      if (auto r = s_.override_.Apply(m); !r) return Errorf("proxy %d override error: %w", k, r.error());
      if (proxies_parser_detail::SkipsVerification(m)) insecure++;
      structure::Value mapping(std::move(m));
      auto proxy = parser::ParseProxy(mapping, options);
      if (!proxy) return Errorf("proxy %d error: %w", k, proxy.error());
      taken[k] = true;
      names.insert(std::move(name));
      out.push_back(std::move(*proxy));
    }
  }
  // The filter message is chosen by the setting alone, so it also appears when the list was empty
  // to begin with. Without a filter, the second message covers lists emptied by the exclusions
  // too.
  if (out.empty()) {
    if (!s_.filter.empty()) return NewError("doesn't match any proxy, please check your filter");
    return NewError("file doesn't have any proxy");
  }
  // Subscriptions may switch certificate checks off (allowInsecure): kept, but said once.
  if (insecure > 0) {
    log::Warnln("[Provider] %s: %d of its %d proxies skip certificate verification", s_.name, insecure, out.size());
  }
  return out;
}

}  // namespace engine::adapter::provider
