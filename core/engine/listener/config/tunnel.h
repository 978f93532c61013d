#pragma once
// One fixed-target tunnel entry of the configuration: connections to Address (over the named
// networks) are sent to Target, through Proxy when one is named.
//
//   tunnels:
//     - tcp/udp,127.0.0.1:6553,8.8.8.8:53,proxy     # the text form
//     - {network: [tcp], address: 127.0.0.1:7777, target: target.example:80}

#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/structure.h"

namespace engine::listener::config {

struct Tunnel {
  static constexpr std::string_view kTypeName = "config.Tunnel";
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  // The mapping or the text form; "invalid tunnel config %s", "invalid tunnel network %s",
  // "invalid tunnel target or address %s".
  Result<void> DecodeValue(const common::structure::Decoder& d, const std::string& path,
                           const common::structure::Value& in);
  Result<void> UnmarshalText(std::string_view text);
  // {"network":[...],"address":...,"target":...,"proxy":...}
  void WriteJSON(common::structure::JSONWriter& w) const;

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

}  // namespace engine::listener::config
