#pragma once
// cache.db: state that survives a restart (group selections, fake-IP mappings, entity tags
// of downloads, subscription information, a small store for user interfaces), one LMDB
// named database per bucket. The file is held under an exclusive lock, so a second engine
// process waits 1 s and then runs without the cache. Writes run on the blocking pool, joined
// into one transaction when they arrive together; reads are short LMDB read transactions
// and run on the calling thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/utils/hash.h"

namespace engine::component::profile::cachefile {

struct EtagWithHash {
  common::utils::HashType Hash;
  std::string ETag;
  SystemTime Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

struct StorageData {
  std::vector<uint8_t> Data;
  SystemTime Time{};
};

inline constexpr size_t kStorageMaxKeyBytes = 64;
inline constexpr size_t kStorageMaxBytes = 1048576;
inline constexpr size_t kStorageMaxEntries = 16384;

// The MessagePack records: maps by field name, bin for bytes, the timestamp extension for
// times.
std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e);
Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> b);
std::vector<uint8_t> EncodeStorageData(const StorageData& s);
Result<StorageData> DecodeStorageData(std::span<const uint8_t> b);
// The shortest timestamp extension body (4, 8 or 12 bytes) and back.
std::vector<uint8_t> EncodeTimestamp(SystemTime t);
Result<SystemTime> DecodeTimestamp(std::span<const uint8_t> b);

class FakeIpStore;

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  struct Impl;
  explicit CacheFile(std::unique_ptr<Impl> impl);
  ~CacheFile();

  // Opens the file at path, blocking for up to 1 s on the lock: never call it on the loop.
  // A file that is not a database is replaced; any other failure is logged and gives a
  // cache without a database, whose operations do nothing.
  static std::shared_ptr<CacheFile> Open(std::string path);

  bool IsOpen() const;
  const std::string& Path() const;

  awaitable<void> SetSelected(std::string group, std::string selected);
  // None when recording is off or nothing is open.
  std::optional<std::map<std::string, std::string>> SelectedMap() const;

  awaitable<void> SetETagWithHash(std::string url, EtagWithHash etag);
  EtagWithHash GetETagWithHash(std::string_view url) const;

  awaitable<void> SetSubscriptionInfo(std::string name, std::string info);
  std::string GetSubscriptionInfo(std::string_view name) const;

  // The data of the key; a record that does not decode is logged and deleted.
  awaitable<std::optional<std::vector<uint8_t>>> GetStorage(std::string key);
  // Stores the data, evicting the oldest entries so the store keeps within its limits.
  awaitable<void> SetStorage(std::string key, std::vector<uint8_t> data);
  awaitable<void> DeleteStorage(std::string key);

  FakeIpStore FakeIpStore4();
  FakeIpStore FakeIpStore6();

  Result<void> Close();

  // The blocking forms the awaitable writes run on the pool.
  void SetSelectedBlocking(const std::string& group, const std::string& selected);
  void SetStorageBlocking(const std::string& key, const std::vector<uint8_t>& data);
  void DeleteStorageBlocking(const std::string& key);

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
using CacheFilePtr = std::shared_ptr<CacheFile>;

// The fake-IP mappings of one address family, both directions in one bucket.
class FakeIpStore {
 public:
  FakeIpStore(CacheFilePtr cache, std::string bucket) : cache_(std::move(cache)), bucket_(std::move(bucket)) {}

  std::optional<IP> GetByHost(std::string_view host) const;
  awaitable<void> PutByHost(std::string host, IP ip);
  std::optional<std::string> GetByIP(IP ip) const;
  awaitable<void> PutByIP(IP ip, std::string host);
  // Removes the address and the host it maps to, in one write.
  awaitable<void> DelByIP(IP ip);
  // Empties the bucket; the write's error, none without a database.
  awaitable<Result<void>> FlushFakeIP();

  const CacheFilePtr& Cache() const { return cache_; }
  const std::string& BucketName() const { return bucket_; }

 private:
  CacheFilePtr cache_;
  std::string bucket_;
};

// The process-wide cache at the home directory's "cache.db", opened at the first call.
// Cache blocks while it opens; CacheAsync opens on the blocking pool.
CacheFilePtr Cache();
awaitable<CacheFilePtr> CacheAsync();

}  // namespace engine::component::profile::cachefile
