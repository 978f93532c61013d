/*
 * Turns the ECH options into a config whose callback yields the configuration list, either decoded
 * up front or looked up at each call.
 */
#include "core/engine/adapter/outbound/ech.h"

#include "core/engine/common/encoding/base64/base64.h"

namespace engine::adapter::outbound {

Result<component::ech::ConfigPtr> ECHOptions::Parse(ECHLookup lookup) const {
  if (!Enable) return component::ech::ConfigPtr();
  auto cfg = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    auto list = common::encoding::base64::StdEncoding.DecodeString(Config);
    if (!list) return Errorf("base64 decode ech config string failed: %s", list.error());
    // The callback shares ownership of these bytes, so they outlive this call.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*list));
    cfg->GetEncryptedClientHelloConfigList = [bytes](Context, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
      co_return *bytes;
    };
    return component::ech::ConfigPtr(std::move(cfg));
  }
  // Copied because the callback may run after the options object is gone.
  std::string query = QueryServerName;
  cfg->GetEncryptedClientHelloConfigList = [query, lookup](Context ctx,
                                                           std::string serverName) -> awaitable<Result<std::vector<uint8_t>>> {
    // A missing lookup passes parsing and fails only here, when the list is asked for.
    if (!lookup) co_return NewError("ech: no resolver for the HTTPS record");
    co_return co_await lookup(std::move(ctx), query.empty() ? serverName : query);
  };
  return component::ech::ConfigPtr(std::move(cfg));
}

}  // namespace engine::adapter::outbound
