#pragma once
// The connection objects that ride on one CONNECT request: the request body carries the
// client's bytes and the response body the server's. httpConn holds the pair and the answer
// (set up once, readers wait until then); tcpConn makes it a byte stream; the packet
// connections carry every UDP flow of a client over the one "_udp2" stream, each datagram
// framed with its peer address (41 + N header bytes towards the server, 40 back).
//
//   auto c = std::make_shared<TcpConn>(writer);      // writes go out at once
//   c->Setup(body, {});                              // the answer arrived: reads proceed
//   co_await c->Read(buf);

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::trusttunnel {

// The engine's name in the client's frames and its User-Agent.
inline constexpr std::string_view kEngineName = "Dravik";
inline constexpr std::string_view kEngineVersion = "1.10.0";

inline constexpr std::string_view kErrOnlySupportIP = "only support IP";
inline constexpr size_t kClientFixedHeader = 41;  // the name follows
inline constexpr size_t kServerHeader = 40;
inline constexpr size_t kClientFrontHeadroom = 41 + 255;
inline constexpr size_t kServerFrontHeadroom = 40;
// WaitReadPacket's buffer when the reader set no MTU.
inline constexpr size_t kDefaultPacketBuffer = 16384;

// ---- the address field ----

// IPv6 as its 16 bytes, IPv4 as 12 zero bytes and its 4.
void BuildPaddingIP(std::span<uint8_t, 16> out, const IP& ip);
// IPv4 when the first 12 bytes are zero and the last 4 are not 0.0.0.1; IPv6 otherwise, so the
// IPv6 loopback and IPv4-mapped addresses stay IPv6.
IP Parse16BytesIP(std::span<const uint8_t, 16> in);

// ---- bodies ----

// Where reads of a stream come from: the response body (client) or the request body (server).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At least one byte; ErrEOF at the body's end.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual void Close() = 0;
};
using BodyReaderPtr = std::shared_ptr<BodyReader>;

class HttpConn;

// Where writes of a stream go: the request body (client) or the response (server, flushed
// after each write).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual awaitable<Result<void>> Write(std::span<const uint8_t> b) = 0;
  // A stream connection's write of all of b, its size; with a connection, the request's own
  // error in place of the writer's once the request failed (HttpConn::WriteFailed). The
  // connection holds the writer and the frame holds the connection until the write ends. The
  // writers every tunnel write passes through do this in their own frame.
  virtual awaitable<Result<size_t>> WriteFor(std::shared_ptr<const HttpConn> conn, std::span<const uint8_t> b);
  // Write through WriteFor, for the writers that override it.
  awaitable<Result<void>> WriteThroughFor(std::span<const uint8_t> b);
  // Ends the body when the writer can be closed (the client's request body); false otherwise.
  virtual bool CanClose() const { return false; }
  virtual Result<void> Close() { return Ok(); }
};
using BodyWriterPtr = std::shared_ptr<BodyWriter>;

// Reads until b is full; ErrUnexpectedEOF when the body ends part way, ErrEOF before a byte.
awaitable<Result<void>> ReadFullBody(BodyReader& r, std::span<uint8_t> b);

// ---- the stream connection ----

class HttpConn {
 public:
  explicit HttpConn(BodyWriterPtr writer) : writer_(std::move(writer)) {}
  virtual ~HttpConn();

  // The first call stores the answer and wakes the readers; later calls change nothing. A body
  // given together with an error (the connection failed first) is closed at once.
  void Setup(BodyReaderPtr body, Error err);
  bool IsSetUp() const { return created_; }
  // Waits until set up; the stored error when there is no body.
  awaitable<Result<void>> WaitCreated();
  const Error& CreateErr() const { return createErr_; }

  // Writes through the writer (which flushes when it is the server's).
  awaitable<Result<void>> WriteFlush(std::span<const uint8_t> b);
  // Why a write may not start (closed, or the request failed), none when it may.
  Error WriteRefused() const;
  // The error of a write that failed: the request's own once it failed too.
  Error WriteFailed(Error e) const { return created_ && createErr_ ? createErr_ : e; }
  // Stores "use of closed network connection" for waiting readers, ends the writer, closes the
  // body, then runs cancel and close hooks.
  Result<void> CloseConn();
  // Any non-zero time re-arms one timer that closes the whole connection; zero disarms it.
  void ArmDeadline(SteadyTime t);
  // Until the connection is closed or ctx ends.
  awaitable<void> WaitClosed(Context ctx);

