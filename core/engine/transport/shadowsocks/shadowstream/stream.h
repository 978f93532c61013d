#pragma once
// The legacy Shadowsocks stream ciphers: a random IV, then the data XORed with a key stream,
// with no framing and no authentication.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::shadowsocks::shadowstream {

// XORs its next bytes into data; each call continues where the last stopped. dst may be src.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using KeyStreamPtr = std::unique_ptr<KeyStream>;

// RC4 with a 16-byte key, as a plain value (gone from OpenSSL's default provider). The state
// is held in words, which the loop indexes without partial-register stalls.
class RC4 {
 public:
  explicit RC4(const uint8_t key[16]);
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  uint32_t s_[256];
  uint32_t i_ = 0, j_ = 0;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual KeyStreamPtr Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual KeyStreamPtr Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);
Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c);
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c);

inline constexpr size_t kBufSize = 2048;

class Conn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  Conn(ConnPtr inner, CipherPtr cipher) : WrapperConn(std::move(inner)), cipher_(std::move(cipher)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<int64_t>> ReadFrom(engine::Conn& src);
  awaitable<Result<int64_t>> WriteTo(engine::Conn& dst);
  // The IV of the sending direction, drawn once; the same before and after the first write.
  Result<std::span<const uint8_t>> ObtainWriteIV();
  awaitable<Result<std::span<const uint8_t>>> ObtainReadIV();

  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  awaitable<Result<void>> InitWriter();
  awaitable<Result<void>> InitReader();
  CipherPtr cipher_;
  KeyStreamPtr r_, w_;
  std::vector<uint8_t> readIV, writeIV;
  std::unique_ptr<uint8_t[]> wbuf_, rbuf_;
};

class PacketConn final : public common::buf::WrapperPacketConn<engine::PacketConn> {
 public:
  PacketConn(PacketConnPtr inner, CipherPtr cipher) : WrapperPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  CipherPtr cipher_;
};

}  // namespace engine::transport::shadowsocks::shadowstream
