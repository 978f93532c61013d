/*
 * Picks one member of a group for each connection, by round robin, by a hash of the destination,
 * or by a remembered hash of source and destination. DialContext, ListenPacketContext, Unwrap and
 * IsL3Protocol take the current member list from base_ and pass it to choose, which hands it to
 * the strategy fixed at construction. The hashing strategies turn a text key into a number with
 * KeyHash and into a list index with jumpHash. When a strategy's search finds no alive member, it
 * returns the first one. Between calls only the round-robin index, guarded by rrMu_, and the
 * sticky map change.
 */
#include <libpsl.h>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/common/maphash/maphash.h"

namespace engine::adapter::outboundgroup {

const Error errStrategy = NewError("unsupported strategy");
const Error errHashKey = NewError("unsupported hash-key");

namespace loadbalance_detail {

// Entries of the sticky-session map, and how long one lives after it was written.
constexpr int64_t kStickySize = 1000;
constexpr int64_t kStickyAge = 600;
// The placeholder for a connection without a source address.
constexpr std::string_view kNoSource = "invalid IP";

// One seed per process: the mapping of keys to members holds within one run only.
uint64_t KeyHash(std::string_view key) {
  static const uint64_t seed = common::maphash::MakeSeed();
  return common::maphash::Bytes(seed, key.data(), key.size());
}

const psl_ctx_t* PSL() {
  // Loaded on first use and kept for the life of the process, so it is never freed. It stays null
  // if neither source gives a list, which RegistrableDomain turns into no domain.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

int64_t UnixNanos(const LoadBalance::WallClock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
}

}  // namespace loadbalance_detail

std::optional<std::string> RegistrableDomain(const std::string& host) {
  const psl_ctx_t* ctx = loadbalance_detail::PSL();
  if (ctx == nullptr || host.empty()) return std::nullopt;
  const char* d = psl_registrable_domain(ctx, host.c_str());
  if (d == nullptr) return std::nullopt;
  return std::string(d);
}

// Jump consistent hash: each round jumps to a higher bucket, and the last one below buckets wins.
// Going from n to n + 1 buckets either leaves a key in place or moves it to bucket n. With key 0
// the first round makes key 1, so j becomes 2^31, past every int32_t count, and the result is 0.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The divisor is at most 2^31, so j grows every round and the loop ends. j can far exceed 32
    // bits, hence int64_t.
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t(1) << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

LoadBalance::LoadBalance(GroupBasePtr base, Strategy strategy, bool inUser, bool disableUDP, std::string testUrl,
                         std::string expectedStatus, WallClock wallClock)
    : GroupAdapter(std::move(base)),
      strategy_(strategy),
      inUser_(inUser),
      disableUDP_(disableUDP),
      testUrl_(std::move(testUrl)),
      expectedStatus_(std::move(expectedStatus)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock([] { return std::chrono::system_clock::now(); })) {
  // Only this strategy gets a map, and sticky uses it unchecked. The map and the hash salt share
  // one clock, so a test can move both together.
  if (strategy_ == Strategy::StickySessions) {
    lruCache_ = std::make_unique<common::lru::LruCache<uint64_t, int>>(
        common::lru::WithSize(loadbalance_detail::kStickySize), common::lru::WithAge(loadbalance_detail::kStickyAge),
        common::lru::WithClock(wallClock_));
  }
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, std::string strategy,
                                                    std::string hashKey, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers, Clock clock,
                                                    LoadBalance::WallClock wallClock) {
  // The hash key is examined before the strategy, so when both are unknown the error is about the
  // hash key.
  bool inUser = false;
  if (hashKey == "in-user") {
    inUser = true;
  } else if (!hashKey.empty()) {
    return Errorf("%w: %s", errHashKey, hashKey);
  }
  LoadBalance::Strategy s;
  if (strategy == "round-robin") {
    if (!hashKey.empty()) return Errorf("%w: %s", errHashKey, "round-robin does not hash");
    s = LoadBalance::Strategy::RoundRobin;
  } else if (strategy == "sticky-sessions") {
    s = LoadBalance::Strategy::StickySessions;
  } else if (strategy == "consistent-hashing" || strategy.empty()) {
    s = LoadBalance::Strategy::ConsistentHashing;
  } else {
    return Errorf("%w: %s", errStrategy, strategy);
  }
  auto base = NewGroupBaseFrom(option, AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers),
                               std::move(clock));
  if (!base) return base.error();
  return std::make_shared<LoadBalance>(std::move(*base), s, inUser, option.DisableUDP, option.URL,
                                       option.ExpectedStatus, std::move(wallClock));
}

namespace loadbalance_detail {

// Subdomains of one registrable domain share a key, and so a member. A host with no such domain
// falls back to the destination address; with neither, the key is empty and all such connections
// hash alike.
std::string PlainDestKey(const Metadata& m) {
  if (!m.Host.empty()) {
    if (IP::Parse(m.Host)) return m.Host;
    if (auto d = RegistrableDomain(m.Host)) return std::move(*d);
  }
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return {};
}

}  // namespace loadbalance_detail

std::string LoadBalance::destKey(const Metadata* m) const {
  if (m == nullptr) return {};
  // A connection without a user name falls through to the destination key.
  if (inUser_ && !m->InUser.empty()) return m->InUser;
  return loadbalance_detail::PlainDestKey(*m);
}

std::string LoadBalance::srcDestKey(const Metadata* m) const {
  if (m == nullptr) return {};
  if (inUser_ && !m->InUser.empty()) return m->InUser;
  std::string key = m->SrcIP.IsValid() ? m->SrcIP.String() : std::string(loadbalance_detail::kNoSource);
  key += loadbalance_detail::PlainDestKey(*m);
  return key;
}

ProxyPtr LoadBalance::consistent(const Members& ms, const Metadata* m) const {
  uint64_t h = loadbalance_detail::KeyHash(destKey(m));
  const auto n = static_cast<int32_t>(ms.Size());
  // Up to five neighbouring hashes are tried, then the list in order. A key keeps its member while
  // that member is alive and the list is unchanged.
  for (int i = 0; i < 5; i++, h++) {
    const ProxyPtr& p = ms[static_cast<size_t>(jumpHash(h, n))];
    if (alive(p)) return p;
  }
  for (const auto& p : ms.List()) {
    if (alive(p)) return p;
  }
  return ms.Front();
}

ProxyPtr LoadBalance::sticky(const Members& ms, const Metadata* m) const {
  const uint64_t h = loadbalance_detail::KeyHash(srcDestKey(m));
  const auto n = static_cast<int32_t>(ms.Size());
  auto [stored, found] = lruCache_->Get(h);
  // The map holds an index, not a member, so one stored before the list shrank may be out of
  // range: 7 is dropped when 5 members remain.
  const bool usable = found && stored < n;
  int idx = usable ? stored
                   : jumpHash(h + static_cast<uint64_t>(loadbalance_detail::UnixNanos(wallClock_)), n);
  for (int attempt = 1; attempt < 5; attempt++) {
    const ProxyPtr& p = ms[static_cast<size_t>(idx)];
    if (alive(p)) {
      // An entry in use is not rewritten, so it expires a fixed time after it was made.
      if (!usable || idx != stored) lruCache_->Set(h, idx);
      return p;
    }
    // The clock is read again so that the retry can land on another index. There are four tries in
    // all.
    idx = jumpHash(h + static_cast<uint64_t>(loadbalance_detail::UnixNanos(wallClock_)), n);
  }
  // Index 0 is remembered too, so later connections with this key start from the first member
  // until the entry expires.
  lruCache_->Set(h, 0);
  return ms.Front();
}

ProxyPtr LoadBalance::roundRobin(const Members& ms, bool touch) const {
  std::lock_guard lk(rrMu_);
  const size_t n = ms.Size();
  for (size_t i = 0; i < n; i++) {
    const ProxyPtr& p = ms[(rrIndex_ + i) % n];
    if (alive(p)) {
      // The next search starts after the member taken. With A and C alive and B dead, A sets the
      // index to 1; then B is skipped, C is taken and the index returns to 0.
      if (touch) rrIndex_ = (rrIndex_ + i + 1) % n;
      return p;
    }
  }
  return ms.Front();
}

// Only round robin heeds touch; sticky may write its entry either way.
ProxyPtr LoadBalance::choose(const Members& ms, const Metadata* m, bool touch) const {
  switch (strategy_) {
    case Strategy::RoundRobin:
      return roundRobin(ms, touch);
    case Strategy::StickySessions:
      return sticky(ms, m);
    case Strategy::ConsistentHashing:
      break;
  }
  return consistent(ms, m);
}

awaitable<Result<constant::ConnPtr>> LoadBalance::DialContext(Context ctx, MetadataPtr metadata) {
  // Holds the group alive while the dial is suspended.
  auto self = shared_from_this();
  MembersPtr ms = base_->GetProxies(true);
  ProxyPtr p = choose(*ms, metadata.get(), true);
  co_return co_await base_->DialThrough(ctx, metadata, p, self, base_->BaseHealthCheck());
}

awaitable<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  MembersPtr ms = base_->GetProxies(true);
  ProxyPtr p = choose(*ms, metadata.get(), true);
  auto pc = co_await p->ListenPacketContext(ctx, metadata);
  // Only a successful connection gets the group in its chain; an error goes back unchanged.
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool LoadBalance::IsL3Protocol(const Metadata& metadata) const {
  MembersPtr ms = base_->GetProxies(false);
  return choose(*ms, &metadata, false)->IsL3Protocol(metadata);
}

ProxyPtr LoadBalance::Unwrap(const Metadata& metadata, bool touch) {
  MembersPtr ms = base_->GetProxies(touch);
  return choose(*ms, &metadata, touch);
}

// There is no connection to hash here, so this names the first alive member whatever the strategy.
std::string LoadBalance::Now() {
  MembersPtr ms = base_->GetProxies(false);
  for (const auto& p : ms->List()) {
    if (alive(p)) return p->Name();
  }
  return ms->Front()->Name();
}

awaitable<Result<DelayMap>> LoadBalance::URLTest(Context ctx, std::string url, Ranges expected) {
  // The local copy keeps the base alive during the test, even if the group goes away.
  auto base = base_;
  co_return co_await base->URLTest(ctx, std::move(url), std::move(expected));
}

Result<std::string> LoadBalance::MarshalJSON() const {
  MembersPtr ms = base_->GetProxies(false);
  GroupJSON f;
  f.expectedStatus = &expectedStatus_;
  f.testUrl = testUrl_;
  f.type = "LoadBalance";
  return MarshalGroup(*base_, *ms, f);
}

}  // namespace engine::adapter::outboundgroup
