#pragma once
// The Hysteria 2 wire forms below HTTP/3: the TCP request and response at the start of a
// proxy stream (QUIC varints for the lengths), the UDP message of one QUIC datagram with its
// fragmentation and a bounded reassembly per session, and the rate the exchange gives.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::hysteria2 {

inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// The authentication request (POST https://hysteria/auth) and its answer.
inline constexpr int kStatusAuthOK = 233;
inline constexpr const char* kAuthAuthority = "hysteria";
inline constexpr const char* kAuthPath = "/auth";
inline constexpr const char* kHeaderAuth = "hysteria-auth";
inline constexpr const char* kHeaderUDP = "hysteria-udp";
inline constexpr const char* kHeaderCCRX = "hysteria-cc-rx";
inline constexpr const char* kHeaderPadding = "hysteria-padding";

// Random letters and digits, [min, max] of them (the headers' padding).
std::string RandomPaddingText(size_t min, size_t max);
// Random bytes, [min, max] of them (the TCP request's and response's padding).
std::vector<uint8_t> RandomPadding(size_t min, size_t max);

// Encoders append; padding is the caller's (random) bytes.
Result<void> AppendTCPRequest(std::vector<uint8_t>& out, std::string_view address, std::span<const uint8_t> padding);
Result<void> AppendTCPResponse(std::vector<uint8_t>& out, bool ok, std::string_view message,
                               std::span<const uint8_t> padding);

// Incremental readers of a stream's first bytes: Feed what arrived; Done once the whole
// header is in (Consumed says how many of the fed bytes it took), an error as soon as a
// length is out of bounds, before its bytes are waited for or kept.
class TCPRequestReader {
 public:
  Result<bool> Feed(std::span<const uint8_t> in);
  const std::string& Address() const { return address_; }
  size_t Consumed() const { return consumed_; }

 private:
  std::vector<uint8_t> head_;  // the varints and the address only
  size_t consumed_ = 0;
  uint64_t paddingLeft_ = 0;
  int stage_ = 0;
  std::string address_;
};

struct TCPResponse {
  bool ok = false;
  std::string message;
};
class TCPResponseReader {
 public:
  Result<bool> Feed(std::span<const uint8_t> in);
  const TCPResponse& Response() const { return resp_; }
  size_t Consumed() const { return consumed_; }

 private:
  std::vector<uint8_t> head_;
  size_t consumed_ = 0;
  uint64_t paddingLeft_ = 0;
  int stage_ = 0;
  TCPResponse resp_;
};

struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::string Addr;
  std::span<const uint8_t> Data;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + Data.size(); }
};

Result<size_t> PackUDP(const UDPMessage& m, std::span<uint8_t> out);
std::vector<uint8_t> PackUDP(const UDPMessage& m);
// Data refers into b. An address of 0 or more than 2048 bytes, or no payload, is invalid.
Result<UDPMessage> UnpackUDP(std::span<const uint8_t> b);
// The fragments of m for datagrams of at most maxSize bytes, data referring to m's.
Result<std::vector<UDPMessage>> FragUDP(const UDPMessage& m, size_t maxSize);

// Reassembly by session and packet id: a session keeps at most kPacketsPerSession packets in
// collection, and a newer packet id of a session drops the older incomplete ones beyond that.
class Defragger {
 public:
  static constexpr size_t kPacketsPerSession = 4;
  struct Whole {
    UDPMessage msg;
    std::vector<uint8_t> storage;  // the joined data (empty when msg was whole already)
  };
  // m's data must stay valid until Feed returns; fragments are copied.
  std::optional<Whole> Feed(const UDPMessage& m);
  size_t Collecting(uint32_t session) const;
  void Forget(uint32_t session) { sessions_.erase(session); }

 private:
  struct Packet {
    uint16_t id = 0;
    uint8_t count = 0, have = 0;
    std::string addr;
    std::vector<std::vector<uint8_t>> frags;
    std::vector<bool> got;
  };
  std::map<uint32_t, std::deque<Packet>> sessions_;
};

// The send rate the exchange gives (bytes per second), or nothing for BBR: ours lowered to
// the server's receive rate, never raised above ours; "auto", no own rate, a 0 result or a
// server that ignores the client's rate mean BBR.
std::optional<uint64_t> NegotiatedRate(uint64_t ownUpload, std::string_view serverRx, bool ignoreClientBandwidth = false);

}  // namespace engine::transport::hysteria2
