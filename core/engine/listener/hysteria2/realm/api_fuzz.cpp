// The realm API's readers of outside input: a request body, checked as the routes check it,
// and a client-IP header value. A body that parses never yields more than it held, a checked
// address list is within its bounds, and the client IP is never empty for a set header.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/listener/hysteria2/realm/api.h"

namespace realm = engine::listener::hysteria2_realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto b = realm::ParseRequestBody(in)) {
    if (b->nonce.size() > size || b->obfs.size() > size) __builtin_trap();
    if (b->addresses && !realm::ValidateAddresses(*b->addresses)) {
      if (b->addresses->empty() || b->addresses->size() > realm::kMaxAddresses) __builtin_trap();
    }
    if (!realm::ValidateHexField("nonce", b->nonce, 32) && b->nonce.size() != 32) __builtin_trap();
  }
  engine::component::httpserver::Request req;
  req.header.push_back({"X-Real-IP", std::string(in)});
  req.remote = engine::NetAddr("tcp", engine::AddrPort(engine::IP::V4(192, 0, 2, 7), 4000));
  if (realm::ClientIP(req, "X-Real-IP").empty()) __builtin_trap();
  (void)realm::EncodeJSON(nlohmann::json{{"message", std::string(in)}});
  return 0;
}
