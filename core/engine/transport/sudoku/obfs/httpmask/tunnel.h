#pragma once
// The client of the HTTP tunnel's stream and poll modes. A dial asks the server for a
// session (the authorize exchange, which may carry the first handshake messages both
// ways), then hands back an ordinary connection: writes are queued for an upload task that
// sends numbered upload requests, reads come from a pull task that keeps a download open.
//
//   auto c = co_await DialTunnel(ctx, "1.2.3.4:80", {.Mode = "auto", .DialContext = dial});
//   auto tc = NewTunnelClient("1.2.3.4:80", false, "", dial, 32);  // shared, preconnecting
//   auto c2 = co_await (*tc)->DialTunnel(ctx, opts);

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/transport/sudoku/obfs/httpmask/client.h"

namespace engine::transport::sudoku::httpmask {

struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<awaitable<Result<void>>(std::vector<uint8_t>)> HandleResponse;
  std::function<bool()> Ready;
  std::function<Result<ConnPtr>(ConnPtr)> WrapConn;
};

using UpgradeFunc = std::function<awaitable<Result<ConnPtr>>(ConnPtr)>;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  UpgradeFunc Upgrade;
  DialFunc DialContext;
  // Tests: the clock of the retry waits and of the give-up rule (the steady clock when unset).
  const Clock* clock = nullptr;
};

struct sessionDialInfo {
  tunnelHTTPClientPtr client;
  tunnelHTTPClientPtr owner;  // closed with the tunnel; none for a shared client
  std::string pushURL, pullURL, finURL, closeURL, headerHost;
};

// The session set-up on a given client; preconnect > 0 prepares that many connections
// while the authorize request runs.
awaitable<Result<sessionDialInfo>> dialSessionWithClient(Context ctx, tunnelHTTPClientPtr client, int preconnect,
                                                         std::string mode, TunnelDialOptions opts);
awaitable<Result<sessionDialInfo>> dialSession(Context ctx, std::string serverAddress, std::string mode,
                                               TunnelDialOptions opts);
// One FIN or close request, on its own 5 s budget, with up to 3 attempts.
awaitable<Result<void>> sendSessionControl(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                                           std::string mode, const Clock* clock = nullptr);

// The connection both modes hand back; its loops are the mode's.
class queuedConn : public Conn, public std::enable_shared_from_this<queuedConn> {
 public:
  queuedConn(sessionDialInfo s, std::string mode, const Clock* clock);
  ~queuedConn() override;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Ends the upstream direction and waits for the last upload and the FIN.
  Result<void> CloseWrite() override;
  awaitable<Result<void>> CloseWriteAndWait();
  Result<void> Close() override {
    closeWithError(ErrClosedPipe);
    return Ok();
  }
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  // Deadlines are accepted and ignored.
  Result<void> SetDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  void closeWithError(Error e);
  Error closedErr() const { return closeErr_ ? closeErr_ : ErrClosedPipe; }
  // Waits for the first successful download and upload, the close, or ctx.
  awaitable<Result<void>> waitReady(Context ctx);
  void start();
  bool isClosed() const { return closed_->Fired(); }
  uint64_t uploadSeq() const { return uploadSeq_; }

 private:
  awaitable<void> pollPullLoop();
  awaitable<void> pollUploadLoop();
  awaitable<void> streamPullLoop();
  awaitable<void> streamUploadLoop();
  awaitable<Result<void>> uploadOnce(std::string url, std::span<const uint8_t> body);
  awaitable<Result<void>> flush(std::vector<uint8_t>* buf);
  // Waits until a written chunk, the write close or the close; the chunk when one came.
  void completeWrite(Error e);
  void markReadEOF() { readEOF_->Fire(); }
  const Clock& clock() const { return *clock_; }

  sessionDialInfo s_;
  std::string mode_;
  const Clock* clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::deque<std::vector<uint8_t>> rxc_, writeCh_;
  static constexpr size_t kQueueSlots = 64;
  Event rxChanged_, writeChanged_;
  Signal closed_ = std::make_shared<Event>();
  Signal writeClosed_ = std::make_shared<Event>();
  Signal writeDone_ = std::make_shared<Event>();
  Signal readEOF_ = std::make_shared<Event>();
  Signal pullReady_ = std::make_shared<Event>();
  Signal pushReady_ = std::make_shared<Event>();
  int enqueuing_ = 0;
  bool writeClosing_ = false;
  Error writeErr_;
  Error closeErr_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  uint64_t uploadSeq_ = 0;
  bool closeSent_ = false;
};

// The connection the dial hands back: the upgraded stream over the tunnel connection, with
// the tunnel's readiness.
class readyTunnelConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  readyTunnelConn(ConnPtr c, std::shared_ptr<queuedConn> q) : WrapperConn(std::move(c)), q_(std::move(q)) {}
  // A tunnel dropped without Close still ends its loops and its session.
  ~readyTunnelConn() override { q_->closeWithError(ErrClosedPipe); }
  Result<void> CloseWrite() override { return tryCloseWrite(c_.get()); }
  Result<void> CloseRead() override { return tryCloseRead(c_.get()); }
  awaitable<Result<void>> waitHTTPMaskReady(Context ctx) { co_return co_await q_->waitReady(ctx); }
  const std::shared_ptr<queuedConn>& tunnel() const { return q_; }

 private:
  std::shared_ptr<queuedConn> q_;
};
// Waits for the readiness of the tunnel connection c is or wraps (found through Upstream); no
// wait when there is none.
awaitable<Result<void>> WaitTunnelReady(Context ctx, ConnPtr c);

// The upgrade rule: the early handshake's wrap when it is ready, else Upgrade, else c.
awaitable<Result<ConnPtr>> applyEarlyHandshakeOrUpgrade(ConnPtr c, const TunnelDialOptions& opts);

awaitable<Result<ConnPtr>> DialTunnel(Context ctx, std::string serverAddress, TunnelDialOptions opts);

// One HTTP client, with its idle and prepared connections, for many tunnels to one server.
class TunnelClient {
 public:
  TunnelClient(tunnelHTTPClientPtr client, std::string scheme, std::string urlHost, std::string headerHost)
      : client_(std::move(client)), scheme_(std::move(scheme)), urlHost_(std::move(urlHost)),
        headerHost_(std::move(headerHost)) {}
  awaitable<Result<ConnPtr>> DialTunnel(Context ctx, TunnelDialOptions opts);
  void CloseIdleConnections();
  void Close();
  const tunnelHTTPClientPtr& client() const { return client_; }

 private:
  tunnelHTTPClientPtr client_;
  std::string scheme_, urlHost_, headerHost_;
};
using TunnelClientPtr = std::shared_ptr<TunnelClient>;
Result<TunnelClientPtr> NewTunnelClient(std::string_view serverAddress, bool tls, std::string_view hostOverride,
                                        DialFunc dial, int idleLimit);

// "auto" gives its stream attempt this long unless the caller's context has a deadline.
inline constexpr Duration kAutoProbeTimeout = std::chrono::seconds(20);
std::pair<Context, CancelFunc> autoProbeContext(const Context& ctx);

}  // namespace engine::transport::sudoku::httpmask
