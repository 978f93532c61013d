/*
 * Implements two groups that choose a member by test results: one takes the lowest delay but holds
 * on to its pick within a tolerance, the other takes the first alive member in list order. Both
 * prefer a fixed name while its member is alive. The first group shares a pick for a ten-second
 * window through fastSingle_, so its setters and its health check reset that window; the second
 * scans the list on each call and has nothing to reset. Both hand DialThrough a health check
 * action along with the chosen member.
 */
#include "core/engine/adapter/outboundgroup/groups.h"

namespace engine::adapter::outboundgroup {

namespace urltest_detail {

// The choice window of a url-test group.
constexpr auto kFastWindow = std::chrono::seconds(10);
// The time limit of the test a fallback Set runs on a dead member.
constexpr auto kSetTestTimeout = std::chrono::seconds(5);

// The keys url-test and fallback groups write.
std::string MarshalTestGroup(const GroupBase& base, const Members& ms, const std::string& expectedStatus,
                             const std::string& fixed, const std::string& now, const std::string& testUrl,
                             std::string_view type) {
  GroupJSON f;
  // The record keeps addresses, not copies. The three texts belong to the caller's full expression
  // and so outlive the MarshalGroup call.
  f.expectedStatus = &expectedStatus;
  f.fixed = &fixed;
  f.now = &now;
  f.testUrl = testUrl;
  f.type = type;
  return MarshalGroup(base, ms, f);
}

}  // namespace urltest_detail

// ---- url-test ----

URLTestGroup::URLTestGroup(GroupBasePtr base, std::string testUrl, std::string expectedStatus, uint16_t tolerance,
                           bool disableUDP, Clock clock)
    : GroupAdapter(std::move(base)),
      testUrl_(std::move(testUrl)),
      expectedStatus_(std::move(expectedStatus)),
      tolerance_(tolerance),
      disableUDP_(disableUDP),
      fastSingle_(common::singledo::NewSingle<ProxyPtr>(urltest_detail::kFastWindow, std::move(clock))) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, uint16_t tolerance,
                                                 ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                                 Clock clock) {
  if (!emptyFallback) return NewError("empty fallback proxy not exist");
  // The clock is copied here and moved only in the last use, so the base and the pick window run
  // on the same clock.
  auto base = NewGroupBaseFrom(option, AdapterType::URLTest, std::move(emptyFallback), std::move(providers), clock);
  if (!base) return base.error();
  return std::make_shared<URLTestGroup>(std::move(*base), option.URL, option.ExpectedStatus, tolerance,
                                        option.DisableUDP, std::move(clock));
}

