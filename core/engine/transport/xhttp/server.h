#pragma once
// The XHTTP server: an HTTP handler (for component/httpserver's HTTP/1.1 and HTTP/2 sessions
// with streamed bodies) that turns stream-one requests, stream-up uploads, packet-up posts and
// their download GETs back into byte streams and hands each tunnel to a connection handler.
//
//   auto h = xhttp::NewServerHandler(cfg, [](ConnPtr c) -> awaitable<void> { ... }, fallback);
//   ServeOptions o;  o.stream_bodies = true;
//   co_await httpserver::Serve(ctx, conn, xhttp::AsHTTPHandler(*h), o, alpn);
//
// Sessions (stream-up and packet-up) are joined by their id: the first request naming an id
// creates the session, its download GET connects it, and it ends 30 s after it was made when
// no download came, or when the download's connection closes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/transport/xhttp/config.h"

namespace engine::transport::xhttp {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual Result<void> Close() = 0;
};
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual awaitable<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual Result<void> Close() = 0;
};

// One tunnel: reading reads the reader, writing writes the writer, closing closes the writer,
// then the reader, then runs the close action.
class Conn final : public ::engine::Conn {
 public:
  Conn(std::shared_ptr<WriteCloser> writer, std::shared_ptr<ReadCloser> reader, std::function<void()> onClose,
       NetAddr local, NetAddr remote)
      : writer_(std::move(writer)),
        reader_(std::move(reader)),
        onClose_(std::move(onClose)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  // Deadlines come from the deadline layer the server puts around a tunnel.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::shared_ptr<WriteCloser> writer_;
  std::shared_ptr<ReadCloser> reader_;
  std::function<void()> onClose_;
  NetAddr local_, remote_;
};

// What a request pushes into a session's queue: a numbered payload, or the stream-up body.
struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  std::shared_ptr<ReadCloser> Reader;
};

inline constexpr std::string_view kReaderExists = "uploadQueue.reader already exists";
inline constexpr std::string_view kQueueTooLarge = "packet queue is too large";

// The upload direction of one session: the stream-up body, or the posts put back in order.
class UploadQueue final : public ReadCloser {
 public:
  explicit UploadQueue(int64_t maxPackets) : maxPackets_(maxPackets) {}
  // A payload waits while more than maxPackets are held (ctx ends the wait). A payload whose
  // number was delivered already is dropped: an intermediary that retries a post must not
  // fill the queue with numbers that can never be read.
  awaitable<Result<void>> Push(Packet p, Context ctx = {});
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Payloads still in order are read before the end of stream.
  Result<void> Close() override;
  size_t Held() const { return packets_.size(); }

 private:
  std::map<uint64_t, std::string> packets_;
  uint64_t nextSeq_ = 0;
  std::string buf_;
  size_t bufOff_ = 0;
  bool closed_ = false;
  int64_t maxPackets_;
  std::shared_ptr<ReadCloser> reader_;
  WaitQueue pushed_, popped_;
};

// Sleeps d unless ctx ends first (then fails); tests give a fake clock.
using SleepFunc = std::function<awaitable<Result<void>>(Context ctx, Duration d)>;
using ConnHandler = std::function<awaitable<void>(ConnPtr conn)>;

struct ServerOptions {
  SleepFunc sleep;  // none: the engine's clock
};

class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  struct httpSession {
    std::shared_ptr<UploadQueue> uploadQueue;
    Context waitCtx;
    CancelFunc connected;
    bool isConnected = false;
    void markConnected() {
      if (isConnected) return;
      isConnected = true;
      if (connected) connected();
    }
  };

  static awaitable<void> ServeHTTP(std::shared_ptr<ServerHandler> self, httpserver::Request& req,
                                   httpserver::ResponseWriter& w);
  size_t SessionCount() const { return sessions_.size(); }
  std::shared_ptr<httpSession> FindSession(const std::string& id) const {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

 private:
  friend Result<std::shared_ptr<ServerHandler>> NewServerHandler(Config, ConnHandler, httpserver::Handler,
                                                                 ServerOptions);
  std::shared_ptr<httpSession> upsertSession(const std::string& id);
  void deleteSession(const std::string& id, const std::shared_ptr<httpSession>& only);

  awaitable<void> StreamUp(httpserver::Request& req, httpserver::ResponseWriter& w, std::shared_ptr<httpSession> s,
                           std::string padding);
  awaitable<void> Post(httpserver::Request& req, httpserver::ResponseWriter& w, std::shared_ptr<httpSession> s,
                       std::string seq);
  awaitable<void> Download(httpserver::Request& req, httpserver::ResponseWriter& w, std::shared_ptr<httpSession> s,
                           std::string id);
  awaitable<void> StreamOne(httpserver::Request& req, httpserver::ResponseWriter& w);
  awaitable<void> StartStream(httpserver::ResponseWriter& w, bool sse);

  Config config_;
  ConnHandler connHandler_;
  httpserver::Handler httpHandler_;
  Range xPaddingBytes_, scMaxEachPostBytes_, scStreamUpServerSecs_, scMaxBufferedPosts_;
  SleepFunc sleep_;
  std::map<std::string, std::shared_ptr<httpSession>> sessions_;
};

Result<std::shared_ptr<ServerHandler>> NewServerHandler(Config settings, ConnHandler connHandler,
                                                        httpserver::Handler httpHandler, ServerOptions opts = {});
httpserver::Handler AsHTTPHandler(std::shared_ptr<ServerHandler> h);

// Whether two host texts name the same host: letter case and ports do not count; a bracketed
// IPv6 host without a port is taken whole.
bool equalHost(std::string_view requestHost, std::string_view configuredHost);

}  // namespace engine::transport::xhttp
