#pragma once
// The shared MaxMind databases: the country database (GEOIP rules in database mode) and the
// ASN database (IP-ASN rules). Each opens at its first use. Readers are reference-counted: a
// reload or an update drops the shared reference, and the database stays open until the
// last lookup that holds it has finished, so no lookup ever reads a closed database.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::mmdb {

// One open database file.
class Reader {
 public:
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const std::string& DatabaseType() const { return type_; }
  void* handle() const { return db_; }

 private:
  Reader() = default;
  void* db_ = nullptr;  // MMDB_s
  std::string type_;
};
using ReaderPtr = std::shared_ptr<const Reader>;

// The kind of country database, from its type text.
enum DatabaseType : int { typeMaxmind = 0, typeSing = 1, typeMetaV0 = 2 };
int DatabaseTypeOf(const std::string& type_text);

class IPReader {
 public:
  explicit IPReader(ReaderPtr db) : db_(std::move(db)), databaseType_(DatabaseTypeOf(db_->DatabaseType())) {}
  // The country codes of the address (4 or 16 bytes, network order); empty for none.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;
  int databaseType() const { return databaseType_; }
  const ReaderPtr& db() const { return db_; }

 private:
  ReaderPtr db_;
  int databaseType_;
};
using IPReaderPtr = std::shared_ptr<const IPReader>;

class ASNReader {
 public:
  explicit ASNReader(ReaderPtr db) : db_(std::move(db)) {}
  // The AS number as decimal text and the organisation name.
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;
  const ReaderPtr& db() const { return db_; }

 private:
  ReaderPtr db_;
};
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

// The shared readers, opened from the home directory's country and ASN database. A file
// that does not open is logged ("Can't load MMDB: %s", "Can't load ASN: %s") and gives
// null: lookups then find nothing; the engine keeps running. A failed open is tried again
// after a few seconds or after a reload.
IPReaderPtr IPInstance();
ASNReaderPtr ASNInstance();
// The next instance call opens the file again; lookups running now keep their reader.
void ReloadIP();
void ReloadASN();

// Whether the file opens as a MaxMind database.
bool Verify(const std::string& path);

}  // namespace engine::component::mmdb
