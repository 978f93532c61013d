#pragma once
// XTLS Vision ("xtls-rprx-vision"): a layer between a VLESS stream and the bytes it carries.
// It watches the first packets for an inner TLS handshake, wraps early writes in padding
// frames so their sizes do not show the inner handshake, and once the inner connection is
// TLS 1.3 (with a suite other than CCM_8) and its first application-data record passes,
// ends framing with command 2 and writes the inner records straight onto the socket beneath
// the outer TLS layer, which then stops encrypting them a second time. Both ends behave the
// same; each puts its user id in front of its first frame and checks the peer's.
//
// Frame: [16-byte id, first frame of a side only] command (0 more, 1 end, 2 direct), content
// length (2, big-endian), padding length (2), content, padding.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/extended.h"

namespace engine::component::tls::stdtls {
class TLSConn;
}
namespace engine::component::tls::utls {
class UConn;
}

namespace engine::transport::vless::vision {

using UUIDBytes = std::array<uint8_t, 16>;

inline constexpr uint8_t kCommandPaddingContinue = 0;
inline constexpr uint8_t kCommandPaddingEnd = 1;
inline constexpr uint8_t kCommandPaddingDirect = 2;
// A piece and its 21-byte header fit 8192 bytes.
inline constexpr size_t kMaxPiece = 8171;

// The name of a TLS 1.3 suite by number; empty when unknown.
std::string_view CipherSuiteName(uint16_t suite);

// Where a long write is cut: pieces of at most kMaxPiece bytes, cut before the last
// application-data record start when it lies in reach, else at 4096 (the lengths, in order).
std::vector<size_t> SplitLengths(std::span<const uint8_t> b);

class Conn final : public common::buf::ExtendedConn,
                   public common::buf::EarlyConn,
                   public common::buf::Headroom,
                   public common::buf::ReadDeadlineAware,
                   public std::enable_shared_from_this<Conn> {
 public:
  struct Outer;  // the outer TLS layer's hand-over
  Conn(ConnPtr conn, ConnPtr netConn, std::shared_ptr<Outer> outer, UUIDBytes userUUID);
  ~Conn() override;
  // Vision over conn with no outer layer (its pending stores are empty), netConn taking the
  // direct bytes: for fuzzing and tests of the framing alone.
  static std::shared_ptr<Conn> WithoutOuter(ConnPtr conn, ConnPtr netConn, UUIDBytes userUUID);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<void>> ReadBuffer(common::buf::Buffer* b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  std::optional<common::buf::Buffer> ReadCached() override;

  Result<void> Close() override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override;

  ConnPtr Upstream() const override;
  bool ReaderReplaceable() const override { return !readProcess_ && readLastCommand_ == kCommandPaddingDirect; }
  bool WriterReplaceable() const override { return writeDirect_; }
  bool ReaderPossiblyReplaceable() const override { return readProcess_; }
  bool WriterPossiblyReplaceable() const override { return writeFilterApplicationData_; }
  bool NeedHandshake() const override { return !writeOnceUserUUID_.empty(); }
  bool NeedAdditionalReadDeadline() const override { return true; }
  size_t FrontHeadroom() const override;
  size_t RearHeadroom() const override;

  // The detection state, for tests.
  bool IsTLS() const { return isTLS_; }
  bool EnableXTLS() const { return enableXTLS_; }
  uint16_t Cipher() const { return cipher_; }
  bool ReadProcess() const { return readProcess_; }

 private:
  void FilterTLS(std::span<const uint8_t> b);
  common::buf::Buffer ApplyPadding(std::span<const uint8_t> content, uint8_t command, bool longPadding);
  awaitable<Result<void>> WriteFramed(std::span<const uint8_t> b);
  awaitable<Result<void>> SkipPadding();
  awaitable<Result<void>> ReadFrameHeader();
  void DeliverRemaining(common::buf::Buffer* b);
  void GoDirectWrite();

  ConnPtr vlessConn_;                 // as given, for Upstream
  common::buf::ExtendedConnPtr conn_;  // its buffer form
  common::buf::ExtendedConnPtr reader_, writer_;
  ConnPtr netConn_;
  std::shared_ptr<Outer> outer_;
  UUIDBytes userUUID_;

  // Detection, shared by both directions (one loop: no lock).
  int packetsToFilter_ = 8;
  bool isTLS_ = false;
  bool isTLS12orAbove_ = false;
  bool enableXTLS_ = false;
  uint16_t cipher_ = 0;
  int remainingServerHello_ = 0;

  // Reader.
  common::buf::Buffer readRemainingBuffer_;
  size_t readRemainingContent_ = 0;
  size_t readRemainingPadding_ = 0;
  bool readProcess_ = true;
  bool readFilterUUID_ = true;
  uint8_t readLastCommand_ = 0;

  // Writer.
  bool writeFilterApplicationData_ = true;
  bool writeDirect_ = false;
  std::vector<uint8_t> writeOnceUserUUID_;
};

// Vision over conn (the VLESS stream), whose outer layer is found from tlsConn down through
// layers with a replaceable reader: the standard TLS connection, the engine's own client or
// server, or a VLESS encryption connection. Fails when there is none or a TLS layer runs
// below 1.3 (an encryption layer has no version to check).
Result<ConnPtr> NewConn(ConnPtr conn, ConnPtr tlsConn, UUIDBytes userUUID);

}  // namespace engine::transport::vless::vision
