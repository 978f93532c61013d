/*
 * Builds the state behind the enhanced DNS modes and answers from it which addresses are fake and
 * which name belongs to an address. NewEnhancer decides by mode which parts exist, and the other
 * methods skip a part that is null. On a change of enhancer, PatchFrom copies the old mappings
 * into the new one.
 */
#include "core/engine/dns/enhancer.h"

namespace engine::dns {

EnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, component::fakeip::PoolPtr pool4,
                        component::fakeip::PoolPtr pool6, component::fakeip::SkipperPtr skipper, int fake_ip_ttl,
                        bool use_hosts) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6_ = ipv6;
  e->mode_ = mode;
  e->useHosts_ = use_hosts;
  // Normal mode leaves the pools, the skipper and the table null, so lookups find nothing and
  // flushing succeeds without work.
  if (mode == constant::DNSMode::Normal) return e;
  e->fakeIPPool_ = std::move(pool4);
  if (ipv6) e->fakeIPPool6_ = std::move(pool6);
  e->fakeIPSkipper_ = std::move(skipper);
  e->fakeIPTTL_ = fake_ip_ttl > 0 ? static_cast<uint32_t>(fake_ip_ttl) : 1;
  e->mapping_ = std::make_shared<MappingTable>(common::lru::WithSize(kMappingSize));
  return e;
}

namespace {
bool InPool(const component::fakeip::PoolPtr& p, const IP& ip) {
  // The gateway and broadcast addresses lie inside the network but do not count as fake.
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const IP& ip) const {
  // Needed because NewEnhancer stores the pools it is given in mapping mode too.
  if (!FakeIPEnabled()) return false;
  return InPool(fakeIPPool_, ip) || InPool(fakeIPPool6_, ip);
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const IP& ip) const {
  if (fakeIPPool_) {
    if (auto host = fakeIPPool_->LookBack(ip)) return {std::move(*host), true};
  }
  if (fakeIPPool6_) {
    if (auto host = fakeIPPool6_->LookBack(ip)) return {std::move(*host), true};
  }
  if (mapping_) {
    auto [host, ok] = mapping_->Get(ip);
    if (ok) return {std::move(host), true};
  }
  return {"", false};
}

awaitable<Result<void>> ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (fakeIPPool_) {
    // An error is collected and not returned at once, so the second pool is flushed even if the
    // first fails.
    if (auto r = co_await fakeIPPool_->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (fakeIPPool6_) {
    if (auto r = co_await fakeIPPool6_->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) co_return Ok();
  co_return Join(errs);
}

awaitable<void> ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) co_await fakeIPPool_->StoreState();
  if (fakeIPPool6_) co_await fakeIPPool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  if (&previous == this) return;
  // Copies where both sides have the part; a part new to this enhancer starts without earlier
  // entries.
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && previous.fakeIPPool_) fakeIPPool_->CloneFrom(*previous.fakeIPPool_);
  if (fakeIPPool6_ && previous.fakeIPPool6_) fakeIPPool6_->CloneFrom(*previous.fakeIPPool6_);
}

}  // namespace engine::dns