// Tries the alive fixed member first, then finds the lowest delay, then decides whether that gain
// is worth leaving the earlier pick. It is const, yet it records the outcome in fastNode_, which
// the next computation compares against.
ProxyPtr URLTestGroup::compute(bool touch) const {
  MembersPtr ms = base_->GetProxies(touch);
  auto sel = selected_.Load();
  if (!sel->empty()) {
    for (const auto& p : ms->List()) {
      if (p->Name() == *sel && p->AliveForTestUrl(testUrl_)) {
        // Recording the fixed member makes it the current pick, so once the fixed name is lifted
        // it stays until another member beats it by more than the tolerance.
        fastNode_.store(p);
        return p;
      }
    }
  }
  // The first member becomes the candidate without an alive check, so a list with nobody alive
  // still gives a result. The loop replaces it only on a strictly lower delay, so of two equal
  // members the earlier one wins.
  ProxyPtr candidate = ms->Front();
  uint16_t minDelay = candidate->LastDelayForTestUrl(testUrl_);
  for (size_t i = 1; i < ms->Size(); i++) {
    const ProxyPtr& p = (*ms)[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    uint16_t d = p->LastDelayForTestUrl(testUrl_);
    if (d < minDelay) {
      candidate = p;
      minDelay = d;
    }
  }
  // The tolerance keeps the group from hopping between members of similar delay. With a tolerance
  // of 50 and a current delay of 120, a candidate at 80 gives 130 and the current member stays; at
  // 70 the sum is 120, not lower, and it still stays; at 60 the sum is 110 and the group switches.
  ProxyPtr current = fastNode_.load();
  // A pick whose name has left the list is given up whatever its delay.
  const bool present = current && ms->Find(current->Name()) != nullptr;
  // The sum is taken in 32 bits: a 16-bit sum of a large tolerance wraps around and would
  // switch away from a member the tolerance should keep.
  if (!current || !present || !current->AliveForTestUrl(testUrl_) ||
      static_cast<uint32_t>(candidate->LastDelayForTestUrl(testUrl_)) + tolerance_ <
          static_cast<uint32_t>(current->LastDelayForTestUrl(testUrl_))) {
    fastNode_.store(candidate);
    return candidate;
  }
  return current;
}

// Within the window callers share one computation instead of scanning the list for each
// connection.
ProxyPtr URLTestGroup::fast(bool touch) const {
  auto fn = [this, touch]() -> Result<ProxyPtr> { return compute(touch); };
  auto r = fastSingle_->DoBlocking(fn);
  // Callers dereference the result at once, so an empty one is replaced by a direct computation.
  if (!r.Val) return compute(touch);
  // The shared result may come from a computation that did not touch.
  if (r.Shared && touch) base_->Touch();
  return r.Val;
}

GroupBase::HealthCheckAction URLTestGroup::action() {
  // The action holds the group weakly, so keeping it around does not keep the group alive. Once
  // the group is gone it ends without a check.
  std::weak_ptr<GroupAdapter> weak = weak_from_this();
  return [weak]() -> awaitable<void> {
    auto self = std::static_pointer_cast<URLTestGroup>(weak.lock());
    if (self) co_await self->healthCheck();
  };
}

awaitable<void> URLTestGroup::healthCheck() {
  auto self = shared_from_this();
  // The first reset keeps picks made during the check from reusing an older window. The second one
  // drops picks made meanwhile, so the new results count at once and not up to ten seconds later.
  fastSingle_->Reset();
  co_await base_->healthCheck();
  fastSingle_->Reset();
}

awaitable<Result<constant::ConnPtr>> URLTestGroup::DialContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr p = fast(true);
  // Passes action() and not the base's own check, so that a check started from there also resets
  // the pick window.
  co_return co_await base_->DialThrough(ctx, metadata, p, self, action());
}

awaitable<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr p = fast(true);
  const AdapterType memberType = p->Type();
  auto pc = co_await p->ListenPacketContext(ctx, metadata);
  if (pc) {
    (*pc)->AppendToChains(*this);
  } else {
    // This path does not go through DialThrough, so it reports the failure to the base itself,
    // with the same action as a dial.
    base_->onDialFailed(memberType, pc.error(), action());
  }
  co_return pc;
}

bool URLTestGroup::IsL3Protocol(const Metadata& metadata) const { return fast(false)->IsL3Protocol(metadata); }

bool URLTestGroup::SupportUDP() const {
  if (disableUDP_) return false;
  return fast(false)->SupportUDP();
}

ProxyPtr URLTestGroup::Unwrap(const Metadata&, bool touch) { return fast(touch); }

std::string URLTestGroup::Now() { return fast(false)->Name(); }

// The caller's URL is ignored: compute reads alive flags and delays under testUrl_, so that is the
// URL to test.
awaitable<Result<DelayMap>> URLTestGroup::URLTest(Context ctx, std::string, Ranges expected) {
  auto self = shared_from_this();
  co_return co_await base_->URLTest(ctx, testUrl_, std::move(expected));
}

// Takes a name without checking it. If no alive member carries it, compute falls through to the
// choice by delay.
void URLTestGroup::ForceSet(std::string name) {
  selected_.Store(std::move(name));
  fastSingle_->Reset();
}

awaitable<Result<void>> URLTestGroup::Set(std::string name) {
  MembersPtr ms = base_->GetProxies(false);
  if (ms->Find(name) == nullptr) co_return NewError("proxy not exist");
  selected_.Store(std::move(name));
  // The reset has to follow the store: in the other order, a pick computed in between could keep
  // the old choice for a whole window.
  fastSingle_->Reset();
  co_return Ok();
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  MembersPtr ms = base_->GetProxies(false);
  // Even this read can run compute and move fastNode_ when the window holds no pick.
  std::string now = fast(false)->Name();
  return urltest_detail::MarshalTestGroup(*base_, *ms, expectedStatus_, *selected_.Load(), now, testUrl_, "URLTest");
}

// ---- fallback ----

