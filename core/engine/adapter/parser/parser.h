#pragma once
// ParseProxy: one proxy mapping (an entry of the configuration's proxies, or a proxy of a
// provider's content) to a ready outbound in its Proxy wrapper. The kind comes from "type"
// by one explicit table (parser.cpp); the mapping is decoded into that kind's option record
// and handed to its constructor. Stateless; calls are independent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::parser {

// What the caller adds to every entry it parses.
struct proxyOption {
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;
ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel);
ProxyOption WithProviderName(std::string name);

// Fails with "missing type", "unsupport proxy type: %s", "proxy type %s is not available in
// this build" (a known kind whose adapter this build does not have), or the decoder's,
// constructor's or multiplexing error unchanged.
Result<std::shared_ptr<Proxy>> ParseProxy(const common::structure::Value& mapping, std::vector<ProxyOption> options = {});

// The type texts of the table, in order, and whether this build carries each kind.
struct KindInfo {
  std::string_view type;
  bool available;
};
std::vector<KindInfo> Kinds();

}  // namespace engine::adapter::parser
