/*
 * Keeps the in-memory mapping as two LRU tables, one for each direction, which the pool writes
 * separately. A successful read in one direction also touches the other table, so the two halves
 * of a mapping age together.
 */
#include "core/engine/component/fakeip/store.h"

namespace engine::component::fakeip {

memoryStore::memoryStore(int size) : cacheIP_(common::lru::WithSize(size)), cacheHost_(common::lru::WithSize(size)) {}

void memoryStore::CloneTo(store& other) {
  auto* target = dynamic_cast<memoryStore*>(&other);
  // A target of another store type, or the store itself, is left as it is.
  if (!target || target == this) return;
  // CloneTo keeps the recency order; the target's own size limit stays.
  cacheIP_.CloneTo(target->cacheIP_);
  cacheHost_.CloneTo(target->cacheHost_);
}

void memoryStore::DelByIPNow(const IP& ip) {
  // The name is read first because it is the key of the forward entry, which would otherwise keep
  // pointing at the address.
  if (auto [host, ok] = cacheHost_.Get(ip); ok) cacheIP_.Delete(host);
  cacheHost_.Delete(ip);
}

awaitable<void> memoryStore::DelByIP(IP ip) {
  DelByIPNow(ip);
  co_return;
}

awaitable<Result<void>> memoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  co_return Ok();
}

std::optional<IP> memoryStore::GetByHost(std::string_view host) {
  auto [ip, ok] = cacheIP_.Get(std::string(host));
  if (!ok) return std::nullopt;
  (void)cacheHost_.Get(ip);  // keeps the reverse entry as recent as the forward one
  return ip;
}

std::optional<std::string> memoryStore::GetByIP(const IP& ip) {
  auto [host, ok] = cacheHost_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cacheIP_.Get(host);
  return host;
}

awaitable<void> memoryStore::PutByHost(std::string host, IP ip) {
  cacheIP_.Set(host, ip);
  co_return;
}

awaitable<void> memoryStore::PutByIP(IP ip, std::string host) {
  cacheHost_.Set(ip, std::move(host));
  co_return;
}

}  // namespace engine::component::fakeip
