#pragma once
// The AEAD chunk stream (salt, then sealed length and sealed payload per chunk) as a Conn
// over a Conn, and the AEAD datagram connection.

#include <functional>
#include <memory>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace engine::transport::shadowsocks::shadowaead {

inline constexpr size_t kPayloadSizeMask = 0x3FFF;
inline constexpr size_t kBufSize = 17 * 1024;
inline constexpr size_t kPacketBufSize = 64 * 1024;
inline constexpr size_t kRecvBufSize = 64 * 1024;  // a stream reader's receive buffer

// A chunk whose length field is 0; peers send it to mark the end of a stream.
extern const Error ErrZeroChunk;  // "zero chunk"

class Writer {
 public:
  Writer(engine::Conn& w, AEADPtr aead) : w_(w), aead_(std::move(aead)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b);
  // Copies src until its end, then sends a last chunk of length 0.
  awaitable<Result<int64_t>> ReadFrom(engine::Conn& src);

 private:
  // Seals the chunk at buf (its payload already at buf + 18); returns its size. seal_empty: a
  // length of 0 still gets its (empty) sealed payload, as the copy loop sends it.
  Result<size_t> SealChunk(uint8_t* buf, size_t n, bool seal_empty);
  awaitable<Result<void>> SendChunk(uint8_t* buf, size_t n, bool seal_empty);
  engine::Conn& w_;
  AEADPtr aead_;
  uint8_t nonce_[kMaxNonceSize] = {};
};

// Receives into one pooled buffer as much as the stream has (up to 64 KiB), so a chunk
// costs no read of its own while more are waiting, and opens each chunk in place there. A
// Read gives at most the rest of one chunk; the buffer is held only while it holds bytes.
class Reader {
 public:
  Reader(engine::Conn& r, AEADPtr aead) : r_(r), aead_(std::move(aead)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  awaitable<Result<int64_t>> WriteTo(engine::Conn& dst);

 private:
  // At least n received bytes from rOff_ on; ErrEOF when the stream ends before any byte of
  // the chunk, ErrUnexpectedEOF part way.
  awaitable<Result<void>> Fill(size_t n);
  // Opens the next chunk; its payload is then [pOff_, pEnd_).
  awaitable<Result<void>> NextChunk();
  void ReleaseIfEmpty();
  engine::Conn& r_;
  AEADPtr aead_;
  uint8_t nonce_[kMaxNonceSize] = {};
  common::pool::Bytes buf_;
  size_t pOff_ = 0, pEnd_ = 0;  // the opened payload not read yet
  size_t rOff_ = 0, rEnd_ = 0;  // received bytes not opened yet
};

class Conn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  Conn(ConnPtr inner, CipherPtr cipher) : WrapperConn(std::move(inner)), cipher_(std::move(cipher)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Copy loops that seal and open inside pooled buffers.
  awaitable<Result<int64_t>> ReadFrom(engine::Conn& src);
  awaitable<Result<int64_t>> WriteTo(engine::Conn& dst);

  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  const Cipher& cipher() const { return *cipher_; }
  // The salt the peer's stream began with; empty until the first read.
  std::span<const uint8_t> PeerSalt() const { return std::span(peerSalt_, peerSaltLen_); }
  // Called with the salt this side's stream begins with, before it is sent (a server records
  // it, so a client's stream reflected back to it is refused as a repeat).
  void OnOwnSalt(std::function<void(std::span<const uint8_t>)> f) { ownSalt_ = std::move(f); }

 private:
  awaitable<Result<void>> InitReader();
  awaitable<Result<void>> InitWriter();
  CipherPtr cipher_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
  uint8_t peerSalt_[64] = {};  // the longest salt is AEZ-384's 48 bytes
  size_t peerSaltLen_ = 0;
  std::function<void(std::span<const uint8_t>)> ownSalt_;
};

class PacketConn final : public common::buf::WrapperPacketConn<engine::PacketConn> {
 public:
  PacketConn(PacketConnPtr inner, CipherPtr cipher)
      : WrapperPacketConn(std::move(inner)), cipher_(cipher), seal_(cipher), open_(cipher) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  CipherPtr cipher_;
  PacketAEAD seal_, open_;
};

}  // namespace engine::transport::shadowsocks::shadowaead
