#pragma once
// The QUIC Initial sniffer's session wrapper: every datagram of a UDP session's start passes
// through it on its way to the real sender; it removes the Initial packet protection (keys
// anybody can derive from the destination connection id), reassembles the CRYPTO stream and
// reads the ClientHello's server name from it.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/sniffer/sniffer.h"

namespace engine::component::sniffer {

extern const Error errNotQUIC;         // "not QUIC"
extern const Error errNotQUICInitial;  // "not QUIC initial packet"
extern const Error errQUICDecrypt;     // "QUIC decryption failed"

// The CRYPTO stream is followed this far; the ClientHello must fit.
inline constexpr size_t kQUICCryptoLimit = 65536;

struct quicStructure {
  uint32_t ver;
  uint8_t typeInitial;
  uint8_t typeRetry;
  std::array<uint8_t, 20> initialSalt;
  std::string_view labelPrefix;
};
// draft-29, v1, v2, searched in this order.
std::span<const quicStructure> QUICVersions();

struct quicLabels {
  std::array<uint8_t, 16> hp;
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> iv;
};
// The client's Initial protection keys for a destination connection id.
quicLabels expandLabels(std::span<const uint8_t> destConnID, const quicStructure& s);

// HKDF-Expand-Label of TLS 1.3 with SHA-256 and an empty context.
std::vector<uint8_t> hkdfExpandLabel(std::span<const uint8_t> secret, std::string_view label, size_t length);

// The labels with the cipher contexts made from them once, so opening a packet allocates nothing.
class quicInitialKey {
 public:
  quicInitialKey(std::span<const uint8_t> destConnID, const quicStructure& s);
  quicInitialKey(quicInitialKey&&) noexcept = default;
  quicInitialKey& operator=(quicInitialKey&&) noexcept = default;

  std::vector<uint8_t> destConnID;
  quicLabels labels;
  int64_t largestPacketNumber = -1;
  // AES-128 of the sample under hp.
  void Mask(std::span<const uint8_t, 16> sample, uint8_t out[16]) const;
  // AES-128-GCM under key with the nonce; false when the tag does not match.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
            uint8_t* out) const;

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> hp_, aead_;
};

struct openedPacket {
  std::span<uint8_t> payload;
  int64_t packetNumber;
};
// Opens one Initial packet in `work` (header copy, then the plaintext behind it).
Result<openedPacket> decryptQUICInitialPacket(std::span<const uint8_t> packet, size_t pnOffset, size_t packetEnd,
                                              int64_t largestPacketNumber, std::span<uint8_t> work,
                                              const quicInitialKey& key);

// The full packet number from a truncated one of `bits` bits.
int64_t decodePacketNumber(int64_t largest, uint64_t truncated, unsigned bits);

// A QUIC variable-length integer at *pos, which moves past it; none when cut off.
std::optional<uint64_t> readVarint(std::span<const uint8_t> data, size_t* pos);

// One bit per byte offset of the CRYPTO stream.
class bitmap {
 public:
  void setRange(size_t start, size_t end);
  // The first unmarked offset in [start, end); end when there is none.
  size_t firstUnset(size_t start, size_t end) const;
  void clear() { words_.clear(); }
  size_t wordCount() const { return words_.size(); }

 private:
  std::vector<uint64_t> words_;
};

class quicPacketSender final : public constant::PacketSender,
                               public std::enable_shared_from_this<quicPacketSender> {
 public:
  quicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace);
  ~quicPacketSender() override;

  void AddMapping(const constant::Metadata& original, const constant::Metadata& dialed) override;
  void Close() override;
  // Waits until sniffing has ended, at most 3 s, and applies a found name to the metadata.
  awaitable<Result<void>> DoSniff(constant::MetadataPtr metadata) override;
  awaitable<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) override;
  IP RestoreReadFrom(const IP& ip) const override;
  // Parses the datagram while sniffing, then always hands it on unchanged.
  awaitable<void> Send(constant::PacketAdapterPtr packet) override;

  // One datagram; an error ends sniffing.
  Result<void> readQUICData(std::span<const uint8_t> data);
  bool Closed() const;
  // The name found so far (kept after sniffing ended).
  std::string Sniffed() const;

 private:
  Result<size_t> readQUICPacket(std::span<const uint8_t> packet, bool first);
  const quicStructure* getQUICStructure(uint32_t version);
  Result<std::span<uint8_t>> decryptInitial(std::span<const uint8_t> packet, std::span<const uint8_t> dcid,
                                            size_t pnOffset, size_t packetEnd, std::span<uint8_t> work);
  Result<void> readQUICFrames(std::span<const uint8_t> payload);
  Result<void> addCryptoData(uint64_t offset, std::span<const uint8_t> data);
  Result<std::string> tryAssemble() const;
  void close();
  void closeLocked();

  const quicStructure* structure_ = nullptr;
  mutable std::shared_mutex lock_;
  std::vector<quicInitialKey> initialKeys_;  // at most two
  common::pool::Bytes buffer_;
  bitmap receivedCryptoData_;
  uint64_t contiguousCryptoEnd_ = 0;
  std::string result_;
  constant::sniffer::ReplaceDomain replaceDomain_;
  constant::PacketSenderPtr sender_;
  WaitQueue done_;  // loop-only: woken through Dispatch
  bool closed_ = false;
};

}  // namespace engine::component::sniffer
