#pragma once
// Proxy groups: outbounds that choose one member (a Proxy of one of their providers) per
// connection and dial through it. GroupBase holds what the four kinds share: identity, the
// filtered member list with its cache, the group delay test and the failure counter that
// starts a health check of the group's providers when dials keep failing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::outboundgroup {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;
using provider::ProxyProviderPtr;
using Ranges = common::utils::IntRanges<uint16_t>;
using Clock = std::function<SteadyTime()>;

// The engine-wide default test URL; the core replaces it before every configuration parse.
// Starts as a public URL that answers 204.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// How many member delay tests one group delay test runs at once: a test of thousands of
// members would otherwise open that many connections and record descriptor exhaustion as
// dead proxies.
inline constexpr size_t kGroupDelayBatch = 50;

// A member list as the groups read it: shared with the cache and other callers, never
// changed once made. Find gives the first member of a name without a scan.
class Members {
 public:
  explicit Members(std::vector<ProxyPtr> list);
  const std::vector<ProxyPtr>& List() const { return list_; }
  size_t Size() const { return list_.size(); }
  const ProxyPtr& operator[](size_t i) const { return list_[i]; }
  const ProxyPtr& Front() const { return list_.front(); }
  const std::vector<std::string>& Names() const { return names_; }
  // The first member with exactly this name, or null.
  const ProxyPtr* Find(std::string_view name) const;
  // The members' positions in name order, members of one name in list order; sorted on the
  // first call, so that every delay test of the list reads its answers out without a sort.
  const std::vector<uint32_t>& ByName() const;

 private:
  std::vector<ProxyPtr> list_;
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, size_t> index_;
  mutable std::once_flag by_name_once_;
  mutable std::vector<uint32_t> by_name_;
};
using MembersPtr = std::shared_ptr<const Members>;

// The map a group delay test answers: member name to delay in milliseconds.
using DelayMap = std::map<std::string, uint16_t>;

// What the rest of the engine sees of a group.
class ProxyGroup : public constant::ProxyAdapter {
 public:
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member a connection would use now, chosen without touching the providers.
  virtual std::string Now() = 0;
  virtual const std::vector<ProxyProviderPtr>& Providers() const = 0;
  virtual MembersPtr Proxies() = 0;
  virtual void Touch() = 0;
  virtual awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, Ranges expected) = 0;
};
using ProxyGroupPtr = std::shared_ptr<ProxyGroup>;

// Groups whose member the user fixes: select, url-test and fallback.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(std::string name) = 0;
  // "proxy not exist" when no current member has the name.
  virtual awaitable<Result<void>> Set(std::string name) = 0;
};

using provider::RegexpPtr;

// Splits at every backquote and compiles each part; an empty text gives no expressions, an
// empty part is an expression that matches everything.
Result<std::vector<RegexpPtr>> CompileFilters(std::string_view text);

struct GroupBaseOption {
  std::string Name;
  AdapterType Type = AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int TestTimeout = 0;     // milliseconds; 0 (or less) means 5000
  int MaxFailedTimes = 0;  // 0 (or less) means 5
  ProxyPtr EmptyFallback;
  std::vector<ProxyProviderPtr> Providers;
  Clock clock;  // the failure window's time source; empty: the steady clock
};

class GroupBase : public std::enable_shared_from_this<GroupBase> {
 public:
  // A health-check action: the group base's own, or the url-test group's.
  using HealthCheckAction = std::function<awaitable<void>()>;

  // Fails with "<name>: invalid filter regex: ..." (or excludeFilter) when an expression
  // does not compile.
  static Result<std::shared_ptr<GroupBase>> New(GroupBaseOption opt);
  ~GroupBase();

