// The writers against bytes worked out by hand from the formats, and the databases read
// back with libmaxminddb.
#include "tools/geodata/geo_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <maxminddb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zup::geodata {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside
  // the digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// On a bad literal the test is marked failed and goes on with a default prefix, ::/0.
Prefix P(const char* text) {
  auto p = Prefix::Parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(Prefix{});
}

TEST(GeoPrefix, ParseAndText) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  };
  // The rejected cases cover a set host bit in each family, a length beyond the IPv4 width, a
  // missing slash, an empty or non-numeric length, and text that is no address.
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},     {"1.0.1.0/24", true, "1.0.1.0/24"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},       {"2001:db8::/32", true, "2001:db8::/32"},
      {"::/127", true, "::/127"},             {"10.0.0.1/8", false, ""},
      {"10.0.0.0/33", false, ""},             {"2001:db8::1/32", false, ""},
      {"10.0.0.0", false, ""},                {"10.0.0.0/", false, ""},
      {"10.0.0.0/x", false, ""},              {"example/8", false, ""},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->Text(), c.back) << c.text;
    }
  }
}

TEST(GeoPrefix, MergeSiblingsJoinsOnlyEqualNeighbours) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> in;
    std::vector<std::pair<const char*, const char*>> want;
  };
  // Inputs are listed in address order, as MergeSiblings requires. The chain of four needs a join
  // of joined results, while the cases left unchanged each break one condition: the code, the
  // common parent or the length.
  const Case cases[] = {
      {"two halves", {{"10.0.0.0/9", "CN"}, {"10.128.0.0/9", "CN"}}, {{"10.0.0.0/8", "CN"}}},
      {"a chain of four", {{"10.0.0.0/10", "CN"}, {"10.64.0.0/10", "CN"}, {"10.128.0.0/10", "CN"}, {"10.192.0.0/10", "CN"}},
       {{"10.0.0.0/8", "CN"}}},
      {"other code", {{"10.0.0.0/9", "CN"}, {"10.128.0.0/9", "US"}}, {{"10.0.0.0/9", "CN"}, {"10.128.0.0/9", "US"}}},
      {"neighbours of different parents", {{"10.128.0.0/9", "CN"}, {"11.0.0.0/9", "CN"}},
       {{"10.128.0.0/9", "CN"}, {"11.0.0.0/9", "CN"}}},
      {"different lengths", {{"10.0.0.0/9", "CN"}, {"10.128.0.0/10", "CN"}}, {{"10.0.0.0/9", "CN"}, {"10.128.0.0/10", "CN"}}},
      {"IPv6", {{"2001:db8::/33", "DE"}, {"2001:db8:8000::/33", "DE"}}, {{"2001:db8::/32", "DE"}}},
  };
  for (const auto& c : cases) {
    std::vector<CountryNet> in;
    for (const auto& [p, code] : c.in) in.push_back({P(p), code});
    std::vector<CountryNet> got = MergeSiblings(in);
    // CountryNet has no equality operator, so results are compared as pairs of text and code,
    // which also makes a failure readable.
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& n : got) texts.emplace_back(n.prefix.Text(), n.code);
    std::vector<std::pair<std::string, std::string>> want(c.want.begin(), c.want.end());
    EXPECT_EQ(texts, want) << c.what;
  }
}

TEST(GeoSiteList, ParsesKindsAttributesAndComments) {
  // The last line has no newline, so the end of the text must close an entry as well. The capitals
  // in the pattern must survive, while those in the domain, the keyword and the attribute must
  // not.
  const std::string text =
      "# a comment\n"
      "\n"
      "Example.COM\n"
      "full:www.example.org   # trailing comment\n"
      "keyword:Shop @ads @CN\n"
      "regexp:^ab[0-9]+\\.Example\\.net$\n"
      "domain:cn";
  SiteListResult r = ParseSiteList(text);
  // The streamed message is evaluated only when the assertion fails, so reading through r.error is
  // fine when there is no error.
  ASSERT_FALSE(r.error) << r.error->line << ": " << r.error->message;
  const std::vector<SiteEntry> want = {
      {SiteKind::Domain, "example.com", {}},
      {SiteKind::Full, "www.example.org", {}},
      {SiteKind::Plain, "shop", {"ads", "cn"}},
      {SiteKind::Regex, "^ab[0-9]+\\.Example\\.net$", {}},
      {SiteKind::Domain, "cn", {}},
  };
  EXPECT_EQ(r.entries, want);
}

