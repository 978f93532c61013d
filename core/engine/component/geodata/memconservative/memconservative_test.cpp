// Both list loaders on the same files: the memory-conservative scan, its fallback to a whole
// decode, and files written by the protobuf library itself.

#include "core/engine/component/geodata/memconservative/memconservative.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/component/geodata/standard/standard.h"

namespace engine::component::geodata {
namespace {

using geodatatest::C;
using geodatatest::D;
using router::DomainType;
using router::GeoSite;

// The names in the "us" entry alone take 31890 bytes (10*8 + 90*9 + 900*10 + 2000*11), more than
// the Scanner's 16384-byte buffer, so passing over the entry makes Skip seek and reading it makes
// ReadFull refill.
std::vector<GeoSite> Sites() {
  GeoSite big{"us", {}};
  for (int i = 0; i < 3000; i++) big.domain.push_back(D(DomainType::Domain, "host" + std::to_string(i) + ".us"));
  // "CN" and "cn" are one code to the loaders, with the first expected to win; "ads" stands last,
  // so cutting the file's tail damages that entry alone.
  return {big,
          {"CN", {D(DomainType::Domain, "example.cn", {"ads"}), D(DomainType::Full, "www.x.cn")}},
          {"cn", {D(DomainType::Full, "second.cn")}},
          {"ads", {D(DomainType::Plain, "adserver")}}};
}

std::vector<std::string> Values(const std::vector<router::Domain>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.value);
  return out;
}

struct Loaders {
  LoaderImplementationPtr standard = standard::New();
  LoaderImplementationPtr memc = memconservative::newMemConservativeLoader();
};

// Runs the same lookups through both loaders, then pins down how their errors differ: the standard
// one reports the bare miss, the other wraps it with the file name and the base error.
TEST(Loaders, SameListsFromTheSameFile) {
  geodatatest::TempDir dir;
  std::string path = dir.Write("GeoSite.dat", geodatatest::EncodeGeoSiteList(Sites()));
  Loaders l;
  for (LoaderImplementation* impl : {l.standard.get(), l.memc.get()}) {
    // Case does not matter, and of two entries with one code the first wins.
    auto cn = impl->LoadSiteByPath(path, "cn");
    ASSERT_TRUE(cn) << cn.error().Message();
    EXPECT_EQ(Values(*cn), (std::vector<std::string>{"example.cn", "www.x.cn"}));
    ASSERT_EQ((*cn)[0].attribute.size(), 1u);
    auto ads = impl->LoadSiteByPath(path, "ADS");
    ASSERT_TRUE(ads);
    EXPECT_EQ(Values(*ads), std::vector<std::string>{"adserver"});
    auto us = impl->LoadSiteByPath(path, "us");
    ASSERT_TRUE(us);
    EXPECT_EQ(us->size(), 3000u);
  }
  auto miss = l.standard->LoadSiteByPath(path, "none");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "list none not found");
  auto mmiss = l.memc->LoadSiteByPath(path, "none");
  ASSERT_FALSE(mmiss);
  EXPECT_EQ(mmiss.error().Message(),
            "failed to decode geodata file: " + path + ", base error: list none not found in " + path);
  auto nofile = l.standard->LoadSiteByPath(dir.path() + "/absent.dat", "cn");
  ASSERT_FALSE(nofile);
  EXPECT_TRUE(nofile.error().Message().starts_with("failed to open file: " + dir.path() + "/absent.dat, base error: "));
}

TEST(Loaders, MemConservativeCachesAndRefusesBytes) {
  geodatatest::TempDir dir;
  std::string bytes = geodatatest::EncodeGeoSiteList(Sites());
  std::string path = dir.Write("GeoSite.dat", bytes);
  memconservative::memConservativeLoader m;
  ASSERT_TRUE(m.LoadSiteByPath(path, "cn"));
  EXPECT_EQ(m.Opens(), 1);
  // With the file gone, the second lookup can succeed from the cache alone; Opens() staying at 1
  // confirms that no scan was started.
  std::remove(path.c_str());
  auto again = m.LoadSiteByPath(path, "CN");  // the key is lower case: same entry
  ASSERT_TRUE(again);
  EXPECT_EQ(m.Opens(), 1);
  EXPECT_EQ(again->size(), 2u);

  // These bytes are a valid site list, and the standard loader reads them below, so the refusal
  // comes from the loader and not from the input.
  auto by = m.LoadSiteByBytes(router::Bytes(bytes), "cn");
  ASSERT_FALSE(by);
  EXPECT_EQ(by.error().Message(), "memConservative do not support LoadSiteByBytes");
  auto ip = m.LoadIPByBytes(router::Bytes(bytes), "cn");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "memConservative do not support LoadIPByBytes");
  auto st = standard::New()->LoadSiteByBytes(router::Bytes(bytes), "ads");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size(), 1u);
}

