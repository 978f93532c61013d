#pragma once
// The server half of the HTTP tunnel. HandleConn looks at the first request of an accepted
// connection and decides: not a tunnel request (pass it on with every byte read put back), a
// tunnel request (served here: a single-request stream, or the session requests of the
// stream and poll modes, whose tunnel end then carries the Sudoku handshake), or a wrong
// request (answered with a short plain-text error, or passed on marked as rejected so the
// Sudoku server can relay it to its fallback).
//
//   auto ts = NewTunnelServer({.mode = "auto", .pathRoot = "edge"});
//   auto r = co_await ts->HandleConn(accepted);   // {outcome, conn, err}

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/sudoku/obfs/httpmask/halfpipe.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_auth.h"
#include "core/engine/transport/sudoku/obfs/httpmask/wire.h"
#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

namespace engine::transport::sudoku::httpmask {

enum class HandleOutcome { OutcomePassThrough = 0, OutcomeTunnel = 1, OutcomeConsumed = 2 };

// What an early handshake prepared for one authorize request.
struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  // Puts the session keys over the tunnel end; none: the end stays as it is.
  std::function<Result<ConnPtr>(ConnPtr)> WrapConn;
  std::string UserHash;
};
struct TunnelServerEarlyHandshake {
  std::function<awaitable<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t> payload)> Prepare;
};

struct TunnelServerSettings {
  std::string mode;
  std::string pathRoot;
  std::string authKey;
  Duration authSkew{};
  bool passThroughOnReject = false;
  Duration pullReadTimeout{};
  Duration sessionTTL{};
  std::shared_ptr<TunnelServerEarlyHandshake> earlyHandshake;
  // Tests: the clock of session lifetimes (the steady clock when unset).
  const Clock* clock = nullptr;
  // The most live sessions; 0: kMaxSessions.
  size_t maxSessions = 0;
};

// The session table is bounded: a server that anyone may ask for sessions must not let a
// stranger fill its memory. Authorising beyond the bound goes through the reject step.
inline constexpr size_t kMaxSessions = 1024;
inline constexpr size_t kMaxUploadBody = 1 << 20;

// Replays the bytes read ahead before reading the connection. A rejected one also tells the
// Sudoku server to relay the client to its fallback, and hands back everything it recorded.
class preBufferedConn final : public common::buf::WrapperConn<engine::Conn>, public obfs::BufferedRecorder {
 public:
  preBufferedConn(ConnPtr c, std::vector<uint8_t> b, bool rejected = false)
      : WrapperConn(std::move(c)), recorded_(std::make_shared<const std::vector<uint8_t>>(std::move(b))),
        rejected_(rejected) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  Result<void> CloseWrite() override { return tryCloseWrite(c_.get()); }
  Result<void> CloseRead() override { return tryCloseRead(c_.get()); }
  bool ReaderReplaceable() const override { return off_ >= recorded_->size(); }
  bool IsHTTPMaskRejected() const { return rejected_; }
  std::vector<uint8_t> GetBufferedAndRecorded() const override { return *recorded_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> recorded_;
  size_t off_ = 0;
  bool rejected_;
};
ConnPtr newPreBufferedConn(ConnPtr c, std::vector<uint8_t> b);
ConnPtr newRejectedPreBufferedConn(ConnPtr c, std::vector<uint8_t> b);
// True when the connection is a rejected tunnel request.
bool IsHTTPMaskRejected(const Conn* c);

struct httpRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-cased names, the first occurrence
};
struct readHeaderResult {
  std::optional<httpRequestHeader> header;
  std::vector<uint8_t> consumed;
  std::vector<uint8_t> buffered;
  Error err;
};
awaitable<readHeaderResult> readHTTPHeader(common::net::BufReader* r);

// "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
std::string simpleHTTPResponse(int status, std::string_view text);
std::string tokenHTTPResponse(std::string_view token, std::span<const uint8_t> earlyPayload);
extern const std::string_view kTunnelResponseHeader;
extern const std::string_view kSessionPullResponseHeader;

struct HandleResult {
  HandleOutcome outcome = HandleOutcome::OutcomeConsumed;
  ConnPtr conn;
  Error err;
};

struct tunnelSession;

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  explicit TunnelServer(TunnelServerSettings s);
  awaitable<HandleResult> HandleConn(ConnPtr c);

  const std::string& Mode() const { return mode_; }
  const std::string& PathRoot() const { return pathRoot_; }
  // The token checker of the WebSocket mode; none without a key. Stream and poll never consult it.
  const tunnelAuth* Auth() const { return auth_.get(); }
  size_t SessionCount() const { return sessions_.size(); }
  bool sessionHas(const std::string& token) const { return sessions_.count(token) != 0; }

 private:
  struct Route {
    ConnPtr raw;
    httpRequestHeader head;
    std::vector<uint8_t> consumed, buffered;
    std::string path, token, method;
    QueryValues query;
    bool close = false, fin = false;
  };
  awaitable<HandleResult> handleStream(Route r);
  awaitable<HandleResult> handlePoll(Route r);
  // The WebSocket upgrade of the "ws" mode (ws.cpp).
  awaitable<HandleResult> handleWS(Route r);
  awaitable<HandleResult> rejectOrReply(const Route& r, int status, std::string_view text);
  awaitable<HandleResult> reply(ConnPtr raw, int status, std::string_view text);
  awaitable<HandleResult> singleRequestStream(Route r);
  awaitable<HandleResult> sessionAuthorize(Route r, std::vector<uint8_t> early);
  awaitable<HandleResult> controlRequest(Route r);
  awaitable<HandleResult> streamPush(Route r, uint64_t seq);
  awaitable<HandleResult> pollPush(Route r, uint64_t seq);
  awaitable<HandleResult> sessionPull(ConnPtr raw, std::string token, bool poll);
  awaitable<void> reapLater(std::string token);

  std::shared_ptr<tunnelSession> sessionGet(const std::string& token);
  bool sessionTouch(const std::string& token, const std::shared_ptr<tunnelSession>& s);
  void sessionClose(const std::string& token);
  void sessionHalfClose(const std::string& token, bool upload);
  awaitable<Result<void>> writeSessionUpload(std::string token, std::shared_ptr<tunnelSession> s, uint64_t seq,
                                             std::vector<uint8_t> payload);
  SteadyTime now() const { return clock_->now(); }

  std::string mode_;
  std::string pathRoot_;
  bool passThroughOnReject_;
  TunnelAuthPtr auth_;
  Duration pullReadTimeout_;
  Duration sessionTTL_;
  std::shared_ptr<TunnelServerEarlyHandshake> earlyHandshake_;
  const Clock* clock_;
  size_t maxSessions_;
  std::map<std::string, std::shared_ptr<tunnelSession>> sessions_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

TunnelServerPtr NewTunnelServer(TunnelServerSettings s);

// The decoded body of a request: chunked, by Content-Length, or to the end of the stream.
class bodyReader {
 public:
  virtual ~bodyReader() = default;
  // At least one byte; ErrEOF at the end of the body.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
};
Result<std::unique_ptr<bodyReader>> newRequestBodyReader(ConnPtr c, const std::map<std::string, std::string>& headers);
// The first "seq" value: "missing upload sequence" / "invalid upload sequence".
Result<uint64_t> parseUploadSequence(const QueryValues& q);

}  // namespace engine::transport::sudoku::httpmask
