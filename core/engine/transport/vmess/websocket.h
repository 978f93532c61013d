#pragma once
// The WebSocket carrier: the proxied stream inside an HTTP/1.1 upgrade, as RFC 6455 binary
// frames or (the HTTP-upgrade form) raw after the 101 answer, optionally with the first bytes
// riding in the upgrade request as early data.
//
//   WebsocketConfig cfg{.Host = "example.com", .Port = "443", .Path = "/ws?ed=2048", .TLS = true};
//   auto c = co_await StreamWebsocketConn(ctx, tcp, cfg);
//
// The frame codec is the carrier's own: it reads frames without validating them (reserved
// bits, masking rules and opcodes are not enforced), answers pings and close frames, and writes
// one binary frame per write. WriteBuffer puts the header into the 14 bytes of front room and
// masks the payload in place; a read into a large buffer reads the stream straight into it
// and unmasks the payloads there.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vmess/head.h"

namespace engine::transport::vmess {

namespace stdtls = component::tls::stdtls;

inline constexpr size_t kWebsocketFrontHeadroom = 14;

struct WebsocketConfig {
  std::string Host;
  std::string Port;
  std::string Path;
  HeaderMap Headers;
  bool TLS = false;
  std::shared_ptr<const stdtls::Config> TLSConfig;
  component::ech::ConfigPtr ECHConfig;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Turns an "ed" query parameter of Path into MaxEarlyData and the "Sec-WebSocket-Protocol"
// header name, and takes it out of Path. The adapters run this when they build the record,
// so a record shared by dials is never rewritten; StreamWebsocketConn runs it on its own copy.
void ResolveEarlyData(WebsocketConfig& cfg);

// Client entry: the upgrade now, or (with early data) a connection that upgrades at its first
// write. On failure the caller's stream stays open.
awaitable<Result<ConnPtr>> StreamWebsocketConn(Context ctx, ConnPtr conn, WebsocketConfig cfg);

enum class WebsocketSide { kClient, kServer };

// A framed connection over an upgraded stream.
class websocketConn final : public common::buf::ExtendedConn,
                            public common::buf::Headroom,
                            public std::enable_shared_from_this<websocketConn> {
 public:
  websocketConn(ConnPtr c, WebsocketSide side);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return c_; }
  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom; }

 private:
  // The free room of the read buffer after the unread bytes moved to its front (the buffer
  // is taken from the pool at the first call).
  std::span<uint8_t> ReadRoom();
  awaitable<Result<void>> Fill(size_t n);
  // Parses the frame head at rpos_, which HeaderBuffered said is whole.
  void TakeHeader();
  // Parses the whole frame head at p; its length.
  size_t TakeHeaderAt(const uint8_t* p);
  // A head with this first byte starts a data frame or continues the message being read.
  bool DataHead(uint8_t b0) const;
  // The n bytes a read put at the front of b start inside a data frame's payload or at a
  // frame head. Payloads are unmasked in place and moved down over the heads between them;
  // a cut head or one of a frame that is not data, and all after it, go to the read buffer.
  // Returns the payload count now at b's front.
  size_t TakeInPlace(std::span<uint8_t> b, size_t n);
  awaitable<Result<void>> HandleControl();
  awaitable<Result<void>> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  size_t PutHeader(uint8_t* out, uint8_t opcode, uint64_t len, uint32_t* key);
  // Writes a whole frame to c_, the write lock held.
  awaitable<Result<void>> WriteOut(std::span<const uint8_t> frame);
  // The socket c_'s writes reach unchanged (no layer between counts or changes them), or null.
  TCPConn* Socket();

  ConnPtr c_;
  common::buf::ExtendedConnPtr ext_;
  // c_ has no buffer writes of its own: ext_ is only an adapter over its Write.
  bool plain_writer_;
  bool client_;
  // Bytes read from c_ ahead of the frame being parsed: a pooled array, taken at the first
  // read and kept for the connection's life (a returned array is cleared, which would cost
  // as much as the read it served).
  common::buf::Buffer rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  uint8_t* rdata() const { return rbuf_.Bytes().data(); }
  size_t rcap() const { return rbuf_.Len(); }
  // A whole frame head lies in the read buffer.
  bool HeaderBuffered() const;
  // The frame being read.
  uint8_t opcode_ = 0;
  bool data_frame_ = false;
  bool in_message_ = false;
  bool masked_ = false;
  uint32_t rkey_ = 0;
  uint64_t remain_ = 0;
  Error read_err_;
  bool closing_ = false;
  AsyncMutex wmu_;
  std::vector<uint8_t> wbuf_;
  // Found at the first write: the layers below are in place by then.
  TCPConn* sock_ = nullptr;
  bool sock_known_ = false;
  // Frame bytes the socket took straight since a write last went through the loop.
  size_t straight_ = 0;
};

// Server side: the request and response-writer interfaces an HTTP server offers the carrier.
class UpgradeRequest {
 public:
  virtual ~UpgradeRequest() = default;
  virtual const HeaderMap& RequestHeader() const = 0;
};
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  virtual void WriteHeader(int status) = 0;
};
// A response writer that can push out what it holds, reporting errors.
class FlushErrorer {
 public:
  virtual ~FlushErrorer() = default;
  virtual awaitable<Result<void>> FlushError() = 0;
};
// A response writer that hands over its connection and the bytes its reader holds past the
// request head.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  struct Hijacked {
    ConnPtr conn;
    std::unique_ptr<common::net::BufReader> reader;  // may be null
  };
  virtual Result<Hijacked> Hijack() = 0;
};

// True when "Upgrade" is exactly "websocket" and no "Sec-WebSocket-Key" is present.
bool IsV2rayHttpUpdate(const UpgradeRequest& r);
// Early data of a "Sec-WebSocket-Protocol" header: either Base64 alphabet, padding or not.
Result<std::vector<uint8_t>> decodeEd(std::string_view s);
std::vector<uint8_t> decodeXray0rtt(const HeaderMap& h);

// Server entry: answers 101 and returns the stream of the upgraded connection.
awaitable<Result<ConnPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, const UpgradeRequest& r);

// A bare HTTP/1.1 server exchange over one accepted stream: reads one request head (bounded)
// and offers the response writer the carrier needs. The inbounds' HTTP server implements the
// same interfaces; tests and benchmarks use this one.
class Http1Exchange final : public UpgradeRequest, public ResponseWriter, public FlushErrorer, public Hijacker {
 public:
  static awaitable<Result<std::unique_ptr<Http1Exchange>>> Read(ConnPtr c);
  const RequestHead& Request() const { return req_; }
  const HeaderMap& RequestHeader() const override { return req_.header; }
  HeaderMap& Header() override { return resp_header_; }
  void WriteHeader(int status) override { status_ = status; }
  awaitable<Result<void>> FlushError() override;
  Result<Hijacked> Hijack() override;

 private:
  ConnPtr c_;
  std::unique_ptr<common::net::BufReader> reader_;
  RequestHead req_;
  HeaderMap resp_header_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace engine::transport::vmess
