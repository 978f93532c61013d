/*
 * Serves the HTTP routes that list, switch, delay-test and refresh the tunnel's proxies, groups,
 * proxy providers and rule providers. The router functions at the end bind patterns to handlers; a
 * pattern with a name in it is wrapped, so lookup steps fill a Lookup first and the handler runs
 * once they have succeeded. Tables are taken anew from the tunnel for each request, and no state
 * is kept here. A changed selection is set on the group first and written to the cache file
 * second, so the two stay in step.
 */
#include <charconv>
#include <vector>

#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/hub/route/body.h"
#include "core/engine/hub/route/resources.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::hub::route {

namespace proxies_detail {

namespace og = adapter::outboundgroup;
namespace cachefile = component::profile::cachefile;

// The lookup middleware: each step fills the record or answers 404 and stops the route.
bool FindProxy(Request& req, ResponseWriter& w, Lookup& l) {
  l.proxy_name = getEscapeParam(req, "name");
  auto tables = tunnel::CurrentTables();
  auto it = tables->proxies->find(l.proxy_name);
  if (it == tables->proxies->end()) {
    RenderError(w, 404, ErrNotFound);
    return false;
  }
  // The record takes the table's pointer, so the handler goes on with this proxy without going
  // back to the table.
  l.proxy = it->second;
  return true;
}

bool FindProvider(Request& req, ResponseWriter& w, Lookup& l) {
  l.provider_name = getEscapeParam(req, "providerName");
  auto tables = tunnel::CurrentTables();
  auto it = tables->providers->find(l.provider_name);
  if (it == tables->providers->end()) {
    RenderError(w, 404, ErrNotFound);
    return false;
  }
  l.provider = it->second;
  return true;
}

// The first member of the provider found before with the decoded name.
bool FindProviderProxy(Request& req, ResponseWriter& w, Lookup& l) {
  // FindProvider must have run before this step, because l.provider is dereferenced without a
  // check.
  l.proxy_name = getEscapeParam(req, "name");
  for (auto& p : l.provider->Proxies()) {
    if (p->Name() == l.proxy_name) {
      l.proxy = p;
      return true;
    }
  }
  RenderError(w, 404, ErrNotFound);
  return false;
}

// The rule routes call their path parameter "name", not "providerName"; the key here has to match
// the pattern in providerRouter.
bool FindRuleProvider(Request& req, ResponseWriter& w, Lookup& l) {
  l.provider_name = getEscapeParam(req, "name");
  auto tables = tunnel::CurrentTables();
  auto it = tables->rule_providers->find(l.provider_name);
  if (it == tables->rule_providers->end()) {
    RenderError(w, 404, ErrNotFound);
    return false;
  }
  l.rule_provider = it->second;
  return true;
}

using FindStep = bool (*)(Request&, ResponseWriter&, Lookup&);

// Runs the lookup steps in order, then the handler with what they found.
awaitable<void> RunLookup(std::vector<FindStep> steps, LookupHandler next, Request& req, ResponseWriter& w) {
  // The record lives in this coroutine's frame, so the reference given to the handler stays valid
  // while the handler is suspended.
  Lookup l;
  for (FindStep step : steps) {
    // A step that returns false has already written the reply, so nothing more may be rendered
    // here.
    if (!step(req, w, l)) co_return;
  }
  co_await next(req, w, l);
}

// The lambda is no coroutine itself: it hands copies of the steps and the handler to RunLookup,
// whose by-value parameters keep them in the coroutine frame. The request and the writer go by
// reference and must outlive the awaitable.
Handler WithLookup(std::vector<FindStep> steps, LookupHandler next) {
  return [steps = std::move(steps), next = std::move(next)](Request& r, ResponseWriter& w) {
    return RunLookup(steps, next, r, w);
  };
}

// An adapter's JSON form as a value of the writer; one that cannot be written is null.
void WriteProxyJSON(common::structure::JSONWriter& j, const constant::ProxyAdapter& p) {
  Result<std::string> text = p.MarshalJSON();
  if (text) {
    j.Raw(*text);
  } else {
    j.Null();
  }
}

// Null when the adapter is missing or is no group. Callers use that as the test for "is a group",
// but p itself must not be null.
std::shared_ptr<og::ProxyGroup> GroupOf(const constant::ProxyPtr& p) {
  return std::dynamic_pointer_cast<og::ProxyGroup>(p->Adapter());
}

// A url-test or fallback group (selectable, yet not a Selector): the groups whose fixed
// member the API may clear.
std::shared_ptr<og::SelectAble> FixableOf(const constant::ProxyPtr& p) {
  auto s = std::dynamic_pointer_cast<og::SelectAble>(p->Adapter());
  // A Selector is selectable too, but it has no automatic choice to fall back to, so it is turned
  // away here by its type.
  if (!s || p->Type() == constant::AdapterType::Selector) return nullptr;
  return s;
}

// The strings are taken by value because the coroutine may suspend on the cache before it uses
// them. Without a cache the choice is not recorded and the caller is not told. An empty selected
// is what callers pass to clear a fixed member.
awaitable<void> RecordSelected(std::string group, std::string selected) {
  cachefile::CacheFilePtr cache = co_await cachefile::CacheAsync();
  if (cache) co_await cache->SetSelected(std::move(group), std::move(selected));
}

// The delay query: "url", "timeout" within [lo, hi] and "expected".
struct DelayQuery {
  std::string url;
  int64_t timeout = 0;
  common::utils::IntRanges<uint16_t> expected;
};
// Gives nothing if the timeout is missing, not a number or outside the bounds, or if "expected"
// does not parse; callers turn that into 400. The URL is passed on unchecked. With timeout=40000 a
// single proxy's test is refused, as its upper bound is 32767, while a group's test accepts it.
std::optional<DelayQuery> ReadDelayQuery(const Request& req, int64_t lo, int64_t hi) {
  const auto& q = req.Query();
  DelayQuery d;
  d.url = QueryGet(q, "url");
  std::optional<int64_t> timeout = ParseDecimal(QueryGet(q, "timeout"), lo, hi);
  if (!timeout) return std::nullopt;
  d.timeout = *timeout;
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(QueryGet(q, "expected"));
  if (!expected) return std::nullopt;
  d.expected = std::move(*expected);
  return d;
}

awaitable<void> getProxies(Request&, ResponseWriter& w) {
  auto tables = tunnel::CurrentTables();
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("proxies");
  j.BeginObject();
  for (const auto& [name, p] : *tables->proxies) {
    j.Key(name);
    WriteProxyJSON(j, *p);
  }
  j.EndObject();
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
  // Nothing is awaited in this handler, so this statement is what makes the function a coroutine.
  co_return;
}

awaitable<void> getGroups(Request&, ResponseWriter& w) {
  auto tables = tunnel::CurrentTables();
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("proxies");
  bool any = false;
  for (const auto& [name, p] : *tables->proxies) {
    if (!GroupOf(p)) continue;
    // The array is opened at the first group found, so a table without groups gives "proxies":null
    // and not an empty list.
    if (!any) j.BeginArray();
    any = true;
    WriteProxyJSON(j, *p);
  }
  if (any) {
    j.EndArray();
  } else {
    j.Null();
  }
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
  co_return;
}

awaitable<void> getGroup(Request&, ResponseWriter& w, Lookup& l) {
  // The lookup accepts any proxy by name, so one that exists but is no group, such as DIRECT, is
  // refused here with the same 404 as an unknown name.
  if (!GroupOf(l.proxy)) {
    RenderError(w, 404, ErrNotFound);
    co_return;
  }
  common::structure::JSONWriter j;
  WriteProxyJSON(j, *l.proxy);
  RenderJSONText(w, 0, j.Text());
}

awaitable<void> getGroupDelay(Request& req, ResponseWriter& w, Lookup& l) {
  auto group = GroupOf(l.proxy);
  if (!group) {
    RenderError(w, 404, ErrNotFound);
    co_return;
  }
  // The fixed member goes before the query is looked at, so even a refused test lets the
  // group choose by delay again.
  if (auto fixable = FixableOf(l.proxy)) {
    fixable->ForceSet("");
    co_await RecordSelected(l.proxy->Name(), "");
  }
  std::optional<DelayQuery> q = ReadDelayQuery(req, INT32_MIN, INT32_MAX);
  if (!q) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  // The context derives from the request's, unlike in getProxyDelay, so the end of the request's
  // context ends the group test as well.
  auto [ctx, cancel] = WithTimeout(req.ctx, std::chrono::milliseconds(q->timeout));
  Result<og::DelayMap> delays = co_await group->URLTest(ctx, q->url, q->expected);
  cancel();
  // A failed group test is answered with 504 and the group's own message, whatever the cause was.
  if (!delays) {
    RenderError(w, 504, newError(delays.error().Message()));
    co_return;
  }
  common::structure::JSONWriter j;
  j.BeginObject();
  for (const auto& [name, d] : *delays) {
    j.Key(name);
    j.Uint(d);
  }
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
}

awaitable<void> updateProxy(Request& req, ResponseWriter& w, Lookup& l) {
  // The body is checked before the kind of proxy, so an empty body sent to DIRECT is answered as a
  // bad body and not with "Must be a Selector".
  std::optional<std::string> name = DecodeNameBody(req.body);
  if (!name) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  // The cast asks for SelectAble, so url-test and fallback groups pass as well; for them the
  // chosen name becomes the fixed member.
  auto selectable = std::dynamic_pointer_cast<og::SelectAble>(l.proxy->Adapter());
  if (!selectable) {
    RenderError(w, 400, newError("Must be a Selector"));
    co_return;
  }
  Result<void> set = co_await selectable->Set(*name);
  if (!set) {
    RenderError(w, 400, newError("Selector update error: " + set.error().Message()));
    co_return;
  }
  // Recorded after Set has accepted the name, so a refused name never reaches the cache.
  co_await RecordSelected(l.proxy->Name(), *name);
  NoContent(w);
}

awaitable<void> unfixedProxy(Request&, ResponseWriter& w, Lookup& l) {
  auto fixable = FixableOf(l.proxy);
  if (!fixable) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  fixable->ForceSet("");
  co_await RecordSelected(l.proxy->Name(), "");
  NoContent(w);
}

awaitable<void> getProviders(Request&, ResponseWriter& w) {
  auto tables = tunnel::CurrentTables();
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("providers");
  j.BeginObject();
  for (const auto& [name, p] : *tables->providers) {
    j.Key(name);
    // One provider that cannot be written becomes null and the rest of the list still goes out;
    // getProvider answers 500 for the same failure.
    Result<std::string> text = p->MarshalJSON();
    if (text) {
      j.Raw(*text);
    } else {
      j.Null();
    }
  }
  j.EndObject();
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
  co_return;
}

awaitable<void> getProvider(Request&, ResponseWriter& w, Lookup& l) {
  Result<std::string> text = l.provider->MarshalJSON();
  if (!text) {
    RenderError(w, 500, newError(text.error().Message()));
    co_return;
  }
  RenderJSONText(w, 0, *text);
}

awaitable<void> updateProvider(Request&, ResponseWriter& w, Lookup& l) {
  Result<void> r = co_await l.provider->Update();
  if (!r) {
    RenderError(w, 503, newError(r.error().Message()));
    co_return;
  }
  NoContent(w);
}

awaitable<void> healthCheckProvider(Request&, ResponseWriter& w, Lookup& l) {
  // The reply waits for the check to end and is 204 whatever the check found; results are read
  // through the provider's JSON.
  co_await l.provider->HealthCheck();
  NoContent(w);
}

awaitable<void> getRuleProviders(Request&, ResponseWriter& w) {
  auto tables = tunnel::CurrentTables();
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("providers");
  j.BeginObject();
  for (const auto& [name, p] : *tables->rule_providers) {
    j.Key(name);
    j.Raw(p->MarshalJSON());
  }
  j.EndObject();
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
  co_return;
}

awaitable<void> updateRuleProvider(Request&, ResponseWriter& w, Lookup& l) {
  Result<void> r = co_await l.rule_provider->Update();
  if (!r) {
    RenderError(w, 503, newError(r.error().Message()));
    co_return;
  }
  NoContent(w);
}

Handler WithProxy(LookupHandler next) { return WithLookup({FindProxy}, std::move(next)); }
Handler WithProvider(LookupHandler next) { return WithLookup({FindProvider}, std::move(next)); }
// The order matters: FindProviderProxy searches the provider that FindProvider has just stored.
Handler WithProviderProxy(LookupHandler next) { return WithLookup({FindProvider, FindProviderProxy}, std::move(next)); }
Handler WithRuleProvider(LookupHandler next) { return WithLookup({FindRuleProvider}, std::move(next)); }

}  // namespace proxies_detail

