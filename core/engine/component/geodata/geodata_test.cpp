// List texts to cached matchers, the settings, and the first download and verification of
// the geo files against nginx.

#include "core/engine/component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/path.h"

namespace engine::component::geodata {
namespace {

namespace gt = geodatatest;
using router::DomainType;
using gt::D;

// The first call points the process-wide home directory at a lasting temporary directory, and
// later calls only return it. A case that reads or writes the geo files has to come through here
// first, or the paths would resolve to some other home.
const gt::TempDir& Home() {
  static const gt::TempDir* d = [] {
    const gt::TempDir* d = &gt::TempDir::Lasting();
    constant::Path().SetHomeDir(d->path());
    return d;
  }();
  return *d;
}

// Of the four "cn" domains two carry "ads" (one spelled "ADS") and one of those also carries
// "foo", so the cases below expect counts of 4, 2 and 1 as selectors are added.
std::string SiteFile() {
  return gt::EncodeGeoSiteList(
      {{"cn",
        {D(DomainType::Domain, "example.cn", {"ads"}), D(DomainType::Full, "www.plain.cn"),
         D(DomainType::Domain, "both.cn", {"ADS", "foo"}), D(DomainType::Plain, "keyword")}},
       {"us", {D(DomainType::Domain, "example.us")}}});
}

// The cache is cleared after the write, since a matcher built from the earlier content would
// otherwise go on answering.
void PutSiteFile(const std::string& content) {
  Home().Write("GeoSite.dat", content);
  constant::Path().GeoSite();
  ClearGeoSiteCache();
}

TEST(GeoSiteMatcher, ListTextsAttributesAndNegation) {
  PutSiteFile(SiteFile());
  struct Case {
    const char* text;
    int count;
    std::vector<std::pair<const char*, bool>> domains;
  };
  // The count is taken after the attribute filter and is not touched by "!", which only flips the
  // answer. For "cn@ads@FOO" a domain must carry both attributes, so only both.cn is left;
  // "cn@none" leaves nothing and matches nothing, while "!cn@none" matches everything. Blank
  // selectors, as in "cn@" or " cn @  ", are dropped and select the whole list.
  const std::vector<Case> cases = {
      {"cn", 4, {{"a.example.cn", true}, {"www.plain.cn", true}, {"keyword.net", true}, {"example.us", false}}},
      {"!cn", 4, {{"a.example.cn", false}, {"example.us", true}}},
      {"CN@ads", 2, {{"a.example.cn", true}, {"both.cn", true}, {"www.plain.cn", false}, {"keyword.net", false}}},
      {"cn@ads@FOO", 1, {{"both.cn", true}, {"a.example.cn", false}}},
      {"cn@ foo @ads", 1, {{"both.cn", true}}},
      {"cn@none", 0, {{"a.example.cn", false}, {"both.cn", false}}},
      {"!cn@none", 0, {{"a.example.cn", true}}},
      {"cn@", 4, {{"www.plain.cn", true}}},
      {" cn @  ", 4, {{"www.plain.cn", true}}},
  };
  for (const auto& c : cases) {
    auto m = LoadGeoSiteMatcher(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
    EXPECT_EQ((*m)->Count(), c.count) << c.text;
    for (const auto& [d, want] : c.domains) EXPECT_EQ((*m)->ApplyDomain(d), want) << c.text << " on " << d;
  }
  struct Bad {
    const char* text;
    const char* err;
  };
  // Taking the "!" off a lone "!" leaves the same empty text as "". The last two show that the
  // message quotes the rule lower-cased but untrimmed: " @x" keeps its leading blank, hence the
  // two spaces after the colon.
  for (const auto& b : {Bad{"", "country code could not be empty"}, Bad{"!", "country code could not be empty"},
                        Bad{"@Ads", "empty listname in rule: @ads"}, Bad{" @x", "empty listname in rule:  @x"}}) {
    auto m = LoadGeoSiteMatcher(b.text);
    ASSERT_FALSE(m) << b.text;
    EXPECT_EQ(m.error().Message(), b.err);
  }
}

TEST(GeoSiteMatcher, CachedUntilCleared) {
  PutSiteFile(SiteFile());
  ASSERT_TRUE(LoadGeoSiteMatcher("cn"));
  // Once built, the matcher (plain and negated, and the attribute-less forms) no longer
  // needs the file.
  std::remove((Home().path() + "/GeoSite.dat").c_str());
  // With the file deleted, success here can come only from what the first load cached, although
  // the negated text itself was not asked for before.
  auto neg = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(neg);
  EXPECT_FALSE((*neg)->ApplyDomain("example.cn"));
  EXPECT_TRUE(LoadGeoSiteMatcher("cn@"));
  // A new attribute selection of a loaded list reuses the decoded list.
  auto ads = LoadGeoSiteMatcher("cn@ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)->Count(), 2);
  // Clearing drops the decoded list as well as the matchers, so the next load has to open the
  // deleted file and fails.
  ClearGeoSiteCache();
  auto gone = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("failed to open file"), std::string::npos) << gone.error().Message();
  // The failure was not kept: the file's return is seen at once.
  PutSiteFile(SiteFile());
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));
}

TEST(GeoSiteMatcher, LoaderAndMatcherSettings) {
  PutSiteFile(SiteFile());
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  // An unknown name is accepted by the setter. The error appears only when a load asks for a
  // loader, which is why the cache is emptied before the load.
  SetLoader("nope");
  ClearGeoSiteCache();
  auto m = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "unable to locate GeoData loader nope");
  EXPECT_FALSE(GetGeoDataLoader("nope"));
  SetLoader("standard");
  ClearGeoSiteCache();
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));

  // The perfect-hash group lower-cases the subject; the succinct group hands keywords the
  // subject unchanged.
  for (const auto& [name, stored, upper_keyword] :
       {std::tuple{"hybrid", "mph", true}, std::tuple{"mph", "mph", true}, std::tuple{"other", "succinct", false}}) {
    // The setting takes effect when a matcher is built, so each round clears the cache before
    // loading "cn" again.
    SetSiteMatcher(name);
    EXPECT_EQ(SiteMatcher(), stored);
    ClearGeoSiteCache();
    auto g = LoadGeoSiteMatcher("cn");
    ASSERT_TRUE(g);
    // The stored keyword is lower case, so "KEYWORD.net" contains it only if the subject was
    // lower-cased first.
    EXPECT_EQ((*g)->ApplyDomain("KEYWORD.net"), upper_keyword) << name;
  }
  // The settings belong to the whole process, so they are set back to fixed values for the cases
  // that follow.
  SetSiteMatcher("succinct");
  SetLoader("memconservative");
  ClearGeoSiteCache();
}

