#pragma once
// The fake-IP pool: addresses of a reserved prefix handed out in order, one per name, with
// the name remembered for the way back. After the last address the pool starts again from
// the first, each reuse dropping the name that held the address before.
//
// A cache-file pool keeps its allocation state (offset and wrap flag) in the file. So that a
// crash never makes a live fake address point at another name, every allocation stores the
// new offset before it records the mapping; a restart, clean or not, continues after the
// last address handed out.

#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/fakeip/store.h"

namespace engine::component::fakeip {

inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

extern const Error ErrInvalidIPNet;  // "ipnet don't have valid ip"

class Pool {
 public:
  Pool(IP gateway, IP first, IP last, Prefix ipnet, std::unique_ptr<store> s);

  // The fake address of the name (case-insensitive), allocating one when it has none.
  awaitable<IP> Lookup(std::string host);
  // Reads do not wait for an allocation in progress: they see the store as it is.
  std::optional<std::string> LookBack(const IP& ip) const { return store_->GetByIP(ip); }
  bool Exist(const IP& ip) const { return store_->Exist(ip); }
  // On failure nothing changes.
  awaitable<Result<void>> FlushFakeIP();
  // Writes the exact offset and the wrap flag (cache-file pools only).
  awaitable<void> StoreState();
  // The other pool's mappings replace this one's (memory pools only; a file keeps its own).
  void CloneFrom(const Pool& other);

  const IP& Gateway() const { return gateway_; }
  const IP& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }
  const IP& First() const { return first_; }
  // The address handed out last; First().Prev() before the first allocation.
  const IP& Offset() const { return offset_; }
  bool Cycle() const { return cycle_; }

  // Restores the state a cache-file pool stored (New calls it).
  awaitable<Result<void>> restoreState();

 private:
  awaitable<void> storeState();

  IP gateway_;
  IP first_;
  IP last_;
  IP offset_;
  bool cycle_ = false;
  AsyncMutex mux_;
  Prefix ipnet_;
  std::unique_ptr<store> store_;
};
using PoolPtr = std::shared_ptr<Pool>;

// The pool of the prefix (host bits may be set). With store_in_cache the mappings live in the
// cache file's "fakeip" bucket (or "fakeip6" for an IPv6 prefix): cache, or the process-wide
// cache file when none is given; else in two memory tables of at most size entries.
awaitable<Result<PoolPtr>> New(Prefix ipnet, int size, bool store_in_cache,
                               profile::cachefile::CacheFilePtr cache = nullptr);

// The last address of the prefix (all host bits set).
IP LastAddr(const Prefix& p);

}  // namespace engine::component::fakeip
