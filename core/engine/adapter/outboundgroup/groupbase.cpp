/*
 * Proxy groups get their member lists, delay tests and failure accounting here. GetProxies gathers
 * the providers' members, runs them through the filters and exclusions, and caches the resulting
 * Members snapshot until a provider's version changes. URLTest works on such a snapshot with a
 * bounded set of workers sharing one state record. DialThrough dials the chosen member and reports
 * failures to a counter, which starts a health check of the providers once enough of them fall
 * within one time window. The failure counter and the checks share two atomics, a coroutine mutex
 * and the group's own context, which is cancelled on destruction.
 */
#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/callback/callback.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/http/http.h"
#include "core/engine/constant/delay.h"
#include "core/engine/constant/types.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outboundgroup {

namespace groupbase_detail {

// The static is built on first use, so a caller that runs during program start still finds the
// initial URL. Readers and writers swap a whole shared string, so a load sees either the old or
// the new URL and never a mix.
std::atomic<std::shared_ptr<const std::string>>& DefaultURLCell() {
  static std::atomic<std::shared_ptr<const std::string>> cell{
      std::make_shared<const std::string>(constant::DefaultDelayTestUrl)};
  return cell;
}

// A proxied stream whose first write reports to the group: the callback layer carries the
// bytes, the chains stay those of the member's connection.
class FirstWriteReportConn final : public common::buf::ForwardingConn<engine::Conn, constant::Conn> {
 public:
  FirstWriteReportConn(engine::ConnPtr callbackLayer, constant::ConnPtr proxied)
      : ForwardingConn(std::move(callbackLayer)), proxied_(std::move(proxied)) {}
  void AppendToChains(const constant::ProxyAdapter& a) override { proxied_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return proxied_->Chains(); }
  const constant::Chain& ProviderChains() const override { return proxied_->ProviderChains(); }
  std::string RemoteDestination() const override { return proxied_->RemoteDestination(); }

 private:
  // Held beside the callback layer because that layer is passed as a plain engine::Conn, while the
  // chain and destination answers need the constant::Conn interface.
  constant::ConnPtr proxied_;
};

bool ContainsFold(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (common::structure::internal::EqualFold(e, s)) return true;
  }
  return false;
}

bool MatchesAny(const std::vector<RegexpPtr>& regs, std::string_view name) {
  for (const auto& r : regs) {
    if (r->MatchString(name)) return true;
  }
  return false;
}

// Keeps `wg` alive in the spawned task; Done runs whatever the check did.
awaitable<void> RunProviderCheck(ProxyProviderPtr p, std::shared_ptr<WaitGroup> wg) {
  co_await p->HealthCheck();
  wg->Done();
}

struct DelayTestState {
  MembersPtr members;
  // The context for members that dial the tested socket themselves.
  Context own_socket_ctx;
  std::string url;
  Ranges expected;
  // Cursor shared by the workers; it only grows, so each position is handed out once.
  size_t next = 0;
  // Each member's delay and the place of its answer among all answers (0 for none), kept by
  // the member's position: the map is made once at the end, in name order, rather than
  // searched on every answer while the connections of the test are in flight.
  struct Answer {
    uint32_t order = 0;
    uint16_t delay = 0;
  };
  std::vector<Answer> answers;
  // Counts successful answers only. Its running value also becomes the order of each answer, so
  // the first one gets 1 and 0 stays free to mean none.
  uint32_t answered = 0;
  WaitGroup wg;
};

// One of at most kGroupDelayBatch workers; each takes the next untested member.
awaitable<void> DelayTestWorker(Context ctx, std::shared_ptr<DelayTestState> st) {
  while (st->next < st->members->Size()) {
    // No suspension lies between the bound check and this increment, so workers that take turns at
    // co_await cannot pick the same member.
    const size_t i = st->next++;
    const ProxyPtr& p = (*st->members)[i];
    auto r = co_await p->URLTest(OwnsTestSocket(p->Type()) ? st->own_socket_ctx : ctx, st->url, st->expected);
    // A failed test leaves the slot at order 0, which DelaysByName skips; the member is then
    // absent from the result rather than listed with a delay of 0.
    if (r) st->answers[i] = {++st->answered, *r};
  }
  st->wg.Done();
}

