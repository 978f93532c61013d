/*
 * Brings the four geo databases up to date by downloading, checking and replacing their files,
 * then refreshing what the engine holds of them. Conditional compares the download with the digest
 * of the current file and stops when nothing changed, while Unconditional writes to a path given
 * by the caller. Both hand the body to CheckAndWrite through RunBlocking. UpdateGeoDatabases
 * starts one Conditional for each database in use, waits for them together and reports one error,
 * with the updating flag keeping a second set update out meanwhile.
 */
#include "core/engine/component/updater/geo.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/filepath.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::component::updater {
namespace {

namespace geodata = component::geodata;
using common::utils::HashType;

// Held by UpdateGeoDatabases for its whole run; the updates of a single database do not consult
// it.
std::atomic<bool> updating{false};
std::atomic<bool> auto_update{false};
std::atomic<int> update_interval{24};

constexpr auto kTimeout = std::chrono::seconds(90);

enum class Db { MMDB, ASN, GeoIP, GeoSite };

struct Kind {
  Db db;
  const char* name;  // in the messages
};
constexpr Kind kMMDB{Db::MMDB, "MMDB"}, kASN{Db::ASN, "ASN"}, kGeoIP{Db::GeoIP, "GeoIP"}, kGeoSite{Db::GeoSite, "GeoSite"};

std::string UrlOf(Db db) {
  switch (db) {
    case Db::MMDB: return geodata::MmdbUrl();
    case Db::ASN: return geodata::ASNUrl();
    case Db::GeoIP: return geodata::GeoIpUrl();
    case Db::GeoSite: return geodata::GeoSiteUrl();
  }
  return "";
}

std::string PathOf(Db db) {
  switch (db) {
    case Db::MMDB: return constant::Path().MMDB();
    case Db::ASN: return constant::Path().ASN();
    case Db::GeoIP: return constant::Path().GeoIP();
    case Db::GeoSite: return constant::Path().GeoSite();
  }
  return "";
}

// Makes the engine use the new file (or drop what it held of the old one).
void Refresh(Db db) {
  switch (db) {
    case Db::MMDB: mmdb::ReloadIP(); break;
    case Db::ASN: mmdb::ReloadASN(); break;
    case Db::GeoIP: geodata::ClearGeoIPCache(); break;
    case Db::GeoSite: geodata::ClearGeoSiteCache(); break;
  }
}

// Decides when a body is checked: MaxMind files once written to the temporary file, list files
// while still in memory.
bool IsMaxMind(Db db) { return db == Db::MMDB || db == Db::ASN; }

// List files are checked from the bytes; MaxMind files from the written temporary file.
Result<void> CheckBytes(Db db, const std::string& data) {
  if (IsMaxMind(db)) return Ok();
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  // Loading the "cn" entry is the test of a list, so a well-formed list without "cn" is refused as
  // well.
  if (db == Db::GeoIP) {
    auto r = (*loader)->LoadIPByBytes(geodata::router::Bytes(data), "cn");
    if (!r) return r.error();
  } else {
    auto r = (*loader)->LoadSiteByBytes(geodata::router::Bytes(data), "cn");
    if (!r) return r.error();
  }
  return Ok();
}

bool UnderHome(const std::string& path) {
  std::string home = constant::filepath::Clean(constant::Path().HomeDir());
  std::string p = constant::filepath::Clean(path);
  // The character after the prefix must be a slash: with home "/h", "/h/x" passes but "/hx/y" does
  // not, and neither does "/h" itself. A home of "/" already ends in the slash.
  return !home.empty() && p.size() > home.size() && p.compare(0, home.size(), home) == 0 &&
         (home.back() == '/' || p[home.size()] == '/');
}

// Validates and writes; the error carries the message of the failed step.
Result<void> CheckAndWrite(const Kind& k, const std::string& path, const std::string& data, unsigned mode, bool make_dir) {
  if (!UnderHome(path)) {
    return Errorf("can't save %s database file: %w", k.name, NewError("path is not under the home directory: " + path));
  }
  if (auto r = CheckBytes(k.db, data); !r) return Errorf("invalid %s database file: %s", k.name, r.error().Message());
  if (make_dir) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat st;
    // Makes the last directory level only, so the one above it must exist.
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0) {
      return Errorf("can't save %s database file: %w", k.name, SysError("mkdir " + dir, std::error_code(errno, std::generic_category())));
    }
  }
  // Keeps the check's own error apart from ReplaceFile's result, so that a bad database is
  // reported as "invalid" and a failed write as "can't save".
  Error invalid;
  geodata::FileCheck check;
  if (IsMaxMind(k.db)) {
    check = [&](const std::string& tmp) -> Result<void> {
      auto r = geodata::CheckMMDB(tmp);
      if (!r) invalid = r.error();
      return r;
    };
  }
  auto r = geodata::ReplaceFile(path, data, mode, check);
  // Tested before r, because a failed check would otherwise be reported as a failure to save.
  if (invalid) return Errorf("invalid %s database file: %s", k.name, invalid.Message());
  if (!r) return Errorf("can't save %s database file: %w", k.name, r.error());
  return Ok();
}

