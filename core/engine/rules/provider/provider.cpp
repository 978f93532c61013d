/*
 * Turns a configuration entry into a rule provider and keeps that provider's rules current.
 * ParseRuleProvider decodes and checks the entry, then builds either an inline provider, whose
 * rules are fixed at construction, or a rule-set provider with a fetcher. The fetcher's parser
 * builds a new strategy from the loaded bytes, and its update callback swaps that strategy into
 * baseProvider and then tells the tunnel's listeners. Matching and counting read the current
 * strategy through one atomic pointer, so they can run while a reload is going on.
 */
#include "core/engine/rules/provider/provider.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/engine/common/structure/structure.h"
#include "core/engine/constant/path/path.h"

namespace engine::rules::provider {
namespace {

// Shared by the whole process and null until set. Tests also set it back to null, so users of
// GetTunnel must check the result.
std::atomic<P::TunnelPtr> g_tunnel;

constexpr Duration kHTTPTimeout = std::chrono::seconds(20);

std::string FormatTime(std::optional<SystemTime> t) {
  // An unset time shows as the zero time of the control API's clients.
  if (!t) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(*t);
}

// One "rule-providers" entry, read by the "provider" decoder: keys in any letter case, numbers
// may be given as text.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  // In seconds; 3600 becomes a refresh interval of one hour.
  int Interval = 0;
  int64_t SizeLimit = 0;
  // The whole content of an inline provider; for file and http, the rules in use until the first
  // load succeeds.
  std::vector<std::string> Payload;
  component::http::Header Header;
  std::string PathInBundle;
};

// The unnamed pointer carries only a type, by which overload resolution picks this table. Keys
// without omitempty are required: an entry lacking type or behavior fails to decode.
const engine::common::structure::Table<ruleProviderSchema>& StructureFields(const ruleProviderSchema*) {
  using engine::common::structure::F;
  static const engine::common::structure::Table<ruleProviderSchema> t{
      "provider.ruleProviderSchema",
      "provider",
      {
          F("type", &ruleProviderSchema::Type),
          F("behavior", &ruleProviderSchema::Behavior),
          F("path,omitempty", &ruleProviderSchema::Path),
          F("url,omitempty", &ruleProviderSchema::URL),
          F("proxy,omitempty", &ruleProviderSchema::Proxy),
          F("format,omitempty", &ruleProviderSchema::Format),
          F("interval,omitempty", &ruleProviderSchema::Interval),
          F("size-limit,omitempty", &ruleProviderSchema::SizeLimit),
          F("payload,omitempty", &ruleProviderSchema::Payload),
          F("header,omitempty", &ruleProviderSchema::Header),
          F("path-in-bundle,omitempty", &ruleProviderSchema::PathInBundle),
      }};
  return t;
}

}  // namespace

void SetTunnel(P::TunnelPtr tunnel) { g_tunnel.store(std::move(tunnel)); }
P::TunnelPtr GetTunnel() { return g_tunnel.load(); }

int64_t baseProvider::count() const {
  // Loaded once, so the null check and the call see the same strategy even if a reload swaps it in
  // between.
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

bool baseProvider::match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  auto s = strategy_.load();
  return s && s->Match(metadata, helper);
}

RuleSetProvider::~RuleSetProvider() {
  // The fetcher is attached after construction, so it can still be null here. A destructor has no
  // way to return the error.
  if (fetcher_) (void)fetcher_->Close();
}

Result<void> RuleSetProvider::Close() { return fetcher_->Close(); }

awaitable<Result<void>> RuleSetProvider::Initial() {
  // The local copy lives in the coroutine frame and keeps the fetcher alive while suspended, even
  // if the provider lets go of it. No member is touched after the wait.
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
  // Gives the provider something to match before its first load; loaded content later replaces
  // these rules and is not merged with them.
  if (strategy && !payload.empty()) strategy = rulesParseInline(payload, strategy);
  auto p = std::make_shared<RuleSetProvider>(behavior, format, strategy);
  auto parser = [behavior, format, parse](std::string_view bytes) -> Result<RuleStrategyPtr> {
    // Each load fills a strategy of its own, so content that fails to parse leaves the one in use
    // untouched.
    RuleStrategyPtr fresh = NewStrategy(behavior, parse);
    if (!fresh) return NewError("invalid behavior");
    return rulesParse(bytes, fresh, format);
  };
  // The provider owns the fetcher and the fetcher owns the callback. A strong pointer here would
  // close a cycle, and the destructor that stops the refresh loop would never run.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto on_update = [weak](const RuleStrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    // Swapped before the event goes out, so a listener that matches at once already sees the new
    // rules.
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
  // Reads the member payload_, because the parameter was moved from in the initializer list.
  // Without a strategy the provider counts 0 and matches nothing.
  if (RuleStrategyPtr s = NewStrategy(behavior, parse)) base_.setStrategy(rulesParseInline(payload_, s));
}

awaitable<Result<void>> InlineProvider::Update() {
  // The list cannot change, so an update only moves the time shown in the JSON.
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
  // The lines as configured, including those the strategy did not take, so there can be more of
  // them than ruleCount says.
  if (!payload_.empty()) j["payload"] = payload_;
  return j.dump();
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseRuleFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(parse));
}

Result<P::RuleProviderPtr> ParseRuleProvider(const std::string& name, const engine::common::structure::Value& mapping,
                                             ParseRuleFunc parse, BundleOpener bundle_opener) {
  auto schema = std::make_optional<ruleProviderSchema>();
  if (auto d = engine::common::structure::Decoder(engine::common::structure::ProviderSettings()).Decode(mapping, &*schema); !d)
    return d.error();
  // Behavior and format are checked before the type, so an inline entry with an unknown format is
  // refused although it makes no use of one.
  auto behavior = P::ParseBehavior(schema->Behavior);
  if (!behavior) return behavior.error();
  auto format = P::ParseRuleFormat(schema->Format);
  if (!format) return format.error();

  P::VehiclePtr vehicle;
  // Values are compared in exact letter case, unlike the keys: "File" is an unsupported type.
  if (schema->Type == "file") {
    auto path = P::SafeProviderPath(schema->Path);
    if (!path) return path.error();
    schema->Path = *path;
    vehicle = P::NewFileVehicle(*path);
  } else if (schema->Type == "http") {
    // The default cache file is named by a hash of the URL, so entries with the same URL and no
    // path share one file. A configured path replaces it after the path check.
    std::string path = constant::Path().GetPathByHash("rules", schema->URL);
    if (!schema->Path.empty()) {
      auto safe = P::SafeProviderPath(schema->Path);
      if (!safe) return safe.error();
      path = *safe;
    }
    schema->Path = path;
    vehicle = P::NewHTTPVehicle(schema->URL, path, schema->Proxy, schema->Header, kHTTPTimeout, schema->SizeLimit);
  } else if (schema->Type == "inline") {
    // Returns early: interval, format and bundle path have no effect on an inline provider.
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
