// The readers against databases written by MaxMind::DB::Writer, with mmdblookup as the
// oracle for the MaxMind layout, and reloads while lookups run.

#include "core/engine/component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/constant/path/path.h"

namespace engine::component::mmdb {
namespace {

namespace gt = geodata::geodatatest;

const gt::TempDir& Home() {
  static const gt::TempDir* d = [] {
    const gt::TempDir* d = &gt::TempDir::Lasting();
    constant::Path().SetHomeDir(d->path());
    return d;
  }();
  return *d;
}

std::vector<uint8_t> B(const char* ip) {
  IP addr = IP::MustParse(ip);
  auto b = addr.Bytes();
  return {b.begin(), b.end()};
}

#define NEED_WRITER() ZUP_NEED_MMDB_WRITER()

// Writes the databases in one run of the writer and opens them, in order.
std::vector<ReaderPtr> WriteAll(const std::vector<gt::MmdbSpec>& specs) {
  std::string why;
  if (!gt::WriteMmdbs(specs, gt::kMmdbTypes, &why)) {
    ADD_FAILURE() << why;
    return {};
  }
  std::vector<ReaderPtr> out;
  for (const auto& s : specs) {
    auto r = Reader::Open(s.path);
    EXPECT_TRUE(r) << r.error().Message();
    out.push_back(r ? *r : nullptr);
  }
  return out;
}

TEST(Mmdb, CountryCodesByDatabaseType) {
  NEED_WRITER();
  struct Case {
    const char* type;
    int kind;
    std::vector<gt::MmdbRecord> recs;
    std::vector<std::pair<const char*, std::vector<std::string>>> lookups;
  };
  const std::vector<Case> cases = {
      {"GeoLite2-Country", typeMaxmind,
       {{"1.0.0.0/24", "{country => {iso_code => 'US'}}"}, {"2.0.0.0/24", "{country => {}}"},
        {"2001:db8::/32", "{country => {iso_code => 'DE'}}"}},
       {{"1.0.0.7", {"us"}}, {"::ffff:1.0.0.7", {"us"}}, {"2.0.0.1", {}}, {"2001:db8::1", {"de"}}, {"9.9.9.9", {}}}},
      {"sing-geoip", typeSing, {{"1.0.0.0/24", "'CN'"}, {"2.0.0.0/24", "''"}},
       {{"1.0.0.1", {"CN"}}, {"2.0.0.1", {}}, {"3.0.0.1", {}}}},
      {"Halden-geoip0", typeMetaV0,
       {{"1.0.0.0/24", "['cn', 'us']"}, {"2.0.0.0/24", "'jp'"}, {"3.0.0.0/24", "{country => {iso_code => 'US'}}"}},
       {{"1.0.0.1", {"cn", "us"}}, {"2.0.0.1", {"jp"}}, {"3.0.0.1", {}}, {"4.0.0.1", {}}}},
  };
  std::vector<gt::MmdbSpec> specs;
  for (const auto& c : cases) specs.push_back({Home().path() + "/" + c.type + ".mmdb", c.type, c.recs});
  auto dbs = WriteAll(specs);
  ASSERT_EQ(dbs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    ASSERT_TRUE(dbs[i]);
    IPReader r(dbs[i]);
    EXPECT_EQ(r.databaseType(), c.kind) << c.type;
    for (const auto& [ip, want] : c.lookups) EXPECT_EQ(r.LookupCode(B(ip)), want) << c.type << " " << ip;
    EXPECT_TRUE(r.LookupCode(std::vector<uint8_t>(5, 1)).empty());
  }
}

TEST(Mmdb, CountryCodesAgreeWithMmdblookup) {
  NEED_WRITER();
  ZUP_NEED_PROGRAMS("mmdblookup");
  std::vector<gt::MmdbRecord> recs;
  const char* codes[] = {"US", "CN", "DE", "JP", "BR"};
  for (int i = 0; i < 40; i++) {
    recs.push_back({std::to_string(10 + i) + ".0.0.0/16", std::string("{country => {iso_code => '") + codes[i % 5] + "'}}"});
  }
  auto dbs = WriteAll({{Home().path() + "/oracle.mmdb", "GeoIP2-Country", recs}});
  ASSERT_EQ(dbs.size(), 1u);
  ASSERT_TRUE(dbs[0]);
  IPReader r(dbs[0]);
  for (int i = 0; i < 45; i += 3) {  // the last ones lie outside every record
    std::string ip = std::to_string(10 + i) + ".0.3.4";
    std::string cmd = "mmdblookup --file " + Home().path() + "/oracle.mmdb --ip " + ip + " country iso_code 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    std::vector<std::string> want;
    if (auto q = out.find('"'); q != std::string::npos) {
      std::string code = out.substr(q + 1, out.find('"', q + 1) - q - 1);
      for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      want.push_back(code);
    }
    EXPECT_EQ(r.LookupCode(B(ip.c_str())), want) << ip << ": " << out;
  }
}

TEST(Mmdb, ASNByDatabaseType) {
  NEED_WRITER();
  using P = std::pair<std::string, std::string>;
  struct Case {
    const char* type;
    std::vector<gt::MmdbRecord> recs;
    std::vector<std::pair<const char*, P>> lookups;
  };
  const std::vector<Case> cases = {
      {"GeoLite2-ASN",
       {{"1.1.1.0/24", "{autonomous_system_number => 13335, autonomous_system_organization => 'Cloudflare'}"}},
       {{"1.1.1.1", {"13335", "Cloudflare"}}, {"8.8.8.8", {"0", ""}}}},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)",
       {{"1.1.1.0/24", "{autonomous_system_number => 64501, autonomous_system_organization => 'Db'}"}},
       {{"1.1.1.1", {"64501", "Db"}}}},
      {"ipinfo generic_asn_free.mmdb",
       {{"1.1.1.0/24", "{asn => 'AS64500', name => 'Example'}"}, {"2.2.2.0/24", "{asn => 'A', name => 'Short'}"}},
       {{"1.1.1.1", {"64500", "Example"}}, {"2.2.2.2", {"", "Short"}}, {"8.8.8.8", {"", ""}}}},
      {"Other-ASN", {{"1.1.1.0/24", "{asn => 'AS1'}"}}, {{"1.1.1.1", {"", ""}}}},
  };
  std::vector<gt::MmdbSpec> specs;
  for (size_t i = 0; i < cases.size(); i++) {
    specs.push_back({Home().path() + "/asn" + std::to_string(i) + ".mmdb", cases[i].type, cases[i].recs});
  }
  auto dbs = WriteAll(specs);
  ASSERT_EQ(dbs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    ASSERT_TRUE(dbs[i]);
    ASNReader r(dbs[i]);
    for (const auto& [ip, want] : c.lookups) EXPECT_EQ(r.LookupASN(B(ip)), want) << c.type << " " << ip;
  }
}

