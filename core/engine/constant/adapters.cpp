/*
 * Joins an inbound UDP packet with its metadata: data, drop, local address and write-back go
 * straight to the wrapped packet, while the key and metadata come from the wrapper.
 */
#include "core/engine/constant/adapters.h"

namespace engine::constant {
namespace {

class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr p, MetadataPtr m) : packet_(std::move(p)), metadata_(std::move(m)) {
    // Read from packet_ because p was emptied by the move above; stored so that Key() can return a
    // reference.
    key_ = packet_->LocalAddr().String();
  }
  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  NetAddr LocalAddr() const override { return packet_->LocalAddr(); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    return packet_->WriteBackTo(b, std::move(addr));
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace engine::constant