// The answers by name; of two members with one name the later answer counts.
DelayMap DelaysByName(const Members& members, const std::vector<DelayTestState::Answer>& answers) {
  // For members B, A, B with answers {1, 80}, {2, 50}, {3, 120}, the name order is positions 1, 0,
  // 2. The first run gives A 50; the second holds both B entries and keeps order 3, so B gets 120.
  const auto& names = members.Names();
  const auto& order = members.ByName();
  DelayMap out;
  for (size_t at = 0; at < order.size();) {
    // The members of one name are next to each other in name order.
    size_t end = at + 1;
    while (end < order.size() && names[order[end]] == names[order[at]]) end++;
    const DelayTestState::Answer* last = nullptr;
    for (size_t k = at; k < end; k++) {
      const auto& a = answers[order[k]];
      if (a.order != 0 && (!last || a.order > last->order)) last = &a;
    }
    // Names come up in ascending order, so the end of the map is the right hint and the insertion
    // needs no search.
    if (last) out.emplace_hint(out.end(), names[order[at]], last->delay);
    at = end;
  }
  return out;
}

}  // namespace groupbase_detail

// The order of the parts is kept, because compute ranks members by the first expression they
// match. "HK`JP`" gives three expressions, the last one empty: HK members come first, then JP
// members, then the rest.
Result<std::vector<RegexpPtr>> CompileFilters(std::string_view text) {
  std::vector<RegexpPtr> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t at = text.find('`', start);
    std::string_view part = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    auto re = provider::Regexp::Compile(part);
    if (!re) return Errorf("`%s`: %w", std::string(part), re.error());
    out.push_back(*re);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The calls below are already in key order, so a new key has to be inserted at its sorted place.
// Null optional fields are left out altogether, while a null empty fallback is written as an empty
// string.
std::string MarshalGroup(const GroupBase& base, const Members& members, const GroupJSON& fields) {
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("all");
  w.BeginArray();
  for (const auto& n : members.Names()) w.String(n);
  w.EndArray();
  w.Key("emptyFallback");
  w.String(base.EmptyFallback() ? base.EmptyFallback()->Name() : std::string());
  if (fields.expectedStatus) {
    w.Key("expectedStatus");
    w.String(*fields.expectedStatus);
  }
  if (fields.fixed) {
    w.Key("fixed");
    w.String(*fields.fixed);
  }
  w.Key("hidden");
  w.Bool(base.Hidden());
  w.Key("icon");
  w.String(base.Icon());
  if (fields.now) {
    w.Key("now");
    w.String(*fields.now);
  }
  w.Key("testUrl");
  w.String(fields.testUrl);
  w.Key("type");
  w.String(fields.type);
  w.EndObject();
  return w.Take();
}

std::string DefaultTestURL() { return *groupbase_detail::DefaultURLCell().load(); }
void SetDefaultTestURL(std::string url) {
  groupbase_detail::DefaultURLCell().store(std::make_shared<const std::string>(std::move(url)));
}

// The list must hold no null, since each member is asked for its name here. The index keys are
// views into names_, so names_ must not change after this point. try_emplace keeps the first
// position when a name repeats.
Members::Members(std::vector<ProxyPtr> list) : list_(std::move(list)) {
  names_.reserve(list_.size());
  for (const auto& p : list_) names_.push_back(p->Name());
  index_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); i++) index_.try_emplace(names_[i], i);
}

const ProxyPtr* Members::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &list_[it->second];
}

