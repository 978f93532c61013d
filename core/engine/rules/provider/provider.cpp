#include "core/engine/rules/provider/provider.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/engine/constant/path/path.h"

namespace engine::rules::provider {
namespace {

std::atomic<P::TunnelPtr> g_tunnel;

constexpr Duration kHTTPTimeout = std::chrono::seconds(20);

std::string FormatTime(std::optional<SystemTime> t) {
  // An unset time shows as the zero time of the control API's clients.
  if (!t) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(*t);
}

// One "rule-providers" entry; keys compare ignoring case, numbers may be given as text.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  component::http::Header Header;
  std::string PathInBundle;
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

YAML::Node Field(const YAML::Node& m, std::string_view key) {
  for (const auto& kv : m) {
    if (kv.first.IsScalar() && EqualFold(kv.first.Scalar(), key)) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

Result<void> DecodeText(const YAML::Node& n, std::string_view key, std::string* out) {
  if (!n.IsScalar()) return Errorf("'%s' expected type 'string', got unconvertible type '%s'", key, "map or list");
  *out = n.Scalar();
  return Ok();
}

Result<void> DecodeInt(const YAML::Node& n, std::string_view key, int64_t* out) {
  if (!n.IsScalar()) return Errorf("'%s' expected type 'int', got unconvertible type '%s'", key, "map or list");
  std::string s = n.Scalar();
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  std::string_view v = digits;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 1 && v[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[1])));
    if (p == 'x') base = 16, v.remove_prefix(2);
    else if (p == 'b') base = 2, v.remove_prefix(2);
    else if (p == 'o') base = 8, v.remove_prefix(2);
    else base = 8, v.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() ||
      u > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    return Errorf("cannot parse '%s' as int: strconv.ParseInt: parsing %q: invalid syntax", key, s);
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return Ok();
}

Result<void> DecodeList(const YAML::Node& n, std::string_view key, std::vector<std::string>* out) {
  if (!n.IsSequence()) return Errorf("'%s' is not a slice", key);
  size_t i = 0;
  for (const auto& e : n) {
    std::string v;
    if (!e.IsNull()) {
      if (auto r = DecodeText(e, Sprintf("%s[%d]", key, i), &v); !r) return r;
    }
    out->push_back(std::move(v));
    i++;
  }
  return Ok();
}

Result<ruleProviderSchema> Decode(const YAML::Node& m) {
  if (!m.IsMap()) return Errorf("'' expected a map, got '%s'", m.IsSequence() ? "slice" : "string");
  ruleProviderSchema s;
  std::vector<std::string> errs, unset;
  auto text = [&](std::string_view key, std::string* out, bool required) {
    YAML::Node n = Field(m, key);
    if (!n || n.IsNull()) {
      if (required) unset.emplace_back(key);
      return;
    }
    if (auto r = DecodeText(n, key, out); !r) errs.push_back(r.error().Message());
  };
  text("type", &s.Type, true);
  text("behavior", &s.Behavior, true);
  text("path", &s.Path, false);
  text("url", &s.URL, false);
  text("proxy", &s.Proxy, false);
  text("format", &s.Format, false);
  for (auto [key, out] : {std::pair<std::string_view, int64_t*>{"interval", &s.Interval}, {"size-limit", &s.SizeLimit}}) {
    YAML::Node n = Field(m, key);
    if (!n || n.IsNull()) continue;
    if (auto r = DecodeInt(n, key, out); !r) errs.push_back(r.error().Message());
  }
  if (YAML::Node n = Field(m, "payload"); n && !n.IsNull()) {
    if (auto r = DecodeList(n, "payload", &s.Payload); !r) errs.push_back(r.error().Message());
  }
  if (YAML::Node n = Field(m, "header"); n && !n.IsNull()) {
    if (!n.IsMap()) {
      errs.push_back("'header' expected a map, got 'slice'");
    } else {
      for (const auto& kv : n) {
        std::string name = kv.first.Scalar();
        std::vector<std::string> values;
        auto r = kv.second.IsScalar() ? (values.push_back(kv.second.Scalar()), Result<void>())
                                      : DecodeList(kv.second, Sprintf("header[%s]", name), &values);
        if (!r) {
          errs.push_back(r.error().Message());
          continue;
        }
        s.Header[name] = std::move(values);
      }
    }
  }
  text("path-in-bundle", &s.PathInBundle, false);
  if (!unset.empty()) {
    std::sort(unset.begin(), unset.end());
    std::string keys;
    for (size_t i = 0; i < unset.size(); i++) keys += (i ? ", " : "") + unset[i];
    errs.push_back(Sprintf("'%s' has unset fields: %s", "", keys));
  }
  if (!errs.empty()) {
    std::string msg;
    for (size_t i = 0; i < errs.size(); i++) msg += (i ? "," : "") + errs[i];
    return NewError(msg);
  }
  return s;
}

Result<std::string> SafePath(const std::string& path) {
  auto& home = constant::Path();
  std::string resolved = home.Resolve(path);
  if (!home.IsSafePath(resolved)) return home.ErrNotSafePath(resolved);
  return resolved;
}

}  // namespace

void SetTunnel(P::TunnelPtr tunnel) { g_tunnel.store(std::move(tunnel)); }
P::TunnelPtr GetTunnel() { return g_tunnel.load(); }

int64_t baseProvider::count() const {
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

bool baseProvider::match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  auto s = strategy_.load();
  return s && s->Match(metadata, helper);
}

RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) (void)fetcher_->Close();
}

