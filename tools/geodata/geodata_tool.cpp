// `zup_geodata`: makes the four geo databases the client ships from Debian's country data
// (the legacy IPv4 and IPv6 country files of geoip-database, read with libGeoIP) and the
// category lists in tools/geodata/sites:
//
//   zup_geodata --geoip4 GeoIP.dat --geoip6 GeoIPv6.dat --sites DIR --out DIR
//
// writes GEOIP.metadb (country database), GEOIP.dat (country lists and "PRIVATE"),
// GEOSITE.dat (one list per DIR/<name>.list) and ASN.mmdb (no networks). Each file is
// written beside its place and renamed, so an interrupted run leaves no half file.
#include <GeoIP.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/geodata/geo_writer.h"

namespace fs = std::filesystem;
using namespace zup::geodata;

namespace {

constexpr const char* kCredit = "This product includes GeoLite data created by MaxMind, available from http://maxmind.com/";

std::string Arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  throw std::invalid_argument("missing " + name);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

struct GeoIPFile {
  GeoIP* gi;
  explicit GeoIPFile(const std::string& path, int edition) : gi(GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE)) {
    if (gi == nullptr) throw std::runtime_error("cannot open " + path);
    if (GeoIP_database_edition(gi) != edition) {
      GeoIP_delete(gi);
      throw std::runtime_error(path + " is not a country database of the expected family");
    }
  }
  ~GeoIPFile() { GeoIP_delete(gi); }
  GeoIPFile(const GeoIPFile&) = delete;
  GeoIPFile& operator=(const GeoIPFile&) = delete;
};

// Every network of the IPv4 file with a country, in address order: each lookup reports the
// prefix length of the tree leaf it ended in, so the walk steps from leaf to leaf.
std::vector<CountryNet> WalkV4(const std::string& path) {
  GeoIPFile file(path, GEOIP_COUNTRY_EDITION);
  std::vector<CountryNet> out;
  std::uint64_t ip = 0;
  while (ip <= 0xffffffffull) {
    GeoIPLookup gl{};
    int id = GeoIP_id_by_ipnum_gl(file.gi, static_cast<unsigned long>(ip), &gl);
    // The library reports no length for the address 0; 0.0.0.1 lies in the same leaf unless
    // that leaf is a single address.
    if (ip == 0 && gl.netmask == 0) {
      id = GeoIP_id_by_ipnum_gl(file.gi, 1, &gl);
      if (gl.netmask >= 32) throw std::runtime_error("cannot tell the first network of " + path);
    }
    const int bits = gl.netmask;
    if (bits <= 0 || bits > 32) throw std::runtime_error("unexpected prefix length in " + path);
    if (id > 0) {
      CountryNet n;
      n.prefix.v4 = true;
      n.prefix.bits = bits;
      for (int i = 0; i < 4; ++i) n.prefix.bytes[i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
      const char* code = GeoIP_code_by_id(id);
      if (code == nullptr) throw std::runtime_error("unknown country id in " + path);
      n.code = code;
      out.push_back(std::move(n));
    }
    ip += 1ull << (32 - bits);
  }
  return out;
}

// The same over the IPv6 file. Left out are the ranges that embed IPv4 addresses, which
// the file splits down to single addresses: ::/8 (the IPv4-compatible and mapped forms,
// which the country database answers from its IPv4 part), Teredo's 2001::/32 and 6to4's
// 2002::/16.
std::vector<CountryNet> WalkV6(const std::string& path) {
  GeoIPFile file(path, GEOIP_COUNTRY_EDITION_V6);
  std::vector<CountryNet> out;
  using U128 = unsigned __int128;
  struct Skip {
    U128 start, end;
  };
  const Skip skips[] = {
      {U128(0x20010000) << 96, (U128(0x20010000) << 96) + (U128(1) << 96)},
      {U128(0x2002) << 112, (U128(0x2002) << 112) + (U128(1) << 112)},
  };
  U128 ip = U128(1) << 120;
  bool done = false;
  while (!done) {
    bool skipped = false;
    for (const Skip& k : skips) {
      if (ip >= k.start && ip < k.end) {
        ip = k.end;
        skipped = true;
      }
    }
    if (skipped) continue;
    geoipv6_t addr{};
    for (int i = 0; i < 16; ++i) addr.s6_addr[i] = static_cast<std::uint8_t>(ip >> (120 - 8 * i));
    GeoIPLookup gl{};
    const int id = GeoIP_id_by_ipnum_v6_gl(file.gi, addr, &gl);
    const int bits = gl.netmask;
    if (bits <= 0 || bits > 128) throw std::runtime_error("unexpected prefix length in " + path);
    if (id > 0) {
      CountryNet n;
      n.prefix.bits = bits;
      std::copy_n(addr.s6_addr, 16, n.prefix.bytes.begin());
      const char* code = GeoIP_code_by_id(id);
      if (code == nullptr) throw std::runtime_error("unknown country id in " + path);
      n.code = code;
      out.push_back(std::move(n));
    }
    const U128 step = bits == 0 ? 0 : U128(1) << (128 - bits);
    const U128 next = ip + step;
    done = next < ip || next == 0;
    ip = next;
  }
  return out;
}

std::vector<Prefix> PrivateNets() {
  std::vector<Prefix> out;
  for (const char* text : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                           "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",
                           "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3", "::/127",
                           "fc00::/7", "fe80::/10", "ff00::/8"}) {
    out.push_back(*Prefix::Parse(text));
  }
  return out;
}

