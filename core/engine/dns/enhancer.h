#pragma once
// The state of the enhanced DNS modes: the fake-IP pools and filter of fake-ip mode, and the
// address-to-name table both enhanced modes keep of the real answers the local server gave.
// The tunnel maps destinations back to names through it; the local server's chain reads it.

#include <memory>
#include <string>
#include <utility>

#include "core/engine/common/lru/lru.h"
#include "core/engine/component/fakeip/pool.h"
#include "core/engine/component/fakeip/skipper.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/types.h"

namespace engine::dns {

// Address -> query name; entries carry an expiry that the table itself does not enforce.
using MappingTable = common::lru::LruCache<IP, std::string>;
inline constexpr int64_t kMappingSize = 4096;

class ResolverEnhancer final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return mode_ == constant::DNSMode::FakeIP; }
  std::pair<std::string, bool> FindHostByIP(const IP& ip) const override;
  awaitable<Result<void>> FlushFakeIP() override;
  bool IsFakeIP(const IP& ip) const override;
  bool MappingEnabled() const override {
    return mode_ == constant::DNSMode::FakeIP || mode_ == constant::DNSMode::Mapping;
  }
  awaitable<void> StoreFakePoolState() override;

  // Carries the previous enhancer's mappings over; runs before this one is installed.
  void PatchFrom(const ResolverEnhancer& previous);

  bool IPv6() const { return ipv6_; }
  constant::DNSMode Mode() const { return mode_; }
  const component::fakeip::PoolPtr& FakeIPPool() const { return fakeIPPool_; }
  const component::fakeip::PoolPtr& FakeIPPool6() const { return fakeIPPool6_; }
  const component::fakeip::SkipperPtr& FakeIPSkipper() const { return fakeIPSkipper_; }
  uint32_t FakeIPTTL() const { return fakeIPTTL_; }
  const std::shared_ptr<MappingTable>& Mapping() const { return mapping_; }
  bool UseHosts() const { return useHosts_; }

 private:
  friend std::shared_ptr<ResolverEnhancer> NewEnhancer(bool, constant::DNSMode, component::fakeip::PoolPtr,
                                                       component::fakeip::PoolPtr, component::fakeip::SkipperPtr,
                                                       int, bool);
  bool ipv6_ = false;
  constant::DNSMode mode_ = constant::DNSMode::Normal;
  component::fakeip::PoolPtr fakeIPPool_;
  component::fakeip::PoolPtr fakeIPPool6_;
  component::fakeip::SkipperPtr fakeIPSkipper_;
  uint32_t fakeIPTTL_ = 0;
  std::shared_ptr<MappingTable> mapping_;
  bool useHosts_ = false;
};
using EnhancerPtr = std::shared_ptr<ResolverEnhancer>;

// ipv6: both the general and the DNS section's switch. A TTL of zero or less gives 1.
EnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, component::fakeip::PoolPtr pool4,
                        component::fakeip::PoolPtr pool6, component::fakeip::SkipperPtr skipper, int fake_ip_ttl,
                        bool use_hosts);

}  // namespace engine::dns
