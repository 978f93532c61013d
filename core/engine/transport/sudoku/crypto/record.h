#pragma once
// The record layer of a Sudoku connection: the plaintext cut into AEAD-sealed records, each
// numbered by a 32-bit epoch and a 64-bit sequence (together the nonce and the additional
// data), with a fresh key per epoch and a new epoch after every 32 MiB sent; replayed,
// reordered and far-ahead records are refused. Also the edwards25519 key helpers that turn a
// private key into the public point both ends seed their keys from.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::sudoku::crypto {

inline constexpr size_t kRecordHeader = 12;  // epoch || sequence
inline constexpr size_t kMaxRecordBody = 65535;
inline constexpr size_t kMaxPlaintext = kMaxRecordBody - kRecordHeader - 16;
inline constexpr uint64_t kEpochBytes = 32ull << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

// The 32-byte key of one epoch of one direction.
std::array<uint8_t, 32> deriveEpochKey(std::span<const uint8_t> base, uint32_t epoch, std::string_view method);

// A sealing or opening AEAD of one method under the key of one epoch. The cipher context is
// made once and re-keyed in place when the epoch changes.
class EpochAEAD {
 public:
  static Result<std::unique_ptr<EpochAEAD>> New(std::string_view method, std::span<const uint8_t> base, uint32_t epoch,
                                                bool seal);
  ~EpochAEAD();
  // The key of another epoch (or of a new base key) in the same context.
  Result<void> Rekey(std::span<const uint8_t> base, uint32_t epoch);
  // In place: data grows by the 16-byte tag (room must be there).
  bool Seal(const uint8_t nonce[12], uint8_t* data, size_t n);
  // In place: n includes the tag; the plaintext is the first n - 16 bytes.
  bool Open(const uint8_t nonce[12], uint8_t* data, size_t n);
  uint32_t epoch() const { return epoch_; }

 private:
  EpochAEAD() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::string method_;
  bool seal_ = false;
  uint32_t epoch_ = 0;
};

extern const Error ErrAuthFailed;  // "cipher: message authentication failed"

class RecordConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  static Result<std::shared_ptr<RecordConn>> New(ConnPtr c, std::string method, std::span<const uint8_t> send_base,
                                                 std::span<const uint8_t> recv_base);
  RecordConn(ConnPtr c, std::string method);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> CloseRead() override;
  Result<void> CloseWrite() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // New base keys after the key exchange: fresh send counters, receive position forgotten,
  // unread plaintext of the old keys dropped.
  awaitable<Result<void>> Rekey(std::vector<uint8_t> send_base, std::vector<uint8_t> recv_base);

  const std::string& method() const { return method_; }
  uint32_t sendEpoch() const { return sendEpoch_; }
  uint64_t sendSeq() const { return sendSeq_; }

 private:
  Result<void> resetTrafficState();
  // The direction's AEAD keyed for this epoch: made at the first use, re-keyed on a new
  // epoch or after Rekey (stale set).
  static Result<void> ensureAEAD(std::unique_ptr<EpochAEAD>& a, bool& stale, const std::string& method,
                                 std::span<const uint8_t> base, uint32_t epoch, bool seal);
  Result<void> validateRecvPosition(uint32_t epoch, uint64_t seq) const;

  std::string method_;
  AsyncMutex writeMu_, readMu_;
  std::vector<uint8_t> baseSend_, baseRecv_;
  std::unique_ptr<EpochAEAD> sendAEAD_, recvAEAD_;
  bool sendStale_ = false, recvStale_ = false;  // keyed under the base keys before Rekey
  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  int64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;
  std::unique_ptr<uint8_t[]> writeFrame_;
  size_t writeFrameCap_ = 0;
  std::unique_ptr<uint8_t[]> readFrame_;
  size_t readOff_ = 0, readEnd_ = 0;  // plaintext in readFrame_ not handed out yet
};

Result<void> validateBaseKey(std::span<const uint8_t> key);

using Point = std::array<uint8_t, 32>;
// The public point of a hexadecimal private key: one canonical scalar (32 bytes) or the sum
// of two (64 bytes, the split form), times the base point.
Result<Point> RecoverPublicKey(std::string_view hex);
std::string EncodePoint(const Point& p);
bool IsCanonicalScalar(std::span<const uint8_t, 32> s);

// Hexadecimal text in either case, or an error naming the first bad character.
Result<std::vector<uint8_t>> DecodeHex(std::string_view s);
std::string EncodeHex(std::span<const uint8_t> b);

}  // namespace engine::transport::sudoku::crypto
