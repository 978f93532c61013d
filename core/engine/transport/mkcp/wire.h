#pragma once
// What travels in one mKCP datagram: the settings, the three segment kinds, the disguise
// header in front of every datagram, and the two packet protections (a keyless FNV-1a checksum,
// or AES-128-GCM keyed from a seed). Loop-only where state is kept (header counters, cipher
// contexts).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::mkcp {

// The settings; a zero field means its default (Filled replaces them).
struct Config {
  uint32_t MTU = 0;               // datagram size budget, 1350
  uint32_t TTI = 0;               // flush period and RTT floor in ms, 50
  uint32_t UplinkCapacity = 0;    // MB/s the sender keeps in flight, 5
  uint32_t DownlinkCapacity = 0;  // MB/s the receiver accepts in flight, 20
  bool Congestion = false;
  uint32_t WriteBuffer = 0;  // bytes queued before Write blocks, 2 MiB
  uint32_t ReadBuffer = 0;   // carried, bounds nothing
  std::string Seed;          // empty: the checksum authenticator
  std::string Header;        // disguise header name

  Config Filled() const;
  // A tti above 1000 leaves no flush per second: "mkcp: tti %d is above 1000".
  Result<void> Check() const;
  // Derived sizes of the filled settings, in 64 bits (the 32-bit products overflow for
  // capacities above 4095), capped at kMaxWindow segments.
  uint64_t FlushesPerSecond() const;
  uint64_t SendingInFlight() const;    // S
  uint64_t ReceivingInFlight() const;  // R
  uint64_t SendQueueLimit() const;     // Q
};

// Window sizes beyond this many segments are taken as this many: sequence arithmetic is 32-bit
// and wraps at half the number space.
inline constexpr uint64_t kMaxWindow = uint64_t(1) << 24;

enum Command : uint8_t { kCmdAck = 0, kCmdData = 1, kCmdTerminate = 2, kCmdPing = 3 };
inline constexpr uint8_t kOptionClose = 0x01;

inline constexpr size_t kDataHeaderSize = 18;
inline constexpr size_t kAckHeaderSize = 17;
inline constexpr size_t kCmdOnlySize = 16;
inline constexpr size_t kMaxAckNumbers = 128;

enum class SegmentKind { kData, kAck, kCmdOnly };

// One segment of any kind. A parsed data segment's payload points into the datagram it came
// from; a built one points at the sender's queued bytes.
struct Segment {
  SegmentKind kind = SegmentKind::kCmdOnly;
  uint16_t conv = 0;
  uint8_t cmd = kCmdPing;
  uint8_t option = 0;
  // data: timestamp, number, sendingNext, payload
  // ack: receivingWindow, receivingNext, timestamp, numbers
  // command-only: sendingNext, receivingNext, peerRTO
  uint32_t timestamp = 0;
  uint32_t number = 0;
  uint32_t sendingNext = 0;
  uint32_t receivingWindow = 0;
  uint32_t receivingNext = 0;
  uint32_t peerRTO = 0;
  std::span<const uint8_t> payload;
  uint8_t count = 0;
  std::array<uint32_t, 255> numbers{};  // a parsed count may exceed what a sender puts in

  size_t ByteSize() const;
  // Writes the layout into out (ByteSize bytes).
  void Serialize(uint8_t* out) const;
  std::span<const uint32_t> Numbers() const { return {numbers.data(), count}; }
};

// One segment from the front of b and the bytes behind it; none when it does not fit.
std::optional<Segment> ReadSegment(std::span<const uint8_t> b, std::span<const uint8_t>* rest);

// The disguise prefix of every datagram; each writing connection has an instance of its own.
class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  virtual size_t Size() const = 0;
  // Writes Size bytes and advances the counters.
  virtual void Serialize(uint8_t* out) = 0;
};
// By name, compared lower-cased: "srtp", "utp", "wechat"/"wechat-video", "dtls", "wireguard";
// anything else has no header.
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name);

// Packet protection; Seal and Open use no additional data.
class Security {
 public:
  virtual ~Security() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // plain.size() + Overhead bytes into out (which may be plain's own storage).
  virtual void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out) = 0;
  // Opens in place; the plain text (a prefix of or inside b), or the error.
  virtual Result<std::span<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<uint8_t> b) = 0;
};
using SecurityPtr = std::shared_ptr<Security>;

extern const Error ErrInvalidAuth;  // "mkcp: invalid auth"

// The checksum authenticator: FNV-1a over length and plain text, and a forward XOR chain.
std::unique_ptr<Security> NewSimpleAuthenticator();
// AES-128-GCM under the first 16 bytes of SHA-256(seed), 12-byte nonce, 16-byte tag.
Result<std::unique_ptr<Security>> NewSeedSecurity(std::string_view seed);
// The protection the settings pick.
Result<SecurityPtr> NewSecurity(const Config& c);

// Where a connection's datagrams go, and what ends it.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual void Close() = 0;
};
using CarrierPtr = std::shared_ptr<Carrier>;

// Builds one datagram per segment: header, fresh nonce, sealed segment.
class PacketWriter {
 public:
  PacketWriter() = default;
  PacketWriter(SecurityPtr security, std::unique_ptr<PacketHeader> header, CarrierPtr writer)
      : security_(std::move(security)), header_(std::move(header)), writer_(std::move(writer)) {}
  // Header size + Overhead; the nonce is not counted.
  size_t Overhead() const { return header_->Size() + security_->Overhead(); }
  // The whole datagram of seg into out (resized, its capacity kept).
  void Build(const Segment& seg, std::vector<uint8_t>& out);
  // One write of a datagram Build made.
  awaitable<Result<size_t>> WriteDatagram(std::span<const uint8_t> d) { return writer_->Write(d); }
  awaitable<Result<void>> WriteSegment(const Segment& seg);
  const CarrierPtr& Writer() const { return writer_; }

 private:
  SecurityPtr security_;
  std::unique_ptr<PacketHeader> header_;
  CarrierPtr writer_;
  std::vector<uint8_t> buf_;
};

// Skips the header, opens the protection and parses the segments of one datagram.
class PacketReader {
 public:
  PacketReader() = default;
  PacketReader(SecurityPtr security, size_t headerSize) : security_(std::move(security)), header_(headerSize) {}
  // Decrypts d in place and fills out with its segments (empty when it does not open).
  void Read(std::span<uint8_t> d, std::vector<Segment>& out);

 private:
  SecurityPtr security_;
  size_t header_ = 0;
};

}  // namespace engine::transport::mkcp
