#pragma once
// Multiplexing over a handshaken Sudoku connection. A client turns the connection into a
// multiplex session with one start message and opens one stream per proxied TCP connection,
// the stream's opening bytes being the target in the Sudoku address form; the server accepts
// those streams with their targets. The dialer keeps one client per outbound: made on first
// use, shared by concurrent dials, rebuilt in the background once its session has died.
//
//   auto d = *NewMultiplexDialer(baseDial);          // baseDial: a handshaken connection
//   auto stream = co_await d->Dial(ctx, "example.com:443");
//   co_await d->Close();                              // the client and the maintenance end

#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/sudoku/multiplex/session.h"

namespace engine::transport::sudoku {

class MultiplexClient {
 public:
  explicit MultiplexClient(multiplex::SessionPtr sess) : sess_(std::move(sess)) {}

  // A stream to target (host:port).
  awaitable<Result<ConnPtr>> Dial(Context ctx, std::string target);
  Result<void> Close();
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }
  Context Done() const { return sess_ ? sess_->Done() : multiplex::ClosedSignal(); }
  const multiplex::SessionPtr& Session() const { return sess_; }

 private:
  multiplex::SessionPtr sess_;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

// Writes the session-start message on conn, waits for an HTTP tunnel beneath it to be ready
// and starts the client session.
awaitable<Result<MultiplexClientPtr>> StartMultiplexClient(Context ctx, ConnPtr conn,
                                                           multiplex::SessionOptions options = {});

struct MultiplexTCP {
  ConnPtr Conn;
  std::string Target;
};

class MultiplexServer {
 public:
  explicit MultiplexServer(multiplex::SessionPtr sess) : sess_(std::move(sess)) {}

  // The next stream and its target. A stream whose opening bytes are not an address is
  // closed and its decoding error returned; the session goes on.
  awaitable<Result<MultiplexTCP>> AcceptTCP(Context ctx = {});
  Result<void> Close();
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }
  const multiplex::SessionPtr& Session() const { return sess_; }

 private:
  multiplex::SessionPtr sess_;
};
using MultiplexServerPtr = std::shared_ptr<MultiplexServer>;

Result<MultiplexServerPtr> AcceptMultiplexServer(ConnPtr conn, multiplex::SessionOptions options = {});

// Makes a connection on which the Sudoku client handshake has completed; closes what it
// opened when it fails.
using MultiplexBaseDialer = std::function<awaitable<Result<ConnPtr>>(Context ctx)>;

struct MultiplexDialerOptions {
  // The wait between maintenance attempts (empty: the runtime's Sleep); tests count them.
  std::function<awaitable<Result<void>>(Context, Duration)> Sleep;
  multiplex::SessionOptions Session;
};

inline constexpr Duration kMultiplexRetryFirst = std::chrono::milliseconds(250);
inline constexpr Duration kMultiplexRetryMax = std::chrono::seconds(5);

class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
 public:
  MultiplexDialer(MultiplexBaseDialer base, MultiplexDialerOptions options);

  // A stream to target over the kept client; a client found dead is dropped and the dial
  // tried once more on a new one.
  awaitable<Result<ConnPtr>> Dial(Context ctx, std::string target);
  // Keeps a live client until ctx ends or the dialer closes: rebuilt 250 ms after its session
  // died, failed attempts retried after 250 ms doubling up to 5 s.
  awaitable<void> Maintain(Context ctx);
  // Closes the dialer for good and its client, stops a creation in progress and the
  // maintenance, and waits for the maintenance to end.
  awaitable<Result<void>> Close();
  // Close without the wait, for callers that cannot suspend; the maintenance ends by itself.
  Result<void> Shutdown();

  bool Closed() const { return closed_; }
  MultiplexClientPtr Client() const { return client_; }

 private:
  struct signal;

  awaitable<Result<MultiplexClientPtr>> getOrCreateClient(Context ctx);
  awaitable<Result<MultiplexClientPtr>> createClient(Context ctx);
  void startMaintaining();
  void discardClient(const MultiplexClientPtr& c);
  awaitable<bool> waitMultiplexRetry(Context ctx, Duration d);

  MultiplexBaseDialer dialBase_;
  MultiplexDialerOptions options_;
  bool creating_ = false;
  std::shared_ptr<signal> createDone_;
  CancelFunc createStop_;
  MultiplexClientPtr client_;
  CancelFunc maintainStop_;
  std::shared_ptr<signal> maintainDone_;
  bool closed_ = false;
};
using MultiplexDialerPtr = std::shared_ptr<MultiplexDialer>;

// "nil multiplex base dialer" without a base dial operation.
Result<MultiplexDialerPtr> NewMultiplexDialer(MultiplexBaseDialer base, MultiplexDialerOptions options = {});

}  // namespace engine::transport::sudoku
