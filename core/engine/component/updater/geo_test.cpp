// The geo updater against nginx: entity tags and 304, unchanged content, refused downloads
// (HTML page, truncated file, error status, list without cn), the set update and its guard,
// and the unconditional updates.

#include "core/engine/component/updater/geo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/engine/adapter/provider/vehicle.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/path.h"

namespace engine::component::updater {
namespace {

using namespace std::chrono_literals;
namespace gt = geodata::geodatatest;
using geodata::router::DomainType;

const gt::TempDir& Home() {
  static const gt::TempDir* d = [] {
    const gt::TempDir* d = &gt::TempDir::Lasting();
    constant::Path().SetHomeDir(d->path());
    return d;
  }();
  return *d;
}

struct Server {
  gt::TempDir www;
  std::unique_ptr<gt::FileServer> nginx;
  std::string country, country2, site, site2, ip;

  Server() {
    std::string why;
    EXPECT_TRUE(gt::WriteMmdb(www.path() + "/country.mmdb", "GeoLite2-Country", gt::kMmdbTypes,
                              {{"1.0.0.0/24", "{country => {iso_code => 'US'}}"}}, &why))
        << why;
    EXPECT_TRUE(gt::WriteMmdb(www.path() + "/country2.mmdb", "GeoLite2-Country", gt::kMmdbTypes,
                              {{"1.0.0.0/24", "{country => {iso_code => 'FR'}}"}}, &why))
        << why;
    country = gt::ReadFile(www.path() + "/country.mmdb");
    country2 = gt::ReadFile(www.path() + "/country2.mmdb");
    www.Write("truncated.mmdb", country.substr(0, country.size() / 2));
    site = gt::EncodeGeoSiteList({{"cn", {gt::D(DomainType::Domain, "example.cn")}}});
    site2 = gt::EncodeGeoSiteList({{"cn", {gt::D(DomainType::Domain, "example2.cn")}}});
    www.Write("site.dat", site);
    www.Write("site2.dat", site2);
    www.Write("site-cut.dat", site.substr(0, site.size() - 4));
    ip = gt::EncodeGeoIPList({{"cn", {gt::C("1.0.1.0/24")}}});
    www.Write("ip.dat", ip);
    www.Write("ip-nocn.dat", gt::EncodeGeoIPList({{"us", {gt::C("8.8.8.0/24")}}}));
    www.Write("page.html", "<!DOCTYPE html><html><body>Service unavailable</body></html>");
    nginx = std::make_unique<gt::FileServer>(www.path());
  }
  std::string Url(const std::string& n) const { return nginx->Url(n); }
};

Server* S() {
  static Server* s = new Server();
  return s;
}

#define NEED_PEERS()                                                                              \
  ZUP_NEED_PROGRAMS("nginx");                                                                     \
  ZUP_NEED_MMDB_WRITER();                                                                         \
  ASSERT_TRUE(S()->nginx->ok()) << S()->nginx->why()

Result<void> Await(std::function<awaitable<Result<void>>()> f) {
  Result<void> out = NewError("did not finish");
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { out = co_await f(); }));
  return out;
}

struct timespec MTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}
bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// nginx writes a request's log line after the answer has gone out, so a client that got
// the answer may look before the line is there.
bool AccessLogShows(const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (S()->nginx->AccessLog().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);  // no event to wait on: the log is a plain file
  }
  return true;
}

std::string MMDBPath() { return constant::Path().MMDB(); }

// Every case works under the temporary home, whichever runs first.
class GeoUpdater : public ::testing::Test {
 protected:
  void SetUp() override { Home(); }
};

// Exits 0 when a set update in a process that never initialised geo data downloads nothing.
void UpdateWithNothingInUseChild() {
  bool ok = S()->nginx->ok() && !(geodata::GeoIpEnable() || geodata::GeoSiteEnable() || geodata::ASNEnable());
  int before = ok ? S()->nginx->Requests() : 0;
  ok = ok && Await([] { return UpdateGeoDatabases(); }) && S()->nginx->Requests() == before;
  // The server would keep this copy's pipe to the test open after it exits.
  S()->nginx.reset();
  std::fprintf(stderr, "%s\n", ok ? "nothing downloaded" : "downloaded or failed");
  std::_Exit(ok ? 0 : 1);
}

// Other cases of this program initialise geo data, so this one runs in a fresh copy of it.
TEST_F(GeoUpdater, SetUpdateWithNothingInUse) {
  NEED_PEERS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(UpdateWithNothingInUseChild(), ::testing::ExitedWithCode(0), "nothing downloaded");
}