// A malformed escape is not an error: the raw text is used as the name, so "%zz" can still match a
// proxy called "%zz", while "a%2Fb" becomes "a/b".
std::string getEscapeParam(const Request& req, const std::string& key) {
  std::string raw = req.Param(key);
  std::optional<std::string> decoded = PathUnescape(raw);
  return decoded ? std::move(*decoded) : raw;
}

std::optional<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max) {
  // std::from_chars takes a minus sign but no plus, so one leading plus is removed first: "+12" is
  // read as 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text, so "1 " is refused, and a value too large for int64_t
  // fails through ec. Both bounds are inclusive: with -5 and 20, "-5" passes and "21" does not.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Reads the first JSON value and ignores what follows it. A null body or an object without "name"
// gives an empty name, while an empty body, a list or a name that is not text gives nothing.
std::optional<std::string> DecodeNameBody(std::string_view body) {
  Result<common::structure::Value> v = FirstJSONValue(body);
  if (!v) return std::nullopt;
  if (v->IsNull()) return std::string();
  if (!v->IsMap()) return std::nullopt;
  // The reader holds a pointer into v, so v must stay alive and unchanged until the reading is
  // done.
  ObjectReader r(&v->AsMap());
  std::optional<std::string> name;
  r.Text("name", name);
  if (!r.ok()) return std::nullopt;
  return name.value_or(std::string());
}

awaitable<void> getProxy(Request&, ResponseWriter& w, Lookup& l) {
  common::structure::JSONWriter j;
  proxies_detail::WriteProxyJSON(j, *l.proxy);
  RenderJSONText(w, 0, j.Text());
  co_return;
}

awaitable<void> getProxyDelay(Request& req, ResponseWriter& w, Lookup& l) {
  std::optional<proxies_detail::DelayQuery> q = proxies_detail::ReadDelayQuery(req, INT16_MIN, INT16_MAX);
  if (!q) {
    RenderError(w, 400, ErrBadRequest);
    co_return;
  }
  // The test belongs to the proxy's history, not to the request: a client that goes away
  // does not cut it short.
  const SteadyTime deadline = SteadyClock::now() + std::chrono::milliseconds(q->timeout);
  auto [ctx, cancel] = WithDeadline(Context(), deadline);
  Result<uint16_t> delay = co_await l.proxy->URLTest(ctx, q->url, q->expected);
  cancel();
  // The clock is looked at before the result, so a test that ends at or after the deadline is a
  // time-out even if it gave a delay. With timeout=-1 the deadline is already past and the answer
  // is 504.
  if (SteadyClock::now() >= deadline) {
    RenderError(w, 504, ErrRequestTimeout);
    co_return;
  }
  // A delay of 0 counts as a failed test, so a client never receives "delay":0.
  if (!delay || *delay == 0) {
    RenderError(w, 503, newError("An error occurred in the delay test"));
    co_return;
  }
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("delay");
  j.Uint(*delay);
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
}

void proxyRouter(RouteTable& t) {
  using namespace proxies_detail;
  t.Add("GET", "/proxies", getProxies);
  t.Add("GET", "/proxies/{name}", WithProxy(getProxy));
  t.Add("GET", "/proxies/{name}/delay", WithProxy(getProxyDelay));
  t.Add("PUT", "/proxies/{name}", WithProxy(updateProxy));
  t.Add("DELETE", "/proxies/{name}", WithProxy(unfixedProxy));
}

void groupRouter(RouteTable& t) {
  using namespace proxies_detail;
  t.Add("GET", "/group", getGroups);
  t.Add("GET", "/group/{name}", WithProxy(getGroup));
  t.Add("GET", "/group/{name}/delay", WithProxy(getGroupDelay));
}

void providerRouter(RouteTable& t) {
  using namespace proxies_detail;
  t.Add("GET", "/providers/proxies", getProviders);
  t.Add("GET", "/providers/proxies/{providerName}", WithProvider(getProvider));
  t.Add("PUT", "/providers/proxies/{providerName}", WithProvider(updateProvider));
  // The fixed route comes before the member routes, so a member named "healthcheck" never
  // hides the provider's check.
  t.Add("GET", "/providers/proxies/{providerName}/healthcheck", WithProvider(healthCheckProvider));
  // The member routes share getProxy and getProxyDelay with /proxies; the lookup alone decides
  // whether the name is searched in the tunnel's table or in one provider.
  t.Add("GET", "/providers/proxies/{providerName}/{name}", WithProviderProxy(getProxy));
  t.Add("GET", "/providers/proxies/{providerName}/{name}/healthcheck", WithProviderProxy(getProxyDelay));
  t.Add("GET", "/providers/rules", getRuleProviders);
  t.Add("PUT", "/providers/rules/{name}", WithRuleProvider(updateRuleProvider));
}

}  // namespace engine::hub::route
