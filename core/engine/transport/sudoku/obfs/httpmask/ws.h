#pragma once
// The "ws" mode of the HTTP tunnel: one Sudoku connection inside one WebSocket connection.
// dialWS opens it on the client (the upgrade request carries the tunnel token and may carry
// the early handshake in "ed"); TunnelServer::handleWS (ws.cpp) answers it on the server.
// Both ends then read and write through a wsStreamConn, which turns the frames into a byte
// stream: every Write is one binary frame, control frames are answered as they come.
//
//   auto c = co_await dialWS(ctx, "wss://edge.example", opts);   // 443 with TLS

#include <array>
#include <string>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

namespace engine::transport::sudoku::httpmask {

// Reads and writes WebSocket frames (RFC 6455) over c as a byte stream. The client masks what
// it sends. Payloads are read straight into the caller's buffer as they come; continuation
// frames are read and dropped; a control payload over 125 bytes ends the read. Whole frames
// of the data writer and of the control answers go out under one lock.
class wsStreamConn final : public common::buf::WrapperConn<engine::Conn>,
                           public std::enable_shared_from_this<wsStreamConn> {
 public:
  wsStreamConn(ConnPtr c, bool client) : WrapperConn(std::move(c)), client_(client) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Sends the close frame (status 1000) in a task of its own, then closes c.
  Result<void> Close() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  awaitable<Result<void>> readHeader();
  awaitable<Result<void>> handleControl();
  awaitable<Result<void>> writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  static awaitable<void> sendCloseAndClose(std::shared_ptr<wsStreamConn> self);

  bool client_;
  AsyncMutex writeMu_;
  // The frame being read.
  bool inFrame_ = false;
  uint8_t opcode_ = 0;
  uint64_t left_ = 0;
  bool masked_ = false;
  uint32_t maskKey_ = 0;
  bool closing_ = false;
};
ConnPtr newWSStreamConn(ConnPtr c, bool client);

// The largest response head of an upgrade the client reads.
inline constexpr size_t kMaxWSResponseHead = 16 * 1024;

struct wsSchemeAddress {
  std::string scheme, address;
};
wsSchemeAddress normalizeWSSchemeFromAddress(std::string_view address, bool tls);
struct wsDialTarget {
  std::string scheme, urlHost, dialAddr, serverName;
};
Result<wsDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);
// Sets the upgrade request's own headers (browser values, no-cache, the tunnel mode and version).
void applyWSHeaders(HeaderList* h);
// lower-cased header table → a WebSocket upgrade asked for.
bool looksLikeWebSocketUpgrade(const std::map<std::string, std::string>* headers);

awaitable<Result<ConnPtr>> dialWS(Context ctx, std::string serverAddress, TunnelDialOptions opts);

}  // namespace engine::transport::sudoku::httpmask
