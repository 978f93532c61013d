// The four shipped geo databases in a fresh home, read by the engine's own loaders and
// rules, with no download: every geo address points at a closed port, so an attempt fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/memconservative/memconservative.h"
#include "core/engine/component/geodata/standard/standard.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/rules/common/geo/geo.h"

namespace zup::geodata {
namespace {

namespace fs = std::filesystem;
namespace eg = engine::component::geodata;
using engine::IP;

// The spelling follows the asset directory. SetUp copies each name unchanged, and copy_file throws
// if one is absent, so a file added to the shipped set needs an entry here.
constexpr const char* kShipped[] = {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// getenv returns null for an unset variable and a std::string cannot be built from null, so that
// case becomes an empty string.
std::string Assets() {
  const char* dir = std::getenv("ZUP_GEO_ASSETS");
  return dir ? dir : "";
}

// A home holding copies of the shipped files, as the client's first start leaves it.
class ShippedHome : public ::testing::Environment {
 public:
  // The process id in the directory name keeps parallel runs apart. If a directory with the same
  // id was left behind, create_directories accepts it and overwrite_existing replaces its files.
  // The engine's home is set here, before the first test asks for a path.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("zup-shipped-geo-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    for (const char* name : kShipped) fs::copy_file(fs::path(Assets()) / name, home_ / name, fs::copy_options::overwrite_existing);
    engine::constant::Path().SetHomeDir(home_.string());
    for (auto set : {eg::SetGeoIpUrl, eg::SetGeoSiteUrl, eg::SetMmdbUrl, eg::SetASNUrl}) set("http://127.0.0.1:9/none");
  }
  void TearDown() override { fs::remove_all(home_); }

 private:
  fs::path home_;
};
// This initializer runs before main, which registers the environment in time for the test run.
// googletest takes ownership and deletes the object, so kHome must not be deleted; it exists to
// give the call a place at namespace scope.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new ShippedHome);

// Collects what the command prints on standard output; callers append 2>&1 to get its error text
// too. The exit status is dropped, and a failed popen gives an empty string, so callers judge by
// searching the text.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  // A line longer than 511 characters arrives in several pieces, which the appending joins again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Runs the same lookups through both loaders. The codes mix upper and lower case on purpose: the
// generator writes its list names in upper case, so "cn" and "private" pass only if the lookup
// ignores case.
TEST(ShippedGeoData, ListsLoadWithBothLoaders) {
  struct Case {
    const char* file;  // for the trace; the engine's lookup gives the name in the home
    const char* code;
    bool site;
  };
  const Case cases[] = {
      {"GeoSite.dat", "cn", true},  {"GeoSite.dat", "GFW", true}, {"GeoSite.dat", "private", true},
      {"GeoIP.dat", "CN", false},   {"GeoIP.dat", "us", false},   {"GeoIP.dat", "private", false},
  };
  for (const char* loaderName : {"standard", "memconservative"}) {
    auto loader = loaderName == std::string("standard") ? eg::standard::New() : eg::memconservative::newMemConservativeLoader();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(loaderName) + " " + c.file + " " + c.code);
      // The home holds the client's names ("GEOSITE.dat"); the engine finds them ignoring case.
      if (c.site) {
        engine::constant::Path().GeoSite();
        auto r = loader->LoadSiteByPath(engine::constant::Path().GeoSiteName(), c.code);
        ASSERT_TRUE(r) << r.error().Message();
        // The sizes are lower bounds, not exact counts, so the test survives a change in the
        // source data but still catches an empty or nearly empty list.
        EXPECT_GE(r->size(), 5u);
      } else {
        engine::constant::Path().GeoIP();
        auto r = loader->LoadIPByPath(engine::constant::Path().GeoIPName(), c.code);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_GE(r->size(), 10u);
      }
    }
    // An unknown code has to come back as an error; an empty list in its place would hide a
    // misspelled name.
    engine::constant::Path().GeoSite();
    auto missing = loader->LoadSiteByPath(engine::constant::Path().GeoSiteName(), "no-such-list");
    EXPECT_FALSE(missing) << loaderName;
  }
}

// InitGeoIP runs twice because the mode decides which country file it needs: the lists with true,
// the database with false. The mode is shared by the whole process, so the order of the calls
// matters, and the test ends with it set to false.
TEST(ShippedGeoData, InitFindsEveryFileWithoutADownload) {
  eg::SetGeodataMode(true);
  auto ip = eg::InitGeoIP();
  EXPECT_TRUE(ip) << ip.error().Message();
  eg::SetGeodataMode(false);
  auto mmdb = eg::InitGeoIP();
  EXPECT_TRUE(mmdb) << mmdb.error().Message();
  auto site = eg::InitGeoSite();
  EXPECT_TRUE(site) << site.error().Message();
  auto asn = eg::InitASN();
  EXPECT_TRUE(asn) << asn.error().Message();
}

