// Geo list files: the Protocol Buffers reader of GeoSite and GeoIP lists with the matchers
// built from what it read, and the memory-conservative loader, which scans a file entry by
// entry. The first byte picks the reader.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "core/engine/component/geodata/memconservative/memconservative.h"
#include "core/engine/component/geodata/router/config.h"
#include "core/engine/component/geodata/router/router.h"

namespace geo = engine::component::geodata;
namespace router = geo::router;

namespace {

void MatchSites(const std::vector<router::Domain>& domains) {
  for (auto make : {router::NewSuccinctMatcherGroup, router::NewMphMatcherGroup}) {
    auto m = make(domains);
    if (!m) continue;
    for (const char* d : {"example.com", "www.google.com", "cn", ""}) (void)(*m)->ApplyDomain(d);
  }
}

void MatchIPs(const std::vector<router::CIDR>& cidrs) {
  auto m = router::NewGeoIPMatcher(cidrs);
  if (!m) return;
  for (const char* ip : {"1.2.3.4", "10.0.0.1", "::1", "2001:db8::1"}) (void)(*m)->Match(engine::IP::MustParse(ip));
}

// The input as a file the loader opens by path.
std::string AsFile(std::span<const uint8_t> b, int* fd) {
  *fd = memfd_create("geo", 0);
  if (*fd < 0) return {};
  if (!b.empty() && ::write(*fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return {};
  return "/proc/self/fd/" + std::to_string(*fd);
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto l = router::DecodeGeoSiteList(in)) {
        for (const auto& e : l->entry) MatchSites(e.domain);
      }
      break;
    case 1:
      if (auto l = router::DecodeGeoIPList(in)) {
        for (const auto& e : l->entry) MatchIPs(e.cidr);
      }
      break;
    case 2:
    case 3: {
      int fd = -1;
      std::string path = AsFile(in, &fd);
      if (!path.empty()) {
        if (auto e = geo::memconservative::Decode(path, "cn")) {
          if (data[0] % 5 == 2) {
            if (auto s = router::DecodeGeoSite(router::Bytes(*e))) MatchSites(s->domain);
          } else {
            if (auto g = router::DecodeGeoIP(router::Bytes(*e))) MatchIPs(g->cidr);
          }
        }
      }
      if (fd >= 0) ::close(fd);
      break;
    }
    case 4:
      // A fresh loader each time: its cache must not hide the reader.
      (void)geo::memconservative::newMemConservativeLoader()->LoadSiteByBytes(in, "cn");
      (void)geo::memconservative::newMemConservativeLoader()->LoadIPByBytes(in, "cn");
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