  void SetCancelFn(std::function<void()> f) { cancelFn_ = std::move(f); }
  void SetCloseFn(std::function<void()> f) { closeFn_ = std::move(f); }
  void SetAddrs(NetAddr remote, NetAddr local) {
    remote_ = std::move(remote);
    local_ = std::move(local);
  }
  const NetAddr& Remote() const { return remote_; }
  const NetAddr& Local() const { return local_; }
  const BodyReaderPtr& Body() const { return body_; }
  bool Closed() const { return closed_; }

 protected:
  // The object the deadline timer closes (the derived connection).
  virtual void CloseFromTimer() { (void)CloseConn(); }

  BodyWriterPtr writer_;
  BodyReaderPtr body_;
  bool created_ = false;
  bool closed_ = false;
  Error createErr_;
  WaitQueue createdWq_, closedWq_;
  std::function<void()> cancelFn_, closeFn_;
  NetAddr remote_, local_;
  std::shared_ptr<std::function<void()>> deadline_;  // cancels the armed timer
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A byte stream over a stream connection.
class TcpConn final : public common::buf::ExtendedConn, public HttpConn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(BodyWriterPtr writer) : HttpConn(std::move(writer)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override { return CloseConn(); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(SteadyTime t) override {
    ArmDeadline(t);
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return SetDeadline(t); }

 private:
  // A read before the answer came: waits for it first.
  static awaitable<Result<size_t>> ReadOnceCreated(std::shared_ptr<TcpConn> self, std::span<uint8_t> b);
  static awaitable<Result<size_t>> Refused(Error e) { co_return e; }
};
using TcpConnPtr = std::shared_ptr<TcpConn>;

// ---- the UDP multiplex ----

// Reads one client frame: the datagram's payload into b and its destination. A payload
// longer than b is read off the stream (which stays aligned on the next frame) and gives
// ErrShortBuffer.
awaitable<Result<Datagram>> ReadPacketFromClient(BodyReader& r, std::span<uint8_t> b);
// Reads one server frame: the payload into b and its source; ErrShortBuffer as above.
awaitable<Result<Datagram>> ReadPacketFromServer(BodyReader& r, std::span<uint8_t> b);
// The client header of a datagram of `payload` bytes to dest (41 + N bytes into out, which
// holds at least kClientFrontHeadroom); its size. dest must be an IP address.
size_t PutClientHeader(std::span<uint8_t> out, size_t payload, const NetAddr& dest);
// The 40-byte server header of a datagram of `payload` bytes from source.
void PutServerHeader(std::span<uint8_t, kServerHeader> out, size_t payload, const NetAddr& source);

class PacketConnBase : public PacketConn,
                       public common::buf::BufferPacketConn,
                       public common::buf::PacketReadWaiter,
                       public common::buf::Headroom,
                       public HttpConn {
 public:
  PacketConnBase(BodyWriterPtr writer, bool client) : HttpConn(std::move(writer)), client_(client) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  awaitable<Result<NetAddr>> ReadPacket(common::buf::Buffer* b) override;
  awaitable<Result<void>> WritePacket(common::buf::Buffer b, NetAddr addr) override;
  bool InitializeReadWaiter(common::buf::ReadWaitOptions o) override {
    wait_ = o;
    return false;
  }
  awaitable<Result<common::buf::PacketBuffer>> WaitReadPacket() override;
  size_t FrontHeadroom() const override { return client_ ? kClientFrontHeadroom : kServerFrontHeadroom; }
  Result<void> Close() override { return CloseConn(); }
  NetAddr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(SteadyTime t) override {
    ArmDeadline(t);
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return SetDeadline(t); }

 private:
  awaitable<Result<Datagram>> ReadOne(std::span<uint8_t> b);
  awaitable<Result<void>> WriteFramed(std::span<uint8_t> room, std::span<const uint8_t> payload, const NetAddr& addr);

  bool client_;
  common::buf::ReadWaitOptions wait_;
};

class ClientPacketConn final : public PacketConnBase {
 public:
  explicit ClientPacketConn(BodyWriterPtr writer) : PacketConnBase(std::move(writer), true) {}
};
class ServerPacketConn final : public PacketConnBase {
 public:
  explicit ServerPacketConn(BodyWriterPtr writer) : PacketConnBase(std::move(writer), false) {}
};
using PacketConnBasePtr = std::shared_ptr<PacketConnBase>;

// What the "_icmp" handler receives; no part of the engine reads or writes ICMP on it.
class IcmpConn final : public HttpConn {
 public:
  explicit IcmpConn(BodyWriterPtr writer) : HttpConn(std::move(writer)) {}
  Result<void> Close() { return CloseConn(); }
};

}  // namespace engine::transport::trusttunnel
