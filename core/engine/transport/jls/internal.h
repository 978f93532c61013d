#pragma once
// The pieces of both halves, open to the package's tests and fuzz target.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"
#include "core/engine/transport/jls/jls.h"

namespace engine::transport::jls::internal {

namespace utls = component::tls::utls;
using Bytes = std::vector<uint8_t>;

// SHA-256 of the text's bytes followed by data.
std::array<uint8_t, 32> jlsHash(std::string_view text, std::span<const uint8_t> data);

// AES-256-GCM keyed SHA-256(password, hello) with the 32-byte nonce SHA-256(username, hello).
struct JLSAEAD {
  std::array<uint8_t, 32> key{}, nonce{};
  // 16 bytes of ciphertext, then the 16-byte tag.
  Result<std::array<uint8_t, 32>> Seal(std::span<const uint8_t> plaintext) const;
  // The 16-byte plaintext of a 32-byte sealed value that opens.
  std::optional<std::array<uint8_t, 16>> Open(std::span<const uint8_t> sealed) const;
};
JLSAEAD newJLSAEAD(std::string_view username, std::string_view password, std::span<const uint8_t> authData);

using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;
Result<void> SystemRandom(std::span<uint8_t> b);

// The proof a random carries: the seed sealed, redrawn while it ends like a downgrade
// sentinel or the HelloRetryRequest random.
Result<std::array<uint8_t, 32>> jlsBuildFakeRandom(std::string_view username, std::string_view password,
                                                   std::span<const uint8_t> seed, const RandomSource& rand,
                                                   std::span<const uint8_t> authData);
bool jlsCheckFakeRandom(std::string_view username, std::string_view password, std::span<const uint8_t> random,
                        std::span<const uint8_t> authData);
// The hello message with its random zeroed (type 1 resp. 2, the length matching).
Result<Bytes> jlsClientHelloAuthData(std::span<const uint8_t> msg);
Result<Bytes> jlsServerHelloAuthData(std::span<const uint8_t> msg);

// The ALPN of a hello spec replaced by alpn (dropped when empty); both application-settings
// extensions go unless "h2" is offered.
void overrideHelloALPN(utls::HelloSpec& spec, const std::vector<std::string>& alpn);

// The client over a browser profile (id not zero) or the plain hello (id zero).
awaitable<Result<ConnPtr>> newClient(Context ctx, ConnPtr conn, ClientConfig cfg, utls::ClientHelloID id);

// ---- server ------------------------------------------------------------------------------

// The first handshake message of a client, read whole from TLS records.
awaitable<Result<Bytes>> readClientHello(Conn& c);
// The first user whose proof the hello's random carries.
Result<size_t> checkClientHello(std::span<const uint8_t> msg, const std::vector<User>& users);

// What a client sent while the handshake was on, so a prober's bytes can go to the real site
// as they came; after recording it is a plain pass-through.
class handshakeRecorderConn final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  using ForwardingConn::ForwardingConn;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  bool ReaderReplaceable() const override { return !recording_; }
  bool WriterReplaceable() const override { return !recording_; }
  void stopRecording() { recording_ = false; }
  bool wrote() const { return wrote_; }
  Bytes takeBuffer() { return std::move(buffer_); }

 private:
  Bytes buffer_;
  bool recording_ = true;
  bool wrote_ = false;
};

// The largest chunk of a rate: 10 ms of bytes, 1 to 65536.
size_t burstFor(uint64_t rateBps);

// Spaces reservations by their cost at a bit rate; the first after an idle time goes at once.
class bitRateLimiter {
 public:
  using NowFunc = std::function<SteadyTime()>;
  explicit bitRateLimiter(uint64_t rateBps, NowFunc now = nullptr) : rateBps_(rateBps ? rateBps : 1), now_(std::move(now)) {}
  // How long n bytes must wait from now.
  Duration reserve(size_t n);

 private:
  std::mutex mu_;
  uint64_t rateBps_;
  SteadyTime next_{};
  NowFunc now_;
};

// Waits d or until ctx ends (its error then).
using SleepFunc = std::function<awaitable<Result<void>>(Context, Duration)>;

// The real site's connection, read and written at most at a bit rate.
class rateLimitedConn final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  rateLimitedConn(ConnPtr inner, uint64_t rateBps, bitRateLimiter::NowFunc now = nullptr, SleepFunc sleep = nullptr);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  size_t burst() const { return burst_; }

 private:
  awaitable<Result<void>> wait(bitRateLimiter& l, size_t n);
  Context ctx_;
  CancelFunc cancel_;
  bitRateLimiter readLimiter_, writeLimiter_;
  size_t burst_;
  SleepFunc sleep_;
};
// conn itself at rate 0.
ConnPtr newRateLimitedConn(ConnPtr conn, uint64_t rateBps);

// The mark of a proven client's TLS connection.
class authenticatedConn final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  authenticatedConn(ConnPtr tls, std::string user) : ForwardingConn(std::move(tls)), user_(std::move(user)) {}
  const std::string& user() const { return user_; }

 private:
  std::string user_;
};

}  // namespace engine::transport::jls::internal
