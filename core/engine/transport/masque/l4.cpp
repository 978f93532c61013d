/*
 * Carries each outgoing connection as a CONNECT stream on one cached HTTP/3 connection.
 * DialContext gets that connection from Connection, opens the stream, waits for the response head
 * and wraps the stream as a plain connection. When a stream cannot be opened, Drop discards the
 * connection, so the next dial builds a new one. Connection and Drop change conn_ only under
 * run_lock_.
 */
#include "core/engine/transport/masque/l4.h"

#include "core/engine/common/runtime/loop.h"

namespace engine::transport::masque {

namespace {

// A CONNECT stream as a stream connection, keeping its HTTP/3 connection alive.
class L4StreamConn final : public Conn {
 public:
  explicit L4StreamConn(http3::RequestStreamPtr rs) : rs_(std::move(rs)) {}
  ~L4StreamConn() override { rs_->CloseTunnel(0); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await rs_->Read(b); }
  // The stream's write is taken as all or nothing: success reports the whole of b, an error no
  // partial count.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (auto w = co_await rs_->Write(b); !w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override {
    rs_->CloseTunnel(0);
    return Ok();
  }
  Result<void> CloseWrite() override { return rs_->CloseWrite(); }
  NetAddr LocalAddr() const override { return rs_->Connection()->QuicConn()->LocalAddr(); }
  NetAddr RemoteAddr() const override { return rs_->Connection()->QuicConn()->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return rs_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return rs_->SetWriteDeadline(t); }

 private:
  http3::RequestStreamPtr rs_;
};

}  // namespace

// The lock is held across the whole dial, so callers arriving meanwhile wait and then share its
// result instead of dialling again.
awaitable<Result<http3::ClientConnPtr>> L4Client::Connection(Context ctx) {
  auto guard = co_await run_lock_.Lock(ctx);
  if (!guard) co_return guard.error();
  if (conn_ && !conn_->Broken()) co_return conn_;
  conn_.reset();
  if (run_ctx_.Done()) co_return run_ctx_.Err();
  // The dial ends with the caller's context or with the client's life.
  auto [dctx, cancel] = WithCancel(ctx);
  auto reg = run_ctx_.AfterFunc(cancel);
  auto qc = co_await dial_(dctx);
  // dctx is cancelled even after a successful dial, so the connection must not depend on it to
  // stay alive.
  reg.Stop();
  cancel();
  if (!qc) co_return qc.error();
  http3::ClientOptions opts;
  auto cc = co_await http3::ClientConn::New(*qc, std::move(opts));
  if (!cc) {
    (void)(*qc)->CloseWithError(0, "client closed");
    co_return cc.error();
  }
  // The client may have ended while the HTTP/3 setup ran; without this second check a connection
  // would be cached after its lifetime.
  if (run_ctx_.Done()) {
    (void)(*qc)->CloseWithError(0, "client closed");
    co_return run_ctx_.Err();
  }
  conn_ = *cc;
  co_return conn_;
}

awaitable<void> L4Client::Drop(const http3::ClientConnPtr& cc) {
  auto guard = co_await run_lock_.Lock();
  // A late failure on an old connection must not evict its successor: if A failed and B is cached,
  // dropping A leaves B.
  if (cc && conn_ == cc) conn_.reset();
  if (cc) (void)cc->QuicConn()->CloseWithError(0, "client closed");
}

awaitable<void> L4Client::Close() {
  // The copy matters: Drop takes a reference, and passing conn_ itself would leave it null before
  // the close.
  auto cc = conn_;
  co_await Drop(cc);
}

awaitable<Result<ConnPtr>> L4Client::DialContext(Context ctx, std::string network, std::string address) {
  (void)network;
  auto cc = co_await Connection(ctx);
  if (!cc) co_return cc.error();
  http3::Request req;
  req.method = "CONNECT";
  // Plain CONNECT sends no scheme or path; the authority alone names the target.
  req.scheme = "";
  req.authority = address;
  req.path = "";
  req.body = true;
  auto rs = co_await (*cc)->Open(ctx, std::move(req));
  if (!rs) {
    co_await Drop(*cc);
    co_return rs.error();
  }
  if (auto h = co_await (*rs)->WaitHeaders(ctx); !h) co_return ctx.Err() ? ctx.Err() : h.error();
  const int status = (*rs)->Status();
  if (status < 200 || status > 299) co_return Errorf("CONNECT rejected with status %d", status);
  co_return std::make_shared<L4StreamConn>(*rs);
}

}  // namespace engine::transport::masque