TEST(GeoIPMatcher, CodesNegationAndVerify) {
  // One code is stored in upper case and one in lower case, while the loads below ask for "cn" and
  // "!CN": codes are compared without regard to case.
  Home().Write("GeoIP.dat", gt::EncodeGeoIPList({{"CN", {gt::C("1.0.1.0/24")}}, {"us", {gt::C("8.8.8.0/24")}}}));
  constant::Path().GeoIP();
  ClearGeoIPCache();
  auto cn = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(cn);
  EXPECT_TRUE((*cn)->Match(IP::MustParse("1.0.1.9")));
  auto not_cn = LoadGeoIPMatcher("!CN");
  ASSERT_TRUE(not_cn);
  EXPECT_FALSE((*not_cn)->Match(IP::MustParse("1.0.1.9")));
  EXPECT_TRUE((*not_cn)->Match(IP::MustParse("8.8.8.8")));
  EXPECT_FALSE(LoadGeoIPMatcher(""));
  // Unlike the site matcher, which rejects "!" as an empty code, this one goes on to search the
  // list and reports the code as not found.
  auto lone = LoadGeoIPMatcher("!");  // the empty code, which no list has
  ASSERT_FALSE(lone);
  EXPECT_NE(lone.error().Message().find("not found"), std::string::npos) << lone.error().Message();

  EXPECT_TRUE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
  // The new file is still a valid list but has no "cn" entry, which alone makes the verification
  // fail.
  Home().Write("GeoIP.dat", gt::EncodeGeoIPList({{"us", {gt::C("8.8.8.0/24")}}}));
  ClearGeoIPCache();
  EXPECT_FALSE(Verify("GeoIP.dat"));
}