// Checks each file in two ways: Decode must fail with the given error, and LoadSiteByPath then
// shows whether the whole-file decode rescued the lookup.
TEST(Loaders, ScanResultsOnUnusualFiles) {
  geodatatest::TempDir dir;
  std::string good = geodatatest::EncodeGeoSiteList(Sites());
  // An entry without a code first (its first field is a domain): the scan gives up, the
  // whole decode still finds the wanted entry.
  std::string nocode_entry = std::string("\x12\x04\x12\x02", 4) + "ab";
  // nocode_entry is 6 bytes, so this puts 0A 06 before it. The scan reads that header, meets 12
  // where the code's tag 0A must be and stops; the whole decode takes it as an entry with one
  // domain "ab" and no code.
  std::string nocode = std::string("\x0a") + static_cast<char>(nocode_entry.size()) + nocode_entry + good;
  // Cut inside the wanted (last) entry: the scan and the whole decode both fail.
  std::string ads = geodatatest::EncodeGeoSiteList({{"ads", {D(DomainType::Plain, "adserver")}}});
  // The three bytes come off the name "adserver", so the header and code of the last entry stay
  // readable while its length promises 3 bytes more than the file has.
  std::string cut_wanted = good.substr(0, good.size() - 3);
  struct Case {
    const char* name;
    std::string bytes;
    const char* list;
    Error scan;
    bool found;
  };
  // In not_a_list the first byte is 08, not 0A; the whole decode skips that varint field and
  // yields an empty list. long_varint fails at its eleventh byte. In entry_shorter_than_code the
  // entry's length is 1 and the code's is 5, so C > L.
  const Case cases[] = {
      {"nocode", nocode, "ads", memconservative::errInvalidGeodataFile, true},
      {"cut_wanted", cut_wanted, "ads", memconservative::errFailedToReadExpectedLenBytes, false},
      // The last entry is skipped past the end of the file: not found, without a fallback.
      {"cut_skipped", cut_wanted, "zz", memconservative::errCodeNotFound, false},
      {"ends_at_entry", good, "zz", memconservative::errCodeNotFound, false},
      {"not_a_list", "\x08\x01", "cn", memconservative::errInvalidGeodataFile, false},
      {"long_varint", std::string("\x0a") + std::string(11, '\xff'), "cn", memconservative::errInvalidGeodataVarintLength, false},
      {"entry_shorter_than_code", std::string("\x0a\x01\x0a\x05", 4) + "abcde", "cn", memconservative::errInvalidGeodataFile, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write(std::string(c.name) + ".dat", c.bytes);
    auto scan = memconservative::Decode(path, c.list);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_EQ(scan.error(), c.scan) << c.name << ": " << scan.error().Message();
    auto r = memconservative::newMemConservativeLoader()->LoadSiteByPath(path, c.list);
    EXPECT_EQ(r.has_value(), c.found) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().Message().starts_with("failed to decode geodata file: " + path)) << r.error().Message();
    }
  }
  std::string path = dir.Write("ads.dat", ads);
  auto one = memconservative::Decode(path, "ads");
  ASSERT_TRUE(one);
  // Dropping two bytes is enough because the entry is shorter than 128 bytes, so its length fits
  // one varint byte.
  EXPECT_EQ(*one, ads.substr(2));  // the whole encoded entry, without the list's field header
}

// The file stores "CN" and both loaders are asked for "cn", so case folding is covered for IP
// lists as well.
TEST(Loaders, GeoIPByBothLoaders) {
  geodatatest::TempDir dir;
  std::string path = dir.Write("GeoIP.dat", geodatatest::EncodeGeoIPList(
                                                {{"us", {C("8.8.8.0/24")}}, {"CN", {C("1.0.1.0/24"), C("240e::/20")}}}));
  Loaders l;
  for (LoaderImplementation* impl : {l.standard.get(), l.memc.get()}) {
    auto cn = impl->LoadIPByPath(path, "cn");
    ASSERT_TRUE(cn);
    ASSERT_EQ(cn->size(), 2u);
    EXPECT_EQ((*cn)[1].prefix, 20u);
  }
  auto a = l.standard->LoadIPByPath(path, "jp");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "country jp not found");
  auto b = l.memc->LoadIPByPath(path, "jp");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "failed to decode geodata file: " + path + ", base error: country code jp not found in " + path);
}

