#pragma once
// The "standard" list loader: decodes the whole file and picks the list.

#include "core/engine/component/geodata/router/loader.h"

namespace engine::component::geodata::standard {

// Reads the whole file at the home directory joined with the name.
Result<std::string> ReadAsset(std::string_view filename);

class standardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) override;
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) override;
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) override;
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override;
};

LoaderImplementationPtr New();

}  // namespace engine::component::geodata::standard
