/*
 * Lists the tunnel's proxy and rule providers for the client and refreshes one by name, through
 * its own Update or with content the client sends. A listing builds a new map and stores it as the
 * snapshot; later requests resolve names in that snapshot and not in the tunnel's tables. So a
 * listing has to come first, and a provider that joins the tunnel later is unknown until the next
 * one. Failures travel as the text of a successful reply, where an update that worked sends an
 * empty text.
 */
#include "core/app/providers.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "core/app/dispatch.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/rules/provider/provider.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::app {

namespace providers_detail {

using Snapshot = std::shared_ptr<const std::map<std::string, ProviderPtr>>;

// Replaced whole by every listing, so a reader sees the earlier or the new map.
std::atomic<Snapshot>& snapshot() {
  // Starts as an empty map, not a null pointer, so lookup can search it before any listing. It is
  // never freed and so stays usable while the process exits.
  static auto* s = new std::atomic<Snapshot>(std::make_shared<const std::map<std::string, ProviderPtr>>());
  return *s;
}

// The returned pointer shares ownership, so the provider outlives a snapshot that is replaced
// while an action still uses it.
ProviderPtr lookup(const std::string& name) {
  auto s = snapshot().load();
  auto it = s->find(name);
  return it == s->end() ? nullptr : it->second;
}

void writeSummary(common::structure::JSONWriter& w, const std::string& name, std::string_view type,
                  adapter::provider::VehicleType vehicle, int64_t count, const std::string& path,
                  std::optional<SystemTime> at, const std::optional<adapter::provider::SubscriptionInfo>& info) {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("type");
  w.String(type);
  w.Key("vehicle-type");
  w.String(adapter::provider::ToString(vehicle));
  w.Key("count");
  w.Int(count);
  w.Key("path");
  w.String(path);
  w.Key("update-at");
  w.String(FormatUpdateAt(at));
  w.Key("subscription-info");
  if (info) {
    w.Raw(info->MarshalJSON());
  } else {
    w.Null();
  }
  w.EndObject();
}

awaitable<Result<void>> sideUpdate(ProviderPtr provider, std::string content) {
  if (auto p = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(provider)) {
    Result<void> r = co_await p->SideUpdate(std::move(content));
    co_return r;
  }
  if (auto p = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(provider)) {
    auto loaded = co_await p->Fetcher()->SideUpdate(std::move(content));
    if (!loaded) co_return loaded.error();
    co_return Ok();
  }
  co_return NewError("not external provider");
}

// Takes its arguments by value, since it can run on after the handler that spawned it has
// returned. The name is resolved once the lock is held, so a listing in progress finishes first.
awaitable<void> sideLoadWorker(std::string name, std::string content, ActionResult r) {
  auto lock = co_await stateLock().Lock();
  auto provider = lookup(name);
  if (!provider) {
    r.successText("external provider is not exist");
    co_return;
  }
  Result<void> done = co_await sideUpdate(provider, std::move(content));
  r.successText(done ? std::string() : done.error().Message());
}

}  // namespace providers_detail

std::string FormatUpdateAt(std::optional<SystemTime> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 needs a borrow: -0.5 s gives secs 0 and
  // frac -500000000, which become -1 and 500000000, printed as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Trailing zeros are cut: 120000000 prints as .120000000 and ends as .12. A nonzero fraction
  // keeps at least one digit, so the loop stops before the point.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::map<std::string, ProviderPtr> getExternalProvidersRaw() {
  std::map<std::string, ProviderPtr> out;
  auto tables = tunnel::CurrentTables();
  for (const auto& [name, p] : *tables->providers) {
    if (p->VehicleType() != adapter::provider::VehicleType::Compatible) out[name] = p;
  }
  for (const auto& [name, p] : *tables->rule_providers) {
    if (p->VehicleType() != adapter::provider::VehicleType::Compatible) out[name] = p;
  }
  return out;
}

Result<std::string> toExternalProvider(const ProviderPtr& provider) {
  common::structure::JSONWriter w;
  if (auto p = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(provider)) {
    providers_detail::writeSummary(w, p->Name(), "Proxy", p->VehicleType(), p->Count(), p->Path(), p->UpdatedAt(),
                                   p->GetSubscriptionInfo());
    return w.Take();
  }
  if (auto p = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(provider)) {
    // Path and update time come from the fetcher here, and no subscription info is passed, so that
    // member becomes null.
    providers_detail::writeSummary(w, p->Name(), "Rule", p->VehicleType(), p->Count(), p->Fetcher()->Vehicle()->Path(),
                                   p->Fetcher()->UpdatedAt(), std::nullopt);
    return w.Take();
  }
  return NewError("not external provider");
}

awaitable<void> handleGetExternalProviders(ActionResult r) {
  auto lock = co_await stateLock().Lock();
  auto raw = std::make_shared<const std::map<std::string, ProviderPtr>>(getExternalProvidersRaw());
  // Stored before the summaries are made, so the snapshot also holds a provider that the loop
  // below skips for having none.
  providers_detail::snapshot().store(raw);
  // The map's order is already the byte order of the names.
  common::structure::JSONWriter w;
  w.BeginArray();
  for (const auto& [name, p] : *raw) {
    auto summary = toExternalProvider(p);
    if (summary) w.Raw(*summary);
  }
  w.EndArray();
  // The array goes out as a JSON string, so the client decodes twice; a writer failure yields an
  // empty text.
  r.successText(w.Failure() ? std::string() : w.Take());
}

awaitable<void> handleGetExternalProvider(std::string name, ActionResult r) {
  auto lock = co_await stateLock().Lock();
  auto provider = providers_detail::lookup(name);
  if (!provider) {
    r.successText("");
    co_return;
  }
  auto summary = toExternalProvider(provider);
  r.successText(summary ? *summary : std::string());
}

// Works without stateLock, so a slow update does not hold up the actions that take it; the local
// pointer keeps the provider alive meanwhile.
awaitable<void> handleUpdateExternalProvider(std::string name, ActionResult r) {
  auto provider = providers_detail::lookup(name);
  if (!provider) {
    r.successText("external provider is not exist");
    co_return;
  }
  Result<void> done = co_await provider->Update();
  r.successText(done ? std::string() : done.error().Message());
}

void handleSideLoadExternalProvider(std::string data, ActionResult r) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) {
    r.successText(j.is_discarded() ? (data.empty() ? "unexpected end of JSON input" : "invalid character in JSON input")
                                   : "json: cannot unmarshal into map[string]string");
    return;
  }
  std::string name, content;
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      // The rule covers unknown keys too: {"providerName":"a","x":1} is refused because of x. A
      // null leaves its text empty.
      if (!value.is_string() && !value.is_null()) {
        r.successText(Sprintf("json: cannot unmarshal %s into Go value of type string", value.type_name()));
        return;
      }
      if (key == "providerName" && value.is_string()) name = value.get<std::string>();
      if (key == "data" && value.is_string()) content = value.get<std::string>();
    }
  }
  Spawn(providers_detail::sideLoadWorker(std::move(name), std::move(content), std::move(r)));
}

}  // namespace engine::app
