// Writers of the geo databases the client ships: MaxMind-format databases (the search tree,
// the data section and the metadata) and the GeoSite and GeoIP list files, plus the reader of
// the small category lists kept in tools/geodata/sites.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zup::geodata {

// An address prefix: 16 bytes in network order (IPv4 as its 4 bytes followed by zeros and
// `v4` set), and its length in bits within its family.
struct Prefix {
  std::array<std::uint8_t, 16> bytes{};
  int bits = 0;
  bool v4 = false;
  // "10.0.0.0/8", "2001:db8::/32"; none when malformed or when host bits are set.
  static std::optional<Prefix> Parse(std::string_view text);
  std::string Text() const;
  bool operator==(const Prefix&) const = default;
};

// A prefix with the code of its country.
struct CountryNet {
  Prefix prefix;
  std::string code;  // upper case, as the list file and the database carry it
};

// Joins neighbouring prefixes of one code into their parent, in address order. The input is
// sorted by family and address and holds no overlaps.
std::vector<CountryNet> MergeSiblings(std::vector<CountryNet> nets);

// The country database: {"country": {"iso_code": code}} per network, IPv4 under ::/96 and
// reached also through ::ffff:0:0/96, as the common readers expect.
struct MmdbMeta {
  std::string databaseType;
  std::string description;  // English
  std::uint64_t buildEpoch = 0;  // seconds; 0 is refused, as the readers refuse it
};
std::string WriteCountryMmdb(const std::vector<CountryNet>& nets, const MmdbMeta& meta);
// A valid database in the ASN layout that holds no networks.
std::string WriteEmptyMmdb(const MmdbMeta& meta);

// One entry of a GeoSite list.
enum class SiteKind { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
struct SiteEntry {
  SiteKind kind = SiteKind::Domain;
  std::string value;
  std::vector<std::string> attributes;
  bool operator==(const SiteEntry&) const = default;
};

// A category list: one entry per line, "kind:value" with the kinds "domain" (the default
// when no kind is written), "full", "keyword" and "regexp", optional "@attribute" words after
// the value, "#" comments and blank lines. Domains are lower-cased. The error names the line.
struct SiteListError {
  int line = 0;
  std::string message;
};
struct SiteListResult {
  std::vector<SiteEntry> entries;
  std::optional<SiteListError> error;
};
SiteListResult ParseSiteList(std::string_view text);

// The list files, entries in the order given (field-number order inside each record).
std::string EncodeGeoSiteFile(const std::vector<std::pair<std::string, std::vector<SiteEntry>>>& lists);
std::string EncodeGeoIPFile(const std::vector<std::pair<std::string, std::vector<Prefix>>>& lists);

}  // namespace zup::geodata
