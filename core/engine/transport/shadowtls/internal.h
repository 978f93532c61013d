#pragma once
// The record-level pieces both halves share, open to the package's tests and fuzz target.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/shadowtls/shadowtls.h"

namespace engine::transport::shadowtls::internal {

inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kMaxPayload = 16384;
inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

// A running HMAC-SHA1: fed piece by piece, its sum taken at any point without ending it.
// Copies are independent states (plain values, no allocation).
class HMAC {
 public:
  HMAC() = default;
  explicit HMAC(std::string_view key);
  void Write(std::span<const uint8_t> b);
  void Write(std::string_view s) { Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  std::array<uint8_t, 20> Sum() const;
  // Back to the keyed state with nothing fed.
  void Reset() { inner_ = inner0_; }

 private:
  SHA_CTX inner0_{}, inner_{}, outer_{};
};

// Constant-time equality of two byte strings of the same length.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// One whole record: header and payload in one buffer. ErrEOF when the stream ends before
// it, ErrUnexpectedEOF inside it.
awaitable<Result<std::vector<uint8_t>>> readFrame(Conn& c);

// Lower-case hex of the server random, for the debug log.
std::string Hex(std::span<const uint8_t> b);
// SHA-256 of the password followed by the server random.
std::array<uint8_t, 32> kdf(std::string_view password, std::span<const uint8_t> serverRandom);
// The ServerHello record selects TLS 1.3 through supported_versions.
bool isServerHelloSupportTLS13(std::span<const uint8_t> record);
// Bytes 9.. of a tagged record verify under h (fed them, then the tag when chained).
bool verifyApplicationData(std::span<const uint8_t> record, HMAC& h, bool chain);
// The 31-byte decoy alert: 15 03 03 00 1A and 26 random bytes.
awaitable<void> sendAlert(Conn& w);

// The server name of a ClientHello record.
Result<std::string> extractServerName(std::span<const uint8_t> record);
// The first user whose password tags the hello's session id; its index.
Result<size_t> verifyClientHello(std::span<const uint8_t> record, const std::vector<User>& users);
// The version-3 session id for a ClientHello message, into sid (28 random bytes, 4 tag bytes).
Result<void> generateSessionID(std::string_view password, std::span<const uint8_t> hello, std::span<uint8_t> sid);

// The stream layers below forward what they do not change to the connection they wrap
// (`Upstream`); each says which direction it transforms, so copies never bypass it there.
using Forwarding = common::buf::ForwardingConn<Conn, Conn>;

// Version-2 data stream: application-data records of at most 16384 bytes. A client stream
// sends the 8-byte proof of its handshake reader ahead of its first write.
class HashReadConn;
class ShadowConn final : public Forwarding {
 public:
  ShadowConn(ConnPtr inner, std::vector<uint8_t> firstData = {}, std::shared_ptr<HashReadConn> hash = nullptr);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  awaitable<Result<size_t>> WriteRecords(std::span<const uint8_t> prefix, std::span<const uint8_t> b);
  std::vector<uint8_t> first_;
  size_t firstOff_ = 0;
  size_t readRemaining_ = 0;
  std::array<uint8_t, kHeaderLen> readHeader_{};
  size_t readHeaderOffset_ = 0;
  AsyncMutex writeMu_;
  std::shared_ptr<HashReadConn> hashConn_;
  std::vector<uint8_t> wbuf_;
};

// Version-3 data stream, both sides: each record tagged with a chained HMAC.
class VerifiedConn final : public Forwarding {
 public:
  VerifiedConn(ConnPtr inner, HMAC hmacAdd, HMAC hmacVerify, std::optional<HMAC> hmacIgnore,
               std::vector<uint8_t> firstData = {});
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // The next whole record; a read cut short keeps what it has for the next call.
  awaitable<Result<std::span<uint8_t>>> readRecord();
  awaitable<void> Alert();
  AsyncMutex writeMu_;
  HMAC hmacAdd_, hmacVerify_;
  std::optional<HMAC> hmacIgnore_;
  std::vector<uint8_t> first_;
  std::span<const uint8_t> pending_;
  std::vector<uint8_t> readBuffer_;
  size_t readOffset_ = 0;
  std::vector<uint8_t> wbuf_;
};

// Version-3 handshake reader under the TLS client: strips and un-scrambles the server's
// tagged records, and tells whether the server proved itself. Writes pass unchanged.
class StreamWrapper final : public Forwarding {
 public:
  StreamWrapper(ConnPtr inner, std::string password) : Forwarding(std::move(inner)), password_(std::move(password)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  bool ReaderReplaceable() const override { return false; }

  const std::array<uint8_t, 32>& serverRandom() const { return serverRandom_; }
  const std::optional<HMAC>& readHMAC() const { return readHMAC_; }
  bool isTLS13() const { return isTLS13_; }
  bool authorized() const { return authorized_; }

 private:
  std::string password_;
  std::vector<uint8_t> record_;
  size_t pendingOff_ = 0, pendingEnd_ = 0;
  std::array<uint8_t, 32> serverRandom_{};
  std::optional<HMAC> readHMAC_;
  std::array<uint8_t, 32> readHMACKey_{};
  bool isTLS13_ = false;
  bool authorized_ = false;
};

// Version-2 handshake reader: every byte read is fed to the HMAC. Writes pass unchanged.
class HashReadConn final : public Forwarding {
 public:
  HashReadConn(ConnPtr inner, std::string_view password) : Forwarding(std::move(inner)), hmac_(password) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  bool ReaderReplaceable() const override { return false; }
  std::array<uint8_t, 20> Sum() const { return hmac_.Sum(); }

