/*
 * Sends each connection of a manually switched group through one member chosen by name. The dial,
 * packet, capability and JSON paths meet in selectedProxy, which looks the stored name up in the
 * current member list on each call, so a new choice takes effect with the next call and needs no
 * reset. Calls that carry a connection fetch the list with touch set, while read-only looks leave
 * it off.
 */
#include "core/engine/adapter/outboundgroup/groups.h"

namespace engine::adapter::outboundgroup {

Selector::Selector(GroupBasePtr base, std::string selected, bool disableUDP, std::string testUrl)
    : GroupAdapter(std::move(base)), disableUDP_(disableUDP), selected_(std::move(selected)), testUrl_(std::move(testUrl)) {}

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option, Clock clock) {
  auto base = NewGroupBaseFrom(option, AdapterType::Selector, std::move(emptyFallback), std::move(providers),
                               std::move(clock));
  if (!base) return base.error();
  return std::make_shared<Selector>(std::move(*base), std::move(defaultSelected), option.DisableUDP, option.URL);
}

// A stored name that is not in the list gives the first member but stays stored, so the choice
// returns with its member. With members A and B and the name C, A is used until a C appears.
ProxyPtr Selector::selectedProxy(bool touch) const {
  MembersPtr ms = base_->GetProxies(touch);
  auto sel = selected_.Load();
  if (const ProxyPtr* p = ms->Find(*sel)) return *p;
  return ms->Front();
}

awaitable<Result<constant::ConnPtr>> Selector::DialContext(Context ctx, MetadataPtr metadata) {
  // Holds the group across the suspension, because the chain entry below still needs it after the
  // dial.
  auto self = shared_from_this();
  ProxyPtr p = selectedProxy(true);
  auto c = co_await p->DialContext(ctx, metadata);
  if (c) (*c)->AppendToChains(*this);
  co_return c;
}

awaitable<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr p = selectedProxy(true);
  auto pc = co_await p->ListenPacketContext(ctx, metadata);
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Selector::IsL3Protocol(const Metadata& metadata) const { return selectedProxy(false)->IsL3Protocol(metadata); }

bool Selector::SupportUDP() const {
  if (disableUDP_) return false;
  return selectedProxy(false)->SupportUDP();
}

ProxyPtr Selector::Unwrap(const Metadata&, bool touch) { return selectedProxy(touch); }

std::string Selector::Now() { return selectedProxy(false)->Name(); }

awaitable<Result<DelayMap>> Selector::URLTest(Context ctx, std::string url, Ranges expected) {
  // A local copy is enough here: nothing after the suspension reads the group itself.
  auto base = base_;
  co_return co_await base->URLTest(ctx, std::move(url), std::move(expected));
}

// Stores the name without the membership check of Set, so it also works before the member is in
// the list.
void Selector::ForceSet(std::string name) { selected_.Store(std::move(name)); }

awaitable<Result<void>> Selector::Set(std::string name) {
  MembersPtr ms = base_->GetProxies(false);
  if (ms->Find(name) == nullptr) co_return NewError("proxy not exist");
  selected_.Store(std::move(name));
  co_return Ok();
}

Result<std::string> Selector::MarshalJSON() const {
  MembersPtr ms = base_->GetProxies(false);
  // Must be a named local, because f keeps its address until MarshalGroup has run.
  const std::string now = selectedProxy(false)->Name();
  GroupJSON f;
  f.now = &now;
  f.testUrl = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  f.type = "Selector";
  return MarshalGroup(*base_, *ms, f);
}

}  // namespace engine::adapter::outboundgroup
