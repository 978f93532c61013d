#pragma once
// The Hysteria (version 3) wire forms: the hellos on the control stream, the request and
// response at the start of every other stream, and the UDP message carried in one QUIC
// datagram, with its fragmentation and reassembly. All integers are big-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace engine::transport::hysteria::core {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kServerHelloHeader = 19;
inline constexpr size_t kServerResponseHeader = 7;
inline constexpr size_t kUDPMessageHeader = 14;  // plus the host

// QUIC application close codes.
inline constexpr uint64_t kCloseOK = 0;
inline constexpr uint64_t kCloseProtocolError = 1;
inline constexpr uint64_t kCloseAuthError = 2;

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

// One UDP packet of a session, or one fragment of it. Data refers to bytes held elsewhere
// (the caller's packet, or a received datagram).
struct udpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::span<const uint8_t> Data;

  size_t Size() const { return kUDPMessageHeader + Host.size() + Data.size(); }
};

// Encoders into a buffer (appended), and the one-write stream forms.
Result<void> AppendClientHello(std::vector<uint8_t>& out, uint64_t sendBPS, uint64_t recvBPS,
                               std::span<const uint8_t> auth);
Result<void> AppendClientRequest(std::vector<uint8_t>& out, bool udp, std::string_view host, uint16_t port);
// Test and server halves answer with these.
void AppendServerHello(std::vector<uint8_t>& out, const ServerHello& h);
void AppendServerResponse(std::vector<uint8_t>& out, const ServerResponse& r);

awaitable<Result<void>> WriteClientHello(Conn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const uint8_t> auth);
awaitable<Result<ServerHello>> ReadServerHello(Conn& r);
awaitable<Result<void>> WriteClientRequest(Conn& w, bool udp, std::string_view host, uint16_t port);
awaitable<Result<ServerResponse>> ReadServerResponse(Conn& r);

// Pack writes the message into out and returns its size; it fails when out is too short or
// a length does not fit 16 bits.
Result<size_t> Pack(const udpMessage& m, std::span<uint8_t> out);
std::vector<uint8_t> Pack(const udpMessage& m);
// The message's host is copied, its data refers into b. "invalid data length" when the
// length field differs from the bytes that follow; short input is invalid too.
Result<udpMessage> Unpack(std::span<const uint8_t> b);

// The fragments of m for datagrams of at most maxSize bytes (m itself when it fits), sharing
// m's message id; their data refers to m's. Fails when no data fits a fragment or more than
// 255 fragments would be needed.
Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, size_t maxSize);

// A message together with the buffer its data lies in.
struct heldMessage {
  udpMessage msg;
  std::vector<uint8_t> storage;
};

// Reassembly of one fragmented message at a time: a fragment of another message id starts
// over, duplicates and out-of-range indexes are dropped, and the state stays after a
// message completes (later copies of that id are duplicates).
class defragger {
 public:
  std::optional<heldMessage> Feed(heldMessage m);
  uint16_t CollectingID() const { return msgID_; }

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<heldMessage>> frags_;
  uint8_t count_ = 0;
};

}  // namespace engine::transport::hysteria::core