  const std::string& Name() const { return name_; }
  AdapterType Type() const { return type_; }
  std::string Id() const { return id_.String(); }
  bool Hidden() const { return hidden_; }
  const std::string& Icon() const { return icon_; }
  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }
  const ProxyPtr& EmptyFallback() const { return emptyFallback_; }

  // The filtered member list; never empty (the empty fallback alone when nothing is left).
  MembersPtr GetProxies(bool touch);
  void Touch();
  // Delay test of every member, at most kGroupDelayBatch at once; "get delay: all proxies
  // timeout" when none answered.
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, Ranges expected);

  // Counts a failed dial through a member, in a task of its own.
  void onDialFailed(AdapterType memberType, Error err, HealthCheckAction healthCheck);
  // A dial that turned out to work resets the count, unless this group's check runs.
  void onDialSucceeded();
  // Runs every provider's health check at once and waits for all; returns at once when a
  // check of this group already runs.
  awaitable<void> healthCheck();
  HealthCheckAction BaseHealthCheck();

  // Dial with failure accounting, shared by fallback, url-test and load-balance: the group's
  // name joins the chain, failures are counted, and a connection whose handshake rides on
  // its first write reports that write instead.
  awaitable<Result<constant::ConnPtr>> DialThrough(Context ctx, MetadataPtr metadata, ProxyPtr member,
                                                   std::shared_ptr<const constant::ProxyAdapter> group,
                                                   HealthCheckAction healthCheck);

  // For tests: the state of the failure counter.
  int FailedTimes() const { return failedTimes_.load(); }
  bool FailedTesting() const { return failedTesting_.load(); }

 private:
  explicit GroupBase(GroupBaseOption& opt);
  awaitable<void> countFailure(Error err, HealthCheckAction healthCheck);
  MembersPtr compute(const std::vector<uint32_t>& versions);

  std::string name_;
  AdapterType type_;
  common::utils::UUID id_;
  bool hidden_;
  std::string icon_;
  std::vector<RegexpPtr> filterRegs_;
  std::vector<RegexpPtr> excludeFilterRegs_;
  std::vector<std::string> excludeTypeArray_;  // empty: no exclusion
  std::vector<ProxyProviderPtr> providers_;
  AsyncMutex failedTestMux_;
  std::atomic<int> failedTimes_{0};
  SteadyTime failedTime_{};
  std::atomic<bool> failedTesting_{false};
  std::chrono::milliseconds testTimeout_;
  int maxFailedTimes_;
  ProxyPtr emptyFallback_;
  Clock clock_;
  // The tasks of counted failures end with the group.
  Context ctx_;
  CancelFunc cancel_;

  std::mutex getProxiesMutex_;
  std::vector<uint32_t> providerVersions_;
  MembersPtr providerProxies_;
};
using GroupBasePtr = std::shared_ptr<GroupBase>;

// The options every group kind reads (the "group" decoder's record).
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  int MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
};

// The group base of a kind's common options.
Result<GroupBasePtr> NewGroupBaseFrom(const GroupCommonOption& option, AdapterType type, ProxyPtr emptyFallback,
                                      std::vector<ProxyProviderPtr> providers, Clock clock = {});

// The JSON form of a group, keys in byte order; the kinds leave out what they do not have.
struct GroupJSON {
  const std::string* expectedStatus = nullptr;
  const std::string* fixed = nullptr;
  const std::string* now = nullptr;
  std::string testUrl;
  std::string_view type;
};
std::string MarshalGroup(const GroupBase& base, const Members& members, const GroupJSON& fields);

// The outbound-base answers groups give unchanged.
class GroupAdapter : public ProxyGroup, public std::enable_shared_from_this<GroupAdapter> {
 public:
  explicit GroupAdapter(GroupBasePtr base) : base_(std::move(base)) {}
  std::string Addr() const override { return {}; }
  Result<void> Close() override { return Ok(); }
  std::string Name() const override { return base_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return base_->Type(); }
  bool Hidden() const override { return base_->Hidden(); }
  std::string Icon() const override { return base_->Icon(); }
  const std::vector<ProxyProviderPtr>& Providers() const override { return base_->Providers(); }
  MembersPtr Proxies() override { return base_->GetProxies(false); }
  void Touch() override { base_->Touch(); }
  const GroupBasePtr& base() const { return base_; }

 protected:
  GroupBasePtr base_;
};

}  // namespace engine::adapter::outboundgroup
