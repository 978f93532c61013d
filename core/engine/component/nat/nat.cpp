/*
 * Keeps UDP flows in a map from key to shared Entry, each with its own maps of local sockets and
 * condition variables. The table mutex guards the key map alone and the entry mutex guards the
 * inner maps. Methods for local sockets first fetch the entry through getEntry, which releases the
 * table mutex before they take the entry's, so the two are not held together. The write-back proxy
 * is separate and forwards replies to a replaceable target.
 */
#include "core/engine/component/nat/nat.h"

namespace engine::component::nat {

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  // Held while maker runs, so two callers with one key cannot both build a sender. The maker must
  // not call back into this table, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return {it->second->PacketSender, true};
  auto e = std::make_shared<Entry>();
  e->PacketSender = maker();
  // Inserted only after maker returns, so no other thread finds an entry whose sender is still
  // unset.
  entries_.emplace(key, e);
  return {e->PacketSender, false};
}

void Table::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

// The returned shared pointer keeps the entry and its mutex alive even if Delete removes the key
// meanwhile.
std::shared_ptr<Entry> Table::getEntry(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

size_t Table::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Table::RangeForLocalConn(const std::string& key,
                              const std::function<bool(const std::string&, const constant::PacketConnPtr&)>& visit) {
  auto e = getEntry(key);
  if (!e) return;
  // Visit a copy: the visitor usually closes sockets, which may come back into the table.
  std::map<std::string, constant::PacketConnPtr> conns;
  {
    std::lock_guard lock(e->mu);
    conns = e->LocalUDPConnMap;
  }
  for (const auto& [addr, conn] : conns) {
    if (!visit(addr, conn)) break;
  }
}

bool Table::AddForLocalConn(const std::string& key, const std::string& remote, constant::PacketConnPtr conn) {
  auto e = getEntry(key);
  if (!e) return false;
  std::lock_guard lock(e->mu);
  e->LocalUDPConnMap[remote] = std::move(conn);
  return true;
}

constant::PacketConnPtr Table::GetForLocalConn(const std::string& key, const std::string& remote) {
  auto e = getEntry(key);
  if (!e) return nullptr;
  std::lock_guard lock(e->mu);
  auto it = e->LocalUDPConnMap.find(remote);
  return it == e->LocalUDPConnMap.end() ? nullptr : it->second;
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& remote) {
  if (auto e = getEntry(key)) {
    std::lock_guard lock(e->mu);
    e->LocalUDPConnMap.erase(remote);
  }
}

std::shared_ptr<std::condition_variable> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                            const std::string& remote) {
  auto e = getEntry(key);
  if (!e) return nullptr;
  std::lock_guard lock(e->mu);
  auto& cv = e->LocalLockMap[remote];
  if (!cv) cv = std::make_shared<std::condition_variable>();
  return cv;
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& remote) {
  if (auto e = getEntry(key)) {
    // Drops only the table's reference; holders of the old condition variable keep it, and the
    // next request makes a different one.
    std::lock_guard lock(e->mu);
    e->LocalLockMap.erase(remote);
  }
}

awaitable<Result<size_t>> writeBackProxy::WriteBackTo(std::span<const uint8_t> b, NetAddr addr) {
  // Pairs with the atomic store in UpdateWriteBack. The local copy keeps this target alive across
  // the await, even if it is replaced meanwhile.
  auto wb = std::atomic_load(&wb_);
  if (!wb) co_return NewError("no write back");
  co_return co_await wb->WriteBackTo(b, std::move(addr));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace engine::component::nat
