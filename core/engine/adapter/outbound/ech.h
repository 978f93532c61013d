#pragma once
// ech-opts: Encrypted Client Hello, from a fixed configuration list or looked up per handshake.

#include <functional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ech/ech.h"

namespace engine::adapter::outbound {

// Looks up the HTTPS record's ECH list of a name; the proxy-server resolver provides it.
using ECHLookup = std::function<awaitable<Result<std::vector<uint8_t>>>(Context, std::string name)>;

struct ECHOptions {
  bool Enable = false;
  std::string Config;
  std::string QueryServerName;

  // Null when ECH is off. A fixed list is decoded once; otherwise every dial looks up the
  // HTTPS record of QueryServerName, or of the TLS server name when that is empty.
  Result<component::ech::ConfigPtr> Parse(ECHLookup lookup = {}) const;
};

}  // namespace engine::adapter::outbound
