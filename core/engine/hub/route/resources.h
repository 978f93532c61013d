#pragma once
// The resource routes' shared pieces: what the lookup middleware found for a handler, the
// path parameter decoding and the small body and query readers they use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/hub/route/http_server.h"

namespace engine::hub::route {

// What a route's lookup middleware found, handed to the handler after it.
struct Lookup {
  std::string proxy_name;
  constant::ProxyPtr proxy;
  std::string provider_name;
  adapter::provider::ProxyProviderPtr provider;
  adapter::provider::RuleProviderPtr rule_provider;
};
using LookupHandler = std::function<awaitable<void>(Request& req, ResponseWriter& w, Lookup& l)>;

// The route parameter decoded as a path segment ("+" stays); a malformed escape leaves the
// parameter as sent.
std::string getEscapeParam(const Request& req, const std::string& key);

// A signed decimal ("+" allowed in front) within [min, max].
std::optional<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max);

// The body of PUT /proxies/{name}: {"name": text}; none when it is not such JSON.
std::optional<std::string> DecodeNameBody(std::string_view body);

// A map from rule index to switch; none when the body is not an object of integer keys and
// boolean values.
std::optional<std::vector<std::pair<int64_t, bool>>> DecodeDisableBody(std::string_view body);

// The proxy's JSON form, and its delay test, shared by the proxy and provider routes.
awaitable<void> getProxy(Request& req, ResponseWriter& w, Lookup& l);
awaitable<void> getProxyDelay(Request& req, ResponseWriter& w, Lookup& l);

}  // namespace engine::hub::route
