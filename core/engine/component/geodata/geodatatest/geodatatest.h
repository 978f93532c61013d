#pragma once
// Test fixtures of the geo packages: list files in the wire layout (written in field-number
// order, as the common encoders do), MaxMind databases written by the Perl writer, and a
// private temporary home directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/component/geodata/router/config.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::geodata::geodatatest {

std::string EncodeGeoSite(const router::GeoSite& g);
std::string EncodeGeoSiteList(const std::vector<router::GeoSite>& entries);
std::string EncodeGeoIP(const router::GeoIP& g);
std::string EncodeGeoIPList(const std::vector<router::GeoIP>& entries);

router::Domain D(router::DomainType t, std::string value, std::vector<std::string> attrs = {});
// "10.0.0.0/8" as a CIDR record.
router::CIDR C(std::string_view prefix);

// A fresh directory under $TMPDIR, removed with the object.
using TempDir = zup::interop::dialer::TempDir;

std::string ReadFile(const std::string& path);

// Writes a MaxMind database with MaxMind::DB::Writer. type is the database type text; each
// record is an address prefix and a Perl expression of its data: a map
// ("{country => {iso_code => 'US'}}"), a text ("'cn'") or a list of texts ("['cn', 'us']").
// type_map gives the types of map keys (Perl hash body, e.g. "country => 'map',
// iso_code => 'utf8_string'"). False, with the writer's output in why, when it fails.
struct MmdbRecord {
  std::string prefix;
  std::string perl_data;
};
bool WriteMmdb(const std::string& path, const std::string& type, const std::string& type_map,
               const std::vector<MmdbRecord>& records, std::string* why);
// Several databases from one run of the writer (each run costs a Perl start-up).
struct MmdbSpec {
  std::string path;
  std::string type;
  std::vector<MmdbRecord> records;
};
bool WriteMmdbs(const std::vector<MmdbSpec>& dbs, const std::string& type_map, std::string* why);
bool HavePerlWriter();
// The peer rule for the writer (a Perl library, not a program): a skip outside CI, a failure
// in CI. Ends the test function.
#define ZUP_NEED_MMDB_WRITER()                                                                  \
  ZUP_NEED_PACKAGE(::engine::component::geodata::geodatatest::HavePerlWriter(), "Perl's MaxMind::DB::Writer", \
                   "libmaxmind-db-writer-perl")
// The key types of the country and ASN layouts.
inline constexpr const char* kMmdbTypes =
    "country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32', "
    "autonomous_system_organization => 'utf8_string', asn => 'utf8_string', name => 'utf8_string'";

// nginx serving the files of a directory on a free loopback port (entity tags and 304 as
// nginx does them for static files). ok() is false, with the reason in why, when it did
// not start.
class FileServer {
 public:
  explicit FileServer(const std::string& root);
  ~FileServer();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // "http://127.0.0.1:port/" + name
  std::string Url(const std::string& name) const;
  // How many requests reached the server so far (from its access log).
  int Requests() const;
  std::string AccessLog() const;

 private:
  TempDir conf_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::string why_;
  std::shared_ptr<void> peer_;
};
bool HaveNginx();

// Runs f on the blocking pool while the engine loop runs (downloads need both).
template <class F>
auto OffLoop(F f) -> decltype(f());

}  // namespace engine::component::geodata::geodatatest

#include "core/engine/common/runtime/loop.h"

template <class F>
auto engine::component::geodata::geodatatest::OffLoop(F f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  engine::RunFor(std::chrono::seconds(120), [&]() -> engine::awaitable<void> {
    auto fn = [&] { return f(); };
    out.emplace(co_await engine::RunBlocking(fn));
  });
  return std::move(*out);
}