HashType HashFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that is missing or breaks off with a read error gives the empty hash, never the digest
  // of part of the data.
  if (!f) return {};
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return {};
  return common::utils::MakeHash(data);
}

awaitable<Result<void>> Conditional(Kind k) {
  // Asked for before the download, so that a missing loader costs no traffic.
  if (!IsMaxMind(k.db)) {
    if (auto l = geodata::GetGeoDataLoader("standard"); !l) co_return l.error();
  }
  std::string url = UrlOf(k.db);
  auto path_fn = [db = k.db] { return PathOf(db); };
  std::string path = co_await RunBlocking(path_fn);
  // Captures by reference are fine here and in write_fn: the locals live in the coroutine frame,
  // which outlasts the awaited call.
  auto hash_fn = [&path] { return HashFile(path); };
  HashType old_hash = co_await RunBlocking(hash_fn);
  // Routed by the rules (no named proxy), no extra headers; bodies above the limit are cut
  // off and then fail the check.
  auto vehicle = adapter::provider::NewHTTPVehicle(url, path, "", {}, kTimeout,
                                                   static_cast<int64_t>(geodata::kMaxDownloadSize));
  Context ctx;
  auto got = co_await vehicle->Read(ctx, old_hash);
  if (!got) co_return Errorf("can't download %s database file: %w", k.name, got.error());
  // Ends before the write and the refresh, so unchanged content leaves both the file and the
  // loaded reader as they were.
  if (got->hash.Equal(old_hash)) co_return Ok();
  if (!got->content || got->content->empty()) co_return Errorf("can't download %s database file: no data", k.name);
  const std::string& body = *got->content;
  auto write_fn = [&] { return CheckAndWrite(k, path, body, 0666, true); };
  auto r = co_await RunBlocking(write_fn);
  // Runs after a failed write too; a refused body never replaced the old file, so a reload finds
  // the same data again.
  Refresh(k.db);
  co_return r;
}

awaitable<Result<void>> Unconditional(Kind k, std::string path) {
  auto [ctx, cancel] = WithTimeout(Context(), kTimeout);
  std::string url = UrlOf(k.db);
  auto d = co_await geodata::DownloadBytes(ctx, url);
  // Ends the timeout with the download, so checking and writing do not run against it.
  cancel();
  // Collects the outcome instead of returning early, so that the refresh at the end is reached on
  // each path.
  Result<void> r;
  if (!d) {
    r = Errorf("can't download %s database file: %w", k.name, d.error());
  } else if (d->status != 200) {
    r = Errorf("can't download %s database file: %w", k.name, NewError("bad response status: " + d->status_text));
  } else {
    // Unlike Conditional, this creates no directory, so the parent of path must exist.
    auto write_fn = [&] { return CheckAndWrite(k, path, d->body, 0644, false); };
    r = co_await RunBlocking(write_fn);
  }
  // The MaxMind readers are reloaded even when the download failed; the list caches are not
  // cleared on this route.
  if (IsMaxMind(k.db)) Refresh(k.db);
  co_return r;
}

