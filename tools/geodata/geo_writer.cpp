/*
 * Builds binary geo files in memory as byte strings. Country networks become a binary tree over
 * 128-bit addresses, each leaf naming a record by index; serialization turns those indexes into
 * final numbers once the node count and data size are known. The list encoders work inside out,
 * finishing each nested message before its length is written. Failures surface in two ways: the
 * database writers throw, while the parsers return an empty optional or an error with its line.
 * Callers merge and sort beforehand if they want fewer networks, since the tree accepts networks
 * in whatever order they come.
 */
#include "tools/geodata/geo_writer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace zup::geodata {

namespace {

// Bit 0 is the top bit of byte 0, so index order is the order in which a prefix is read. Bit 9,
// for example, is byte 1 shifted right by 6.
int BitOf(const std::array<std::uint8_t, 16>& b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }
void FlipBit(std::array<std::uint8_t, 16>& b, int i) { b[i / 8] ^= static_cast<std::uint8_t>(0x80 >> (i % 8)); }

// Needs a length no greater than the family's width; a full-length prefix skips the loop and
// passes. IPv4 stops at bit 32, leaving the padding bytes unread.
bool HostBitsClear(const Prefix& p) {
  const int width = p.v4 ? 32 : 128;
  for (int i = p.bits; i < width; ++i) {
    if (BitOf(p.bytes, i)) return false;
  }
  return true;
}

// ---- MaxMind data section --------------------------------------------------------------

enum Type { kPointer = 1, kString = 2, kUint16 = 5, kUint32 = 6, kMap = 7, kUint64 = 9, kArray = 11 };

// Writes the header in front of a value: the type in the top three bits, the size in the low five.
// Sizes from 29 up store a marker of 29, 30 or 31 and put the rest, less the range's base, in one
// to three big-endian bytes. Size 300 gives marker 30 and the bytes 00 0f, as 300 - 285 = 15.
void Control(std::string& out, int type, std::size_t size) {
  std::uint8_t first = type <= 7 ? static_cast<std::uint8_t>(type << 5) : 0;
  std::string tail;
  if (size < 29) {
    first |= static_cast<std::uint8_t>(size);
  } else if (size < 285) {
    first |= 29;
    tail.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    first |= 30;
    const std::size_t s = size - 285;
    tail.push_back(static_cast<char>(s >> 8));
    tail.push_back(static_cast<char>(s & 0xff));
  } else {
    if (size - 65821 > 0xffffff) throw std::length_error("MaxMind value too large");
    first |= 31;
    const std::size_t s = size - 65821;
    tail.push_back(static_cast<char>(s >> 16));
    tail.push_back(static_cast<char>((s >> 8) & 0xff));
    tail.push_back(static_cast<char>(s & 0xff));
  }
  out.push_back(static_cast<char>(first));
  // A type above 7 does not fit in three bits, so they stay zero and this byte carries it: an
  // array (11) gives 4. It must come before the size bytes.
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += tail;
}

void String(std::string& out, std::string_view s) {
  Control(out, kString, s.size());
  out.append(s);
}

// Big-endian with no leading zero bytes, the length going into the header. Zero therefore has no
// bytes at all, just a header of size 0.
void Unsigned(std::string& out, int type, std::uint64_t v) {
  std::string bytes;
  for (; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  Control(out, type, bytes.size());
  out += bytes;
}

// A map header counts pairs, not bytes, and each key is followed directly by its value, here a
// second map. With a two-letter code the record takes 22 bytes.
std::string CountryRecord(const std::string& code) {
  std::string out;
  Control(out, kMap, 1);
  String(out, "country");
  Control(out, kMap, 1);
  String(out, "iso_code");
  String(out, code);
  return out;
}

// ---- Search tree -----------------------------------------------------------------------

constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
// Marks a tree record as an index into the data records instead of a node number. kEmpty has this
// bit set too, so code must test for kEmpty before testing the bit.
constexpr std::uint32_t kLeaf = 0x80000000u;

// Node 0 is the root and is there from the start. Each node has one record for bit 0 and one for
// bit 1, holding kEmpty, a child's node number, or kLeaf combined with a record index.
struct Tree {
  std::vector<std::array<std::uint32_t, 2>> nodes{{kEmpty, kEmpty}};

  // The path is `depth` bits of `bits`; the record at its end takes `value`.
  void Insert(const std::array<std::uint8_t, 16>& bits, int depth, std::uint32_t value) {
    // Length 0 would end at the root itself, which no record points to.
    if (depth <= 0) throw std::invalid_argument("a database cannot hold a prefix of length 0");
    std::uint32_t node = 0;
    for (int i = 0; i < depth; ++i) {
      std::uint32_t& rec = nodes[node][BitOf(bits, i)];
      if (i == depth - 1) {
        // An occupied slot here means that the same prefix was inserted before, or that a longer
        // one already runs through this point.
        if (rec != kEmpty) throw std::invalid_argument("overlapping prefixes");
        rec = value;
        return;
      }
      if (rec == kEmpty) {
        // The link is stored before the push, because growing the vector may move the nodes and
        // leave rec dangling. The current size is the number the new node is about to get.
        rec = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({kEmpty, kEmpty});
      } else if (rec & kLeaf) {
        // A leaf partway down is a shorter prefix that already covers this one.
        throw std::invalid_argument("overlapping prefixes");
      }
      // Read afresh from the vector instead of through rec, which the push above may have
      // invalidated.
      node = nodes[node][BitOf(bits, i)];
    }
  }
  // The node at the end of the path, or none.
  std::optional<std::uint32_t> Follow(const std::array<std::uint8_t, 16>& bits, int depth) const {
    std::uint32_t node = 0;
    for (int i = 0; i < depth; ++i) {
      const std::uint32_t rec = nodes[node][BitOf(bits, i)];
      // A leaf counts as none too, since it has no node to return.
      if (rec == kEmpty || (rec & kLeaf)) return std::nullopt;
      node = rec;
    }
    return node;
  }
};

std::array<std::uint8_t, 16> TreeBits(const Prefix& p, int* depth) {
  if (!p.v4) {
    *depth = p.bits;
    return p.bytes;
  }
  std::array<std::uint8_t, 16> b{};
  std::copy_n(p.bytes.begin(), 4, b.begin() + 12);
  *depth = 96 + p.bits;
  return b;
}

void PutRecord(std::string& out, int recordSize, std::uint32_t left, std::uint32_t right) {
  auto be = [&out](std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  if (recordSize == 24) {
    be(left, 3);
    be(right, 3);
  } else if (recordSize == 28) {
    be(left & 0xffffff, 3);
    // In the 28-bit layout both records share the middle byte: the left one's top four bits go
    // high, the right one's low. Left 0x1234567 and right 0x89abcde give 23 45 67 18 9a bc de.
    out.push_back(static_cast<char>(((left >> 24) << 4) | (right >> 24)));
    be(right & 0xffffff, 3);
  } else {
    be(left, 4);
    be(right, 4);
  }
}

std::string Serialize(const Tree& tree, const std::vector<std::string>& records, const MmdbMeta& meta) {
  // libmaxminddb refuses a database whose build epoch is 0 as one with invalid metadata.
  if (meta.buildEpoch == 0) throw std::invalid_argument("a database needs a build epoch");
  std::vector<std::uint32_t> offsets;
  std::string data;
  for (const std::string& r : records) {
    // Each record starts where the data ends so far, so offsets follow the record indexes held in
    // the leaves.
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    data += r;
  }
  const std::uint64_t nodeCount = tree.nodes.size();
  // An upper bound on what a tree record can hold: node numbers, the node count as "no data", and
  // data positions all stay below or at it.
  const std::uint64_t largest = nodeCount + 16 + data.size();
  const int recordSize = largest < (1ull << 24) ? 24 : largest < (1ull << 28) ? 28 : 32;
  // Has to run before value() is used, whose results are cut to 32 bits. It also bounds the
  // offsets gathered above.
  if (largest >= (1ull << 32)) throw std::length_error("database too large");
  // Translates an in-memory record to its number in the file. With 500 nodes, an empty record
  // becomes 500 and a leaf whose data starts at offset 22 becomes 500 + 16 + 22 = 538. Child node
  // numbers are below the node count, so the three ranges cannot collide.
  auto value = [&](std::uint32_t rec) -> std::uint32_t {
    if (rec == kEmpty) return static_cast<std::uint32_t>(nodeCount);
    if (rec & kLeaf) return static_cast<std::uint32_t>(nodeCount + 16 + offsets[rec & ~kLeaf]);
    return rec;
  };
  std::string out;
  // A node takes two records, hence recordSize / 4 bytes: 6, 7 or 8.
  out.reserve(nodeCount * recordSize / 4 + 16 + data.size() + 512);
  for (const auto& n : tree.nodes) PutRecord(out, recordSize, value(n[0]), value(n[1]));
  out.append(16, '\0');
  out += data;
  out += "\xAB\xCD\xEFMaxMind.com";
  // The count must match the key and value pairs written below; adding or dropping a key means
  // changing it.
  Control(out, kMap, 9);
  String(out, "binary_format_major_version");
  Unsigned(out, kUint16, 2);
  String(out, "binary_format_minor_version");
  Unsigned(out, kUint16, 0);
  String(out, "build_epoch");
  Unsigned(out, kUint64, meta.buildEpoch);
  String(out, "database_type");
  String(out, meta.databaseType);
  String(out, "description");
  Control(out, kMap, 1);
  String(out, "en");
  String(out, meta.description);
  String(out, "ip_version");
  // The tree is 128 bits deep for both families, so it is declared as IPv6 even if it holds
  // nothing but IPv4 networks.
  Unsigned(out, kUint16, 6);
  String(out, "languages");
  Control(out, kArray, 1);
  String(out, "en");
  String(out, "node_count");
  Unsigned(out, kUint32, nodeCount);
  String(out, "record_size");
  Unsigned(out, kUint16, static_cast<std::uint64_t>(recordSize));
  return out;
}

// ---- Protocol Buffers ------------------------------------------------------------------

void Varint(std::string& out, std::uint64_t v) {
  // Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes
  // ac 02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Used for strings and nested messages alike, as both are a key, a length and the bytes. Field 1
// has the key 0a. Unlike VarintField it writes empty values too.
void Bytes(std::string& out, int field, std::string_view bytes) {
  Varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  Varint(out, bytes.size());
  out.append(bytes);
}
// Zero values are left out, as proto3 encoders do.
void VarintField(std::string& out, int field, std::uint64_t v) {
  if (v == 0) return;
  Varint(out, static_cast<std::uint64_t>(field) << 3);
  Varint(out, v);
}

// Expects lower-cased input, since upper-case letters fail the character test. A single label such
// as "cn" passes.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.front() == '.' || d.back() == '.') return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash + 1 >= text.size()) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string addr(text.substr(0, slash));
  int bits = 0;
  for (char c : text.substr(slash + 1)) {
    // Testing bits before the multiplication keeps it from overflowing on long digit strings: it
    // never exceeds 1289. Values such as 999 leave the loop intact and fail the family's own limit
    // below.
    if (c < '0' || c > '9' || bits > 128) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  Prefix p;
  p.bits = bits;
  if (inet_pton(AF_INET, addr.c_str(), p.bytes.data()) == 1) {
    // Must be set before HostBitsClear, which picks its width from it.
    p.v4 = true;
    if (bits > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.bytes.data()) != 1 || bits > 128) {
    return std::nullopt;
  }
  if (!HostBitsClear(p)) return std::nullopt;
  return p;
}

std::string Prefix::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

// Uses the output as a stack: each network is pushed, then the top two are joined for as long as
// they are halves of one parent. Sorted input is what brings the halves next to each other.
std::vector<CountryNet> MergeSiblings(std::vector<CountryNet> nets) {
  std::vector<CountryNet> out;
  out.reserve(nets.size());
  for (CountryNet& n : nets) {
    out.push_back(std::move(n));
    while (out.size() >= 2) {
      const CountryNet& a = out[out.size() - 2];
      const CountryNet& b = out.back();
      const int bits = a.prefix.bits;
      if (bits == 0 || b.prefix.bits != bits || a.prefix.v4 != b.prefix.v4 || a.code != b.code) break;
      if (BitOf(a.prefix.bytes, bits - 1) != 0) break;
      std::array<std::uint8_t, 16> sibling = a.prefix.bytes;
      FlipBit(sibling, bits - 1);
      if (sibling != b.prefix.bytes) break;
      out.pop_back();
      out.back().prefix.bits = bits - 1;
    }
  }
  return out;
}

std::string WriteCountryMmdb(const std::vector<CountryNet>& nets, const MmdbMeta& meta) {
  Tree tree;
  std::map<std::string, std::uint32_t> index;
  std::vector<std::string> records;
  for (const CountryNet& n : nets) {
    // Networks with the same code share one data record. The size before the push is the index the
    // new record will have.
    auto [it, added] = index.emplace(n.code, static_cast<std::uint32_t>(records.size()));
    if (added) records.push_back(CountryRecord(n.code));
    int depth = 0;
    const auto bits = TreeBits(n.prefix, &depth);
    tree.Insert(bits, depth, kLeaf | it->second);
  }
  // IPv4-mapped addresses lead to the IPv4 part of the tree.
  if (auto v4start = tree.Follow({}, 96)) {
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    // Stores the number of the existing IPv4 node, so the two paths share one subtree. It comes
    // after the loop because the subtree must exist by then, and a later insert through either
    // path would change both.
    tree.Insert(mapped, 96, *v4start);
  }
  return Serialize(tree, records, meta);
}

std::string WriteEmptyMmdb(const MmdbMeta& meta) { return Serialize(Tree{}, {}, meta); }

SiteListResult ParseSiteList(std::string_view text) {
  SiteListResult result;
  int lineNo = 0;
  std::size_t start = 0;
  // With <=, empty text and the stretch after a final newline each count as one blank line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // A "#" starts a comment just at the beginning of a word, so one inside a pattern or value
      // is kept.
      if (i >= line.size() || line[i] == '#') break;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) {
      if (end == text.size()) break;
      continue;
    }
    auto fail = [&](std::string message) {
      // Entries parsed from earlier lines are dropped, so a result with an error never carries a
      // partial list.
      result.entries.clear();
      result.error = SiteListError{lineNo, std::move(message)};
      return result;
    };
    SiteEntry entry;
    std::string_view value = words[0];
    // Splits at the first colon, leaving later ones in the value: "regexp:^a:b" yields "^a:b".
    // Without a colon the entry keeps its default kind, Domain.
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
      const std::string_view kind = value.substr(0, colon);
      if (kind == "domain") entry.kind = SiteKind::Domain;
      else if (kind == "full") entry.kind = SiteKind::Full;
      else if (kind == "keyword") entry.kind = SiteKind::Plain;
      else if (kind == "regexp") entry.kind = SiteKind::Regex;
      else return fail("unknown kind \"" + std::string(kind) + "\"");
      value = value.substr(colon + 1);
    }
    if (value.empty()) return fail("empty value");
    if (entry.kind == SiteKind::Regex) {
      // Case is kept because it carries meaning in a pattern: lower-casing \S would turn it into
      // \s.
      entry.value = std::string(value);
    } else {
      entry.value = Lower(value);
      // Keywords may be fragments of a name, so they skip the domain check.
      if (entry.kind != SiteKind::Plain && !ValidDomain(entry.value)) return fail("not a domain: " + entry.value);
    }
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (words[w].size() < 2 || words[w][0] != '@') return fail("expected an @attribute, got \"" + std::string(words[w]) + "\"");
      entry.attributes.push_back(Lower(words[w].substr(1)));
    }
    result.entries.push_back(std::move(entry));
    if (end == text.size()) break;
  }
  return result;
}

