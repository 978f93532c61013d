#pragma once
// Updates of the four geo databases (country MaxMind database "MMDB", ASN database "ASN",
// GeoIP and GeoSite list files). A download replaces a file only after it proved to be a
// database of its kind: status 200 (or 2xx for the conditional form), at most 128 MiB,
// written beside the target as ".tmp", checked, then renamed, so a bad download leaves the
// old file and the loaded data untouched. Updates write only under the home directory.

#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::component::updater {

// The set update of the databases in use, one at a time ("GEO database is updating, skip").
awaitable<Result<void>> UpdateGeoDatabases();

// Conditional updates of the home directory's files through the providers' HTTP vehicle:
// nothing is written when the content did not change (same digest, or 304 to If-None-Match
// with the "etag-support" switch of adapter/provider on).
awaitable<Result<void>> UpdateMMDB();
awaitable<Result<void>> UpdateASN();
awaitable<Result<void>> UpdateGeoIp();
awaitable<Result<void>> UpdateGeoSite();

// Unconditional updates to a path inside the home directory (already resolved).
awaitable<Result<void>> UpdateMMDBWithPath(std::string path);
awaitable<Result<void>> UpdateASNWithPath(std::string path);
awaitable<Result<void>> UpdateGeoIpWithPath(std::string path);
awaitable<Result<void>> UpdateGeoSiteWithPath(std::string path);

// The whole body of a GET of url, whatever the status (at most 128 MiB).
awaitable<Result<std::string>> downloadForBytes(std::string url);

// Stored and reported with the general settings; no periodic update starts from them.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();

}  // namespace engine::component::updater
