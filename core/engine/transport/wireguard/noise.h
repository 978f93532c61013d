#pragma once
// The WireGuard handshake (Noise_IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s) and the
// primitives it and the data messages use. Message layouts are the protocol's: every integer
// little-endian, the type in the first byte followed by three reserved bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace engine::transport::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTagSize = 16;
// Transport payloads are padded to a multiple of this.
inline constexpr size_t kPadding = 16;

// BLAKE2s-256 of the concatenation of the parts.
Key Hash(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (the BLAKE2SMAC of mac1, mac2 and the cookie).
Mac Mac16(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC over BLAKE2s-256.
Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The protocol's KDF: up to three 32-byte outputs of HMAC chaining from `key` over `input`.
void Kdf(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// X25519; false when the shared point is all zeros (a low-order public key).
bool Dh(Key& out, const Key& priv, const Key& pub);
Key PublicKey(const Key& priv);
// A fresh clamped private key.
Key NewPrivateKey();

// ChaCha20-Poly1305 with the 64-bit counter as the nonce; out holds plain.size() + 16 bytes
// (out may be plain itself).
bool Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
          uint8_t* out);
// Opens sealed (ciphertext and tag) into out (sealed.size() - 16 bytes; may be in place).
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
          uint8_t* out);
// XChaCha20-Poly1305 (the cookie reply).
bool XSeal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> aad, uint8_t* out);
bool XOpen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
           std::span<const uint8_t> aad, uint8_t* out);

// TAI64N of the wall clock, never equal to or below the last one this process made.
std::array<uint8_t, 12> Timestamp();

// Random bytes from the system's generator.
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomIndex();

// The static identity of one side and of the peer it talks to.
struct Identity {
  Key private_key{};
  Key public_key{};
  // HASH("mac1----" || public key) and HASH("cookie--" || public key) of our own key: the
  // keys with which a peer's mac1 to us is checked and our cookie replies sealed.
  Key mac1_key{};
  Key cookie_key{};
  void Set(const Key& priv);
};

struct PeerKeys {
  Key public_key{};
  Key preshared{};
  Key mac1_key{};    // HASH("mac1----" || peer public key)
  Key cookie_key{};  // HASH("cookie--" || peer public key)
  void Set(const Key& pub, const Key& psk);
};

// The two directions' keys a completed handshake gives.
struct SessionKeys {
  Key send{};
  Key recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// One handshake in progress on the initiator's side.
struct Initiation {
  Key chaining{};
  Key hash{};
  Key ephemeral_private{};
  uint32_t local_index = 0;
  Mac mac1{};  // as sent: the cookie reply's associated data
};

// Writes an initiation (kInitiationSize bytes) into msg; mac2 from `cookie` when given.
void CreateInitiation(const Identity& self, const PeerKeys& peer, uint32_t local_index,
                      std::span<uint8_t, kInitiationSize> msg, Initiation& state, const Mac* cookie);
// Consumes a response to `state`; the session keys on success. mac1 is checked over the
// message as it came (its type field is the caller's business).
std::optional<SessionKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, const Initiation& state,
                                           std::span<const uint8_t, kResponseSize> msg);

// The responder's view of an initiation: who sent it and its timestamp, before it is answered.
struct ReceivedInitiation {
  Key peer_public{};
  std::array<uint8_t, 12> timestamp{};
  uint32_t remote_index = 0;
  Key chaining{};
  Key hash{};
  Key remote_ephemeral{};
};
// Checks mac1 (over the message as it came) and opens the initiation; none when it does not
// open.
std::optional<ReceivedInitiation> ConsumeInitiation(const Identity& self, std::span<const uint8_t, kInitiationSize> msg);
// Answers a consumed initiation (kResponseSize bytes into msg) and gives the session keys.
SessionKeys CreateResponse(const PeerKeys& peer, const ReceivedInitiation& in, uint32_t local_index,
                           std::span<uint8_t, kResponseSize> msg, const Mac* cookie, Mac* mac1_sent);

// mac1 and mac2 of a handshake message whose last 32 bytes are the two MACs.
bool CheckMac1(const Key& mac1_key, std::span<const uint8_t> msg);
void WriteMacs(const Key& mac1_key, std::span<uint8_t> msg, const Mac* cookie, Mac* mac1_sent);

// A cookie reply for a message whose mac1 was `mac1`: the cookie opened, none when it does not.
std::optional<Mac> ConsumeCookieReply(const PeerKeys& peer, const Mac& mac1, std::span<const uint8_t, kCookieReplySize> msg);

inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace engine::transport::wireguard
