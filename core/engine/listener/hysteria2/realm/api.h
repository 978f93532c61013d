#pragma once
// The realm rendezvous server's HTTP API over the registry:
//
//   POST   /v1/{id}                  realm token    register           200 {"session_id","ttl"}
//   DELETE /v1/{id}                  session token  deregister         204
//   POST   /v1/{id}/heartbeat        session token  heartbeat          200 {"ttl"}
//   GET    /v1/{id}/events           session token  event stream       200 text/event-stream
//   POST   /v1/{id}/connect          realm token    connect            200 {"addresses","nonce","obfs"}
//   POST   /v1/{id}/connects/{nonce} session token  connect response   204
//
// Every answer is JSON with sorted keys, "<", ">" and "&" escaped and a closing newline;
// errors are {"error": code, "message": text}. The readers of request bodies and header
// values sit here on their own for the tests and the fuzz target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/listener/hysteria2/realm/registry.h"

namespace engine::listener::hysteria2_realm {

inline constexpr size_t kBodyLimit = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr auto kConnectWait = 10s;

// A request body as the routes read it: only the first JSON value counts, unknown keys are
// ignored, key names match without case; none for anything that is not an object (or null)
// of those keys with text values.
struct RequestBody {
  std::optional<std::vector<std::string>> addresses;  // none: absent or null
  std::string nonce;
  std::string obfs;
};
std::optional<RequestBody> ParseRequestBody(std::string_view body);

// "at least one address required", "too many addresses (max 8)", "invalid address: %s".
std::optional<std::string> ValidateAddresses(const std::vector<std::string>& addresses);
// "%s must be %d hex characters", "%s must be valid hex".
std::optional<std::string> ValidateHexField(std::string_view name, std::string_view value, size_t length);
// The rest of an "Authorization: Bearer " value; empty for any other.
std::string Bearer(const component::httpserver::Request& req);
// The client's IP: the first entry of the trusted proxy header when it holds an IP (with or
// without a port), else the connection's; IPv4-mapped addresses written as IPv4.
std::string ClientIP(const component::httpserver::Request& req, const std::string& proxyHeader);
// Sorted keys, the HTML characters escaped, a closing newline.
std::string EncodeJSON(const nlohmann::json& value);

struct APIOptions {
  // How long a connect waits for the server's fresh addresses.
  Duration connectWait = kConnectWait;
  // The server's own limits: a whole request must arrive within requestTimeout from its
  // first byte, a kept-alive connection without a request closes after idleTimeout, and an
  // event write that the reader does not take within eventWriteTimeout ends its stream.
  Duration requestTimeout = 10s;
  Duration idleTimeout = 60s;
  Duration eventWriteTimeout = 10s;
};

// The router: the six routes, 404 "unknown path", 405 "method not allowed".
component::httpserver::Handler Routes(RegistryPtr registry, APIOptions options = {});

}  // namespace engine::listener::hysteria2_realm