TEST(Mmdb, SharedReaderReloadsAndSurvivesBrokenFiles) {
  NEED_WRITER();
  std::string path = Home().path() + "/Country.mmdb";
  std::remove((Home().path() + "/geoip.metadb").c_str());
  gt::TempDir scratch;
  std::string why;
  ASSERT_TRUE(gt::WriteMmdb(path, "GeoLite2-Country", gt::kMmdbTypes, {{"1.0.0.0/24", "{country => {iso_code => 'US'}}"}}, &why))
      << why;
  ReloadIP();
  auto first = IPInstance();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->databaseType(), typeMaxmind);
  EXPECT_EQ(IPInstance(), first);  // shared until a reload

  // A new file replaces the old one by rename; the held reader keeps working on the old one.
  std::string next = scratch.path() + "/next.mmdb";
  ASSERT_TRUE(gt::WriteMmdb(next, "sing-geoip", gt::kMmdbTypes, {{"1.0.0.0/24", "'CN'"}}, &why)) << why;
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  ReloadIP();
  auto second = IPInstance();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->databaseType(), typeSing);
  EXPECT_EQ(second->LookupCode(B("1.0.0.1")), std::vector<std::string>{"CN"});
  EXPECT_EQ(first->LookupCode(B("1.0.0.1")), std::vector<std::string>{"us"});

  // A broken file is refused without ending the process; lookups then find nothing.
  gt::TempDir d;
  std::string bad = d.Write("bad", "<html>not found</html>");
  EXPECT_FALSE(Verify(bad));
  EXPECT_TRUE(Verify(path));
  ASSERT_EQ(std::rename(bad.c_str(), path.c_str()), 0);
  ReloadIP();
  EXPECT_EQ(IPInstance(), nullptr);
}

// Lookups on many threads while the file is replaced and the reader reloaded: every lookup
// answers from a whole database (ASan reports any use of a closed one).
TEST(Mmdb, ReloadWhileLookupsRun) {
  NEED_WRITER();
  std::string path = Home().path() + "/ASN.mmdb", why;
  gt::TempDir scratch;
  std::vector<gt::MmdbSpec> specs;
  for (int i = 0; i < 2; i++) {
    specs.push_back({scratch.path() + "/v" + std::to_string(i), "GeoLite2-ASN",
                     {{"1.1.1.0/24", "{autonomous_system_number => " + std::to_string(100 + i) +
                                         ", autonomous_system_organization => 'V'}"}}});
  }
  ASSERT_TRUE(gt::WriteMmdbs(specs, gt::kMmdbTypes, &why)) << why;
  std::vector<std::string> versions;
  for (const auto& sp : specs) versions.push_back(gt::ReadFile(sp.path));
  auto put = [&](int i) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    std::fwrite(versions[i].data(), 1, versions[i].size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  };
  put(0);
  ReloadASN();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      auto ip = B("1.1.1.1");
      while (!stop) {
        auto r = ASNInstance();
        if (!r) continue;
        auto [num, org] = r->LookupASN(ip);
        if ((num != "100" && num != "101") || org != "V") bad++;
        done++;
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    put(i % 2);
    ReloadASN();
  }
  while (done < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace engine::component::mmdb
