#pragma once
// TUIC version 5 on the wire: the command head, the five commands and the token. Integers are
// big-endian; every command this side writes carries version 0x05.
//
//   Authenticate  05 00 UUID(16) TOKEN(32)                                  50 bytes
//   Connect       05 01 ADDR
//   Packet        05 02 ASSOC_ID(2) PKT_ID(2) FRAG_TOTAL FRAG_ID SIZE(2) ADDR DATA
//   Dissociate    05 03 ASSOC_ID(2)                                          4 bytes
//   Heartbeat     05 04                                                      2 bytes

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/transport/tuic/types/types.h"

namespace engine::transport::tuic::v5 {

using types::Address;
using types::Reader;
using types::ConnectionPtr;
using types::StreamPtr;

inline constexpr uint8_t VER = 0x05;

enum CommandType : uint8_t {
  AuthenticateType = 0x00,
  ConnectType = 0x01,
  PacketType = 0x02,
  DissociateType = 0x03,
  HeartbeatType = 0x04,
};
// "Authenticate" ... "Heartbeat", "UnknowCommand: 0x.." for any other value.
std::string CommandTypeName(uint8_t t);

// The room a Packet's header takes with an IPv6 address, and the largest payload sent in one
// datagram.
inline constexpr int HeaderReserveV5 = 27;
inline constexpr int MaxFragmentPayloadV5 = 1170;

struct CommandHead {
  uint8_t VER = v5::VER;
  uint8_t TYPE = 0;
};

struct Authenticate {
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
};

struct Connect {
  Address ADDR;
};

struct Packet {
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;
  uint8_t FRAG_TOTAL = 1;
  uint8_t FRAG_ID = 0;
  uint16_t SIZE = 0;
  Address ADDR;
  // A view of the bytes the Packet was read from, or of storage when it owns them.
  std::span<const uint8_t> DATA;
  std::vector<uint8_t> storage;
};

struct Dissociate {
  uint16_t ASSOC_ID = 0;
};

// "error command type: <name>".
Error CommandTypeError(uint8_t type);

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(CommandHead h, Reader& r);
Result<Connect> ReadConnectWithHead(CommandHead h, Reader& r);
Result<Connect> ReadConnect(Reader& r);
// DATA is a view into r's bytes.
Result<Packet> ReadPacketWithHead(CommandHead h, Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead h, Reader& r);

// Each appends the whole command to out.
void WriteAuthenticate(std::vector<uint8_t>& out, const Authenticate& a);
void WriteConnect(std::vector<uint8_t>& out, const Address& addr);
void WritePacket(std::vector<uint8_t>& out, uint16_t assocId, uint16_t pktId, uint8_t fragTotal, uint8_t fragId,
                 const Address& addr, std::span<const uint8_t> data);
void WriteDissociate(std::vector<uint8_t>& out, uint16_t assocId);
void WriteHeartbeat(std::vector<uint8_t>& out);

// The 32 bytes the TLS exporter of the connection gives for the label of the UUID's 16 raw
// bytes and the password as context; the exporter's error as it is.
Result<std::array<uint8_t, 32>> GenToken(const component::tls::utls::ConnectionState& state,
                                        const std::array<uint8_t, 16>& uuid, std::string_view password);

}  // namespace engine::transport::tuic::v5