TEST(GeoSiteList, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"a.com\nsuffix:b.com\n", 2, "unknown kind \"suffix\""},
      {"full:\n", 1, "empty value"},
      {"a.com\n\nb.com extra\n", 3, "expected an @attribute, got \"extra\""},
      {"a.com @\n", 1, "expected an @attribute, got \"@\""},
      {"a b.com\n", 1, "expected an @attribute, got \"b.com\""},
      {"exa mple\n", 1, "expected an @attribute, got \"mple\""},
      {"bad/name.com\n", 1, "not a domain: bad/name.com"},
      {"full:.com\n", 1, "not a domain: .com"},
  };
  for (const auto& c : cases) {
    SiteListResult r = ParseSiteList(c.text);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->line, c.line) << c.text;
    EXPECT_EQ(r.error->message, c.message) << c.text;
    // The first and third cases parse a.com before failing, so this shows that earlier entries are
    // discarded.
    EXPECT_TRUE(r.entries.empty()) << c.text;
  }
}

TEST(GeoListFiles, WireBytes) {
  // GeoIPList{entry: GeoIP{country_code "CN", cidr [{1.0.1.0, 24}, {2001:db8::, 32}]}}
  const std::string ip = EncodeGeoIPFile({{"CN", {P("1.0.1.0/24"), P("2001:db8::/32")}}, {"XX", {P("0.0.0.0/0")}}});
  // Lengths add up from the inside: the first entry holds 4 bytes of code, 2 + 8 for the IPv4
  // range and 2 + 20 for the IPv6 one, 36 or 0x24 in all.
  EXPECT_EQ(Hex(ip),
            "0a24"                                           // entry, 36 bytes
            "0a02434e"                                       // country_code "CN"
            "1208" "0a0401000100" "1018"                     // cidr 1.0.1.0/24
            "1214" "0a1020010db8000000000000000000000000" "1020"  // cidr 2001:db8::/32
            "0a0c"                                           // entry, 12 bytes
            "0a025858"                                       // "XX"
            "1206" "0a0400000000");                          // 0.0.0.0/0: the zero length is left out
  // GeoSiteList{entry: GeoSite{"CN", [Domain{Domain "a.cn"}, Domain{Full "b.cn", attr "ads"}, Domain{Plain "k"}]}}
  const std::string site = EncodeGeoSiteFile(
      {{"CN", {{SiteKind::Domain, "a.cn", {}}, {SiteKind::Full, "b.cn", {"ads"}}, {SiteKind::Plain, "k", {}}}}});
  // The same sum here is 4 + 10 + 19 + 5 = 38, or 0x26. The attribute adds 9 bytes to the second
  // domain: a two-byte header, then 5 for the name and 2 for the flag.
  EXPECT_EQ(Hex(site),
            "0a26"                                  // entry, 38 bytes
            "0a02434e"                              // "CN"
            "1208" "0802" "1204612e636e"            // Domain a.cn
            "1211" "0803" "1204622e636e" "1a07" "0a03616473" "1001"  // Full b.cn @ads (bool true)
            "1203" "12016b");                       // Plain "k": type 0 left out
}

// Puts the bytes in a temporary file, because MMDB_open takes a path, and owns both the file and
// the open handle. Tests check `open` before looking anything up; `why` holds the library's reason
// when opening failed.
struct Db {
  MMDB_s mmdb{};
  bool open = false;
  explicit Db(const std::string& bytes) {
    // A writable array, since mkstemp replaces the X characters in place; the path is copied from
    // it afterwards.
    char tmpl[] = "/tmp/zup-geo-writer-XXXXXX";
    const int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd < 0) return;
    // A short write counts as a failure, so a truncated database is reported as an I/O error
    // instead of being opened.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    const int rc = written ? MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb) : MMDB_IO_ERROR;
    open = rc == MMDB_SUCCESS;
    if (!open) why = MMDB_strerror(rc);
  }
  ~Db() {
    // Closing is valid only after a successful open; the file is removed either way.
    if (open) MMDB_close(&mmdb);
    std::remove(path.c_str());
  }
  // The country code at the address, "" when the database has no entry.
  std::string Code(const char* ip) {
    // Two separate results: gai reports an address that could not be parsed, err a failure in the
    // database. An address without an entry is neither, and shows up in found_entry.
    int gai = 0, err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_string(&mmdb, ip, &gai, &err);
    EXPECT_EQ(gai, 0) << ip;
    EXPECT_EQ(err, MMDB_SUCCESS) << ip;
    if (!r.found_entry) return "";
    MMDB_entry_data_s d{};
    // The "?" keeps an entry that lacks the country code distinct from no entry at all. The
    // nullptr ends the variable list of keys.
    if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) != MMDB_SUCCESS || !d.has_data) return "?";
    // The string points into the database and is not terminated, so the length has to come from
    // data_size.
    return std::string(d.utf8_string, d.data_size);
  }
  std::string path;
  std::string why;
};