TEST_F(GeoUpdater, ConditionalMMDBWithEntityTags) {
  NEED_PEERS();
  geodata::SetMmdbUrl(S()->Url("country.mmdb"));
  adapter::provider::SetETag(true);
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  const std::string path = MMDBPath();
  EXPECT_EQ(gt::ReadFile(path), S()->country);
  auto reader = mmdb::IPInstance();
  ASSERT_TRUE(reader);
  IP ip = IP::MustParse("1.0.0.1");
  EXPECT_EQ(reader->LookupCode(ip.Bytes()), std::vector<std::string>{"us"});

  // Unchanged on the server: 304 to If-None-Match, the file and the loaded reader stay.
  auto t = MTime(path);
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  EXPECT_TRUE(SameTime(MTime(path), t));
  EXPECT_TRUE(AccessLogShows("\"GET /country.mmdb HTTP/1.1\" 304 ")) << S()->nginx->AccessLog();
  EXPECT_EQ(mmdb::IPInstance(), reader);
  // Without entity tags the same content is recognised by its digest.
  adapter::provider::SetETag(false);
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  EXPECT_TRUE(SameTime(MTime(path), t));
  EXPECT_EQ(mmdb::IPInstance(), reader);
  adapter::provider::SetETag(true);

  // New content replaces the file and the reader.
  geodata::SetMmdbUrl(S()->Url("country2.mmdb"));
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  EXPECT_EQ(gt::ReadFile(path), S()->country2);
  auto fresh = mmdb::IPInstance();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->LookupCode(ip.Bytes()), std::vector<std::string>{"fr"});
  EXPECT_EQ(reader->LookupCode(ip.Bytes()), std::vector<std::string>{"us"});  // still whole
}

TEST_F(GeoUpdater, RefusedDownloadsKeepTheOldFile) {
  NEED_PEERS();
  geodata::SetMmdbUrl(S()->Url("country.mmdb"));
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  geodata::SetGeoSiteUrl(S()->Url("site.dat"));
  ASSERT_TRUE(Await([] { return UpdateGeoSite(); }));
  geodata::SetGeoIpUrl(S()->Url("ip.dat"));
  ASSERT_TRUE(Await([] { return UpdateGeoIp(); }));
  const std::string mmdb_path = MMDBPath(), site_path = constant::Path().GeoSite(), ip_path = constant::Path().GeoIP();
  EXPECT_EQ(gt::ReadFile(site_path), S()->site);
  EXPECT_EQ(gt::ReadFile(ip_path), S()->ip);

  struct Case {
    void (*set)(std::string);
    const char* url;
    std::function<awaitable<Result<void>>()> update;
    std::string path, keep;
    const char* err;
  };
  const std::vector<Case> cases = {
      {geodata::SetMmdbUrl, "page.html", UpdateMMDB, mmdb_path, S()->country, "invalid MMDB database file: "},
      {geodata::SetMmdbUrl, "truncated.mmdb", UpdateMMDB, mmdb_path, S()->country, "invalid MMDB database file: "},
      {geodata::SetMmdbUrl, "error", UpdateMMDB, mmdb_path, S()->country,
       "can't download MMDB database file: 500 Internal Server Error"},
      {geodata::SetMmdbUrl, "absent.mmdb", UpdateMMDB, mmdb_path, S()->country, "can't download MMDB database file: 404"},
      {geodata::SetGeoSiteUrl, "page.html", UpdateGeoSite, site_path, S()->site, "invalid GeoSite database file: "},
      {geodata::SetGeoSiteUrl, "site-cut.dat", UpdateGeoSite, site_path, S()->site, "invalid GeoSite database file: "},
      {geodata::SetGeoIpUrl, "ip-nocn.dat", UpdateGeoIp, ip_path, S()->ip,
       "invalid GeoIP database file: country cn not found"},
  };
  for (const auto& c : cases) {
    c.set(S()->Url(c.url));
    auto r = Await(c.update);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.url << ": " << r.error().Message();
    EXPECT_EQ(gt::ReadFile(c.path), c.keep) << c.url;
    FILE* tmp = std::fopen((c.path + ".tmp").c_str(), "r");
    EXPECT_EQ(tmp, nullptr) << c.url;
    if (tmp) std::fclose(tmp);
  }
  auto reader = mmdb::IPInstance();
  ASSERT_TRUE(reader);
  IP ip = IP::MustParse("1.0.0.1");
  EXPECT_EQ(reader->LookupCode(ip.Bytes()), std::vector<std::string>{"us"});
}