std::uint64_t Epoch(const std::vector<fs::path>& inputs) {
  std::uint64_t newest = 0;
  for (const fs::path& p : inputs) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) newest = std::max<std::uint64_t>(newest, static_cast<std::uint64_t>(st.st_mtime));
  }
  return newest;
}

int Run(int argc, char** argv) {
  const std::string v4path = Arg(argc, argv, "--geoip4");
  const std::string v6path = Arg(argc, argv, "--geoip6");
  const fs::path sites = Arg(argc, argv, "--sites");
  const fs::path outDir = Arg(argc, argv, "--out");
  fs::create_directories(outDir);

  std::vector<CountryNet> nets = MergeSiblings(WalkV4(v4path));
  std::vector<CountryNet> v6 = MergeSiblings(WalkV6(v6path));
  nets.insert(nets.end(), v6.begin(), v6.end());
  const std::uint64_t epoch = Epoch({v4path, v6path});

  WriteFile(outDir / "GEOIP.metadb",
            WriteCountryMmdb(nets, {.databaseType = "Zup-GeoLite-Country",
                                    .description = std::string("Country of each network, from Debian's geoip-database. ") + kCredit,
                                    .buildEpoch = epoch}));
  WriteFile(outDir / "ASN.mmdb",
            WriteEmptyMmdb({.databaseType = "GeoLite2-ASN",
                            .description = "Placeholder in the ASN layout: it holds no networks until the first geo update",
                            .buildEpoch = epoch}));

  std::map<std::string, std::vector<Prefix>> byCode;
  for (const CountryNet& n : nets) byCode[n.code].push_back(n.prefix);
  std::vector<std::pair<std::string, std::vector<Prefix>>> ipLists(byCode.begin(), byCode.end());
  ipLists.emplace_back("PRIVATE", PrivateNets());
  WriteFile(outDir / "GEOIP.dat", EncodeGeoIPFile(ipLists));

  std::vector<fs::path> listFiles;
  for (const auto& e : fs::directory_iterator(sites)) {
    if (e.is_regular_file() && e.path().extension() == ".list") listFiles.push_back(e.path());
  }
  std::sort(listFiles.begin(), listFiles.end());
  std::vector<std::pair<std::string, std::vector<SiteEntry>>> siteLists;
  for (const fs::path& p : listFiles) {
    SiteListResult r = ParseSiteList(ReadText(p));
    if (r.error) {
      std::cerr << p.string() << ":" << r.error->line << ": " << r.error->message << "\n";
      return 1;
    }
    std::string name = p.stem().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    siteLists.emplace_back(std::move(name), std::move(r.entries));
  }
  WriteFile(outDir / "GEOSITE.dat", EncodeGeoSiteFile(siteLists));
  std::cout << "zup_geodata: " << nets.size() << " networks in " << byCode.size() << " countries, " << siteLists.size()
            << " site lists\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zup_geodata: " << e.what() << "\n";
    return 1;
  }
}
