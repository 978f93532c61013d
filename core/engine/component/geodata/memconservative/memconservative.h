#pragma once
// The "memconservative" list loader: scans the file entry by entry, seeking over the
// entries it does not want, and decodes only the wanted one. A file that does not follow
// the usual layout is read and decoded whole instead.

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <string>

#include "core/engine/component/geodata/router/loader.h"

namespace engine::component::geodata::memconservative {

// Results of the scan that are not a found entry.
extern const Error errCodeNotFound;       // "code not found"
extern const Error errFailedToReadBytes;  // "failed to read bytes"
extern const Error errFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const Error errInvalidGeodataFile;            // "invalid geodata file"
extern const Error errInvalidGeodataVarintLength;    // "invalid geodata varint length"

// The encoded entry whose code equals the wanted one ignoring case, from the file at path.
Result<std::string> Decode(const std::string& path, std::string_view code);

template <class T>
class Cache {
 public:
  bool Has(const std::string& key) const {
    std::lock_guard l(mu_);
    return m_.contains(key);
  }
  std::optional<T> Get(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, T v) {
    std::lock_guard l(mu_);
    m_[key] = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, T> m_;
};
using GeoIPCache = Cache<router::GeoIP>;
using GeoSiteCache = Cache<router::GeoSite>;

class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) override;
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) override;
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) override;
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override;

  // How many times a file was opened; tests see cache hits with it.
  int Opens() const { return opens_; }

 private:
  GeoIPCache geoipcache_;
  GeoSiteCache geositecache_;
  std::atomic<int> opens_{0};
};

LoaderImplementationPtr newMemConservativeLoader();

}  // namespace engine::component::geodata::memconservative
