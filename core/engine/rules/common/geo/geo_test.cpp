// The geo rule kinds on MaxMind databases written by the Perl writer and on list files.

#include "core/engine/rules/common/geo/geo.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/path.h"

namespace engine::rules::common {
namespace {

namespace gt = component::geodata::geodatatest;
namespace geodata = component::geodata;
using component::geodata::router::DomainType;

// One home directory serves all tests in the process. The static's initialiser runs once, on the
// first call, and points the engine's path there, so a test has to get here before it makes a rule
// that reads data from disk.
const gt::TempDir& Home() {
  static const gt::TempDir* d = [] {
    const gt::TempDir* d = &gt::TempDir::Lasting();
    constant::Path().SetHomeDir(d->path());
    return d;
  }();
  return *d;
}

void WriteCountry(const std::vector<gt::MmdbRecord>& recs) {
  // Written beside and renamed, as an update does: a reader may still map the old file.
  std::string why, path = Home().path() + "/Country.mmdb";
  // ASSERT macros return from the function they stand in, so a failure here leaves WriteCountry
  // but lets the calling test carry on.
  ASSERT_TRUE(gt::WriteMmdb(path + ".new", "GeoLite2-Country", gt::kMmdbTypes, recs, &why)) << why;
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  // The rename alone does not reach a reader that is already open; the reload makes later lookups
  // use the new records.
  component::mmdb::ReloadIP();
}

// A null pointer leaves DstIP at its default, which gives the case of a connection without an
// address.
constant::Metadata Dst(const char* ip) {
  constant::Metadata m;
  if (ip) m.DstIP = IP::MustParse(ip);
  return m;
}

// "LAN" in capitals checks that the factory lowers the code. The mode is not set here, as the
// "lan" branch returns before the mode is consulted.
TEST(GeoIP, LanNeedsNoDatabase) {
  Home();
  auto r = NewGEOIP("LAN", "DIRECT", false, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Payload(), "lan");
  EXPECT_EQ((*r)->GetRecodeSize(), 0);
  for (const char* ip : {"192.168.1.10", "127.0.0.1", "fe80::1", "0.0.0.0", "::", "10.2.3.4", "172.31.0.1", "fd00::1",
                         "224.0.0.1", "ff02::1", "169.254.1.1", "::ffff:192.168.0.1"}) {
    auto m = Dst(ip);
    EXPECT_TRUE((*r)->Match(m, {}).matched) << ip;
    EXPECT_TRUE((*r)->MatchIp(IP::MustParse(ip))) << ip;
  }
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "2001:db8::1"}) {
    auto m = Dst(ip);
    EXPECT_FALSE((*r)->Match(m, {}).matched) << ip;
  }
  auto none = Dst(nullptr);
  EXPECT_FALSE((*r)->Match(none, {}).matched);
  EXPECT_FALSE((*r)->MatchIp(IP()));
}

TEST(GeoIP, DatabaseModeLooksUpOncePerConnection) {
  ZUP_NEED_MMDB_WRITER();
  // The mode is global and outlives a test, so each test that depends on it sets it first.
  geodata::SetGeodataMode(false);
  // Two kinds of record: one with a code, and one whose country entry has none, which must give a
  // stored but empty list.
  WriteCountry({{"1.0.0.0/24", "{country => {iso_code => 'US'}}"}, {"2.0.0.0/24", "{country => {}}"}});
  auto cn = NewGEOIP("CN", "A", false, false);
  auto us = NewGEOIP("us", "B", false, false);
  ASSERT_TRUE(cn && us) << (cn ? us.error().Message() : cn.error().Message());
  EXPECT_EQ((*cn)->GetRecodeSize(), 0);
  // Matchers exist in geodata mode only, so here the call must return an error.
  EXPECT_FALSE((*cn)->GetIPMatcher());
  EXPECT_EQ((*cn)->RuleType(), constant::RuleType::GeoIP);

  auto m = Dst("1.0.0.1");
  auto n = Dst("2.0.0.1");
  // Both calls miss, yet each one fills the connection's list, which the following lines inspect.
  // The stored "us" also shows that the database's 'US' comes back in lower case.
  EXPECT_FALSE((*cn)->Match(m, {}).matched);
  EXPECT_FALSE((*cn)->Match(n, {}).matched);
  ASSERT_TRUE(m.DstGeoIP && n.DstGeoIP);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"us"});
  EXPECT_TRUE(n.DstGeoIP->empty());
  // The database now says otherwise; the connections keep their first answers.
  WriteCountry({{"1.0.0.0/24", "{country => {iso_code => 'CN'}}"}, {"2.0.0.0/24", "{country => {iso_code => 'US'}}"}});
  EXPECT_TRUE((*us)->Match(m, {}).matched);
  EXPECT_FALSE((*us)->Match(n, {}).matched);
  EXPECT_FALSE(m.SrcGeoIP);
  // The address matcher looks up every time.
  EXPECT_TRUE((*cn)->MatchIp(IP::MustParse("1.0.0.1")));
  EXPECT_TRUE((*us)->MatchIp(IP::MustParse("2.0.0.1")));
}

