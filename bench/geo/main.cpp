// Geo figures: GEOSITE match cost against a 100,000-domain list (succinct and perfect-hash
// groups), GEOIP lookup cost (MaxMind database and GeoIP list matcher), and the peak heap of
// loading one GeoSite list with the memory-conservative loader against the standard one.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/component/geodata/memconservative/memconservative.h"
#include "core/engine/component/geodata/standard/standard.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/rules/common/geo/geo.h"

// Live and peak heap bytes, counted by the global allocation functions.
namespace {
// live rises and falls with each allocation and release; peak only rises, until PeakOf resets it.
std::atomic<long long> live{0}, peak{0};
void Count(void* p) {
  if (!p) return;
  // Counts the block's usable size, which may exceed the size asked for. The same number can be
  // read back at release, so no size has to be stored with the block.
  long long now = live += static_cast<long long>(malloc_usable_size(p));
  long long old = peak.load();
  // A failed exchange reloads old, so the loop ends when this total is stored or another thread
  // has already recorded a higher one.
  while (now > old && !peak.compare_exchange_weak(old, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which would look like a failure here, so an empty request takes one
  // byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
// The array and sized forms forward to the two plain ones, so each block is counted once on either
// side.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  // The size has to be read before free, since the pointer is no longer valid afterwards.
  if (p) live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace engine;
namespace gt = component::geodata::geodatatest;
namespace geodata = component::geodata;
using component::geodata::router::DomainType;
using Clock = std::chrono::steady_clock;

std::string Name(std::mt19937& rng) {
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; i++) s += kAlpha[rng() % 26];
  return s + ".test";
}

template <class F>
double NsPer(int n, F f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// Peak heap above what was live before, while f runs.
template <class F>
long long PeakOf(F f) {
  long long base = live.load();
  // Restarts the peak at the current level. With 10 MB live and a high point of 14 MB during f,
  // the result is 4 MB. Calls can't be nested, because the inner one would reset the outer one's
  // peak.
  peak = base;
  f();
  return peak.load() - base;
}

}  // namespace

int main() {
  gt::TempDir home;
  // Set before any rule is built, so that the data files written below are the ones found.
  constant::Path().SetHomeDir(home.path());
  // The fixed seed repeats the same names and addresses in each run.
  std::mt19937 rng(11);

  // One 100,000-domain category among other lists, as a real GeoSite file has.
  std::vector<component::geodata::router::GeoSite> sites;
  std::vector<std::string> names;
  component::geodata::router::GeoSite big{"category-big", {}};
  for (int i = 0; i < 100000; i++) {
    names.push_back(Name(rng));
    // Every tenth name is a Full entry, which makes 10,000 of them beside 90,000 Domain entries.
    big.domain.push_back(gt::D(i % 10 == 0 ? DomainType::Full : DomainType::Domain, names.back()));
  }
  sites.push_back(big);
  for (int l = 0; l < 20; l++) {
    component::geodata::router::GeoSite other{"list" + std::to_string(l), {}};
    for (int i = 0; i < 20000; i++) other.domain.push_back(gt::D(DomainType::Domain, Name(rng)));
    sites.push_back(other);
  }
  component::geodata::router::GeoSite cn{"cn", {}};
  for (int i = 0; i < 5000; i++) cn.domain.push_back(gt::D(DomainType::Domain, Name(rng)));
  sites.push_back(cn);
  const std::string file = gt::EncodeGeoSiteList(sites);
  home.Write("GeoSite.dat", file);
  // The source lists are no longer needed once encoded; names stays, as the lookups below draw on
  // it.
  sites.clear();
  big.domain.clear();
  big.domain.shrink_to_fit();

  constexpr int kLookups = 200000;
  std::vector<std::string> hits, misses;
  for (int i = 0; i < 1000; i++) {
    // The step of 97 spreads 1,000 picks over the whole list without a repeat: i = 999 takes index
    // 96,903.
    hits.push_back("www." + names[(i * 97) % names.size()]);
    misses.push_back("www." + Name(rng));
  }
  for (const char* kind : {"succinct", "mph"}) {
    geodata::SetSiteMatcher(kind);
    // Clears what the previous kind left in the cache, so the rule is built with the matcher just
    // chosen.
    geodata::ClearGeoSiteCache();
    auto rule = rules::common::NewGEOSITE("category-big", "P");
    if (!rule) {
      std::printf("GEOSITE failed: %s\n", rule.error().Message().c_str());
      return 1;
    }
    size_t found = 0;
    // found runs on through both passes, so the printed count covers 400,000 lookups. Printing it
    // also keeps the matches from being optimised away.
    double hit_ns = NsPer(kLookups, [&](int i) { found += (*rule)->MatchDomain(hits[i % hits.size()]); });
    double miss_ns = NsPer(kLookups, [&](int i) { found += (*rule)->MatchDomain(misses[i % misses.size()]); });
    std::printf("geosite_%s_100000_domains_match_ns: hit %.0f, miss %.0f (matched %zu)\n", kind, hit_ns, miss_ns, found);
  }

  // GEOIP: a list matcher from GeoIP.dat and a MaxMind database, 20,000 prefixes each.
  std::vector<component::geodata::router::CIDR> cidrs;
  std::vector<gt::MmdbRecord> recs;
  for (int i = 0; i < 20000; i++) {
    std::string p = std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ".0.0/16";
    // Prefixes with an even i go into the "cn" list and are CN in the database too, while odd ones
    // are US there. Both rules should therefore match the same addresses.
    if (i % 2 == 0) cidrs.push_back(gt::C(p));
    recs.push_back({p, i % 2 == 0 ? "{country => {iso_code => 'CN'}}" : "{country => {iso_code => 'US'}}"});
  }
  home.Write("GeoIP.dat", gt::EncodeGeoIPList({{"cn", cidrs}}));
  std::vector<IP> ips;
  // The first two octets stay within 1 to 80 and 0 to 249, so each address falls inside one of the
  // prefixes above.
  for (int i = 0; i < 1000; i++) ips.push_back(IP::V4(static_cast<uint8_t>(1 + rng() % 80), static_cast<uint8_t>(rng() % 250), 3, 4));
  geodata::SetGeodataMode(true);
  auto list_rule = rules::common::NewGEOIP("cn", "P", false, true);
  if (list_rule) {
    size_t found = 0;
    double ns = NsPer(kLookups, [&](int i) { found += (*list_rule)->MatchIp(ips[i % ips.size()]); });
    std::printf("geoip_geodata_20000_prefixes_match_ns: %.0f (matched %zu)\n", ns, found);
  }
  // Turns from the GeoIP.dat list to the MaxMind database for the second rule.
  geodata::SetGeodataMode(false);
  std::string why;
  if (gt::WriteMmdb(home.path() + "/Country.mmdb", "GeoLite2-Country", gt::kMmdbTypes, recs, &why)) {
    component::mmdb::ReloadIP();
    auto rule = rules::common::NewGEOIP("cn", "P", false, true);
    if (rule) {
      size_t found = 0;
      double ns = NsPer(kLookups, [&](int i) { found += (*rule)->MatchIp(ips[i % ips.size()]); });
      std::printf("geoip_mmdb_20000_prefixes_lookup_ns: %.0f (matched %zu)\n", ns, found);
    }
  } else {
    // A database that can't be written only skips this figure; the loader comparison still runs.
    std::printf("geoip_mmdb: skipped (%s)\n", why.c_str());
  }

  // Loading the 5,000-domain "cn" list out of the %zu-byte file, peak heap of each loader.
  const std::string path = home.path() + "/GeoSite.dat";
  size_t n_std = 0, n_memc = 0;
  // Loader and result both live inside the lambda, so the peak covers the two together. Only
  // memory taken through operator new is counted.
  long long std_peak = PeakOf([&] {
    auto l = component::geodata::standard::New();
    auto r = l->LoadSiteByPath(path, "cn");
    // A failed load shows up as 0 records in the printed line.
    n_std = r ? r->size() : 0;
  });
  long long memc_peak = PeakOf([&] {
    auto l = component::geodata::memconservative::newMemConservativeLoader();
    auto r = l->LoadSiteByPath(path, "cn");
    n_memc = r ? r->size() : 0;
  });
  std::printf("geosite_load_peak_bytes: standard %lld, memconservative %lld (file %zu bytes, list %zu/%zu records)\n",
              std_peak, memc_peak, file.size(), n_std, n_memc);
  // Below 1 the memory-conservative loader needs less; a standard peak of 0 prints 0 instead of
  // dividing by it.
  std::printf("geosite_memconservative_vs_standard_memory: %.3f\n",
              std_peak > 0 ? static_cast<double>(memc_peak) / static_cast<double>(std_peak) : 0.0);
  return 0;
}
