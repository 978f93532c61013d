/*
 * Answers the rule, storage and cache requests of the control API. Rule requests work on the
 * tunnel's current tables: the listing writes each rule with its position, and the disable request
 * names rules by that position and sets the switch in their wrappers. Storage requests pass raw
 * JSON bytes to and from the cache file, under a key taken from the path. The flushes go to the
 * resolver component, and the router functions at the end tie the handlers to methods and paths.
 */
#include <nlohmann/json.hpp>

#include "core/engine/common/structure/json.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/route/body.h"
#include "core/engine/hub/route/resources.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/rules/wrapper/wrapper.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::route {

namespace rules_detail {

namespace cachefile = component::profile::cachefile;

constexpr size_t kStoragePayloadLimit = 1048576;

// A time never set is written as the zero time of the JSON forms.
void WriteTime(common::structure::JSONWriter& j, SystemTime t) {
  if (t == SystemTime{}) {
    j.String("0001-01-01T00:00:00Z");
    return;
  }
  Result<std::string> text = rules::wrapper::FormatRFC3339Nano(t);
  if (text) {
    j.String(*text);
  } else {
    // A time that cannot be formatted becomes null, so the key written before it still gets a
    // value.
    j.Null();
  }
}

// One rule's record; the text is built straight into the writer, no tree per rule.
void WriteRule(common::structure::JSONWriter& j, size_t index, const constant::RulePtr& listed) {
  // Type, payload and proxy come from the listed rule, while the size needs the rule inside the
  // wrapper: the cast to RuleGroup is made on what Unwrap returns.
  constant::RulePtr rule = listed;
  j.BeginObject();
  j.Key("index");
  j.Uint(index);
  j.Key("type");
  j.String(constant::ToString(listed->RuleType()));
  j.Key("payload");
  j.String(listed->Payload());
  j.Key("proxy");
  j.String(listed->Adapter());
  auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(listed);
  if (wrapper) rule = wrapper->Unwrap();
  // Stays -1 for a rule that is neither GeoSite nor GeoIP, or that is no RuleGroup; a GeoIP group
  // of 42 records gives 42.
  int64_t size = -1;
  const auto type = rule->RuleType();
  if (type == constant::RuleType::GeoSite || type == constant::RuleType::GeoIP) {
    if (auto group = std::dynamic_pointer_cast<constant::RuleGroup>(rule)) size = group->GetRecodeSize();
  }
  j.Key("size");
  j.Int(size);
  if (wrapper) {
    j.Key("extra");
    j.BeginObject();
    j.Key("disabled");
    j.Bool(wrapper->IsDisabled());
    j.Key("hitCount");
    j.Uint(wrapper->HitCount());
    j.Key("hitAt");
    WriteTime(j, wrapper->HitAt());
    j.Key("missCount");
    j.Uint(wrapper->MissCount());
    j.Key("missAt");
    WriteTime(j, wrapper->MissAt());
    j.EndObject();
  }
  j.EndObject();
}

awaitable<void> getRules(Request&, ResponseWriter& w) {
  auto tables = tunnel::CurrentTables();
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("rules");
  j.BeginArray();
  const auto& list = *tables->rules;
  for (size_t i = 0; i < list.size(); i++) WriteRule(j, i, list[i]);
  j.EndArray();
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
  co_return;
}

// The whole body is decoded before a switch is touched, so one bad entry means 400 and no change
// at all.
awaitable<void> disableRules(Request& req, ResponseWriter& w) {
  auto entries = DecodeDisableBody(req.body);
  if (!entries) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  auto tables = tunnel::CurrentTables();
  const auto& list = *tables->rules;
  for (const auto& [index, disabled] : *entries) {
    // Positions outside the list are skipped, not refused: with four rules, -1 and 99999 change
    // nothing and the answer is still 204.
    if (index < 0 || static_cast<uint64_t>(index) >= list.size()) continue;
    if (auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(list[static_cast<size_t>(index)]))
      wrapper->SetDisabled(disabled);
  }
  NoContent(w);
}

awaitable<void> getStorage(Request& req, ResponseWriter& w) {
  std::string key = getEscapeParam(req, "key");
  cachefile::CacheFilePtr cache = co_await cachefile::CacheAsync();
  std::optional<std::vector<uint8_t>> data;
  if (cache) data = co_await cache->GetStorage(std::move(key));
  HeaderReplace(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(200);
  // No cache file, no stored value and an empty value all read as the JSON text null with status
  // 200.
  if (!data || data->empty()) {
    w.Write("null");
    co_return;
  }
  w.Write(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

awaitable<void> setStorage(Request& req, ResponseWriter& w) {
  // The validity check reads the body as a stream of tokens: no tree is built for a payload
  // that may be a megabyte.
  if (!nlohmann::json::accept(req.body)) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  // Size is checked after validity, so an oversized body that is also malformed gets 400. Exactly
  // 1048576 bytes pass, 1048577 get 413.
  if (req.body.size() > kStoragePayloadLimit) {
    RenderError(w, 413, newError("payload exceeds 1MB limit"));
    co_return;
  }
  std::string key = getEscapeParam(req, "key");
  cachefile::CacheFilePtr cache = co_await cachefile::CacheAsync();
  if (cache) co_await cache->SetStorage(std::move(key), std::vector<uint8_t>(req.body.begin(), req.body.end()));
  NoContent(w);
}

awaitable<void> deleteStorage(Request& req, ResponseWriter& w) {
  std::string key = getEscapeParam(req, "key");
  cachefile::CacheFilePtr cache = co_await cachefile::CacheAsync();
  if (cache) co_await cache->DeleteStorage(std::move(key));
  NoContent(w);
}

awaitable<void> flushFakeIPPool(Request&, ResponseWriter& w) {
  Result<void> r = co_await component::resolver::FlushFakeIP();
  if (!r) {
    RenderError(w, 400, newError(r.error().Message()));
    co_return;
  }
  NoContent(w);
}

awaitable<void> flushDnsCache(Request&, ResponseWriter& w) {
  component::resolver::ClearCache();
  NoContent(w);
  // Nothing is awaited here, so this co_return is what makes the function a coroutine.
  co_return;
}

}  // namespace rules_detail

// No result means a malformed body, while an empty list means nothing to change, as for a body of
// null. A null value counts as false: {"0":true,"2":null} gives (0, true) and (2, false).
std::optional<std::vector<std::pair<int64_t, bool>>> DecodeDisableBody(std::string_view body) {
  Result<common::structure::Value> v = FirstJSONValue(body);
  if (!v) return std::nullopt;
  std::vector<std::pair<int64_t, bool>> out;
  if (v->IsNull()) return out;
  if (!v->IsMap()) return std::nullopt;
  for (const auto& [key, value] : v->AsMap()) {
    std::optional<int64_t> index = ParseDecimal(key, INT64_MIN, INT64_MAX);
    if (!index) return std::nullopt;
    if (value.IsNull()) {
      out.emplace_back(*index, false);
      continue;
    }
    if (!value.IsBool()) return std::nullopt;
    out.emplace_back(*index, value.AsBool());
  }
  return out;
}

void ruleRouter(RouteTable& t) {
  t.Add("GET", "/rules", rules_detail::getRules);
  t.Add("PATCH", "/rules/disable", rules_detail::disableRules);
}

// The name in braces has to stay "key", since all three handlers ask getEscapeParam for it.
void storageRouter(RouteTable& t) {
  t.Add("GET", "/storage/{key}", rules_detail::getStorage);
  t.Add("PUT", "/storage/{key}", rules_detail::setStorage);
  t.Add("DELETE", "/storage/{key}", rules_detail::deleteStorage);
}

void cacheRouter(RouteTable& t) {
  t.Add("POST", "/cache/fakeip/flush", rules_detail::flushFakeIPPool);
  t.Add("POST", "/cache/dns/flush", rules_detail::flushDnsCache);
}

}  // namespace engine::hub::route