std::string EncodeGeoSiteFile(const std::vector<std::pair<std::string, std::vector<SiteEntry>>>& lists) {
  std::string out;
  for (const auto& [code, entries] : lists) {
    std::string site;
    Bytes(site, 1, code);
    for (const SiteEntry& e : entries) {
      std::string domain;
      // The enum's numbers go straight into the file, so renumbering SiteKind changes the format.
      // Plain is 0 and is therefore left out.
      VarintField(domain, 1, static_cast<std::uint64_t>(e.kind));
      Bytes(domain, 2, e.value);
      for (const std::string& a : e.attributes) {
        std::string attribute;
        Bytes(attribute, 1, a);
        VarintField(attribute, 2, 1);
        Bytes(domain, 3, attribute);
      }
      Bytes(site, 2, domain);
    }
    Bytes(out, 1, site);
  }
  return out;
}

std::string EncodeGeoIPFile(const std::vector<std::pair<std::string, std::vector<Prefix>>>& lists) {
  std::string out;
  for (const auto& [code, prefixes] : lists) {
    std::string geoip;
    Bytes(geoip, 1, code);
    for (const Prefix& p : prefixes) {
      std::string cidr;
      // The address length, 4 or 16 bytes, is what tells the families apart in the file; the
      // padding of an IPv4 prefix must not be written.
      Bytes(cidr, 1, std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.v4 ? 4 : 16));
      VarintField(cidr, 2, static_cast<std::uint64_t>(p.bits));
      Bytes(geoip, 2, cidr);
    }
    Bytes(out, 1, geoip);
  }
  return out;
}

}  // namespace zup::geodata
