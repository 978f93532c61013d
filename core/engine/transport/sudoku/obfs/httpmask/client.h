#pragma once
// The HTTP client every stream- and poll-mode request goes through: it dials the server
// through the caller's dial function (never past it: no forward proxy from the process
// environment is taken, so the engine's dialer, dialer-proxy and interface binding stay in
// charge), shows the URL host to the HTTP layer, speaks HTTP/1.1 (with TLS from the engine's
// trust store for https) and keeps up to 32 idle connections for 30 s. Over https it offers
// "h2" and "http/1.1"; when the server picks h2, every request runs as a stream of one shared
// HTTP/2 connection (the engine's HTTP/2 client), closed after 30 s without a request.
// Connections may be prepared ahead of a session set-up (4 s each, 64 at most in the
// process, never waited for); once the server is known to speak h2 none are prepared.
//
//   auto c = newHTTPClient("1.2.3.4:443", true, "cdn.example", dial, 32);
//   auto resp = co_await (*c)->client->Do(ctx, req);   // head read; body streamed

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/sudoku/obfs/httpmask/halfpipe.h"
#include "core/engine/transport/sudoku/obfs/httpmask/wire.h"

namespace engine::transport::sudoku::httpmask {

using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context ctx, std::string network, std::string address)>;

inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(20);
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(30);
inline constexpr Duration kPreparedConnLifetime = std::chrono::seconds(4);
inline constexpr size_t kPreconnectSlots = 64;

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::string host;  // the Host header
  HeaderList headers;
  std::span<const uint8_t> body;  // must outlive Do; POST always sends a length
};

// A response body: reads until ErrEOF; Close gives the connection back when the body was
// read to its end, else closes it.
class httpBody {
 public:
  virtual ~httpBody() = default;
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual void Close() = 0;
  // A trailer field, once the body has ended.
  virtual std::string Trailer(std::string_view name) const = 0;
};

struct httpResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  std::shared_ptr<httpBody> body;
};

// Prepared connections of one client.
class preparedConnPool {
 public:
  struct entry {
    ConnPtr conn;
    SteadyTime expiresAt;
  };
  // Starts count preparations (fewer when the process's slots are taken); done runs after all.
  preparedConnPool() = default;
  preparedConnPool(const preparedConnPool&) = delete;
  ~preparedConnPool();
  void fill(Context ctx, int target, std::function<awaitable<Result<ConnPtr>>(Context)> dial);
  // The oldest live prepared connection; waits while preparations are pending; none when
  // there is nothing ready or pending.
  awaitable<Result<ConnPtr>> take(Context ctx);
  void clearIdle();
  void close();
  size_t readyCount() const { return ready_.size(); }
  int pendingCount() const { return pending_; }

 private:
  void notify();
  std::deque<entry> ready_;
  int pending_ = 0;
  bool closed_ = false;
  Signal changed_ = std::make_shared<Event>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process-wide slots of prepared connections.
int preconnectSlotsFree();

class tunnelHTTPClient : public std::enable_shared_from_this<tunnelHTTPClient> {
 public:
  struct Private {};
  tunnelHTTPClient(Private, httpDialTarget target, DialFunc dial, std::shared_ptr<const component::tls::stdtls::Config> tlsCfg,
                   size_t idleLimit);
  ~tunnelHTTPClient();

  awaitable<Result<httpResponse>> Do(Context ctx, httpRequest req);
  void closeIdleConnections();
  // Idle connections and prepared ones dropped; the client stays usable.
  void clearIdle();
  // As clearIdle, and the prepared pool closed for good.
  void close();
  // Prepares count connections with a budget of 4 s (or ctx's earlier deadline); the
  // returned function cancels what is still dialling.
  CancelFunc preconnect(Context ctx, int count);

  const httpDialTarget& target() const { return target_; }
  size_t idleCount() const { return idle_.size(); }
  // The protocol the server chose by ALPN on the last connection: "h2", "http/1.1", or
  // empty before the first https connection (and always for http).
  const std::string& negotiatedProtocol() const { return alpn_; }
  // Requests sent as HTTP/2 streams so far.
  uint64_t h2Requests() const { return h2Requests_; }
  bool closed() const { return closed_; }
  preparedConnPool& pool() { return pool_; }

  struct h1Conn;
  void putIdle(std::shared_ptr<h1Conn> c);

 private:
  awaitable<Result<ConnPtr>> dialConn(Context ctx);
  awaitable<Result<ConnPtr>> dialFresh(Context ctx);
  awaitable<Result<std::shared_ptr<h1Conn>>> getConn(Context ctx, bool* reused);
  awaitable<Result<httpResponse>> roundTrip(Context ctx, const httpRequest& req, const TunnelURL& url, bool* retry);
  awaitable<Result<httpResponse>> h2RoundTrip(Context ctx, const httpRequest& req, const TunnelURL& url,
                                              http2::ClientConnPtr cc, bool reused, bool* retry);
  // The shared HTTP/2 connection when it takes another request.
  http2::ClientConnPtr usableH2() const;
  void closeIdleH2();

  httpDialTarget target_;
  DialFunc dial_;
  std::shared_ptr<const component::tls::stdtls::Config> tls_;
  size_t idleLimit_;
  std::vector<std::shared_ptr<h1Conn>> idle_;
  preparedConnPool pool_;
  bool closed_ = false;
  std::string alpn_;
  http2::ClientConnPtr h2_;
  // While the server may pick h2, connections are dialled one at a time, so the requests
  // that wait for one share the HTTP/2 connection it turns out to be.
  AsyncMutex dialMu_;
  uint64_t h2Requests_ = 0;
};
using tunnelHTTPClientPtr = std::shared_ptr<tunnelHTTPClient>;

// The client for a server address, TLS flag and host override; the header host goes with it.
struct newHTTPClientResult {
  tunnelHTTPClientPtr client;
  std::string scheme, urlHost, headerHost;
};
Result<newHTTPClientResult> newHTTPClient(std::string_view serverAddress, bool useTLS, std::string_view hostOverride,
                                          DialFunc dial, size_t idleLimit);

// Waits for delay, or until done fires (then closedErr, or the closed-pipe error).
awaitable<Result<void>> waitRetry(const Clock& clock, Signal done, std::function<Error()> closedErr, Duration delay);
// Runs op until it succeeds, fails for good or done fires; waits from base doubling to max.
// A retryable failure that keeps coming for kGiveUpAfter ends it with the last error: a
// vanished server must not keep a connection and its loops alive for ever.
inline constexpr Duration kGiveUpAfter = std::chrono::seconds(60);
awaitable<Result<void>> retryPersistent(const Clock& clock, Signal done, std::function<Error()> closedErr,
                                        Duration base, Duration max, std::function<awaitable<Result<void>>()> op);
Duration nextBackoff(Duration d);

}  // namespace engine::transport::sudoku::httpmask
