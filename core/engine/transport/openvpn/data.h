#pragma once
// The cipher state of one OpenVPN key epoch: IP packets (with the session's compression
// marker in front) to P_DATA_V1 / P_DATA_V2 packets and back, with AES-GCM or
// ChaCha20-Poly1305, or AES-CBC with an HMAC over IV and ciphertext; packet ids, the replay
// window, and whether the server has used this epoch. Also the comp-lzo unframing of received
// packets.
//
// Per packet nothing is allocated: the cipher contexts are keyed once and only re-ivied, the
// HMAC states come from per-direction pools, CBC IVs from a 32 KiB random buffer, and both
// directions work in the caller's buffer.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/transport/openvpn/crypt.h"
#include "core/engine/transport/openvpn/packet.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace engine::transport::openvpn {

struct KeyMaterial {
  Bytes SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

// "openvpn data packet id reached rekey threshold": the epoch has sent its last packet id.
extern const Error ErrDataRekeyThreshold;
// "lzo decompression failed".
extern const Error ErrLZODecompression;

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr uint32_t kMaxDataPacketID = 0xFF000000u;
// The largest IP packet: what a compressed payload may unpack to at most.
inline constexpr size_t kMaxLZOOutput = 65535;

namespace internal {
// A cipher context keyed once; each use sets only the IV.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx();
};
// Keyed HMAC states for one direction; a caller takes one and gives it back.
class MACPool {
 public:
  MACPool() = default;
  MACPool(const MACPool&) = delete;
  ~MACPool();
  Result<void> Init(const EVP_MD* md, std::span<const uint8_t> key);
  EVP_MAC_CTX* Get();
  void Put(EVP_MAC_CTX* c) { free_.push_back(c); }

 private:
  EVP_MAC_CTX* keyed_ = nullptr;
  std::vector<EVP_MAC_CTX*> free_;
};
}  // namespace internal

class DataChannel {
 public:
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial* km, std::string_view cipher,
                                                  std::string_view auth, uint32_t peer_id, uint8_t key_id);
  DataChannel(const DataChannel&) = delete;
  ~DataChannel();

  // Bytes a packet adds to its payload at most (header, packet id or HMAC + IV, tag or padding).
  size_t Overhead() const;
  // Encrypts payload into out (at least payload + Overhead() bytes); the packet's length.
  Result<size_t> EncryptTo(std::span<const uint8_t> payload, std::span<uint8_t> out);
  // The same into a new pooled buffer.
  Result<Packet> Encrypt(std::span<const uint8_t> payload);
  // Authenticates and decrypts in place; the payload, inside packet.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> packet);

  void MarkPeerActive() { recv_evidence_ = true; }
  bool PeerActive() const { return recv_evidence_; }
  uint8_t KeyID() const { return key_id_; }
  uint32_t PeerID() const { return peer_id_; }
  std::span<const uint8_t> Header() const { return {header_.data(), header_len_}; }
  bool IsAEAD() const { return aead_; }

  // For tests.
  void setSendPacketID(uint32_t v) { send_packet_id_ = v; }
  Result<void> acceptPacketID(uint32_t p);

 private:
  DataChannel() = default;
  Result<uint32_t> nextPacketID();
  Result<size_t> encryptAEAD(uint32_t pid, std::span<const uint8_t> payload, std::span<uint8_t> out);
  Result<size_t> encryptCBC(uint32_t pid, std::span<const uint8_t> payload, std::span<uint8_t> out);
  Result<std::span<uint8_t>> decryptAEAD(std::span<uint8_t> packet, size_t h);
  Result<std::span<uint8_t>> decryptCBC(std::span<uint8_t> packet, size_t h);
  Result<void> fillCBCIV(uint8_t* iv);

  bool aead_ = false;
  internal::CipherCtx send_, recv_;
  const EVP_MD* auth_hash_ = nullptr;
  size_t auth_size_ = 0;
  Bytes send_hmac_key_, recv_hmac_key_;
  internal::MACPool send_mac_pool_, recv_mac_pool_;
  std::array<uint8_t, 12> send_implicit_iv_{}, recv_implicit_iv_{};
  uint8_t key_id_ = 0;
  uint32_t peer_id_ = kNoPeerID;
  std::array<uint8_t, 4> header_{};
  size_t header_len_ = 1;

  uint32_t send_packet_id_ = 0;
  bool recv_evidence_ = false;
  uint32_t recv_highest_ = 0;
  uint64_t recv_window_ = 0;
  bool recv_seen_ = false;

  std::vector<uint8_t> rand_buf_;
  size_t rand_offset_ = 0;
};

// Bytes a header of this first byte takes ("empty openvpn data packet", ...).
Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet);

// The comp-lzo unframing: 0xFA: the rest as is; 0x66: the rest LZO1X-decompressed into *out
// (at most 65,535 bytes); anything else fails with ErrLZODecompression.
Result<std::span<const uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> payload, std::vector<uint8_t>* out);

}  // namespace engine::transport::openvpn