// Files written by the protobuf library from a .proto of the list layout, including entries
// whose fields come out of number order (merged messages).
TEST(Loaders, FilesWrittenByProtobuf) {
  ZUP_NEED_PROGRAMS("protoc");
  ZUP_NEED_PYTHON("google.protobuf", "python3-protobuf");
  geodatatest::TempDir dir;
  // The field numbers and types must stay equal to those the decoders in config.cpp look for, such
  // as domain = 2 in GeoSite; a field with a number unknown to them would be skipped without an
  // error.
  dir.Write("geo.proto", R"(syntax = "proto3";
package geotest;
message Domain {
  enum Type { Plain = 0; Regex = 1; Domain = 2; Full = 3; }
  Type type = 1;
  string value = 2;
  message Attribute {
    string key = 1;
    oneof typed_value { bool bool_value = 2; int64 int_value = 3; }
  }
  repeated Attribute attribute = 3;
}
message GeoSite { string country_code = 1; repeated Domain domain = 2; }
message GeoSiteList { repeated GeoSite entry = 1; }
message CIDR { bytes ip = 1; uint32 prefix = 2; }
message GeoIP { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
message GeoIPList { repeated GeoIP entry = 1; }
)");
  // unordered.dat is the ordered list with one hand-built entry behind it: two messages joined,
  // which a parser merges into one. Its bytes are 13 for the domain and 4 for the code, 17 in all,
  // so one length byte is enough. The last line prints the code that the library itself reads back
  // from it.
  dir.Write("make.py", R"(import sys, ipaddress
sys.path.insert(0, sys.argv[1])
import geo_pb2 as g
out = sys.argv[1]
us = g.GeoSite(country_code='us', domain=[g.Domain(type=g.Domain.Domain, value='d%d.us' % i) for i in range(2000)])
cn = g.GeoSite(country_code='cn', domain=[
    g.Domain(type=g.Domain.Full, value='www.example.cn', attribute=[g.Domain.Attribute(key='ads', bool_value=True)]),
    g.Domain(type=g.Domain.Regex, value='^a[0-9]')])
# Domains first, the code last: an entry out of field order.
late = g.GeoSite(domain=[g.Domain(type=g.Domain.Domain, value='late.jp')]).SerializeToString() + \
       g.GeoSite(country_code='jp').SerializeToString()
lst = g.GeoSiteList(entry=[us, cn]).SerializeToString()
open(out + '/ordered.dat', 'wb').write(lst)
open(out + '/unordered.dat', 'wb').write(lst + b'\x0a' + bytes([len(late)]) + late)
ip = g.GeoIPList(entry=[g.GeoIP(country_code='cn', cidr=[
    g.CIDR(ip=ipaddress.ip_address('1.0.1.0').packed, prefix=24),
    g.CIDR(ip=ipaddress.ip_address('240e::').packed, prefix=20)], reverse_match=True)])
open(out + '/GeoIP.dat', 'wb').write(ip.SerializeToString())
print(g.GeoSiteList.FromString(open(out + '/unordered.dat', 'rb').read()).entry[2].country_code)
)");
  // The cd makes protoc leave geo_pb2.py in the directory that make.py puts on its import path;
  // the redirection covers make.py alone.
  std::string cmd = "cd " + dir.path() + " && protoc --python_out=. geo.proto && /usr/bin/python3 make.py " + dir.path() +
                    " > make.out 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << geodatatest::ReadFile(dir.path() + "/make.out");
  // An exact match also proves that make.py wrote nothing to standard error, which goes to the
  // same file.
  ASSERT_EQ(geodatatest::ReadFile(dir.path() + "/make.out"), "jp\n");
  Loaders l;
  for (LoaderImplementation* impl : {l.standard.get(), l.memc.get()}) {
    auto cn = impl->LoadSiteByPath(dir.path() + "/ordered.dat", "cn");
    ASSERT_TRUE(cn) << cn.error().Message();
    ASSERT_EQ(cn->size(), 2u);
    EXPECT_EQ((*cn)[0].type, DomainType::Full);
    EXPECT_EQ((*cn)[0].attribute[0].key, "ads");
    EXPECT_EQ((*cn)[1].type, DomainType::Regex);
    // The scan passes over "us" and "cn", then stops at the entry that begins with a domain, so
    // the memory-conservative loader gets this list from the whole decode.
    auto jp = impl->LoadSiteByPath(dir.path() + "/unordered.dat", "jp");
    ASSERT_TRUE(jp) << jp.error().Message();
    ASSERT_EQ(jp->size(), 1u);
    EXPECT_EQ((*jp)[0].value, "late.jp");
    auto ip = impl->LoadIPByPath(dir.path() + "/GeoIP.dat", "CN");
    ASSERT_TRUE(ip);
    ASSERT_EQ(ip->size(), 2u);
    EXPECT_EQ((*ip)[1].ip.size(), 16u);
  }
}

}  // namespace
}  // namespace engine::component::geodata