Result<void> RuleSetProvider::Close() { return fetcher_->Close(); }

awaitable<Result<void>> RuleSetProvider::Initial() {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->Initial();
  if (!r) co_return r.error();
  co_return Ok();
}

awaitable<Result<void>> RuleSetProvider::Update() {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->Update();
  if (!r) co_return r.error();
  co_return Ok();
}

std::string RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = ToString(Behavior());
  j["format"] = ToString(format_);
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = ToString(Type());
  j["vehicleType"] = ToString(VehicleType());
  j["updatedAt"] = FormatTime(fetcher_->UpdatedAt());
  return j.dump();
}

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    Duration interval, P::VehiclePtr vehicle, P::BundleFile bundle,
                                                    ParseRuleFunc parse, std::vector<std::string> payload) {
  RuleStrategyPtr strategy = NewStrategy(behavior, parse);
  if (strategy && !payload.empty()) strategy = rulesParseInline(payload, strategy);
  auto p = std::make_shared<RuleSetProvider>(behavior, format, strategy);
  auto parser = [behavior, format, parse](std::string_view bytes) -> Result<RuleStrategyPtr> {
    RuleStrategyPtr fresh = NewStrategy(behavior, parse);
    if (!fresh) return NewError("invalid behavior");
    return rulesParse(bytes, fresh, format);
  };
  std::weak_ptr<RuleSetProvider> weak = p;
  auto on_update = [weak](const RuleStrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    self->base_.setStrategy(s);
    if (auto t = GetTunnel()) t->RuleUpdateCallback().Emit(self);
  };
  p->fetcher_ = P::NewFetcher<RuleStrategyPtr>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                               std::move(parser), std::move(on_update));
  return p;
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               ParseRuleFunc parse)
    : base_(behavior, nullptr), name_(std::move(name)), updateAt_(std::chrono::system_clock::now()),
      payload_(std::move(payload)) {
  if (RuleStrategyPtr s = NewStrategy(behavior, parse)) base_.setStrategy(rulesParseInline(payload_, s));
}

awaitable<Result<void>> InlineProvider::Update() {
  updateAt_.store(std::chrono::system_clock::now());
  co_return Ok();
}

std::string InlineProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = ToString(Behavior());
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = ToString(Type());
  j["vehicleType"] = ToString(VehicleType());
  j["updatedAt"] = FormatTime(updateAt_.load());
  if (!payload_.empty()) j["payload"] = payload_;
  return j.dump();
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseRuleFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(parse));
}

Result<P::RuleProviderPtr> ParseRuleProvider(const std::string& name, const YAML::Node& mapping, ParseRuleFunc parse,
                                             BundleOpener bundle_opener) {
  auto schema = Decode(mapping);
  if (!schema) return schema.error();
  auto behavior = P::ParseBehavior(schema->Behavior);
  if (!behavior) return behavior.error();
  auto format = P::ParseRuleFormat(schema->Format);
  if (!format) return format.error();

  P::VehiclePtr vehicle;
  if (schema->Type == "file") {
    auto path = SafePath(schema->Path);
    if (!path) return path.error();
    schema->Path = *path;
    vehicle = P::NewFileVehicle(*path);
  } else if (schema->Type == "http") {
    std::string path = constant::Path().GetPathByHash("rules", schema->URL);
    if (!schema->Path.empty()) {
      auto safe = SafePath(schema->Path);
      if (!safe) return safe.error();
      path = *safe;
    }
    schema->Path = path;
    vehicle = P::NewHTTPVehicle(schema->URL, path, schema->Proxy, schema->Header, kHTTPTimeout, schema->SizeLimit);
  } else if (schema->Type == "inline") {
    return P::RuleProviderPtr(NewInlineProvider(name, *behavior, std::move(schema->Payload), std::move(parse)));
  } else {
    return Errorf("unsupported vehicle type: %s", schema->Type);
  }

  P::BundleFile bundle;
  if (!schema->PathInBundle.empty() && bundle_opener) bundle = bundle_opener(schema->PathInBundle);
  return P::RuleProviderPtr(NewRuleSetProvider(name, *behavior, *format, std::chrono::seconds(schema->Interval),
                                               std::move(vehicle), std::move(bundle), std::move(parse),
                                               std::move(schema->Payload)));
}

}  // namespace engine::rules::provider
