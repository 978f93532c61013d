/*
 * Makes the inputs that geo data tests run on: list files, MaxMind databases and a local web
 * server to download them from. List files are encoded by hand in the Protocol Buffers wire
 * format, from the inside out: domains and CIDRs become bytes first, then the entries holding
 * them, then the list. Databases are produced by generating a Perl script and running it. The
 * server is an nginx process whose configuration, logs and temporary paths lie in a directory of
 * its own, apart from the one it serves.
 */
#include "core/engine/component/geodata/geodatatest/geodatatest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/common/netip/netip.h"
#include "tests/interop/dialer/peer.h"

namespace engine::component::geodata::geodatatest {
namespace {

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02: the low seven bits are 2C, marked as AC, and 300 >> 7 is 2. Zero still takes one
// byte.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Wire type 2 is a length followed by that many bytes, so a nested message must be fully encoded
// before it is added. Field 1 holding "cn" gives 0A 02 63 6E.
void Field(std::string& out, int num, const std::string& bytes) {
  Varint(out, (uint64_t(num) << 3) | 2);
  Varint(out, bytes.size());
  out += bytes;
}
void VarField(std::string& out, int num, uint64_t v) {
  Varint(out, uint64_t(num) << 3);
  Varint(out, v);
}

std::string EncodeDomain(const router::Domain& d) {
  std::string out;
  // Plain is left out, so a reader has to take a missing type as Plain.
  if (d.type != router::DomainType::Plain) VarField(out, 1, static_cast<uint64_t>(static_cast<int64_t>(d.type)));
  if (!d.value.empty()) Field(out, 2, d.value);
  for (const auto& a : d.attribute) {
    std::string ab;
    Field(ab, 1, a.key);
    // The value is written even when it is false, because the presence of the field is what tells
    // the attribute's type.
    if (a.typed == router::DomainAttribute::Typed::Bool) VarField(ab, 2, a.bool_value);
    if (a.typed == router::DomainAttribute::Typed::Int) VarField(ab, 3, static_cast<uint64_t>(a.int_value));
    Field(out, 3, ab);
  }
  return out;
}

// An empty address and a zero prefix are left out. Address bytes 01 00 01 00 with prefix 24 give
// 0A 04 01 00 01 00 10 18.
std::string EncodeCIDR(const router::CIDR& c) {
  std::string out;
  if (!c.ip.empty()) Field(out, 1, c.ip);
  if (c.prefix) VarField(out, 2, c.prefix);
  return out;
}

}  // namespace

std::string EncodeGeoSite(const router::GeoSite& g) {
  std::string out;
  Field(out, 1, g.country_code);
  for (const auto& d : g.domain) Field(out, 2, EncodeDomain(d));
  return out;
}

// Entries are repeated field 1 with no count in front, so an empty vector encodes to an empty
// string. Codes keep the case they are given in.
std::string EncodeGeoSiteList(const std::vector<router::GeoSite>& entries) {
  std::string out;
  for (const auto& e : entries) Field(out, 1, EncodeGeoSite(e));
  return out;
}

std::string EncodeGeoIP(const router::GeoIP& g) {
  std::string out;
  Field(out, 1, g.country_code);
  for (const auto& c : g.cidr) Field(out, 2, EncodeCIDR(c));
  if (g.reverse_match) VarField(out, 3, 1);
  return out;
}

std::string EncodeGeoIPList(const std::vector<router::GeoIP>& entries) {
  std::string out;
  for (const auto& e : entries) Field(out, 1, EncodeGeoIP(e));
  return out;
}

router::Domain D(router::DomainType t, std::string value, std::vector<std::string> attrs) {
  router::Domain d{t, std::move(value), {}};
  for (auto& a : attrs) d.attribute.push_back({std::move(a), router::DomainAttribute::Typed::Bool, true, 0});
  return d;
}

// The text must be a valid prefix, since the parsed result is used without a test.
router::CIDR C(std::string_view prefix) {
  auto p = Prefix::Parse(prefix);
  auto b = p->Addr().Bytes();
  return {std::string(reinterpret_cast<const char*>(b.data()), b.size()), static_cast<uint32_t>(p->Bits())};
}

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Perl exits with zero only if it could load the module; the program itself does nothing.
bool HavePerlWriter() { return std::system("perl -MMaxMind::DB::Writer::Tree -e 1 >/dev/null 2>&1") == 0; }

bool WriteMmdb(const std::string& path, const std::string& type, const std::string& type_map,
               const std::vector<MmdbRecord>& records, std::string* why) {
  return WriteMmdbs({{path, type, records}}, type_map, why);
}

bool WriteMmdbs(const std::vector<MmdbSpec>& dbs, const std::string& type_map, std::string* why) {
  if (dbs.empty()) return true;
  // The script and its log are placed beside the first database, whose directory must therefore
  // exist.
  const std::string script = dbs[0].path + ".pl";
  std::ofstream f(script);
  // The root type "auto" lets one database hold maps, texts and lists of texts.
  f << "use strict; use MaxMind::DB::Writer::Tree;\n"
    << "sub MaxMind::DB::Writer::Serializer::_encode_auto { my ($s, $d) = @_;"
    << " return $s->_encode_map($d) if ref $d eq 'HASH';"
    << " return $s->_encode_array($d, 'utf8_string') if ref $d eq 'ARRAY'; return $s->_encode_utf8_string($d); }\n"
    << "my %types = (" << type_map << ");\n";
  for (const auto& db : dbs) {
    // Each database gets its own Perl block, which keeps $t and $fh local to it. Key types are
    // looked up in %types, so the type map has to name the map keys the records use.
    f << "{ my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => '" << db.type
      << "', languages => ['en'], description => {en => 'test'}, map_key_type_callback => sub { $types{$_[0]} },"
      << " merge_strategy => 'none', remove_reserved_networks => 0, alias_ipv6_to_ipv4 => 1, root_data_type => 'auto');\n";
    // The data is inserted as Perl source, not as quoted text, so a record can be a map, a list or
    // a string literal.
    for (const auto& r : db.records) f << "$t->insert_network('" << r.prefix << "', " << r.perl_data << ");\n";
    f << "open my $fh, '>:raw', '" << db.path << "' or die; $t->write_tree($fh); close $fh; }\n";
  }
  // Closing flushes the script to disk before Perl is started on it.
  f.close();
  std::string cmd = "perl " + script + " > " + script + ".log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    *why = "MaxMind::DB::Writer failed: " + ReadFile(script + ".log");
    return false;
  }
  return true;
}