 private:
  HMAC hmac_;
};

// The version-3 user mark on a server stream; it adds nothing to the bytes.
class AuthenticatedConn final : public Forwarding {
 public:
  AuthenticatedConn(ConnPtr inner, std::string user) : Forwarding(std::move(inner)), user_(std::move(user)) {}
  const std::string& user() const { return user_; }

 private:
  std::string user_;
};

// The client side of the handshake server's bytes: each write is hashed, and the sum before
// the last write is kept, so a client whose proof missed the last piece still matches.
class HashWriteConn final : public Forwarding {
 public:
  HashWriteConn(ConnPtr inner, std::string_view password) : Forwarding(std::move(inner)), hmac_(HMAC(password)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto r = co_await c_->Write(b);
    if (r && hmac_ && *r > 0) {
      if (hasContent_) {
        auto s = hmac_->Sum();
        std::copy_n(s.begin(), 8, lastSum_.begin());
      }
      hmac_->Write(b.first(*r));
      hasContent_ = true;
    }
    co_return r;
  }
  bool WriterReplaceable() const override { return false; }

  struct Sums {
    std::optional<std::array<uint8_t, 8>> current;
    std::array<uint8_t, 8> last;
    bool hasContent;
  };
  Sums sums() const {
    Sums s{std::nullopt, lastSum_, hasContent_};
    if (hmac_) {
      auto sum = hmac_->Sum();
      s.current.emplace();
      std::copy_n(sum.begin(), 8, s.current->begin());
    }
    return s;
  }
  void Fallback() { hmac_.reset(); }

 private:
  std::optional<HMAC> hmac_;
  bool hasContent_ = false;
  std::array<uint8_t, 8> lastSum_{};
};

// Client records until one carries the version-2 proof; the rest of its payload is the
// client's first data. Others are forwarded to the handshake server; more than fallbackAfter
// wrong application-data records end in errPermissionDenied.
awaitable<Result<std::vector<uint8_t>>> copyUntilHandshakeFinishedV2(ConnPtr hs, ConnPtr client,
                                                                     std::shared_ptr<HashWriteConn> hw,
                                                                     int fallbackAfter);
extern const Error errPermissionDenied;

// The site's records to the client, application data scrambled and tagged, until a failure.
awaitable<Result<void>> copyByFrameWithModification(ConnPtr hs, ConnPtr client, std::string password,
                                                    std::array<uint8_t, 32> serverRandom, HMAC tagger);

// The handshake server for a version-3 client.
HandshakeConfig selectV3Handshake(const ServerConfig& cfg, const std::string& name, bool proven);

// The errors a relay's end leaves that say nothing (end of stream, closed, time-out) are
// dropped; the rest joined.
Error joinCopyErrors(std::vector<Error> errs);

}  // namespace engine::transport::shadowtls::internal