const std::vector<uint32_t>& Members::ByName() const {
  // The object is shared as const between callers, so call_once lets several of them ask for the
  // order at the same time while one does the sort. The stable sort is what keeps members of one
  // name in list order.
  std::call_once(by_name_once_, [this] {
    by_name_.resize(names_.size());
    for (size_t i = 0; i < by_name_.size(); i++) by_name_[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_name_.begin(), by_name_.end(), [this](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
  });
  return by_name_;
}

// Moves the strings, providers, fallback and clock out of opt, so the caller must be done with
// those fields. The filters and excluded types are not set here; New fills them in afterwards.
GroupBase::GroupBase(GroupBaseOption& opt)
    : name_(std::move(opt.Name)),
      type_(opt.Type),
      id_(common::utils::NewUUIDV4()),
      hidden_(opt.Hidden),
      icon_(std::move(opt.Icon)),
      providers_(std::move(opt.Providers)),
      // A negative value from the configuration counts as unset, like 0.
      testTimeout_(opt.TestTimeout <= 0 ? 5000 : opt.TestTimeout),
      maxFailedTimes_(opt.MaxFailedTimes <= 0 ? 5 : opt.MaxFailedTimes),
      emptyFallback_(std::move(opt.EmptyFallback)),
      clock_(opt.clock ? std::move(opt.clock) : Clock([] { return SteadyClock::now(); })) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Failure counting and provider checks are spawned under this context, so cancelling it tells them
// to stop.
GroupBase::~GroupBase() {
  if (cancel_) cancel_();
}

Result<GroupBasePtr> GroupBase::New(GroupBaseOption opt) {
  std::vector<std::string> excludeTypes;
  // Parts are taken as written, without trimming: "a| b" gives "a" and " b", and the second would
  // not match a type named "b".
  if (!opt.ExcludeType.empty()) {
    size_t start = 0;
    while (true) {
      size_t at = opt.ExcludeType.find('|', start);
      excludeTypes.push_back(opt.ExcludeType.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  auto excl = CompileFilters(opt.ExcludeFilter);
  if (!excl) return Errorf("%s: invalid excludeFilter regex: %w", opt.Name, excl.error());
  auto filt = CompileFilters(opt.Filter);
  if (!filt) return Errorf("%s: invalid filter regex: %w", opt.Name, filt.error());
  // Has to follow both filter checks: the constructor moves the name out of opt, and the error
  // messages above still need it.
  GroupBasePtr g(new GroupBase(opt));
  g->excludeTypeArray_ = std::move(excludeTypes);
  g->excludeFilterRegs_ = std::move(*excl);
  g->filterRegs_ = std::move(*filt);
  return g;
}

Result<GroupBasePtr> NewGroupBaseFrom(const GroupCommonOption& option, AdapterType type, ProxyPtr emptyFallback,
                                      std::vector<ProxyProviderPtr> providers, Clock clock) {
  GroupBaseOption o;
  o.Name = option.Name;
  o.Type = type;
  o.Hidden = option.Hidden;
  o.Icon = option.Icon;
  o.Filter = option.Filter;
  o.ExcludeFilter = option.ExcludeFilter;
  o.ExcludeType = option.ExcludeType;
  o.TestTimeout = option.TestTimeout;
  o.MaxFailedTimes = option.MaxFailedTimes;
  o.EmptyFallback = std::move(emptyFallback);
  o.Providers = std::move(providers);
  o.clock = std::move(clock);
  return GroupBase::New(std::move(o));
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

MembersPtr GroupBase::GetProxies(bool touch) {
  // Versions are read before the lock; a dial through a group with a few providers
  // allocates nothing here.
  std::array<uint32_t, 8> small{};
  // Used only for more than 8 providers; up to 8 versions fit in the array on the stack.
  std::vector<uint32_t> large;
  const size_t n = providers_.size();
  if (n > small.size()) large.resize(n);
  uint32_t* versions = n > small.size() ? large.data() : small.data();
  for (size_t i = 0; i < n; i++) {
    if (touch) providers_[i]->Touch();
    versions[i] = providers_[i]->Version();
  }
  // Guards the cached list together with its versions. It stays held through compute, so callers
  // that miss the cache at the same time build the list one after another.
  std::lock_guard lk(getProxiesMutex_);
  if (providerProxies_ && providerVersions_.size() == n &&
      std::equal(providerVersions_.begin(), providerVersions_.end(), versions)) {
    return providerProxies_;
  }
  std::vector<uint32_t> vs(versions, versions + n);
  return compute(vs);
}

// Runs with getProxiesMutex_ held. The versions were read before the lists are fetched here, so an
// update in between stores a newer list under an older version. The next call then sees a mismatch
// and rebuilds; reading the versions after the lists could keep an outdated list cached.
MembersPtr GroupBase::compute(const std::vector<uint32_t>& versions) {
  using groupbase_detail::MatchesAny;
  std::vector<ProxyPtr> cands;
  if (filterRegs_.empty()) {
    for (const auto& pd : providers_) {
      auto ps = pd->Proxies();
      cands.insert(cands.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& pd : providers_) {
      auto ps = pd->Proxies();
      // Members of a compatible provider skip the filter, though the exclusions further down still
      // apply to them.
      if (pd->VehicleType() == provider::VehicleType::Compatible) {
        cands.insert(cands.end(), ps.begin(), ps.end());
        continue;
      }
      std::unordered_set<std::string> taken;
      // Expressions form the outer loop, so members are ranked by expression first and list
      // position second. A name is taken once per provider, but two providers may still both
      // contribute it.
      for (const auto& re : filterRegs_) {
        for (const auto& p : ps) {
          std::string name = p->Name();
          if (!re->MatchString(name) || taken.count(name)) continue;
          taken.insert(std::move(name));
          cands.push_back(p);
        }
      }
    }
  }

  // The loop above ranks members within one provider only, so several providers need a second
  // pass. With filter "HK`JP" and providers {HK-1, JP-1} and {HK-2}, the candidates arrive as
  // HK-1, JP-1, HK-2 and leave as HK-1, HK-2, JP-1. This pass also drops names repeated across
  // providers.
  if (providers_.size() >= 2 && filterRegs_.size() >= 2) {
    std::vector<ProxyPtr> ordered;
    std::unordered_set<std::string> taken;
    for (const auto& re : filterRegs_) {
      for (const auto& p : cands) {
        std::string name = p->Name();
        if (taken.count(name) || !re->MatchString(name)) continue;
        taken.insert(std::move(name));
        ordered.push_back(p);
      }
    }
    // Appends the members no expression matched, which are those that came from compatible
    // providers.
    for (const auto& p : cands) {
      if (taken.insert(p->Name()).second) ordered.push_back(p);
    }
    cands = std::move(ordered);
  }

  // Exclusions come last, so they also remove members that the filters accepted.
  if (!excludeFilterRegs_.empty()) {
    std::erase_if(cands, [&](const ProxyPtr& p) { return MatchesAny(excludeFilterRegs_, p->Name()); });
  }
  if (!excludeTypeArray_.empty()) {
    std::erase_if(cands, [&](const ProxyPtr& p) {
      return groupbase_detail::ContainsFold(excludeTypeArray_, constant::ToString(p->Type()));
    });
  }

  if (cands.empty()) {
    // Not cached: the next call looks at the providers again.
    return std::make_shared<const Members>(std::vector<ProxyPtr>{emptyFallback_});
  }
  providerProxies_ = std::make_shared<const Members>(std::move(cands));
  providerVersions_ = versions;
  return providerProxies_;
}

awaitable<Result<DelayMap>> GroupBase::URLTest(Context ctx, std::string url, Ranges expected) {
  auto st = std::make_shared<groupbase_detail::DelayTestState>();
  // The snapshot stays fixed for the whole test, so positions in answers keep matching members
  // even if a provider updates meanwhile.
  st->members = GetProxies(false);
  st->url = std::move(url);
  st->expected = std::move(expected);
  // Each member's test writes its request at once; marked here once for all of them.
  ctx = WithValue(ctx, component::dialer::kSendsAtOnceKey, true);
  // The members' requests that end with the test share a registration with its context.
  st->own_socket_ctx = component::http::WithSharedHeadCloser(WithTestSocketMarks(ctx, true, st->url));
  // Done after own_socket_ctx was derived, so each of the two contexts is wrapped exactly once.
  ctx = component::http::WithSharedHeadCloser(ctx);
  // The member list is never empty, so at least one worker starts. With 120 members, 50 workers
  // start and take the other 70 as they become free.
  const size_t workers = std::min(kGroupDelayBatch, st->members->Size());
  // Sized before any worker starts, because workers write to their slots by index.
  st->answers.resize(st->members->Size());
  st->wg.Add(static_cast<int>(workers));
  for (size_t i = 0; i < workers; i++) Spawn(ctx, groupbase_detail::DelayTestWorker(ctx, st));
  co_await st->wg.Wait();
  if (st->answered == 0) co_return NewError("get delay: all proxies timeout");
  DelayMap result = groupbase_detail::DelaysByName(*st->members, st->answers);
  co_return result;
}

// Failures through the types listed here never count towards a health check, nor does an operation
// the member does not support. Other failures are counted in a spawned task, so the dial can
// return its error without waiting for the mutex or a check.
void GroupBase::onDialFailed(AdapterType memberType, Error err, HealthCheckAction healthCheck) {
  switch (memberType) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return;
    default:
      break;
  }
  if (Is(err, outbound::ErrNoSupport)) return;
  Spawn(ctx_, countFailure(std::move(err), std::move(healthCheck)));
}

void GroupBase::onDialSucceeded() {
  if (!failedTesting_.load()) failedTimes_.store(0);
}

awaitable<void> GroupBase::countFailure(Error err, HealthCheckAction healthCheck) {
  // Keeps the group alive across the suspensions below.
  auto self = shared_from_this();
  // A refused connection starts the check at once, without touching the count or waiting for the
  // mutex.
  if (err.Message().find("connection refused") != std::string::npos) {
    co_await healthCheck();
    co_return;
  }
  // A check of this group is running and resets the count when it ends; queueing behind
  // it would only hold tasks for as long as the check takes.
  if (failedTesting_.load()) co_return;
  auto guard = co_await failedTestMux_.Lock(ctx_);
  // Checked again because a health check may have started while this task waited for the lock.
  if (!guard || failedTesting_.load()) co_return;
  // With a 5000 ms timeout and a limit of 5, failures at 0, 1, 2, 3 and 4 s bring the count to 5
  // and start a check. The window runs from the first failure and does not slide: a failure at 6 s
  // instead clears the count without being counted itself, and the next one opens a new window.
  const int before = failedTimes_.fetch_add(1);
  if (before == 0) {
    log::Debugln("ProxyGroup: %s first failed", name_);
    failedTime_ = clock_();
    co_return;
  }
  if (clock_() - failedTime_ > testTimeout_) {
    failedTimes_.store(0);
    co_return;
  }
  const int count = before + 1;
  log::Debugln("ProxyGroup: %s failed count: %d", name_, count);
  if (count >= maxFailedTimes_) {
    log::Warnln("because %s failed multiple times, activate health check", name_);
    // The mutex is still held here, so failures already queued for it are handled only after the
    // check returns.
    co_await healthCheck();
  }
}

awaitable<void> GroupBase::healthCheck() {
  auto self = shared_from_this();
  bool idle = false;
  // The exchange lets one caller through and turns the others away. The mutex in countFailure is
  // not enough for this, since the path for refused connections calls in without it.
  if (!failedTesting_.compare_exchange_strong(idle, true)) co_return;
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(static_cast<int>(providers_.size()));
  for (const auto& p : providers_) Spawn(ctx_, groupbase_detail::RunProviderCheck(p, wg));
  co_await wg->Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

GroupBase::HealthCheckAction GroupBase::BaseHealthCheck() {
  // The action holds the group weakly, so storing it does not prolong the group's life; once the
  // group is gone, calling it does nothing.
  std::weak_ptr<GroupBase> weak = weak_from_this();
  return [weak]() -> awaitable<void> {
    auto self = weak.lock();
    if (self) co_await self->healthCheck();
  };
}

awaitable<Result<constant::ConnPtr>> GroupBase::DialThrough(Context ctx, MetadataPtr metadata, ProxyPtr member,
                                                            std::shared_ptr<const constant::ProxyAdapter> group,
                                                            HealthCheckAction healthCheck) {
  auto self = shared_from_this();
  const AdapterType memberType = member->Type();
  auto c = co_await member->DialContext(ctx, metadata);
  if (!c) {
    // Only starts the accounting; the caller gets the member's own error back unchanged.
    onDialFailed(memberType, c.error(), healthCheck);
    co_return c.error();
  }
  (*c)->AppendToChains(*group);
  // A connection without a pending handshake is returned as it is, and the failure count is left
  // alone.
  if (!common::net::NeedHandshake(*c)) co_return c;
  // The connection may outlive the group, so the callback holds it weakly and drops the report
  // when the group no longer exists.
  std::weak_ptr<GroupBase> weak = self;
  auto report = [weak, memberType, healthCheck](Error err) {
    auto g = weak.lock();
    if (!g) return;
    if (err) {
      g->onDialFailed(memberType, err, healthCheck);
    } else {
      g->onDialSucceeded();
    }
  };
  engine::ConnPtr layer = common::callback::NewFirstWriteCallBackConn(*c, std::move(report));
  // The member's connection is passed twice: wrapped in the callback layer for the bytes, and
  // directly for its chains, which already include this group.
  co_return constant::ConnPtr(std::make_shared<groupbase_detail::FirstWriteReportConn>(std::move(layer), *c));
}

}  // namespace engine::adapter::outboundgroup
