#pragma once
// The client side: a pool of authenticated sessions, each carrying one stream at a time
// (the newest idle session is reused first, idle sessions past their time-out are closed by a
// periodic clean-up that keeps the newest `minIdleSession`), and the client that makes each
// session's connection: TCP, the TLS layer, then the preface (SHA-256 of the password, a
// 2-byte padding length and that many zeros) in one write. Loop-only.
//
//   auto c = Client::New(ctx, config);
//   auto s = co_await c->CreateProxy(ctx, socksAddr);   // a stream to the destination

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/constant/adapters.h"
#include "core/engine/transport/anytls/session.h"

namespace engine::transport::anytls {

// Check intervals and idle time-outs of 5 s or less mean this.
inline constexpr Duration kDefaultIdleDuration = std::chrono::seconds(30);
// The preface leaves in one 16384-byte packet buffer: 34 bytes of header and the padding.
inline constexpr size_t kPrefaceBufferSize = 16384;
inline constexpr size_t kMaxPrefacePadding = kPrefaceBufferSize - 34;

using Clock = std::function<SteadyTime()>;

// The padding length of a preface under a scheme: packet 0's first size, 0 for none or for a
// check mark, at most what the packet buffer holds.
size_t PrefacePadding(const PaddingFactory& scheme);
// The preface as it goes on the wire.
std::vector<uint8_t> BuildPreface(const std::array<uint8_t, 32>& passwordSha256, size_t padding);
std::array<uint8_t, 32> PasswordSha256(std::string_view password);

class SessionClient final : public std::enable_shared_from_this<SessionClient> {
 public:
  using DialOutFunc = std::function<awaitable<Result<ConnPtr>>(Context ctx)>;

  struct Options {
    std::string clientMetadata;
    Duration idleSessionCheckInterval{};
    Duration idleSessionTimeout{};
    int minIdleSession = 0;
    bool disableReuse = false;
    // The clean-up's time (tests use a fake one).
    Clock now;
  };

  static std::shared_ptr<SessionClient> New(Context ctx, DialOutFunc dialOut, PaddingSlotPtr padding, Options o);

  // A stream on the newest idle session or on a new one.
  awaitable<Result<StreamPtr>> CreateStream(Context ctx);
  // Closes every session, idle or in use; later streams fail with the closed-pipe error.
  void Close();
  // One pass of the idle clean-up (the periodic routine's body).
  void CleanupIdle();

  size_t IdleCount() const { return idleSession_.size(); }
  size_t SessionCount() const { return sessions_.size(); }
  // The idle sessions' sequence numbers, newest first.
  std::vector<uint64_t> IdleSeqs() const;
  Duration IdleSessionTimeout() const { return o_.idleSessionTimeout; }
  Duration IdleSessionCheckInterval() const { return o_.idleSessionCheckInterval; }

 private:
  SessionClient() = default;
  awaitable<Result<SessionPtr>> createSession(Context ctx);

  Context die_;
  CancelFunc dieCancel_;
  DialOutFunc dialOut_;
  uint64_t sessionCounter_ = 0;
  // Keyed by the complement of seq: ascending order is newest first.
  std::map<uint64_t, SessionPtr> idleSession_;
  std::unordered_map<uint64_t, SessionPtr> sessions_;
  PaddingSlotPtr padding_;
  Options o_;
};

// What the client needs of its adapter: the server, the dialer, and the TLS layer that turns
// the TCP connection into the session's connection.
struct ClientConfig {
  std::string Password;
  std::string ClientMetadata;
  Duration IdleSessionCheckInterval{};
  Duration IdleSessionTimeout{};
  int MinIdleSession = 0;
  bool DisableReuse = false;
  std::string Server;  // host:port
  constant::DialerPtr Dialer;
  std::function<awaitable<Result<ConnPtr>>(Context ctx, ConnPtr tcp)> TLS;
  Clock Now;  // empty: the steady clock
};

class Client final : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Context ctx, ClientConfig config);
  ~Client();

  // A stream whose far end is the destination (a SOCKS address, written as its first data).
  awaitable<Result<ConnPtr>> CreateProxy(Context ctx, std::vector<uint8_t> destination);
  void Close();

  const PaddingSlotPtr& Padding() const { return padding_; }
  const std::shared_ptr<SessionClient>& Pool() const { return sessionClient_; }

 private:
  Client() = default;
  awaitable<Result<ConnPtr>> createOutboundTLSConnection(Context ctx);

  std::array<uint8_t, 32> passwordSha256_{};
  ClientConfig config_;
  std::shared_ptr<SessionClient> sessionClient_;
  PaddingSlotPtr padding_;
};

}  // namespace engine::transport::anytls
