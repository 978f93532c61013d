#pragma once
// The server side of REALITY. It reads the ClientHello itself and opens the session id the
// client sealed for it (X25519 with the server's private key, HKDF-SHA256 with the hello's
// random, AES-256-GCM with the hello as additional data). A hello that carries a known short
// id, a listed server name and a time within the bound is answered with the own TLS 1.3
// server, whose certificate is an Ed25519 key signed by HMAC-SHA512 under the shared key;
// every other client is passed on to the real server (Dest) with every byte it sent, and
// the rest of both directions is relayed, so the port looks like that server.
//
//   auto cfg = std::make_shared<reality::ServerConfig>(...);   // see NewServerConfig
//   auto c = co_await reality::Server(ctx, accepted, cfg);     // the TLS connection, or an error

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/component/tls/utls/server.h"

namespace engine::component::tls::reality {

using ShortID = std::array<uint8_t, 8>;

// The rate limit of one relayed direction: past AfterBytes it is held to BytesPerSec with a
// bucket of BurstBytesPerSec (0: BytesPerSec); BytesPerSec 0 is no limit.
struct LimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// The per-builder certificate key: one fresh Ed25519 key and a self-signed certificate whose
// signature each accepted handshake replaces with its HMAC.
struct SigningKey;
Result<std::shared_ptr<const SigningKey>> NewSigningKey();

struct ServerConfig {
  std::string Network = "tcp";
  std::string Dest;
  std::function<SystemTime()> Now;                 // the clock the client's time is held to
  std::function<void(std::string_view)> Log;       // the engine's own lines
  bool SessionTicketsDisabled = true;              // the server never issues tickets
  std::set<std::string> ServerNames;
  std::array<uint8_t, 32> PrivateKey{};
  Duration MaxTimeDiff{};                          // zero: no check
  std::set<ShortID> ShortIds;
  // Opens the destination for a refused client.
  std::function<awaitable<Result<ConnPtr>>(Context ctx, std::string network, std::string address)> DialContext;
  LimitFallback LimitFallbackUpload;    // client to Dest
  LimitFallback LimitFallbackDownload;  // Dest to client
  // The hello must be read and the handshake done within this time; the relay of a refused
  // client is not bounded by it.
  Duration HandshakeTimeout = std::chrono::seconds(60);
  std::shared_ptr<const SigningKey> Key;
};

// What the session id of a hello says once opened.
struct OpenedSessionID {
  AuthKey auth{};
  std::array<uint8_t, 3> version{};
  uint32_t unix_time = 0;
  ShortID short_id{};
};
// Opens the sealed session id of a ClientHello message (type, length, body) with the
// server's key: the X25519 share (the classic one, else the hybrid's X25519 half), the
// shared secret, the key and the seal. An error for every hello that does not open.
Result<OpenedSessionID> OpenSessionID(std::span<const uint8_t> hello_msg, const utls::ParsedClientHello& hello,
                                      std::span<const uint8_t, 32> private_key);

// Why a hello is refused; empty when it is accepted.
std::string CheckHello(const ServerConfig& cfg, std::span<const uint8_t> hello_msg, utls::ParsedClientHello* parsed,
                       OpenedSessionID* opened);

// The server handshake of one accepted connection: the TLS connection for a client that
// passes, else an error once its relay to Dest has ended (or failed).
awaitable<Result<utls::ServerConnPtr>> Server(Context ctx, ConnPtr conn, std::shared_ptr<const ServerConfig> cfg);

// A stream that holds reads to a LimitFallback (writes pass unchanged). `counted`: bytes of
// the direction that went before (the replayed hello). The clock and the wait are
// replaceable for tests.
struct LimitClock {
  std::function<SteadyTime()> now;
  std::function<awaitable<void>(Duration)> sleep;
};
ConnPtr NewLimitedConn(ConnPtr conn, LimitFallback limit, uint64_t counted, LimitClock clock = {});

}  // namespace engine::component::tls::reality