// Each list is tried with domains it must match and one it must not, so a matcher that accepts or
// rejects everything fails.
TEST(ShippedGeoData, DomainListsOfTheDefaultDnsSettings) {
  struct Case {
    const char* list;
    const char* domain;
    bool match;
  };
  const Case cases[] = {
      {"cn", "www.baidu.com", true},     {"cn", "example.com.cn", true},   {"cn", "www.google.com", false},
      {"gfw", "www.google.com", true},   {"gfw", "www.youtube.com", true}, {"gfw", "www.baidu.com", false},
      {"private", "printer.lan", true},  {"private", "localhost", true},   {"private", "example.com", false},
  };
  EXPECT_FALSE(eg::LoadGeoSiteMatcher("category-ads")) << "a list the shipped file does not hold";
  for (const auto& c : cases) {
    auto m = eg::LoadGeoSiteMatcher(c.list);
    // ASSERT leaves the test here on failure, before the next line dereferences the missing
    // matcher.
    ASSERT_TRUE(m) << c.list << ": " << m.error().Message();
    EXPECT_EQ((*m)->ApplyDomain(c.domain), c.match) << c.list << " on " << c.domain;
  }
}

TEST(ShippedGeoData, GeoipCnRuleMatchesInBothModes) {
  struct Case {
    const char* ip;
    bool cn;
  };
  const Case cases[] = {
      {"114.114.114.114", true}, {"223.5.5.5", true}, {"1.2.4.8", true}, {"240e::1", true},
      {"8.8.8.8", false},        {"1.1.1.1", false},  {"2001:4860:4860::8888", false}, {"192.168.1.1", false},
  };
  for (bool listMode : {false, true}) {
    eg::SetGeodataMode(listMode);
    // The cache is emptied after each mode switch, so that the second pass is not answered from
    // what the first one loaded.
    eg::ClearGeoIPCache();
    auto rule = engine::rules::common::NewGEOIP("CN", "DIRECT", false, true);
    ASSERT_TRUE(rule) << rule.error().Message();
    for (const auto& c : cases) EXPECT_EQ((*rule)->MatchIp(IP::MustParse(c.ip)), c.cn) << c.ip << (listMode ? " (lists)" : " (database)");
  }
  // Puts the shared mode back to the database for tests that run later in this process.
  eg::SetGeodataMode(false);
}

TEST(ShippedGeoData, AsnDatabaseHoldsNoNetworks) {
  auto reader = engine::component::mmdb::ASNInstance();
  ASSERT_TRUE(reader);
  for (const char* ip : {"8.8.8.8", "114.114.114.114", "2001:4860:4860::8888"}) {
    auto [number, org] = reader->LookupASN(IP::MustParse(ip).Bytes());
    // An address without a network yields the number "0" and an empty organisation, not a failure.
    EXPECT_EQ(number, "0") << ip;
    EXPECT_EQ(org, "") << ip;
  }
}

// Checks the files with the external mmdblookup program, so a mistake shared by the project's own
// writer and reader would still show. It reads the asset directory directly, not the copies in the
// home.
TEST(ShippedGeoData, MmdblookupReadsTheDatabases) {
  const std::string dir = Assets();
  struct Case {
    const char* file;
    const char* ip;
    const char* want;
  };
  // The wanted country codes include their quotation marks, so they match a printed string value
  // and not stray letters in the output. The ::ffff: row checks that an IPv4-mapped address gets
  // the same answer as the plain IPv4 one.
  const Case cases[] = {
      {"GEOIP.metadb", "114.114.114.114", "\"CN\""},
      {"GEOIP.metadb", "8.8.8.8", "\"US\""},
      {"GEOIP.metadb", "::ffff:114.114.114.114", "\"CN\""},
      {"GEOIP.metadb", "240e::1", "\"CN\""},
      {"ASN.mmdb", "8.8.8.8", "Could not find an entry"},
  };
  for (const auto& c : cases) {
    const std::string out = CommandOutput("mmdblookup --file '" + dir + "/" + c.file + "' --ip " + c.ip + " 2>&1");
    EXPECT_NE(out.find(c.want), std::string::npos) << c.file << " " << c.ip << ":\n" << out;
  }
  // With --verbose the program also prints the metadata, whose description carries the credit text
  // the generator puts there.
  const std::string meta = CommandOutput("mmdblookup --file '" + dir + "/GEOIP.metadb' --ip 1.1.1.1 --verbose 2>&1");
  EXPECT_NE(meta.find("GeoLite data created by MaxMind"), std::string::npos) << meta;
}

}  // namespace
}  // namespace zup::geodata
