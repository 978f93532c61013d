#pragma once
// The tunnel's datagram ciphers. A crypted datagram starts with a 16-byte random nonce and the
// CRC-32 (IEEE) of everything after these 20 bytes, little-endian; the whole datagram,
// header included, is then enciphered. Block ciphers run in CFB mode with full-block
// feedback from a fixed initial vector (the random nonce makes every datagram's first block
// differ); Salsa20 takes the datagram's first 8 bytes as its nonce and enciphers the rest.
// AES-128-GCM instead seals each datagram as [12-byte random nonce][ciphertext][16-byte tag],
// the tag standing in for the checksum.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::transport::kcptun {

inline constexpr size_t kNonceSize = 16, kCrcSize = 4, kCryptHeaderSize = kNonceSize + kCrcSize;

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // In place; a datagram is at most kMtuLimit bytes.
  virtual void Encrypt(std::span<uint8_t> b) = 0;
  virtual void Decrypt(std::span<uint8_t> b) = 0;
  // The bytes a sealed datagram carries before and after its payload.
  virtual size_t Header() const { return kCryptHeaderSize; }
  virtual size_t Trailer() const { return 0; }
  // b: Header() bytes of room, the payload, Trailer() bytes of room.
  virtual void Seal(std::span<uint8_t> b);
  // The payload of a sealed datagram, deciphered in place; empty when it does not check out.
  virtual std::span<uint8_t> Open(std::span<uint8_t> b);
};
using BlockCryptPtr = std::shared_ptr<BlockCrypt>;

// PBKDF2 with HMAC-SHA1.
std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::string_view salt, int iterations, size_t len);

// The cipher for a crypt name and the 32 derived key bytes; null for "null" (no crypt
// layer). `name` is set to "aes" when the name is not one of the known ones. `derived` is
// the key material the cipher got (for tests).
BlockCryptPtr MakeBlockCrypt(std::string& name, std::span<const uint8_t, 32> key, std::vector<uint8_t>* derived = nullptr);

// Seals a datagram in place: fills the nonce and checksum of its first 20 bytes and
// enciphers it (or the crypt's own sealing).
inline void SealDatagram(BlockCrypt& block, std::span<uint8_t> b) { block.Seal(b); }
// Deciphers a datagram in place and checks its checksum; the payload after the header, or an
// empty span when it does not hold.
inline std::span<uint8_t> OpenDatagram(BlockCrypt& block, std::span<uint8_t> b) { return block.Open(b); }

}  // namespace engine::transport::kcptun
