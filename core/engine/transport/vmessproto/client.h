#pragma once
// The VMess protocol client: a user id, a body security and an alter id count make a client
// that turns a connected carrier stream into a VMess stream to a destination, a UDP flow
// (one datagram per chunk) or an XUDP flow (Mux.Cool frames, each datagram naming its own
// destination).
//
//   auto client = Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "auto", 0, {});
//   auto conn = co_await (*client)->DialConn(carrier, NetAddr::Host("tcp", "example.com", 443));
//
// With alter id 0 the request goes out under the AEAD header (an encrypted authentication id
// and an AES-128-GCM sealed header); above 0 under the legacy header (HMAC-MD5 of the time
// under one of the derived alter ids, AES-128-CFB). Server bytes that fail their tag or
// checksum end the stream with an error; nothing unauthenticated is delivered.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <vector>

#include "core/engine/common/socket/conn.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vmessproto/crypto.h"

namespace engine::transport::vmessproto {

// The security byte of the request header.
enum class Security : uint8_t { kAES128CFB = 1, kAES128GCM = 3, kChacha20Poly1305 = 4, kNone = 5, kZero = 6 };
enum class Command : uint8_t { kTCP = 1, kUDP = 2, kMux = 3 };

// Request option bits.
inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;
inline constexpr uint8_t kOptAuthenticatedLength = 0x10;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  Clock Now;  // null: the system clock
};

// "auto" becomes AES-128-GCM where the CPU has AES instructions, else ChaCha20-Poly1305.
// Names are compared as given (the caller lower-cases them).
Result<Security> ParseSecurity(std::string_view name);

using GlobalID = std::array<uint8_t, 8>;

// The key of the request header, from a user id: MD5 of the id and a fixed salt.
std::array<uint8_t, 16> CmdKey(const common::utils::UUID& id);
// The alter ids derived from the user id, in order.
std::vector<common::utils::UUID> AlterIDs(const common::utils::UUID& id, int count);

class Client {
 public:
  // The user id is a UUID text or any text, which becomes its name-based UUID; an empty text
  // is refused.
  static Result<std::shared_ptr<Client>> New(std::string_view user, std::string_view security, int alterId,
                                             ClientOptions opts);

  // The request header is written before these return.
  awaitable<Result<ConnPtr>> DialConn(ConnPtr carrier, NetAddr dest) const;
  awaitable<Result<PacketConnPtr>> DialPacketConn(ConnPtr carrier, NetAddr dest) const;
  awaitable<Result<PacketConnPtr>> DialXUDPPacketConn(ConnPtr carrier, NetAddr dest, GlobalID gid) const;
  // The request header goes out with the first write.
  Result<ConnPtr> DialEarlyConn(ConnPtr carrier, NetAddr dest) const;
  Result<PacketConnPtr> DialEarlyPacketConn(ConnPtr carrier, NetAddr dest) const;
  Result<PacketConnPtr> DialEarlyXUDPPacketConn(ConnPtr carrier, NetAddr dest, GlobalID gid) const;

  const common::utils::UUID& User() const { return user_; }
  Security security() const { return security_; }
  int AlterID() const { return int(alter_.size()); }

 private:
  Client() = default;
  Result<std::shared_ptr<class StreamConn>> Open(ConnPtr carrier, Command cmd, const NetAddr& dest) const;

  common::utils::UUID user_;
  std::array<uint8_t, 16> cmdKey_{};
  std::vector<common::utils::UUID> alter_;
  Security security_ = Security::kAES128GCM;
  ClientOptions opts_;
};
using ClientPtr = std::shared_ptr<Client>;

// The pieces of one request, for servers and tests that speak the other side.
struct RequestKeys {
  std::array<uint8_t, 16> key{}, iv{};
  uint8_t responseAuth = 0;
  uint8_t option = 0;
  Security security = Security::kNone;
  Command command = Command::kTCP;
};
// Key and IV of the response body for a request's key and IV (SHA-256 under the AEAD header,
// MD5 under the legacy one).
std::array<uint8_t, 16> ResponseKey(std::span<const uint8_t, 16> requestKey, bool aead);

// One direction of a VMess body, the writing half: frames payloads as chunks (or passes raw
// bytes for "zero"), sealing in place. key and iv are the direction's body key and IV.
class ChunkWriter {
 public:
  static Result<ChunkWriter> New(const RequestKeys& r, std::span<const uint8_t, 16> key,
                                 std::span<const uint8_t, 16> iv);
  // Room a chunk needs before and after its payload.
  size_t Front() const;
  size_t Back() const;
  // Seals the chunk whose n payload bytes lie at buf + Front(); gives the chunk's length
  // (from buf). n = 0 makes the end chunk.
  Result<size_t> Seal(uint8_t* buf, size_t n);
  bool Chunked() const { return chunked_; }
  // A server under the legacy header writes the response header and an AES-128-CFB body
  // through one stream.
  void ContinueCfb(CfbStream s) {
    if (cfb_) cfb_ = std::move(s);
  }

 private:
  bool chunked_ = true, masking_ = false, padding_ = false;
  Security sec_ = Security::kNone;
  std::optional<Shake128> shake_;
  std::optional<Aead> aead_, lenAead_;
  std::optional<CfbStream> cfb_;
  uint8_t nonce_[kNonceSize] = {}, lnonce_[kNonceSize] = {};
  uint16_t count_ = 0, lcount_ = 0;
};

// The reading half: one chunk at a time, opened in place.
class ChunkReader {
 public:
  static Result<ChunkReader> New(const RequestKeys& r, std::span<const uint8_t, 16> key,
                                 std::span<const uint8_t, 16> iv);
  // Under the legacy header the response header and an AES-128-CFB body share one stream.
  void ContinueCfb(CfbStream s) {
    if (cfb_) cfb_ = std::move(s);
  }
  // Reads one chunk into buf (at least 65536 bytes); gives the payload's place in buf, or
  // ErrEOF at the empty end chunk. A chunk that fails its tag or checksum gives ErrAuth.
  awaitable<Result<std::span<uint8_t>>> ReadChunk(Conn& c, std::span<uint8_t> buf);
  bool Chunked() const { return chunked_; }

 private:
  bool chunked_ = true, masking_ = false, padding_ = false;
  Security sec_ = Security::kNone;
  std::optional<Shake128> shake_;
  std::optional<Aead> aead_, lenAead_;
  std::optional<CfbStream> cfb_;
  uint8_t nonce_[kNonceSize] = {}, lnonce_[kNonceSize] = {};
  uint16_t count_ = 0, lcount_ = 0;
};

// Largest payload of one stream chunk and of one datagram.
inline constexpr size_t kMaxChunkPayload = 16384;
inline constexpr size_t kMaxPacketPayload = 65535 - 2 - 16 - 16 - 64 - 512;

}  // namespace engine::transport::vmessproto
