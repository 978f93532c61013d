#pragma once
// Packet protection: the keys of one direction at one encryption level, derived from a TLS
// traffic secret ("quic key", "quic iv", "quic hp"; version 2: "quicv2 key" ...), AEAD sealing
// and opening in place, the header-protection mask (AES-ECB or ChaCha20), the Initial secrets
// of each version and the key update step ("quic ku", "quicv2 ku"). Contexts are made once
// per key, so a packet costs no allocation.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/quic/wire.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace engine::component::quic {

inline constexpr size_t kAEADTagLen = 16;

// The labels a version derives its packet keys with.
struct VersionLabels {
  const char *key, *iv, *hp, *ku;
};
// Version 2's labels for version 2, version 1's for every other version.
const VersionLabels& LabelsOf(uint32_t version);

// The Initial secrets of both directions for the client's first destination ID, with the
// version's salt (version 1's for a version we do not speak).
struct InitialSecrets {
  std::vector<uint8_t> client, server;
};
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> client_dcid, uint32_t version = kVersion1);

class HeaderProtection {
 public:
  HeaderProtection() = default;
  ~HeaderProtection();
  HeaderProtection(HeaderProtection&& o) noexcept;
  HeaderProtection& operator=(HeaderProtection&& o) noexcept;
  Result<void> Set(uint16_t suite, std::span<const uint8_t> secret, uint32_t version = kVersion1);
  bool Active() const { return ctx_ != nullptr; }
  // Five mask bytes from the 16-byte sample.
  bool Mask(const uint8_t* sample, uint8_t mask[5]) const;

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool chacha_ = false;
  std::array<uint8_t, 32> key_{};
};

// The AEAD of one key phase.
class PacketAEAD {
 public:
  PacketAEAD() = default;
  ~PacketAEAD();
  PacketAEAD(PacketAEAD&& o) noexcept;
  PacketAEAD& operator=(PacketAEAD&& o) noexcept;
  Result<void> Set(uint16_t suite, std::span<const uint8_t> secret, bool seal, uint32_t version = kVersion1);
  bool Active() const { return ctx_ != nullptr || pctx_ != nullptr; }
  // Plaintext that lies elsewhere (a stream's send ring): it is sealed from there into
  // buf[at, at + n), where nothing was written before, which saves copying it in first.
  struct Piece {
    size_t at = 0;
    const uint8_t* from = nullptr;
    size_t n = 0;
  };
  // Seals buf[0, len) in place with the header as associated data and appends the tag
  // (buf must hold len + 16 bytes); the pieces, in order of `at`, are read from where they lie.
  bool Seal(uint64_t pn, std::span<const uint8_t> header, uint8_t* buf, size_t len,
            std::span<const Piece> pieces = {}) const;
  // Opens buf (ciphertext and tag) in place; the plaintext length, or -1 when it fails.
  ptrdiff_t Open(uint64_t pn, std::span<const uint8_t> header, uint8_t* buf, size_t len) const;

 private:
  void Nonce(uint64_t pn, uint8_t out[12]) const;
  void Free();
  // The cipher's context in its provider, driven through the provider's own functions (fn_),
  // else (no such functions found) an EVP context.
  void* pctx_ = nullptr;
  const struct ProviderAEAD* fn_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<uint8_t, 12> iv_{};
};

// The keys of one direction at one level. At 1-RTT, `aead` is the current phase; Next
// derives the secret of the next phase (the header-protection key stays).
struct DirectionKeys {
  uint16_t suite = 0;
  uint32_t version = kVersion1;
  std::vector<uint8_t> secret;
  HeaderProtection hp;
  PacketAEAD aead;
  DirectionKeys() = default;
  DirectionKeys(DirectionKeys&&) noexcept = default;
  DirectionKeys& operator=(DirectionKeys&&) noexcept = default;
  ~DirectionKeys();
  Result<void> Set(uint16_t suite, std::span<const uint8_t> secret, bool seal, uint32_t version = kVersion1);
  bool Active() const { return aead.Active(); }
  void Drop();
};
// The secret of the next key phase.
std::vector<uint8_t> NextPhaseSecret(uint16_t suite, std::span<const uint8_t> secret, uint32_t version = kVersion1);
// An AEAD for the phase after `keys` (the same suite and version, the key update label of its
// secret); *secret gets
// that phase's secret.
Result<PacketAEAD> NextPhaseAEAD(const DirectionKeys& keys, bool seal, std::vector<uint8_t>* secret);

// How many packets one AEAD key may protect before a key update is due, and how many failed
// opens it may see before the connection must end (the confidentiality and integrity limits).
uint64_t ConfidentialityLimit(uint16_t suite);
uint64_t IntegrityLimit(uint16_t suite);

// Header protection applied to / removed from a packet whose packet number starts at
// pn_offset: the first byte's low bits (4 for long headers, 5 for short) and the packet
// number bytes. Remove returns the packet number length (1..4), or 0 when the packet is too
// short to sample.
bool ApplyHeaderProtection(const HeaderProtection& hp, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len);
size_t RemoveHeaderProtection(const HeaderProtection& hp, std::span<uint8_t> packet, size_t pn_offset);

}  // namespace engine::component::quic
