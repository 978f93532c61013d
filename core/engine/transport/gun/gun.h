#pragma once
// The gRPC carrier: a proxied stream as one bidirectional-streaming gRPC call. Each chunk
// travels as one message of one protocol-buffer field (00, 4-byte length, 0A, varint, bytes).
// A gun Conn serves both ends: on the client its writer feeds the request body and its reader
// is the response body; on the server the writer is the response and the reader the request
// body. Transport and Client (transport.h) open client streams over pooled HTTP/2 connections.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/httputils/httputils.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::transport::gun {

inline constexpr size_t kFrontHeadroom = 16;  // 6 + a 10-byte varint

// Where messages are written; a writer may also be closable (Closer) and flushable (Flusher).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // All of b, or an error; ErrClosedPipe once the body's far end has gone.
  virtual awaitable<Result<void>> Write(std::span<const uint8_t> b) = 0;
};
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual awaitable<Result<void>> Flush() = 0;
};
// A body that messages are read from.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual Result<void> Close() = 0;
};
using BodyReaderPtr = std::shared_ptr<BodyReader>;

class Conn final : public common::buf::ExtendedConn,
                   public common::buf::Headroom,
                   public std::enable_shared_from_this<Conn> {
 public:
  // Yields the reader; fills the address record it is given (which outlives the call).
  using InitFunc = std::function<awaitable<Result<BodyReaderPtr>>(common::httputils::NetAddr*)>;
  Conn(InitFunc init, std::shared_ptr<BodyWriter> writer, std::function<void()> on_close = nullptr,
       std::shared_ptr<Closer> closer = nullptr);
  ~Conn() override;

  // Runs the opening once (later callers wait for it) and gives its error.
  awaitable<Result<void>> Init();
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return addr_.LocalAddr(); }
  NetAddr RemoteAddr() const override { return addr_.RemoteAddr(); }
  // One timer for all three: a deadline closes the connection instead of timing out.
  Result<void> SetDeadline(SteadyTime t) override;
  Result<void> SetReadDeadline(SteadyTime t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return SetDeadline(t); }
  bool Closed() const { return closed_; }

 private:
  awaitable<void> initReader();
  awaitable<Result<void>> AfterWrite(Result<void> w);

  InitFunc initFn_;
  std::shared_ptr<BodyWriter> writer_;
  std::shared_ptr<Closer> closer_;
  std::function<void()> onClose_;
  common::httputils::NetAddr addr_;
  OnceGuard initOnce_;
  Error initErr_;
  BodyReaderPtr reader_;
  uint64_t remain_ = 0;
  std::mutex closeMutex_;
  bool closed_ = false;
  CancelFunc deadline_;
};
using ConnPtr = std::shared_ptr<Conn>;

// The message of a payload: prefix, key byte, varint length, payload.
size_t MessageHeaderLen(size_t n);
void PutMessageHeader(uint8_t* out, size_t n);

// An unsigned base-128 varint, one byte per read; at most 10 bytes.
awaitable<Result<uint64_t>> ReadUVariant(BodyReader& r);

// Server-side wrappers: a request body whose read errors read "h2: <text>", and a stream that
// refuses writes once its handler has returned.
class h2RequestBodyWrapper final : public BodyReader {
 public:
  explicit h2RequestBodyWrapper(BodyReaderPtr body) : body_(std::move(body)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  Result<void> Close() override { return body_->Close(); }

 private:
  BodyReaderPtr body_;
};

class h2ConnWrapper final : public common::buf::ExtendedConn {
 public:
  explicit h2ConnWrapper(::engine::ConnPtr c) : c_(common::buf::ToExtended(std::move(c))) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<void>> ReadBuffer(common::buf::Buffer* b) override { return c_->ReadBuffer(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ::engine::ConnPtr Upstream() const override { return c_; }
  void CloseWrapper() {
    std::lock_guard lk(access_);
    closed_ = true;
  }

 private:
  common::buf::ExtendedConnPtr c_;
  std::mutex access_;
  bool closed_ = false;
};

}  // namespace engine::transport::gun