// Matching on many threads while the list is replaced and the caches cleared: every answer
// comes from one whole list, old or new (ASan sees any use of a dropped matcher).
TEST(GeoSiteMatcher, ClearWhileMatchesRun) {
  // The two lists share both.cn and differ in one domain each, so a matcher made from one whole
  // list knows both.cn and exactly one of a.cn and b.cn.
  const std::string a = gt::EncodeGeoSiteList({{"cn", {D(DomainType::Domain, "a.cn"), D(DomainType::Full, "both.cn")}}});
  const std::string b = gt::EncodeGeoSiteList({{"cn", {D(DomainType::Domain, "b.cn"), D(DomainType::Full, "both.cn")}}});
  PutSiteFile(a);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      while (!stop) {
        auto m = LoadGeoSiteMatcher(done % 2 ? "cn" : "!cn");
        if (!m) continue;  // the file is being replaced
        // This name is in neither list, so only a negated matcher answers true. Comparing the
        // other answers with it undoes the negation: for "!cn" on the first list, x.a.cn gives
        // false, which differs from true and so counts as listed, while x.b.cn gives true and
        // counts as not listed.
        bool neg = (*m)->ApplyDomain("nothing.test");
        bool in_a = (*m)->ApplyDomain("x.a.cn") != neg, in_b = (*m)->ApplyDomain("x.b.cn") != neg;
        // Equal values for in_a and in_b would mean a mixture of the lists or an empty one.
        if ((*m)->ApplyDomain("both.cn") == neg || in_a == in_b) wrong++;
        done++;
      }
    });
  }
  for (int i = 0; i < 100; i++) {
    // The new list is written under another name and renamed into place, so a thread loading at
    // that moment opens either the old file or the complete new one, not a half-written one.
    std::string tmp = Home().path() + "/GeoSite.dat.new";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    const std::string& next = i % 2 ? a : b;
    std::fwrite(next.data(), 1, next.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (Home().path() + "/GeoSite.dat").c_str());
    ClearGeoSiteCache();
  }
  while (done < 500) std::this_thread::yield();
  // At least 500 checked rounds have finished by now, so the test can't pass merely because the
  // threads had no time to match.
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  PutSiteFile(SiteFile());
}

TEST(Download, ReplaceFileKeepsTheOldFileWhenTheCheckFails) {
  gt::TempDir d;
  std::string path = d.Write("GeoSite.dat", SiteFile());
  // The page can't be parsed as a list, so the check fails before the rename: the old bytes stay
  // and the temporary file is gone.
  auto r = ReplaceFile(path, "<html>oops</html>", 0644, CheckGeoSiteList);
  ASSERT_FALSE(r);
  EXPECT_EQ(gt::ReadFile(path), SiteFile());
  FILE* tmp = std::fopen((path + ".tmp").c_str(), "r");
  EXPECT_EQ(tmp, nullptr);
  if (tmp) std::fclose(tmp);
  // An entry without domains passes, because the check asks only that the "cn" list can be loaded,
  // not that it holds anything.
  ASSERT_TRUE(ReplaceFile(path, gt::EncodeGeoSiteList({{"CN", {}}}), 0644, CheckGeoSiteList));
  EXPECT_EQ(gt::ReadFile(path), gt::EncodeGeoSiteList({{"CN", {}}}));
}

