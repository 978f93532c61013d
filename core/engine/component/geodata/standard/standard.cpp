/*
 * Loads one named list by decoding a complete geo file and moving the matching entry out. The path
 * variants read the file into memory and hand its bytes to the byte variants, which do the
 * decoding and the search. Nothing is cached here, so a call repeats the full decode.
 */
#include "core/engine/component/geodata/standard/standard.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/engine/constant/path/path.h"

namespace engine::component::geodata::standard {

using router::EqualFold;

Result<std::string> ReadAsset(std::string_view filename) {
  std::string path = constant::Path().Resolve(filename);
  std::ifstream f(path, std::ios::binary);
  // The message carries the name as requested, while the base error shows the resolved path.
  if (!f) {
    return Errorf("failed to open file: %s, base error: %s", filename,
                  SysError("open " + path, std::error_code(errno, std::generic_category())).Message());
  }
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Errorf("failed to open file: %s, base error: %s", filename, "read error");
  return data;
}

Result<std::vector<router::CIDR>> standardLoader::LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) {
  auto list = router::DecodeGeoIPList(b);
  if (!list) return list.error();
  for (auto& e : list->entry) {
    // The first entry wins, with "CN" finding "cn". Moving the records out is fine because the
    // decoded list is discarded on return.
    if (EqualFold(e.country_code, country)) return std::move(e.cidr);
  }
  return Errorf("country %s not found", country);
}

Result<std::vector<router::CIDR>> standardLoader::LoadIPByPath(std::string_view filename, std::string_view country) {
  auto data = ReadAsset(filename);
  if (!data) return data.error();
  // The span points into data, which lives until the call returns; the resulting records own their
  // strings.
  return LoadIPByBytes(router::Bytes(*data), country);
}

Result<std::vector<router::Domain>> standardLoader::LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) {
  auto l = router::DecodeGeoSiteList(b);
  if (!l) return l.error();
  for (auto& e : l->entry) {
    if (EqualFold(e.country_code, list)) return std::move(e.domain);
  }
  return Errorf("list %s not found", list);
}

Result<std::vector<router::Domain>> standardLoader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto data = ReadAsset(filename);
  if (!data) return data.error();
  return LoadSiteByBytes(router::Bytes(*data), list);
}

LoaderImplementationPtr New() { return std::make_unique<standardLoader>(); }

}  // namespace engine::component::geodata::standard
