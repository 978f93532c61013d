#pragma once
// The four group kinds: select (the user's choice), url-test (the fastest member, kept until
// another is faster by more than the tolerance), fallback (the first alive member) and
// load-balance (members spread by a strategy).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/lru/lru.h"
#include "core/engine/common/singledo/singledo.h"

namespace engine::adapter::outboundgroup {

// A text replaced as a whole: control paths write it while dialing tasks read it.
class SharedText {
 public:
  explicit SharedText(std::string s = {}) : v_(std::make_shared<const std::string>(std::move(s))) {}
  std::shared_ptr<const std::string> Load() const { return v_.load(); }
  void Store(std::string s) { v_.store(std::make_shared<const std::string>(std::move(s))); }
  // Replaces the text only while it still is `expected` (the same stored value).
  bool Clear(std::shared_ptr<const std::string> expected) {
    return v_.compare_exchange_strong(expected, std::make_shared<const std::string>());
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

class Selector final : public GroupAdapter, public SelectAble {
 public:
  Selector(GroupBasePtr base, std::string selected, bool disableUDP, std::string testUrl);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  bool SupportUDP() const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  std::string Now() override;
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, Ranges expected) override;

  void ForceSet(std::string name) override;
  awaitable<Result<void>> Set(std::string name) override;

 private:
  ProxyPtr selectedProxy(bool touch) const;

  bool disableUDP_;
  SharedText selected_;
  std::string testUrl_;
};

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option, Clock clock = {});

// The url-test group (type "url-test"; the class is named for the group, since URLTest is
// also the delay-test operation every group answers).
class URLTestGroup final : public GroupAdapter, public SelectAble {
 public:
  URLTestGroup(GroupBasePtr base, std::string testUrl, std::string expectedStatus, uint16_t tolerance,
               bool disableUDP, Clock clock);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  bool SupportUDP() const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  std::string Now() override;
  // Tests against the group's own URL; the caller's ranges are used.
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, Ranges expected) override;

  void ForceSet(std::string name) override;
  awaitable<Result<void>> Set(std::string name) override;

  // Resets the choice window, runs the group base's check, resets again.
  awaitable<void> healthCheck();

 private:
  ProxyPtr fast(bool touch) const;
  ProxyPtr compute(bool touch) const;
  GroupBase::HealthCheckAction action();

  SharedText selected_;
  std::string testUrl_;
  std::string expectedStatus_;
  uint16_t tolerance_;
  bool disableUDP_;
  mutable std::atomic<std::shared_ptr<constant::Proxy>> fastNode_;
  std::shared_ptr<common::singledo::Single<ProxyPtr>> fastSingle_;
};

// "empty fallback proxy not exist" without an empty-fallback proxy.
Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, uint16_t tolerance,
                                                 ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                                 Clock clock = {});

class Fallback final : public GroupAdapter, public SelectAble {
 public:
  Fallback(GroupBasePtr base, bool disableUDP, std::string testUrl, std::string expectedStatus);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  bool SupportUDP() const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  std::string Now() override;
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, Ranges expected) override;

  void ForceSet(std::string name) override;
  // A fixed member that is dead is tested (5 s at most) before Set returns.
  awaitable<Result<void>> Set(std::string name) override;

 private:
  ProxyPtr findAliveProxy(bool touch) const;

  bool disableUDP_;
  std::string testUrl_;
  mutable SharedText selected_;
  std::string expectedStatus_;
};

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers, Clock clock = {});

// The registrable domain of a host name (public suffix plus one label), or none.
std::optional<std::string> RegistrableDomain(const std::string& host);

// Jump Consistent Hash: a bucket in 0 to buckets-1.
int32_t jumpHash(uint64_t key, int32_t buckets);

class LoadBalance final : public GroupAdapter {
 public:
  enum class Strategy { RoundRobin, StickySessions, ConsistentHashing };
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  LoadBalance(GroupBasePtr base, Strategy strategy, bool inUser, bool disableUDP, std::string testUrl,
              std::string expectedStatus, WallClock wallClock);

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  bool SupportUDP() const override { return !disableUDP_; }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  // The first alive member: a strategy's choice depends on the connection, and asking must
  // not move its state.
  std::string Now() override;
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, Ranges expected) override;

  // The hashed keys, exposed for tests.
  std::string destKey(const Metadata* m) const;
  std::string srcDestKey(const Metadata* m) const;

 private:
  ProxyPtr choose(const Members& members, const Metadata* m, bool touch) const;
  ProxyPtr roundRobin(const Members& members, bool touch) const;
  ProxyPtr sticky(const Members& members, const Metadata* m) const;
  ProxyPtr consistent(const Members& members, const Metadata* m) const;
  bool alive(const ProxyPtr& p) const { return p->AliveForTestUrl(testUrl_); }

  Strategy strategy_;
  bool inUser_;
  bool disableUDP_;
  std::string testUrl_;
  std::string expectedStatus_;
  WallClock wallClock_;
  mutable std::mutex rrMu_;
  mutable size_t rrIndex_ = 0;
  std::unique_ptr<common::lru::LruCache<uint64_t, int>> lruCache_;
};

extern const Error errStrategy;  // "unsupported strategy"
extern const Error errHashKey;   // "unsupported hash-key"

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, std::string strategy,
                                                    std::string hashKey, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers, Clock clock = {},
                                                    LoadBalance::WallClock wallClock = {});

}  // namespace engine::adapter::outboundgroup
