#pragma once
// The wire pieces of Trojan shared by its client and server: the key that stands for a
// password, the request header that opens every stream, and the UDP frames that follow a UDP
// request (SOCKS address, 16-bit length, CR LF, payload), carried by PacketConn.
//
//   auto key = trojan::Key(password);
//   co_await trojan::WriteHeader(*stream, key, trojan::kCommandTCP, dest);   // one write
//   auto pc = trojan::NewPacketConn(stream);                                  // after command 3
//
// Headers and frames are assembled in pooled memory and handed to the stream in one write
// each, so writers on several tasks interleave only between frames.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::trojan {

inline constexpr size_t kKeyLength = 56;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandMux = 0x7F;  // accepted by servers only
// The most payload one frame carries; longer datagrams are cut, longer lengths refused.
inline constexpr size_t kMaxPacketSize = 8192;
// The receive buffer WaitReadFrom hands out.
inline constexpr size_t kWaitReadBufferSize = 16384;

using KeyBytes = std::array<uint8_t, kKeyLength>;

// The lower-case hexadecimal SHA-224 digest of the password's bytes.
KeyBytes Key(std::string_view password);

// Key, CR LF, command, destination, CR LF in one write; no payload.
awaitable<Result<void>> WriteHeader(Conn& w, std::span<const uint8_t> key, uint8_t command, socks5::AddrView addr);

// Writes payload as frames of at most 8192 bytes, each with addr. On a failed frame the count
// is the payload of the frames already written.
struct WriteResult {
  size_t n = 0;
  Error err;
};
awaitable<WriteResult> WritePacket(Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload);

// One frame header and as much payload as fits into buf (which must hold at least 259 bytes:
// it is the scratch space of the address too).
struct ReadResult {
  AddrPort addr;
  size_t n = 0;       // payload bytes placed at the start of buf
  size_t remain = 0;  // payload bytes of the frame still in the stream
};
awaitable<Result<ReadResult>> ReadPacket(Conn& r, std::span<uint8_t> buf);

// The error texts of the frame readers.
extern const Error ErrReadAddr;     // "read addr error"
extern const Error ErrParseAddr;    // "parse addr error"
extern const Error ErrReadLength;   // "read length error"
extern const Error ErrPacketInvalid;  // "packet invalid"
extern const Error ErrReadCRLF;     // "read crlf error"
extern const Error ErrReadPacket;   // "read packet error"

// UDP frames over one Trojan stream after its header. Plain connection operations go
// straight to the stream; closing the packet connection closes it. ReadFrom and WaitReadFrom
// are serialised; a connection is read in one style only (ReadFrom keeps the rest of a long
// datagram for its next calls, WaitReadFrom always reads whole frames).
class PacketConn : public engine::PacketConn {
 public:
  explicit PacketConn(ConnPtr stream) : stream_(std::move(stream)) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // No lock: each frame is one write.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  // The payload lies in a pooled 16384-byte buffer; release gives it back (an empty frame
  // has none).
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom();

  // A server takes a frame addressed to a host name as a datagram for that name (the address
  // of the Packet is then a host address); otherwise such a frame fails with ErrParseAddr.
  void SetHostTargets(bool on) { hostTargets_ = on; }

  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  NetAddr RemoteAddr() const { return stream_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return stream_->SetWriteDeadline(t); }
  const ConnPtr& Stream() const { return stream_; }

 private:
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFromLocked();
  ConnPtr stream_;
  AsyncMutex mux_;
  size_t remain_ = 0;
  AddrPort rAddr_;
  bool hostTargets_ = false;
  uint8_t addrScratch_[socks5::kMaxAddrLen] = {};
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

PacketConnPtr NewPacketConn(ConnPtr stream);

}  // namespace engine::transport::trojan
