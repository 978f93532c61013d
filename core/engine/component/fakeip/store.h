#pragma once
// The two stores behind a fake-IP pool: two LRU tables in memory, or one bucket of the cache
// file so that the mapping survives a restart. Writes are awaitable because the cache file
// writes on the blocking pool; reads are immediate.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/lru/lru.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/profile/cachefile/cachefile.h"

namespace engine::component::fakeip {

class store {
 public:
  virtual ~store() = default;
  // Replaces the other store's mappings by this store's (a memory store to a memory store).
  virtual void CloneTo(store& other) = 0;
  virtual awaitable<void> DelByIP(IP ip) = 0;
  virtual bool Exist(const IP& ip) = 0;
  virtual awaitable<Result<void>> FlushFakeIP() = 0;
  virtual std::optional<IP> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const IP& ip) = 0;
  virtual awaitable<void> PutByHost(std::string host, IP ip) = 0;
  virtual awaitable<void> PutByIP(IP ip, std::string host) = 0;
  // Only the cache-file store keeps the pool's state.
  virtual bool Persistent() const { return false; }
};

class memoryStore final : public store {
 public:
  explicit memoryStore(int size);
  void CloneTo(store& other) override;
  awaitable<void> DelByIP(IP ip) override;
  bool Exist(const IP& ip) override { return cacheHost_.Exist(ip); }
  awaitable<Result<void>> FlushFakeIP() override;
  std::optional<IP> GetByHost(std::string_view host) override;
  std::optional<std::string> GetByIP(const IP& ip) override;
  awaitable<void> PutByHost(std::string host, IP ip) override;
  awaitable<void> PutByIP(IP ip, std::string host) override;

  // Synchronous forms: the memory store never waits.
  void DelByIPNow(const IP& ip);
  size_t Len() { return cacheHost_.Len(); }

 private:
  common::lru::LruCache<std::string, IP> cacheIP_;    // name -> address
  common::lru::LruCache<IP, std::string> cacheHost_;  // address -> name
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(profile::cachefile::FakeIpStore cache) : cache_(std::move(cache)) {}
  void CloneTo(store&) override {}  // the file keeps the data
  awaitable<void> DelByIP(IP ip) override { return cache_.DelByIP(ip); }
  bool Exist(const IP& ip) override { return cache_.GetByIP(ip).has_value(); }
  awaitable<Result<void>> FlushFakeIP() override { return cache_.FlushFakeIP(); }
  std::optional<IP> GetByHost(std::string_view host) override { return cache_.GetByHost(host); }
  std::optional<std::string> GetByIP(const IP& ip) override { return cache_.GetByIP(ip); }
  awaitable<void> PutByHost(std::string host, IP ip) override { return cache_.PutByHost(std::move(host), ip); }
  awaitable<void> PutByIP(IP ip, std::string host) override { return cache_.PutByIP(ip, std::move(host)); }
  bool Persistent() const override { return true; }

 private:
  profile::cachefile::FakeIpStore cache_;
};

}  // namespace engine::component::fakeip
