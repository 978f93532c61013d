#pragma once
// The bytes of the OpenVPN wire protocol (client side): opcodes and the first byte of every
// packet, the control packet before and after its optional protection, and the two packet
// carriers: a stream (every packet behind a 16-bit length) and a datagram socket (one packet
// per datagram).
//
// Everything here runs on the engine loop.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::openvpn {

using Packet = common::buf::Buffer;
using Bytes = std::vector<uint8_t>;

using Opcode = uint8_t;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V1 = 1;
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V1 = 2;
inline constexpr Opcode P_CONTROL_SOFT_RESET_V1 = 3;
inline constexpr Opcode P_CONTROL_V1 = 4;
inline constexpr Opcode P_ACK_V1 = 5;
inline constexpr Opcode P_DATA_V1 = 6;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V2 = 7;
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V2 = 8;
inline constexpr Opcode P_DATA_V2 = 9;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V3 = 10;
inline constexpr Opcode P_CONTROL_WKC_V1 = 11;

inline constexpr size_t kMaxAckIDs = 8;
inline constexpr size_t kControlHeaderSize = 9;

// "P_CONTROL_V1", ... ; "P_UNKNOWN" for any other value.
std::string OpcodeString(Opcode op);
bool IsControlOpcode(Opcode op);
inline Opcode OpcodeOf(uint8_t first_byte) { return first_byte >> 3; }
// The first byte of a control packet: 8-47, 56-71, 80-95.
inline bool IsControlByte(uint8_t b) { return (b >= 8 && b <= 47) || (b >= 56 && b <= 71) || (b >= 80 && b <= 95); }

using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& s) {
  for (uint8_t b : s)
    if (b) return false;
  return true;
}

inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct ControlPacket {
  Opcode opcode = 0;
  uint8_t key_id = 0;
  SessionID local_session{};
  std::vector<uint32_t> ack_ids;
  SessionID ack_remote_session{};
  uint32_t message_id = 0;
  Bytes payload;
  SteadyTime received_at{};  // soft resets only: when the control channel took it
};

// Protection of control packets (tls-auth, tls-crypt, tls-crypt-v2); see crypt.h.
class ControlCryptor;

struct DecodedControl {
  ControlPacket packet;
  uint32_t packet_id = 0;
  uint32_t packet_time = 0;
};
struct ControlPlain {
  std::vector<uint32_t> ack_ids;
  SessionID remote{};
  uint32_t message_id = 0;
  Bytes payload;
};

Result<Bytes> EncodePlain(const ControlPacket& p);
Result<Bytes> Encode(const ControlPacket& p, const ControlCryptor* crypt, uint32_t packet_id, uint32_t packet_time);
Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, std::span<const uint8_t> b);
Result<ControlPlain> DecodeControlPlain(Opcode op, std::span<const uint8_t> body);

// "openvpn packet dropped": what a dropped datagram's error Is. Its text is the sentinel's,
// ": " and the cause's; it unwraps to the cause.
extern const Error ErrPacketDropped;
Error NewPacketDroppedError(Error cause);
// The cause of a dropped-packet error (the error itself when it is none).
Error DroppedCause(const Error& err);
// Whether a carrier error means the carrier is finished: closed by this side, a closed file,
// an exceeded deadline or a time-out.
bool terminalPacketIOError(const Error& err);

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  // The next packet, in a buffer of its own.
  virtual awaitable<Result<Packet>> ReadPacket() = 0;
  virtual awaitable<Result<void>> WritePacket(std::span<const uint8_t> packet) = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// OpenVPN over TCP.
PacketIOPtr NewStreamPacketIO(ConnPtr conn);
// OpenVPN over UDP, over a connected datagram connection. With recoverable_udp a send failure
// that is not terminal is a lost datagram (ErrPacketDropped), not the carrier's end.
PacketIOPtr NewDatagramPacketIO(ConnPtr conn, bool recoverable_udp);

}  // namespace engine::transport::openvpn
