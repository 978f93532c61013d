#include "core/engine/transport/gun/server.h"

#include "core/engine/common/httputils/httputils.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/gun/transport.h"

namespace engine::transport::gun {

namespace {

// The request body as the stream's reader.
class ServerRequestBody final : public BodyReader {
 public:
  explicit ServerRequestBody(httpserver::BodyPtr body) : body_(std::move(body)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await body_->Read(b); }
  Result<void> Close() override {
    body_->Close();
    return Ok();
  }

 private:
  httpserver::BodyPtr body_;
};

// The response as the stream's writer: every message flushed as it is written, so a write
// returns once the session has taken it. Detached when the handler returns, since the
// response writer ends with it.
class ServerResponseBody final : public BodyWriter, public Closer {
 public:
  explicit ServerResponseBody(httpserver::ResponseWriter* w) : w_(w) {}
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    if (!w_ || closed_) co_return ErrClosedPipe;
    w_->Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    co_return co_await w_->Flush();
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  void Detach() { w_ = nullptr; }

 private:
  httpserver::ResponseWriter* w_;
  bool closed_ = false;
};

// Set once the stream is closed.
struct Ended {
  bool done = false;
  WaitQueue wq;
  void Set() {
    done = true;
    wq.NotifyAll();
  }
};

bool IsServerTunnel(const httpserver::Request& req, const std::string& path) {
  return req.path == path && req.method == "POST" && req.Header("Content-Type").starts_with("application/grpc");
}

}  // namespace

httpserver::Handler NewServerHandler(std::string service_name, StreamHandler handle, httpserver::Handler next) {
  std::string path = ServicePath(service_name);
  return [path, handle = std::move(handle), next = std::move(next)](httpserver::Request& req,
                                                                     httpserver::ResponseWriter& w) -> awaitable<void> {
    if (!IsServerTunnel(req, path) || !req.stream) {
      if (next) {
        co_await next(req, w);
      } else {
        w.WriteHeader(404);
        w.Header().emplace_back("Content-Type", "text/plain; charset=utf-8");
        w.Header().emplace_back("X-Content-Type-Options", "nosniff");
        w.Write("404 page not found\n");
      }
      co_return;
    }
    httpserver::HeaderReplace(w.Header(), "Content-Type", "application/grpc");
    httpserver::HeaderReplace(w.Header(), "TE", "trailers");
    w.WriteHeader(200);
    if (!co_await w.Flush()) co_return;

    auto writer = std::make_shared<ServerResponseBody>(&w);
    common::httputils::IncomingRequest from{req.remote.String(), req.local};
    httpserver::BodyPtr body = req.stream;
    auto ended = std::make_shared<Ended>();
    auto conn = std::make_shared<Conn>(
        [from, body](common::httputils::NetAddr* addr) -> awaitable<Result<BodyReaderPtr>> {
          common::httputils::SetAddrFromRequest(*addr, from);
          co_return BodyReaderPtr(std::make_shared<ServerRequestBody>(body));
        },
        writer, [ended] { ended->Set(); });
    (void)co_await conn->Init();
    auto wrapper = std::make_shared<h2ConnWrapper>(common::net::NewDeadlineConn(conn));
    co_await handle(wrapper);
    // A protocol may hand the stream to the tunnel, which owns it from then on: the HTTP/2
    // stream lasts until its owner closes it (a relay does once either side has ended).
    while (!ended->done) {
      if (!co_await ended->wq.Wait(req.ctx)) break;
    }
    wrapper->CloseWrapper();
    writer->Detach();
  };
}

}  // namespace engine::transport::gun
