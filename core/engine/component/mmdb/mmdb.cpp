#include "core/engine/component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::component::mmdb {
namespace {

MMDB_s* Db(const ReaderPtr& r) { return static_cast<MMDB_s*>(r->handle()); }

bool LookupEntry(const ReaderPtr& r, std::span<const uint8_t> ip, MMDB_lookup_result_s* out) {
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
  } else {
    return false;
  }
  int mmdb_error = MMDB_SUCCESS;
  *out = MMDB_lookup_sockaddr(Db(r), reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  return mmdb_error == MMDB_SUCCESS && out->found_entry;
}

std::string Text(const MMDB_entry_data_s& d) { return std::string(d.utf8_string, d.data_size); }

// The value at the path of keys, when it is a text.
bool GetText(MMDB_lookup_result_s& res, std::string* out, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&res.entry, &d, path) != MMDB_SUCCESS || !d.has_data) return false;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
  *out = Text(d);
  return true;
}

// The record's own value as a list of texts: a text gives itself, a list its elements
// (none when one is not a text), anything else nothing.
std::vector<std::string> TextOrList(MMDB_lookup_result_s& res, bool allow_list) {
  std::vector<std::string> out;
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&res.entry, &list) != MMDB_SUCCESS || !list) return out;
  const MMDB_entry_data_list_s* cur = list;
  if (cur->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING) {
    out.push_back(Text(cur->entry_data));
  } else if (allow_list && cur->entry_data.type == MMDB_DATA_TYPE_ARRAY) {
    uint32_t n = cur->entry_data.data_size;
    cur = cur->next;
    for (uint32_t i = 0; i < n && cur; i++, cur = cur->next) {
      if (cur->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING) {
        out.clear();
        break;
      }
      out.push_back(Text(cur->entry_data));
    }
  }
  MMDB_free_entry_data_list(list);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

// One shared reader: opened under the lock at first use, dropped by a reload.
template <class R>
struct Shared {
  std::mutex mu;
  std::shared_ptr<const R> reader;
  std::chrono::steady_clock::time_point failed_at{};
  bool failed = false;

  std::shared_ptr<const R> Get(std::string (*path)(), const char* load_msg, const char* fail_msg) {
    std::lock_guard l(mu);
    if (reader) return reader;
    auto now = std::chrono::steady_clock::now();
    if (failed && now - failed_at < std::chrono::seconds(5)) return nullptr;
    std::string p = path();
    log::Infoln(load_msg, p);
    auto db = Reader::Open(p);
    if (!db) {
      log::Errorln(fail_msg, db.error().Message());
      failed = true;
      failed_at = now;
      return nullptr;
    }
    failed = false;
    reader = std::make_shared<const R>(std::move(*db));
    return reader;
  }
  void Reload() {
    std::shared_ptr<const R> old;
    std::lock_guard l(mu);
    old = std::move(reader);
    reader.reset();
    failed = false;
  }
};

Shared<IPReader>& IPShared() {
  static auto* s = new Shared<IPReader>();
  return *s;
}
Shared<ASNReader>& ASNShared() {
  static auto* s = new Shared<ASNReader>();
  return *s;
}

std::string MMDBPath() { return constant::Path().MMDB(); }
std::string ASNPath() { return constant::Path().ASN(); }

}  // namespace

Result<ReaderPtr> Reader::Open(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (rc != MMDB_SUCCESS) {
    if (rc == MMDB_IO_ERROR) return Errorf("open %s: %s", path, std::strerror(errno));
    return NewError(MMDB_strerror(rc));
  }
  std::shared_ptr<Reader> r(new Reader());
  r->type_ = db->metadata.database_type ? db->metadata.database_type : "";
  r->db_ = db.release();
  return ReaderPtr(std::move(r));
}

Reader::~Reader() {
  if (db_) {
    MMDB_close(static_cast<MMDB_s*>(db_));
    delete static_cast<MMDB_s*>(db_);
  }
}

int DatabaseTypeOf(const std::string& t) {
  if (t == "sing-geoip") return typeSing;
  if (t == "Halden-geoip0") return typeMetaV0;
  return typeMaxmind;
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
  MMDB_lookup_result_s res;
  if (!LookupEntry(db_, ip, &res)) return {};
  switch (databaseType_) {
    case typeSing: {
      auto codes = TextOrList(res, false);
      if (!codes.empty() && codes[0].empty()) codes.clear();
      return codes;
    }
    case typeMetaV0:
      return TextOrList(res, true);
    default: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      std::string code;
      if (!GetText(res, &code, path) || code.empty()) return {};
      return {Lower(std::move(code))};
    }
  }
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
  const std::string& t = db_->DatabaseType();
  MMDB_lookup_result_s res{};
  const bool found = LookupEntry(db_, ip, &res);
  if (t == "GeoLite2-ASN" || t == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    uint32_t number = 0;
    std::string org;
    if (found) {
      static const char* const num_path[] = {"autonomous_system_number", nullptr};
      static const char* const org_path[] = {"autonomous_system_organization", nullptr};
      MMDB_entry_data_s d{};
      if (MMDB_aget_value(&res.entry, &d, num_path) == MMDB_SUCCESS && d.has_data) {
        if (d.type == MMDB_DATA_TYPE_UINT32) number = d.uint32;
        else if (d.type == MMDB_DATA_TYPE_UINT16) number = d.uint16;
      }
      GetText(res, &org, org_path);
    }
    return {std::to_string(number), org};
  }
  if (t == "ipinfo generic_asn_free.mmdb") {
    std::string asn, name;
    if (found) {
      static const char* const asn_path[] = {"asn", nullptr};
      static const char* const name_path[] = {"name", nullptr};
      GetText(res, &asn, asn_path);
      GetText(res, &name, name_path);
    }
    // A text too short for its prefix has no number.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), name};
  }
  log::Warnln("Unsupported ASN type: %s", t);
  return {};
}

IPReaderPtr IPInstance() { return IPShared().Get(MMDBPath, "Load MMDB file: %s", "Can't load MMDB: %s"); }
ASNReaderPtr ASNInstance() { return ASNShared().Get(ASNPath, "Load ASN file: %s", "Can't load ASN: %s"); }
void ReloadIP() { IPShared().Reload(); }
void ReloadASN() { ASNShared().Reload(); }

bool Verify(const std::string& path) { return Reader::Open(path).has_value(); }

}  // namespace engine::component::mmdb
