#pragma once
// The video-call disguise of the Hysteria carrier: a fixed 13-byte header with a sequence
// number in front of every obfuscated packet.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"

namespace engine::transport::hysteria::conns::wechat {

inline constexpr size_t kHeaderSize = 13;
inline constexpr size_t kBufferSize = 65535;

class ObfsWeChatUDPConn final : public PacketConn {
 public:
  ObfsWeChatUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn);
  // A datagram of 13 bytes or fewer gives 0 bytes and no error; the header is not checked.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> p) override;
  // The header with the current sequence number, which then grows by one (wrapping).
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> p, NetAddr addr) override;
  Result<void> Close() override { return orig_->Close(); }
  NetAddr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return orig_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return orig_; }
  uint32_t SN() const { return sn_; }

 private:
  PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::unique_ptr<std::array<uint8_t, kBufferSize>> readBuf_, writeBuf_;
  AsyncMutex readMutex_, writeMutex_;
  uint32_t sn_;
};

// Logs "new wechat"; the sequence starts at the low 16 bits of a secure random number.
std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace engine::transport::hysteria::conns::wechat
