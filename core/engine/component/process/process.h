#pragma once
// Which local program owns a connection an inbound accepted, found from the system's
// socket-owner tables by network, source address and source port; and the setting that tells
// the tunnel when to look.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/metadata.h"

namespace engine::component::process {

class FindProcessMode {
 public:
  enum Value : int32_t { kStrict = 0, kAlways = 1, kOff = 2 };
  FindProcessMode() = default;
  constexpr FindProcessMode(Value v) : v_(v) {}  // NOLINT: reads like the enumeration
  // "strict", "always" or "off", in any case; otherwise "invalid find process mode", unchanged.
  Result<void> Set(std::string_view text);
  Result<void> UnmarshalText(std::string_view text) { return Set(text); }
  std::string String() const;
  std::string MarshalText() const { return String(); }
  int32_t Raw() const { return v_; }
  static FindProcessMode FromRaw(int32_t v) {
    FindProcessMode m;
    m.v_ = v;
    return m;
  }
  friend bool operator==(FindProcessMode a, FindProcessMode b) { return a.v_ == b.v_; }

 private:
  int32_t v_ = kStrict;
};

struct ProcessOwner {
  uint32_t uid = 0;
  std::string path;
};

// Blocking: reads the owner tables. network is "tcp" or "udp" ("invalid network" otherwise).
Result<ProcessOwner> FindProcessName(std::string_view network, const IP& src, uint16_t src_port);

// No package-name resolver is installed here: always "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

// The file name of a path, "\" and "/" both separating.
std::string BaseName(std::string_view path);

}  // namespace engine::component::process
