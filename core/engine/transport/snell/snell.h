#pragma once
// The Snell stream layer, both ends. Versions 1 to 3 are the AEAD chunk stream with Snell's
// cipher (a 16-byte salt and an Argon2id key in place of HKDF); version 4 (and anything
// above 3) has frames of its own: a sealed 7-byte header, padding on a writer's first frame,
// the sealed payload, frames growing by 1421 bytes while a stream is busy.
//
//   auto c = ClientStreamConn(tcp, psk, 4);
//   co_await WriteHeaderWithReuse(*c, "example.com", 443, 4, false);
//   co_await c->Read(buf);  // consumes the server's reply first
//
// An empty Write ends a direction (the "zero chunk"); the peer's Read returns
// shadowaead::ErrZeroChunk for it, and a reused stream carries the next request after it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace engine::transport::snell {

namespace shadowaead = shadowsocks::shadowaead;

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kMaxFrame = 16383;  // payload and padding bound of a version-4 frame
inline constexpr uint8_t kCommandConnect = 1, kCommandConnectReuse = 5, kCommandUDP = 6;

// Argon2id (t 3, m 8 KiB, p 1) of the PSK's bytes under the salt, 32 bytes.
Result<std::array<uint8_t, 32>> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// Versions 1 to 3: ChaCha20-Poly1305 on all 32 key bytes for version 1, AES-128-GCM on the
// first 16 for the others.
shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

// A connection that can write one datagram as exactly one frame.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) = 0;
};

// The version-4 framing over a stream. Each half is made on its first use.
class V4Conn final : public common::buf::WrapperConn<engine::Conn>, public PacketFrameWriter {
 public:
  V4Conn(ConnPtr inner, std::span<const uint8_t> psk);
  ~V4Conn() override;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Test hooks: the writer's first-frame padding once it is made (0 before).
  uint16_t InitialPaddingLength() const { return initialPadding_; }

 private:
  awaitable<Result<void>> MakeReader();
  Result<void> MakeWriter();
  awaitable<Result<void>> ReadFrame();
  awaitable<Result<void>> WriteFrame(std::span<const uint8_t> payload, size_t padding);
  size_t NextPayloadLimit();

  std::vector<uint8_t> psk_;
  // reader
  shadowaead::AEADPtr raead_;
  uint8_t rnonce_[12] = {};
  common::pool::Bytes rbuf_;
  size_t rOff_ = 0, rEnd_ = 0;
  AsyncMutex rmu_;
  // writer
  shadowaead::AEADPtr waead_;
  uint8_t wnonce_[12] = {};
  uint8_t salt_[kSaltSize] = {};
  bool saltSent_ = false;
  uint16_t initialPadding_ = 0;
  uint16_t payloadLimit_ = 0;
  SteadyTime lastWrite_{};
  bool wroteOnce_ = false;
  AsyncMutex wmu_;
};

// The connection both ends use: the cipher layer, and on a client the reply it consumes
// before the first payload byte.
class Snell final : public common::buf::WrapperConn<engine::Conn>, public PacketFrameWriter {
 public:
  Snell(ConnPtr cipherLayer, bool reply) : WrapperConn(std::move(cipherLayer)), reply_(reply) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;
  // Reads the server's reply once: 0 opens the tunnel; 2 carries a code and a message.
  awaitable<Result<void>> ReadReply();
  // The pool's next request on this stream reads a reply of its own.
  void ExpectReply() { reply_ = false; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The server's view of an accepted stream (no reply to read); the client's (a reply first).
SnellPtr ServerStreamConn(ConnPtr c, std::span<const uint8_t> psk, int version);
SnellPtr ClientStreamConn(ConnPtr c, std::span<const uint8_t> psk, int version);

// The connect request in one write: command 5 with reuse or on version 2, else 1. A host over
// 255 bytes fails and nothing is written.
awaitable<Result<void>> WriteHeaderWithReuse(engine::Conn& c, std::string_view host, uint16_t port, int version,
                                             bool reuse);
// The UDP session request (1, 6, 0); versions below 3 have none.
awaitable<Result<void>> WriteUDPHeader(engine::Conn& c, int version);

extern const Error ErrFrameTooLarge;        // "snell v4 frame too large"
extern const Error ErrZeroChunkWithPadding;  // "snell v4 zero chunk with padding"
extern const Error ErrInvalidFrameHeader;   // "snell v4 invalid frame header"

namespace internal {
// The padding of a first frame in front of the sealed payload c (p bytes).
Result<void> MakeV4Padding(std::span<const uint8_t> c, std::span<uint8_t> padding);
// p bytes with exactly k one-bits in random places.
Result<void> MakeV4BitCountPadding(std::span<uint8_t> padding, int64_t k);
}  // namespace internal

}  // namespace engine::transport::snell
