#pragma once
// The version 5 UDP relay: the association's packet connection (native datagrams with
// fragmentation, or one unidirectional stream per datagram) and the reassembly of fragments.

#include <memory>
#include <optional>
#include <vector>

#include "core/engine/common/lru/lru.h"
#include "core/engine/transport/tuic/types/packet_conn.h"
#include "core/engine/transport/tuic/v5/protocol.h"

namespace engine::transport::tuic::v5 {

// Reassembles fragmented datagrams by PKT_ID. An incomplete datagram is forgotten 10 seconds
// (whole seconds of the clock) after its last fragment; at most kMaxPartial incomplete ones
// are kept, the least recently fed dropped first.
class deFragger {
 public:
  static constexpr int64_t kMaxPartial = 64;
  explicit deFragger(common::lru::Clock clock = nullptr) : clock_(std::move(clock)) {}

  // The whole datagram when p completes one (p itself when it is not a fragment); nothing while
  // fragments are missing, for a duplicate and for a bad index. p must own its bytes (DATA a
  // view into p.storage) or outlive the datagram's completion.
  std::optional<Packet> Feed(Packet p);

 private:
  struct packetBag {
    std::vector<std::optional<Packet>> frags;
    uint8_t count = 0;
  };
  common::lru::Clock clock_;
  std::unique_ptr<common::lru::LruCache<uint16_t, std::shared_ptr<packetBag>>> lru_;
};

// Sends p's data as fragments of at most fragSize bytes, the address in fragment 0 only. A size
// that would need more than 255 fragments (or none at all) is refused.
using DatagramSender = std::function<Result<void>(std::span<const uint8_t> datagram)>;
Result<void> fragWriteNative(const DatagramSender& send, std::vector<uint8_t>& scratch, int fragSize,
                             uint16_t assocId, uint16_t pktId, const Address& addr, std::span<const uint8_t> data);

class quicStreamPacketConn final : public types::RelayPacketConn<Packet> {
 public:
  quicStreamPacketConn(uint16_t connId, Options o, common::lru::Clock clock = nullptr)
      : RelayPacketConn(std::move(o)), connId_(connId), deFragger_(std::move(clock)) {}
  ~quicStreamPacketConn() override { (void)Close(); }
  uint16_t ConnId() const { return connId_; }

 protected:
  std::optional<Packet> Feed(Packet p) override { return deFragger_.Feed(std::move(p)); }
  std::span<const uint8_t> DataOf(const Packet& p) const override { return p.DATA; }
  const Address& AddressOf(const Packet& p) const override { return p.ADDR; }
  Error CheckSize(size_t n) const override;
  Result<void> SendNative(std::span<const uint8_t> b, const Address& addr) override;
  void EncodePacket(std::vector<uint8_t>& out, const Address& addr, std::span<const uint8_t> b) override;
  void EncodeDissociate(std::vector<uint8_t>& out) override { WriteDissociate(out, connId_); }

 private:
  uint16_t connId_;
  deFragger deFragger_;
};

// A fresh random PKT_ID.
uint16_t NewPacketID();

}  // namespace engine::transport::tuic::v5