TEST(GeoIP, SourceRuleAndResolution) {
  ZUP_NEED_MMDB_WRITER();
  geodata::SetGeodataMode(false);
  WriteCountry({{"1.0.0.0/24", "{country => {iso_code => 'CN'}}"}});
  auto src = NewGEOIP("cn", "A", true, false);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcGeoIP);
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { resolves++; };
  constant::Metadata m;
  m.SrcIP = IP::MustParse("1.0.0.9");
  // The destination is valid but has no record, so a match can come only from the source address.
  m.DstIP = IP::MustParse("8.8.8.8");
  EXPECT_TRUE((*src)->Match(m, h).matched);
  // Looking up the source must leave the destination's list unset, as the two sides are stored
  // apart.
  EXPECT_TRUE(m.SrcGeoIP);
  EXPECT_FALSE(m.DstGeoIP);
  auto nores = NewGEOIP("cn", "A", false, true);
  auto plain = NewGEOIP("cn", "A", false, false);
  ASSERT_TRUE(nores && plain);
  (void)(*nores)->Match(m, h);
  // Covers both earlier calls: the source rule and the no-resolve rule must each leave the helper
  // alone.
  EXPECT_EQ(resolves, 0);
  constant::Metadata late;  // the helper fills the address
  // The lambda captures the connection by reference and sets its address during Match. The rule
  // matches only if Match resolves first and reads DstIP afterwards.
  h.ResolveIP = [&] { resolves++; late.DstIP = IP::MustParse("1.0.0.2"); };
  EXPECT_TRUE((*plain)->Match(late, h).matched);
  EXPECT_EQ(resolves, 1);
}

TEST(GeoIP, DnsFallbackFilter) {
  ZUP_NEED_MMDB_WRITER();
  geodata::SetGeodataMode(false);
  WriteCountry({{"1.0.0.0/24", "{country => {iso_code => 'CN'}}"}, {"8.8.8.0/24", "{country => {iso_code => 'US'}}"}});
  auto cn = NewGEOIP("cn", "dns.fallback-filter.geoip", false, true);
  auto lan = NewGEOIP("lan", "dns.fallback-filter.geoip", false, true);
  ASSERT_TRUE(cn && lan);
  auto f = (*cn)->DnsFallbackFilter();
  auto fl = (*lan)->DnsFallbackFilter();
  struct Case {
    const char* ip;
    bool cn, lan;
  };
  for (const auto& c : {Case{"10.0.0.1", false, false}, Case{"1.0.0.1", false, true}, Case{"8.8.8.8", true, true},
                        Case{"9.9.9.9", true, true}, Case{"fe80::1", false, false}}) {
    EXPECT_EQ(f->MatchIp(IP::MustParse(c.ip)), c.cn) << c.ip;
    EXPECT_EQ(fl->MatchIp(IP::MustParse(c.ip)), c.lan) << c.ip;
  }
  // An invalid address gives false, although it is not in the country either.
  EXPECT_FALSE(f->MatchIp(IP()));
}