bool HaveNginx() { return zup::interop::dialer::HaveProgram("nginx"); }

FileServer::FileServer(const std::string& root) {
  namespace d = zup::interop::dialer;
  port_ = d::FreePort();
  const std::string c = conf_.path(), p = std::to_string(port_);
  // Every path nginx would write to is set inside the private directory, so it needs no access to
  // system locations.
  std::string conf = "error_log " + c + "/error.log;\npid " + c + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                     "http {\n access_log " + c + "/access.log;\n client_body_temp_path " + c +
                     "/body;\n proxy_temp_path " + c + "/proxy;\n fastcgi_temp_path " + c + "/fcgi;\n uwsgi_temp_path " +
                     c + "/uwsgi;\n scgi_temp_path " + c + "/scgi;\n server {\n  listen 127.0.0.1:" + p +
                     ";\n  root " + root + ";\n  location = /error { return 500 \"<html>server error</html>\"; }\n }\n}\n";
  conf_.Write("nginx.conf", conf);
  // The configuration has to be on disk by now. Running in the foreground without a master keeps
  // nginx a single process, the one that was started here.
  auto peer = d::Peer::Start({"nginx", "-p", c, "-c", c + "/nginx.conf", "-g", "daemon off; master_process off;"},
                             "127.0.0.1", port_, c + "/nginx.out", &why_);
  ok_ = peer != nullptr;
  peer_ = std::shared_ptr<d::Peer>(std::move(peer));
}

FileServer::~FileServer() = default;

std::string FileServer::Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

std::string FileServer::AccessLog() const { return ReadFile(conf_.path() + "/access.log"); }

// Counts newlines, as nginx logs one line per request; a log that does not exist yet gives 0.
int FileServer::Requests() const {
  std::string log = ReadFile(conf_.path() + "/access.log");
  int n = 0;
  for (char ch : log) n += ch == '\n';
  return n;
}

}  // namespace engine::component::geodata::geodatatest