TEST_F(GeoUpdater, SetUpdateCoversTheDatabasesInUseOnce) {
  NEED_PEERS();
  geodata::SetGeodataMode(false);
  geodata::SetMmdbUrl(S()->Url("country.mmdb"));
  geodata::SetGeoSiteUrl(S()->Url("site.dat"));
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  ASSERT_TRUE(Await([] { return UpdateGeoSite(); }));
  ASSERT_TRUE(gt::OffLoop([] { return geodata::InitGeoIP(); }));
  ASSERT_TRUE(gt::OffLoop([] { return geodata::InitGeoSite(); }));
  ASSERT_TRUE(geodata::GeoIpEnable() && geodata::GeoSiteEnable());
  auto site_matcher = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(site_matcher);

  geodata::SetMmdbUrl(S()->Url("country2.mmdb"));
  geodata::SetGeoSiteUrl(S()->Url("site2.dat"));
  Result<void> first = NewError("not run"), second = NewError("not run");
  bool first_done = false;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn([](Result<void>* out, bool* done) -> awaitable<void> {
      *out = co_await UpdateGeoDatabases();
      *done = true;
    }(&first, &first_done));
    co_await Yield();
    second = co_await UpdateGeoDatabases();
    while (!first_done) co_await SleepFor(10ms);
  }));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "GEO database is updating, skip");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(gt::ReadFile(MMDBPath()), S()->country2);
  EXPECT_EQ(gt::ReadFile(constant::Path().GeoSite()), S()->site2);
  // Matchers built after the update read the new list; one held from before keeps its data.
  auto fresh = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->ApplyDomain("example2.cn"));
  EXPECT_TRUE((*site_matcher)->ApplyDomain("example.cn"));
  // The guard is free again.
  EXPECT_TRUE(Await([] { return UpdateGeoDatabases(); }));

  // A failing database makes the set update fail with its error.
  geodata::SetMmdbUrl(S()->Url("page.html"));
  auto bad = Await([] { return UpdateGeoDatabases(); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid MMDB database file: ")) << bad.error().Message();
}

TEST_F(GeoUpdater, UnconditionalUpdatesToAPath) {
  NEED_PEERS();
  const std::string target = Home().path() + "/custom.mmdb";
  geodata::SetMmdbUrl(S()->Url("country.mmdb"));
  ASSERT_TRUE(Await([&] { return UpdateMMDBWithPath(target); }));
  EXPECT_EQ(gt::ReadFile(target), S()->country);
  struct stat st {};
  ::stat(target.c_str(), &st);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // Unreachable: the download message, and the shared reader is reloaded all the same.
  // That reader reads the home database, which no earlier case need have made.
  ASSERT_TRUE(Await([] { return UpdateMMDB(); }));
  auto held = mmdb::IPInstance();
  ASSERT_TRUE(held);
  geodata::SetMmdbUrl("http://127.0.0.1:1/country.mmdb");
  auto r = Await([&] { return UpdateMMDBWithPath(target); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("can't download MMDB database file: ")) << r.error().Message();
  EXPECT_NE(mmdb::IPInstance(), held);

  geodata::SetMmdbUrl(S()->Url("page.html"));
  r = Await([&] { return UpdateMMDBWithPath(target); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid MMDB database file: ")) << r.error().Message();
  EXPECT_EQ(gt::ReadFile(target), S()->country);

  // Only under the home directory.
  gt::TempDir elsewhere;
  geodata::SetGeoSiteUrl(S()->Url("site.dat"));
  r = Await([&] { return UpdateGeoSiteWithPath(elsewhere.path() + "/GeoSite.dat"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("can't save GeoSite database file: ")) << r.error().Message();
  r = Await([&] { return UpdateGeoSiteWithPath(Home().path() + "/../escape.dat"); });
  ASSERT_FALSE(r);
  geodata::SetGeoIpUrl(S()->Url("ip-nocn.dat"));
  r = Await([&] { return UpdateGeoIpWithPath(Home().path() + "/ip.dat"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid GeoIP database file: ")) << r.error().Message();

  // The raw download takes any status.
  std::string body;
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto b = co_await downloadForBytes(S()->Url("error"));
    if (b) body = *b;
  }));
  EXPECT_EQ(body, "<html>server error</html>");
}

}  // namespace
}  // namespace engine::component::updater
