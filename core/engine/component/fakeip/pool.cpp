/*
 * Maps names to addresses of a prefix by stepping an offset through the usable range and wrapping
 * to its start at the end. New works out the range, picks a memory or cache-file store and
 * restores saved state before handing out the pool. Lookup, flushing and state saving hold one
 * mutex across their awaits, so no second allocation can move the offset between choosing an
 * address and recording it.
 */
#include "core/engine/component/fakeip/pool.h"

namespace engine::component::fakeip {

const Error ErrInvalidIPNet = NewError("ipnet don't have valid ip");

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

IP LastAddr(const Prefix& p) {
  auto bytes = p.Addr().Bytes();
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  const int bits = p.Bits();
  const int len = static_cast<int>(bytes.size()) * 8;
  for (int i = bits; i < len; i++) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return IP::FromBytes(std::span<const uint8_t>(b.data(), bytes.size()));
}

// offset_ starts one before first because Lookup steps before it uses the offset.
Pool::Pool(IP gateway, IP first, IP last, Prefix ipnet, std::unique_ptr<store> s)
    : gateway_(gateway), first_(first), last_(last), offset_(first.Prev()), ipnet_(ipnet), store_(std::move(s)) {}

awaitable<IP> Pool::Lookup(std::string host) {
  auto guard = co_await mux_.Lock();
  host = Lower(std::move(host));
  if (auto ip = store_->GetByHost(host)) co_return *ip;

  offset_ = offset_.Next();
  if (!offset_.IsValid() || !(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  const IP ip = offset_;
  // The state first: the file never maps an address past the offset it holds.
  if (store_->Persistent()) co_await storeState();
  // The previous holder must go first, or its name would still resolve to an address now given to
  // another.
  if (cycle_ || store_->Exist(ip)) co_await store_->DelByIP(ip);
  co_await store_->PutByIP(ip, host);
  co_await store_->PutByHost(host, ip);
  co_return ip;
}

awaitable<void> Pool::storeState() {
  co_await store_->PutByHost(std::string(kOffsetKey), offset_);
  // Only the presence of this key is read back; its value does not matter.
  if (cycle_) co_await store_->PutByHost(std::string(kCycleKey), offset_);
}

awaitable<Result<void>> Pool::FlushFakeIP() {
  auto guard = co_await mux_.Lock();
  auto r = co_await store_->FlushFakeIP();
  if (!r) co_return r;
  cycle_ = false;
  offset_ = first_.Prev();
  co_return Ok();
}

awaitable<void> Pool::StoreState() {
  auto guard = co_await mux_.Lock();
  if (!store_->Persistent()) co_return;
  co_await storeState();
}

void Pool::CloneFrom(const Pool& other) {
  if (&other == this) return;
  other.store_->CloneTo(*store_);
}

awaitable<Result<void>> Pool::restoreState() {
  if (!store_->Persistent()) co_return Ok();
  auto guard = co_await mux_.Lock();
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  bool flush = false;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
    } else {
      flush = true;
    }
  } else if (store_->Exist(first_)) {
    // Mappings without an offset give no place to continue from.
    flush = true;
  }
  if (!flush) co_return Ok();
  // A failed flush is the cache file's to log; the pool starts afresh either way.
  (void)co_await store_->FlushFakeIP();
  cycle_ = false;
  offset_ = first_.Prev();
  co_return Ok();
}

awaitable<Result<PoolPtr>> New(Prefix ipnet, int size, bool store_in_cache, profile::cachefile::CacheFilePtr cache) {
  if (!ipnet.IsValid()) co_return ErrInvalidIPNet;
  const IP network = ipnet.Masked().Addr();
  const IP gateway = network.Next();
  IP first = gateway;
  for (int i = 0; i < 3 && first.IsValid(); i++) first = first.Next();
  const IP last = LastAddr(ipnet.Masked());
  if (!gateway.IsValid() || !first.IsValid() || !(first < last)) co_return ErrInvalidIPNet;

  std::unique_ptr<store> s;
  if (store_in_cache) {
    if (!cache) cache = co_await profile::cachefile::CacheAsync();
    s = std::make_unique<cachefileStore>(network.Is4() ? cache->FakeIpStore4() : cache->FakeIpStore6());
  } else {
    s = std::make_unique<memoryStore>(size);
  }
  auto pool = std::make_shared<Pool>(gateway, first, last, ipnet, std::move(s));
  auto restored = co_await pool->restoreState();
  if (!restored) co_return restored.error();
  co_return pool;
}

}  // namespace engine::component::fakeip
