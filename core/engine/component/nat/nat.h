#pragma once
// The NAT table of UDP flows: one entry per client address, holding the flow's packet sender
// and the local sockets that transparent-proxy inbounds registered for it.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/engine/constant/adapters.h"

namespace engine::component::nat {

struct Entry {
  constant::PacketSenderPtr PacketSender;
  std::mutex mu;  // guards the two maps
  std::map<std::string, constant::PacketConnPtr> LocalUDPConnMap;
  std::map<std::string, std::shared_ptr<std::condition_variable>> LocalLockMap;
};

class Table final : public constant::NatTable {
 public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(const std::string& key) override;
  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string&, const constant::PacketConnPtr&)>& visit) override;
  bool AddForLocalConn(const std::string& key, const std::string& remote, constant::PacketConnPtr conn) override;
  constant::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& remote) override;
  void DeleteForLocalConn(const std::string& key, const std::string& remote) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& remote) override;
  // The per-address lock of a flow's local socket, made on first use; none without an entry.
  std::shared_ptr<std::condition_variable> GetOrCreateLockForLocalConn(const std::string& key,
                                                                       const std::string& remote);

  std::shared_ptr<Entry> getEntry(const std::string& key) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

std::shared_ptr<Table> New();

// Replies of a flow go to the client through the most recent datagram's write-back.
class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override;
  void UpdateWriteBack(constant::WriteBackPtr wb) override { std::atomic_store(&wb_, std::move(wb)); }

 private:
  constant::WriteBackPtr wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace engine::component::nat