awaitable<Result<void>> updateGeoDatabases() {
  std::vector<Kind> kinds;
  // GeoIP data comes from the list file in geodata mode and from the MaxMind database otherwise,
  // never both in one run.
  if (geodata::GeoIpEnable()) kinds.push_back(geodata::GeodataMode() ? kGeoIP : kMMDB);
  if (geodata::ASNEnable()) kinds.push_back(kASN);
  if (geodata::GeoSiteEnable()) kinds.push_back(kGeoSite);
  auto wg = std::make_shared<WaitGroup>();
  auto first = std::make_shared<Error>();
  for (const Kind& k : kinds) {
    // Counted before the task starts, so Wait cannot see zero while work is still to come.
    wg->Add();
    // The values are passed as parameters, not captured, because the lambda object is gone after
    // this statement while the coroutine goes on; parameters are kept in its frame.
    Spawn([](Kind k, std::shared_ptr<WaitGroup> wg, std::shared_ptr<Error> first) -> awaitable<void> {
      auto r = co_await Conditional(k);
      // The first task to fail, in order of finishing, sets the error; later errors are dropped
      // and the other databases are still updated.
      if (!r && !*first) *first = r.error();
      wg->Done();
    }(k, wg, first));
  }
  if (!kinds.empty()) co_await wg->Wait();
  // The downloaded copies were large; give their memory back now.
  auto trim = [] { malloc_trim(0); };
  co_await RunBlocking(trim);
  // Looked at only after the trim, so memory is given back after a failed run as well.
  if (*first) co_return *first;
  co_return Ok();
}

}  // namespace

awaitable<Result<void>> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // exchange returns the old value, so true means another run holds the flag. Returning before
  // release exists matters: its destructor would otherwise clear the flag of that other run.
  if (updating.exchange(true)) co_return NewError("GEO database is updating, skip");
  struct Release {
    ~Release() { updating.store(false); }
  } release;
  log::Infoln("[GEO] Updating GEO database");
  auto r = co_await updateGeoDatabases();
  if (!r) {
    log::Errorln("[GEO] update GEO database error: %s", r.error().Message());
    co_return r.error();
  }
  co_return Ok();
}

awaitable<Result<void>> UpdateMMDB() { return Conditional(kMMDB); }
awaitable<Result<void>> UpdateASN() { return Conditional(kASN); }
awaitable<Result<void>> UpdateGeoIp() { return Conditional(kGeoIP); }
awaitable<Result<void>> UpdateGeoSite() { return Conditional(kGeoSite); }

// The path is moved into Unconditional's by-value parameter and so stays valid while the coroutine
// is suspended, as in the three below.
awaitable<Result<void>> UpdateMMDBWithPath(std::string path) { return Unconditional(kMMDB, std::move(path)); }
awaitable<Result<void>> UpdateASNWithPath(std::string path) { return Unconditional(kASN, std::move(path)); }
awaitable<Result<void>> UpdateGeoIpWithPath(std::string path) { return Unconditional(kGeoIP, std::move(path)); }
awaitable<Result<void>> UpdateGeoSiteWithPath(std::string path) { return Unconditional(kGeoSite, std::move(path)); }

awaitable<Result<std::string>> downloadForBytes(std::string url) {
  auto [ctx, cancel] = WithTimeout(Context(), kTimeout);
  auto d = co_await geodata::DownloadBytes(ctx, std::move(url));
  cancel();
  if (!d) co_return d.error();
  co_return std::move(d->body);
}

void SetGeoAutoUpdate(bool on) { auto_update = on; }
bool GeoAutoUpdate() { return auto_update; }
void SetGeoUpdateInterval(int hours) { update_interval = hours; }
int GeoUpdateInterval() { return update_interval; }

}  // namespace engine::component::updater
