#pragma once
// Datagrams of a UDP association carried on one mieru stream. Each datagram is one frame:
//
//   0x00 | length (2 bytes, big-endian) | datagram | 0xFF
//
// and the datagram is a SOCKS5 UDP datagram (two zero bytes, fragment 0, the SOCKS address
// of the target, or from the server of the replying host, then the data). PacketOverStream
// does the frames; UDPAssociateConn adds and strips the SOCKS5 datagram header for a client.
//
// Replies reach one stream from several tasks at once, so each frame is written whole under
// the stream's writer lock, from a buffer the stream owns: nothing is allocated per datagram.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::adapter::outbound::mieru {

inline constexpr size_t kMaxDatagram = 65535;
inline constexpr uint8_t kFrameStart = 0x00, kFrameEnd = 0xFF;

// "mieru datagram framing is broken": a frame's first or last byte is wrong, so the stream
// is out of step and nothing after it can be read as frames.
extern const Error ErrFraming;
// "mieru datagram is longer than 65535 bytes"
extern const Error ErrDatagramTooLarge;

class PacketOverStream final : public PacketConn {
 public:
  explicit PacketOverStream(ConnPtr stream);

  // The next datagram into b and the stream's remote address. A datagram longer than b is
  // read off and skipped. ErrEOF when the stream ends between frames, ErrUnexpectedEOF when
  // it ends inside one, ErrFraming for a broken frame. After any failure but a time-out
  // before a frame began, every later read gives ErrFraming.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // b as one frame; addr is not used (the stream has one peer).
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  // One frame holding head then body; gives body's size.
  awaitable<Result<size_t>> WriteParts(std::span<const uint8_t> head, std::span<const uint8_t> body);

  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  NetAddr RemoteAddr() const { return stream_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return stream_->SetWriteDeadline(t); }
  const ConnPtr& Stream() const { return stream_; }

 private:
  awaitable<Result<void>> skip(size_t n);

  ConnPtr stream_;
  bool broken_ = false;
  AsyncMutex writeMu_;
  std::vector<uint8_t> out_;  // one whole frame, written under writeMu_
};
using PacketOverStreamPtr = std::shared_ptr<PacketOverStream>;

// The address a SOCKS address names: an IP address, or a host name with its port; empty for
// an unknown type.
NetAddr SocksAddrToNetAddr(transport::socks5::AddrView a);
// Writes the SOCKS5 UDP datagram header for addr (two zero bytes, fragment 0, the address
// with a host name as type 3) at out; its length.
Result<size_t> PutUDPHeader(std::span<uint8_t, 3 + transport::socks5::kMaxAddrLen> out, const NetAddr& addr);

// The client's packet connection of a UDP association.
class UDPAssociateConn final : public PacketConn {
 public:
  explicit UDPAssociateConn(PacketOverStreamPtr pc) : pc_(std::move(pc)) {}

  // The next datagram's data at the start of b, from the address its header names. A
  // datagram that is not a SOCKS5 UDP datagram fails the read with the decoder's error.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }

 private:
  PacketOverStreamPtr pc_;
};

}  // namespace engine::adapter::outbound::mieru