TEST(GeoIP, GeodataModeCollectsMatchedCodes) {
  Home().Write("GeoIP.dat", gt::EncodeGeoIPList({{"cn", {gt::C("1.0.1.0/24"), gt::C("1.0.2.0/24")}},
                                                 {"us", {gt::C("8.8.8.0/24")}}}));
  geodata::SetGeodataMode(true);
  // The cache is emptied so that the rules below are built from the list just written and not from
  // one loaded before.
  geodata::ClearGeoIPCache();
  auto cn = NewGEOIP("cn", "A", false, true);
  auto us = NewGEOIP("us", "B", false, true);
  ASSERT_TRUE(cn && us) << (cn ? us.error().Message() : cn.error().Message());
  // Counts the entries of the cn list, here its two prefixes.
  EXPECT_EQ((*cn)->GetRecodeSize(), 2);
  ASSERT_TRUE((*cn)->GetIPMatcher());
  auto m = Dst("1.0.2.3");
  EXPECT_FALSE((*us)->Match(m, {}).matched);
  EXPECT_FALSE(m.DstGeoIP);  // only matches are kept
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  auto f = (*cn)->DnsFallbackFilter();
  EXPECT_FALSE(f->MatchIp(IP::MustParse("1.0.1.1")));
  EXPECT_TRUE(f->MatchIp(IP::MustParse("8.8.8.8")));
  // The list has no "jp", so the factory itself fails, with the prefix that GetIPMatcher puts
  // before the loader's message.
  auto missing = NewGEOIP("jp", "C", false, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("[GeoIP] ")) << missing.error().Message();
  // Puts the global mode back for tests that run later.
  geodata::SetGeodataMode(false);
}

TEST(GeoSite, HostOrSniffedHost) {
  Home().Write("GeoSite.dat", gt::EncodeGeoSiteList({{"cn", {gt::D(DomainType::Domain, "example.cn"),
                                                              gt::D(DomainType::Full, "x.org")}}}));
  geodata::ClearGeoSiteCache();
  auto g = NewGEOSITE("cn", "P");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ((*g)->GetRecodeSize(), 2);
  EXPECT_EQ((*g)->RuleType(), constant::RuleType::GeoSite);
  constant::Metadata m;
  // Neither host is set yet, so the empty name is refused before the list is searched.
  EXPECT_FALSE((*g)->Match(m, {}).matched);
  m.Host = "www.example.cn";
  EXPECT_TRUE((*g)->Match(m, {}).matched);
  m.SniffHost = "other.net";
  // Host still holds the matching name, so the miss proves that the sniffed host takes its place.
  EXPECT_FALSE((*g)->Match(m, {}).matched);
  EXPECT_TRUE((*g)->MatchDomain("x.org"));
  EXPECT_FALSE((*g)->MatchDomain(""));
  auto missing = NewGEOSITE("nolist", "P");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("load GeoSite data error, ")) << missing.error().Message();
}

TEST(ASN, NumberTextAndMetadata) {
  ZUP_NEED_MMDB_WRITER();
  std::string why;
  ASSERT_TRUE(gt::WriteMmdb(Home().path() + "/ASN.mmdb", "GeoLite2-ASN", gt::kMmdbTypes,
                            {{"1.1.1.0/24", "{autonomous_system_number => 13335, autonomous_system_organization => "
                                            "'Cloudflare, Inc.'}"}},
                            &why))
      << why;
  // The file was written in place, so the reader must be reloaded before the rules look anything
  // up.
  component::mmdb::ReloadASN();
  auto prefixed = NewIPASN("AS13335", "A", false, true);
  auto plain = NewIPASN("13335", "A", false, true);
  auto src = NewIPASN("13335", "A", true, true);
  ASSERT_TRUE(prefixed && plain && src);
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcIPASN);
  constant::Metadata m;
  m.DstIP = IP::MustParse("1.1.1.1");
  m.SrcIP = IP::MustParse("9.9.9.9");
  // The payload is compared as written: the "AS" prefix makes it differ from the number's text.
  EXPECT_FALSE((*prefixed)->Match(m, {}).matched);
  EXPECT_TRUE((*plain)->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "13335 Cloudflare, Inc.");
  EXPECT_FALSE((*src)->Match(m, {}).matched);
  EXPECT_EQ(m.SrcIPASN, "0 ");
}

}  // namespace
}  // namespace engine::rules::common