Fallback::Fallback(GroupBasePtr base, bool disableUDP, std::string testUrl, std::string expectedStatus)
    : GroupAdapter(std::move(base)),
      disableUDP_(disableUDP),
      testUrl_(std::move(testUrl)),
      expectedStatus_(std::move(expectedStatus)) {}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers, Clock clock) {
  auto base = NewGroupBaseFrom(option, AdapterType::Fallback, std::move(emptyFallback), std::move(providers),
                               std::move(clock));
  if (!base) return base.error();
  return std::make_shared<Fallback>(std::move(*base), option.DisableUDP, option.URL, option.ExpectedStatus);
}

// The fixed member while it is alive; otherwise the first alive member of the whole list
// (not only those after the fixed one), else the first member. Only a touching choice, one
// that carries a connection, drops a dead fixed member; read-only looks leave it.
ProxyPtr Fallback::findAliveProxy(bool touch) const {
  MembersPtr ms = base_->GetProxies(touch);
  auto sel = selected_.Load();
  if (!sel->empty()) {
    bool found = false;
    for (const auto& p : ms->List()) {
      if (p->Name() != *sel) continue;
      found = true;
      // The scan goes on past a dead match, so a later alive member of the same name is still
      // used.
      if (p->AliveForTestUrl(testUrl_)) return p;
    }
    // Only a name that was found dead is cleared. A name missing from the list stays stored and
    // applies again when its member returns.
    if (found && touch) selected_.Clear(sel);
  }
  for (const auto& p : ms->List()) {
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return ms->Front();
}

awaitable<Result<constant::ConnPtr>> Fallback::DialContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr p = findAliveProxy(true);
  // The base's own check is enough, as this group caches no pick that would need a reset.
  co_return co_await base_->DialThrough(ctx, metadata, p, self, base_->BaseHealthCheck());
}

awaitable<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr p = findAliveProxy(true);
  auto pc = co_await p->ListenPacketContext(ctx, metadata);
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Fallback::IsL3Protocol(const Metadata& metadata) const { return findAliveProxy(false)->IsL3Protocol(metadata); }

bool Fallback::SupportUDP() const {
  if (disableUDP_) return false;
  return findAliveProxy(false)->SupportUDP();
}

ProxyPtr Fallback::Unwrap(const Metadata&, bool touch) { return findAliveProxy(touch); }

std::string Fallback::Now() { return findAliveProxy(false)->Name(); }

awaitable<Result<DelayMap>> Fallback::URLTest(Context ctx, std::string url, Ranges expected) {
  auto base = base_;
  co_return co_await base->URLTest(ctx, std::move(url), std::move(expected));
}

void Fallback::ForceSet(std::string name) { selected_.Store(std::move(name)); }

awaitable<Result<void>> Fallback::Set(std::string name) {
  auto self = shared_from_this();
  MembersPtr ms = base_->GetProxies(false);
  const ProxyPtr* found = ms->Find(name);
  if (found == nullptr) co_return NewError("proxy not exist");
  ProxyPtr p = *found;
  selected_.Store(std::move(name));
  // A member marked dead is tested right away, because the next connection would otherwise find it
  // dead and drop the name just stored.
  if (!p->AliveForTestUrl(testUrl_)) {
    auto ranges = common::utils::NewUnsignedRanges<uint16_t>(expectedStatus_);
    // An expected status that does not parse becomes an empty set of ranges instead of failing the
    // Set.
    Ranges expected = ranges ? *ranges : Ranges{};
    auto [ctx, cancel] = WithTimeout(Context::Background(), urltest_detail::kSetTestTimeout);
    // The outcome does not decide the result of Set: the name is already stored, and later choices
    // go by the member's alive flag.
    auto r = co_await p->URLTest(ctx, testUrl_, expected);
    (void)r;
    cancel();
  }
  co_return Ok();
}

Result<std::string> Fallback::MarshalJSON() const {
  MembersPtr ms = base_->GetProxies(false);
  // The look is made without touch, so writing the JSON does not clear a dead fixed name. With B
  // fixed but dead and A the first alive member, the output has A as now and B as fixed.
  std::string now = findAliveProxy(false)->Name();
  return urltest_detail::MarshalTestGroup(*base_, *ms, expectedStatus_, *selected_.Load(), now, testUrl_, "Fallback");
}

}  // namespace engine::adapter::outboundgroup
