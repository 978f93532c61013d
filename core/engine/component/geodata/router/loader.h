#pragma once
// What a list loader offers: one list out of a GeoSite or GeoIP file, from its bytes or
// from a file name joined to the home directory.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/component/geodata/router/config.h"

namespace engine::component::geodata {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> geoip_bytes, std::string_view country) = 0;
  virtual Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> geosite_bytes, std::string_view list) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) = 0;
};
using LoaderImplementationPtr = std::unique_ptr<LoaderImplementation>;

}  // namespace engine::component::geodata
