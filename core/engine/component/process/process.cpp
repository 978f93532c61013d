/*
 * Converts the process lookup setting to and from text, and supplies the path and package-name
 * helpers.
 */
#include "core/engine/component/process/process.h"

namespace engine::component::process {

Result<void> FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "strict") v_ = kStrict;
  else if (lower == "always") v_ = kAlways;
  else if (lower == "off") v_ = kOff;
  else return NewError("invalid find process mode");
  return {};
}

std::string FindProcessMode::String() const {
  if (v_ == kAlways) return "always";
  if (v_ == kOff) return "off";
  // Also covers any raw value outside the enumeration, which FromRaw accepts unchecked.
  return "strict";
}

Result<std::string> FindPackageName(const constant::Metadata&) { return NewError("not support on this platform"); }

std::string BaseName(std::string_view path) {
  auto at = path.find_last_of("/\\");
  // A path ending in a separator gives an empty name.
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace engine::component::process
