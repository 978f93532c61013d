// The update target of the running build: the platform and processor texts the update
// check asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zup::appupdate {

struct UpdateTarget {
  std::string platform;
  std::string arch;
  bool operator==(const UpdateTarget&) const = default;
};

// "<os>_<cpu>" of a build to its target; none for a build the client does not update.
std::optional<UpdateTarget> mapAbiName(std::string_view abi);
// The running build's "<os>_<cpu>" ("linux_x64" on this repository's builds).
std::string currentAbiName();
std::optional<UpdateTarget> currentUpdateTarget();

}  // namespace zup::appupdate