// The files' first download and verification, in one sequence since the verified states
// live for the whole process.
TEST(Init, DownloadsAndVerifiesAgainstNginx) {
  ZUP_NEED_PROGRAMS("nginx");
  gt::TempDir www;
  www.Write("good.dat", SiteFile());
  www.Write("nocn.dat", gt::EncodeGeoSiteList({{"us", {D(DomainType::Domain, "example.us")}}}));
  www.Write("page.html", "<html><body>maintenance</body></html>");
  gt::FileServer nginx(www.path());
  ASSERT_TRUE(nginx.ok()) << nginx.why();
  const std::string site = Home().path() + "/GeoSite.dat";
  SetLoader("memconservative");

  // A file without the cn list fails verification, is removed and downloaded again.
  PutSiteFile(gt::EncodeGeoSiteList({{"us", {}}}));
  SetGeoSiteUrl(nginx.Url("good.dat"));
  // The call blocks while it downloads, so it is run off the engine loop.
  auto r = gt::OffLoop([] { return InitGeoSite(); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(GeoSiteEnable());
  EXPECT_EQ(gt::ReadFile(site), SiteFile());
  auto m = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->ApplyDomain("www.plain.cn"));

  // A missing file is downloaded; a download that is no list with cn, an HTML page or an
  // error status never becomes the file.
  struct Case {
    const char* url;
    const char* err_part;
  };
  // Each row fails at a different point: a valid list lacking "cn", a body that is no list, and
  // two statuses other than 200, of which the 500 comes from the server's fixed "/error" location.
  for (const auto& c : {Case{"nocn.dat", "list cn not found"}, Case{"page.html", "proto: cannot parse"},
                        Case{"error", "bad response status: 500"}, Case{"absent.dat", "bad response status: 404"}}) {
    // Each round starts without the file, so the download has to be tried and a file found
    // afterwards could only have come from it.
    std::remove(site.c_str());
    SetGeoSiteUrl(nginx.Url(c.url));
    auto e = gt::OffLoop([] { return InitGeoSite(); });
    ASSERT_FALSE(e) << c.url;
    EXPECT_TRUE(e.error().Message().starts_with("can't download GeoSite.dat: ")) << e.error().Message();
    EXPECT_NE(e.error().Message().find(c.err_part), std::string::npos) << e.error().Message();
    FILE* f = std::fopen(site.c_str(), "r");
    EXPECT_EQ(f, nullptr) << c.url;
    if (f) std::fclose(f);
  }
  // The earlier failures must not be remembered: with a good address the same call succeeds, and
  // the home gets its usual list back.
  SetGeoSiteUrl(nginx.Url("good.dat"));
  ASSERT_TRUE(gt::OffLoop([] { return InitGeoSite(); }));
  EXPECT_EQ(gt::ReadFile(site), SiteFile());
}

TEST(Init, MaxMindFilesAgainstNginx) {
  Home();  // the databases go under the temporary home, whichever case runs first
  ZUP_NEED_PROGRAMS("nginx");
  ZUP_NEED_MMDB_WRITER();
  gt::TempDir www;
  std::string why;
  ASSERT_TRUE(gt::WriteMmdb(www.path() + "/country.mmdb", "GeoLite2-Country", gt::kMmdbTypes,
                            {{"1.0.0.0/24", "{country => {iso_code => 'JP'}}"}}, &why))
      << why;
  ASSERT_TRUE(gt::WriteMmdb(www.path() + "/asn.mmdb", "GeoLite2-ASN", gt::kMmdbTypes,
                            {{"1.0.0.0/24", "{autonomous_system_number => 7, autonomous_system_organization => 'Seven'}"}},
                            &why))
      << why;
  www.Write("page.html", "<html></html>");
  gt::FileServer nginx(www.path());
  ASSERT_TRUE(nginx.ok()) << nginx.why();
  // With this mode off InitGeoIP works with the MaxMind database instead of the list file, as the
  // "MMDB" in the expected error shows.
  SetGeodataMode(false);

  // The bad page comes first, while no good database has been placed, so the success that follows
  // also proves that a failed attempt can be repeated.
  SetMmdbUrl(nginx.Url("page.html"));
  auto bad = gt::OffLoop([] { return InitGeoIP(); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("can't download MMDB: ")) << bad.error().Message();
  SetMmdbUrl(nginx.Url("country.mmdb"));
  ASSERT_TRUE(gt::OffLoop([] { return InitGeoIP(); }));
  EXPECT_TRUE(GeoIpEnable());
  auto reader = mmdb::IPInstance();
  ASSERT_TRUE(reader);
  IP ip = IP::MustParse("1.0.0.1");
  // The record stores 'JP' and the lookup returns it in lower case, the form the list codes are
  // asked for in above.
  EXPECT_EQ(reader->LookupCode(ip.Bytes()), std::vector<std::string>{"jp"});

  SetASNUrl(nginx.Url("asn.mmdb"));
  ASSERT_TRUE(gt::OffLoop([] { return InitASN(); }));
  EXPECT_TRUE(ASNEnable());
  auto asn = mmdb::ASNInstance();
  ASSERT_TRUE(asn);
  // The number 7 comes back as text; the organisation is the other half of the pair and is not
  // checked.
  EXPECT_EQ(asn->LookupASN(ip.Bytes()).first, "7");
}

}  // namespace
}  // namespace engine::component::geodata