TEST(GeoMmdb, CountryDatabaseAnswersEachFamily) {
  // Two networks share CN, so both must resolve through a single data record.
  const std::vector<CountryNet> nets = {
      {P("1.0.1.0/24"), "CN"}, {P("8.8.8.0/24"), "US"}, {P("114.114.0.0/16"), "CN"}, {P("2001:db8::/32"), "DE"}};
  Db db(WriteCountryMmdb(nets, {.databaseType = "Test-Country", .description = "d", .buildEpoch = 1700000000}));
  ASSERT_TRUE(db.open) << db.why;
  EXPECT_EQ(std::string(db.mmdb.metadata.database_type), "Test-Country");
  EXPECT_EQ(db.mmdb.metadata.ip_version, 6);
  EXPECT_EQ(db.mmdb.metadata.build_epoch, 1700000000u);
  // A few hundred nodes and three 22-byte records stay far below 2^24, so the smallest record size
  // is chosen.
  EXPECT_EQ(db.mmdb.metadata.record_size, 24);
  struct Case {
    const char* ip;
    const char* code;
  };
  const Case cases[] = {
      {"1.0.1.7", "CN"},         {"1.0.2.1", ""},        {"8.8.8.8", "US"},         {"114.114.114.114", "CN"},
      {"::ffff:8.8.8.8", "US"},  {"::ffff:1.0.1.255", "CN"}, {"2001:db8:1::1", "DE"}, {"2001:db9::1", ""},
      {"0.0.0.0", ""},           {"255.255.255.255", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(db.Code(c.ip), c.code) << c.ip;
}

TEST(GeoMmdb, EmptyDatabaseIsValidAndHoldsNothing) {
  const std::string bytes = WriteEmptyMmdb({.databaseType = "GeoLite2-ASN", .description = "none", .buildEpoch = 1});
  // One node whose two records both say "no data" (the node count, 1), then the 16-byte
  // separator and the metadata marker.
  EXPECT_EQ(Hex(bytes.substr(0, 6 + 16 + 14)),
            "000001000001" "00000000000000000000000000000000" "abcdef4d61784d696e642e636f6d");
  Db db(bytes);
  ASSERT_TRUE(db.open) << db.why;
  EXPECT_EQ(db.mmdb.metadata.node_count, 1u);
  EXPECT_EQ(std::string(db.mmdb.metadata.database_type), "GeoLite2-ASN");
  // Both families have to come back empty without a lookup error.
  for (const char* ip : {"1.1.1.1", "8.8.8.8", "2001:db8::1", "::"}) EXPECT_EQ(db.Code(ip), "") << ip;
  MMDB_entry_data_list_s* list = nullptr;
  // Makes the library decode the whole metadata map, so a wrong pair count or value header would
  // show here. The caller frees the list.
  ASSERT_EQ(MMDB_get_metadata_as_entry_data_list(&db.mmdb, &list), MMDB_SUCCESS);
  MMDB_free_entry_data_list(list);
}

TEST(GeoMmdb, OverlapsAndAMissingEpochAreRefused) {
  // The epoch is non-zero because a zero one throws the same exception type, which would hide a
  // missed overlap.
  const MmdbMeta meta{.databaseType = "T", .description = "d", .buildEpoch = 1};
  // The /8 is already a leaf when the /16 path runs into it.
  EXPECT_THROW(WriteCountryMmdb({{P("10.0.0.0/8"), "CN"}, {P("10.1.0.0/16"), "US"}}, meta), std::invalid_argument);
  // In reverse order the /8 ends on a record that already leads to a child node, a different check
  // in Insert.
  EXPECT_THROW(WriteCountryMmdb({{P("10.1.0.0/16"), "US"}, {P("10.0.0.0/8"), "CN"}}, meta), std::invalid_argument);
  EXPECT_THROW(WriteCountryMmdb({{P("10.0.0.0/8"), "CN"}, {P("10.0.0.0/8"), "US"}}, meta), std::invalid_argument);
  // An IPv6 length of 0 gives a path of no bits; it is refused for its depth, not for an overlap.
  EXPECT_THROW(WriteCountryMmdb({{P("::/0"), "CN"}}, meta), std::invalid_argument);
  // libmaxminddb would not open it.
  EXPECT_THROW(WriteEmptyMmdb({.databaseType = "T", .description = "d", .buildEpoch = 0}), std::invalid_argument);
}

}  // namespace
}  // namespace zup::geodata
