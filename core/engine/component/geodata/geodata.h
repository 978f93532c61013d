#pragma once
// The front door to the geo data: the settings, the list-loader registry, making sure the
// geo files exist and are valid (downloading them when they are missing or broken), and the
// caches of domain and address matchers built from list texts such as "cn", "!cn" or
// "category-ads@ads".
//
// Init* and downloads block: call them off the engine loop (rules are built on the
// blocking pool). A download is accepted only with status 200 and at most kMaxDownloadSize
// bytes; it is written beside the target as ".tmp", checked to open as the right kind of
// database, and only then renamed into place.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/component/geodata/router/loader.h"
#include "core/engine/component/geodata/router/router.h"

namespace engine::component::geodata {

// Settings; written when the general settings are applied, read at each use.
void SetGeodataMode(bool on);
bool GeodataMode();
void SetLoader(std::string name);  // "memc" means "memconservative"
std::string LoaderName();
void SetSiteMatcher(std::string name);  // "mph" for "mph" or "hybrid", else "succinct"
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
std::string GeoIpUrl();
void SetGeoSiteUrl(std::string url);
std::string GeoSiteUrl();
void SetMmdbUrl(std::string url);
std::string MmdbUrl();
void SetASNUrl(std::string url);
std::string ASNUrl();

// Whether GeoIP (list or MaxMind), GeoSite or ASN data was ever initialised.
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

// The loader registry; "standard" and "memconservative" are always present.
using LoaderCreator = std::function<LoaderImplementationPtr()>;
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);

class Loader {
 public:
  explicit Loader(LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) {
    return impl_->LoadIPByBytes(b, country);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) {
    return impl_->LoadIPByPath(filename, country);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) {
    return impl_->LoadSiteByBytes(b, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) {
    return impl_->LoadSiteByPath(filename, list);
  }
  // The list from the current GeoSite / GeoIP file of the home directory.
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list);
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view country);

 private:
  LoaderImplementationPtr impl_;
};
using LoaderPtr = std::shared_ptr<Loader>;

// A loader around a new implementation; "unable to locate GeoData loader %s" when unknown.
Result<LoaderPtr> GetGeoDataLoader(std::string_view name);

Result<void> InitGeoSite();
Result<void> InitGeoIP();
Result<void> InitASN();
// The list file of that name loads with the configured loader and holds "cn".
Result<void> Verify(std::string_view name);

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view list_text);
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view country_text);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Attribute selectors of a site list text ("cn@ads@foo").
struct BooleanMatcher {
  std::string key;
  bool Match(const router::Domain& d) const;
};
struct AttributeList {
  std::vector<BooleanMatcher> matchers;
  bool IsEmpty() const { return matchers.empty(); }
  bool Match(const router::Domain& d) const;
  std::string String() const;
};
AttributeList parseAttrs(const std::vector<std::string>& attrs);

// Downloads larger than this are refused.
inline constexpr size_t kMaxDownloadSize = size_t(128) << 20;

struct Download {
  int status = 0;
  std::string status_text;
  std::string body;
};
// One GET through the engine's HTTP helper, the body read whole up to limit bytes (a longer
// body is an error), whatever the status.
awaitable<Result<Download>> DownloadBytes(Context ctx, std::string url, size_t limit = kMaxDownloadSize);

// Checks a downloaded file before it replaces the target.
using FileCheck = std::function<Result<void>(const std::string& path)>;
// Writes data to path + ".tmp" with the mode, checks it, and renames it over path; the
// temporary file is removed on failure and path is left as it was.
Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode, const FileCheck& check);
// Off the loop: GET url (status 200 only) and place it at path through ReplaceFile.
Result<void> downloadToPath(const std::string& url, const std::string& path, const FileCheck& check);

// The checks a downloaded file passes: a MaxMind database, or a list file from which the
// standard loader loads "cn".
Result<void> CheckMMDB(const std::string& path);
Result<void> CheckGeoIPList(const std::string& path);
Result<void> CheckGeoSiteList(const std::string& path);

}  // namespace engine::component::geodata
