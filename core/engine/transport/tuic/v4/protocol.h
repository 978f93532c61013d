#pragma once
// TUIC version 4 on the wire. Integers are big-endian; every command carries version 0x04.
//
//   Authenticate  04 00 TKN(32)                         34 bytes
//   Connect       04 01 ADDR                            (answered by a Response)
//   Packet        04 02 ASSOC_ID(4) LEN(2) ADDR DATA
//   Dissociate    04 03 ASSOC_ID(4)                     6 bytes
//   Heartbeat     04 04                                 2 bytes
//   Response      04 ff REP                             3 bytes (0x00 succeeded, 0xff failed)
//
// Addresses always carry their port: there is no none form.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/transport/tuic/types/types.h"

namespace engine::transport::tuic::v4 {

using types::Address;
using types::Reader;
using types::ConnectionPtr;
using types::StreamPtr;

inline constexpr uint8_t VER = 0x04;

enum CommandType : uint8_t {
  AuthenticateType = 0x00,
  ConnectType = 0x01,
  PacketType = 0x02,
  DissociateType = 0x03,
  HeartbeatType = 0x04,
  ResponseType = 0xff,
};
std::string CommandTypeName(uint8_t t);
Error CommandTypeError(uint8_t type);

inline constexpr int HeaderReserveV4 = 27;
inline constexpr uint8_t kResponseSucceeded = 0x00, kResponseFailed = 0xff;

struct CommandHead {
  uint8_t VER = v4::VER;
  uint8_t TYPE = 0;
};

struct Authenticate {
  std::array<uint8_t, 32> TKN{};
};

struct Connect {
  Address ADDR;
};

struct Packet {
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  std::span<const uint8_t> DATA;  // a view of the bytes read, or of storage
  std::vector<uint8_t> storage;
};

struct Dissociate {
  uint32_t ASSOC_ID = 0;
};

struct Response {
  uint8_t REP = 0;
  bool IsSucceed() const { return REP != kResponseFailed; }
};

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(CommandHead h, Reader& r);
Result<Connect> ReadConnectWithHead(CommandHead h, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacketWithHead(CommandHead h, Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead h, Reader& r);
Result<Response> ReadResponseWithHead(CommandHead h, Reader& r);
Result<Response> ReadResponse(Reader& r);

void WriteAuthenticate(std::vector<uint8_t>& out, const Authenticate& a);
void WriteConnect(std::vector<uint8_t>& out, const Address& addr);
// data must be at most 65535 bytes (LEN holds 16 bits).
void WritePacket(std::vector<uint8_t>& out, uint32_t assocId, const Address& addr, std::span<const uint8_t> data);
void WriteDissociate(std::vector<uint8_t>& out, uint32_t assocId);
void WriteHeartbeat(std::vector<uint8_t>& out);
void WriteResponse(std::vector<uint8_t>& out, uint8_t rep);

// The BLAKE3 hash of the token text.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace engine::transport::tuic::v4
