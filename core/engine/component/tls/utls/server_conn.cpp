// ServerConn: the server handshake over a TLSRecordLayer, then application data.

#include <cstring>

#include "core/engine/component/tls/utls/internal.h"
#include "core/engine/component/tls/utls/server.h"

namespace engine::component::tls::utls {

// Runs one server handshake over a raw connection, then reads, writes and closes through the same
// record layer. hs_ is built on cfg_ and rl_, so both must stay declared before it. Read, Write
// and CloseWrite refuse until hs_done_ is set with no hs_err_. Writes and the closing alert take
// turns on wr_mu_, reads on rd_mu_.
ServerConn::ServerConn(Private, ConnPtr raw, std::shared_ptr<const ServerConfig> cfg)
    : raw_(raw), cfg_(std::move(cfg)), rl_(raw), hs_(cfg_, rl_) {}

ServerConn::~ServerConn() = default;

ServerConnPtr NewServerConn(ConnPtr raw, std::shared_ptr<const ServerConfig> cfg) {
  return std::make_shared<ServerConn>(ServerConn::Private{}, std::move(raw), std::move(cfg));
}

awaitable<Result<void>> ServerConn::Handshake(Context ctx, std::span<const uint8_t> client_hello,
                                              std::span<const uint8_t> read_ahead) {
  if (hs_started_) co_return NewError("tls: the handshake has already started");
  hs_started_ = true;
  auto self = shared_from_this();
  if (auto e = ctx.Err()) co_return e;
  if (closed_) co_return ErrNetClosing;
  rl_.Feed(read_ahead);
  // Held weakly so that the cancel callback does not keep the connection alive by itself.
  std::weak_ptr<ServerConn> weak = weak_from_this();
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto c = weak.lock()) (void)c->raw_->Close();
    });
  });
  auto r = co_await hs_.Run(client_hello);
  // Set after a failure too: it says only that Run has ended, and success also needs an empty
  // hs_err_.
  hs_done_ = true;
  if (!r) {
    hs_err_ = r.error();
    // A cancelled context closes raw_, which surfaces in Run as some I/O error, so the context's
    // error is returned as the real cause.
    if (auto ce = ctx.Err()) co_return ce;
    co_return r.error();
  }
  co_return Ok();
}

size_t ServerConn::TakePendingPlaintext(std::span<uint8_t> b) {
  // With 10 bytes pending and room for 4, this returns 4 and leaves a view of the last 6.
  const size_t n = std::min(b.size(), pending_.size());
  std::copy_n(pending_.begin(), n, b.begin());
  pending_ = pending_.subspan(n);
  return n;
}

size_t ServerConn::TakePendingRecords(std::span<uint8_t> b) {
  auto u = rl_.Unread();
  const size_t n = std::min(b.size(), u.size());
  std::copy_n(u.begin(), n, b.begin());
  rl_.ConsumeUnread(n);
  return n;
}

awaitable<Result<size_t>> ServerConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) co_return hs_err_ ? hs_err_ : NewError("tls: read before the handshake");
  if (b.empty()) co_return size_t{0};
  auto guard = co_await rd_mu_.Lock();
  ServerHandshake* hs = &hs_;
  co_return co_await internal::ReadApplicationData(
      rl_, wr_mu_, &pending_, &read_err_, &closed_,
      [hs](std::span<const uint8_t> msg, bool* reply) { return hs->HandlePostHandshake(msg, reply); }, b);
}

awaitable<Result<size_t>> ServerConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) co_return hs_err_ ? hs_err_ : NewError("tls: write before the handshake");
  auto guard = co_await wr_mu_.Lock();
  // Checked under the lock, since the connection may have been closed while this write waited for
  // its turn.
  if (closed_ || close_notify_sent_) co_return ErrNetClosing;
  if (b.empty()) co_return size_t{0};
  co_return co_await rl_.WriteApplication(b);
}

Result<void> ServerConn::CloseWrite() {
  if (!hs_done_ || hs_err_) return NewError("tls: CloseWrite called before handshake complete");
  if (close_notify_sent_) return Ok();
  // Set before the coroutine gets the lock, so writes still queued are refused and the alert is
  // sent only once.
  close_notify_sent_ = true;
  Spawn([](std::shared_ptr<ServerConn> c) -> awaitable<void> {
    auto g = co_await c->wr_mu_.Lock();
    (void)co_await c->rl_.SendCloseNotify();
  }(shared_from_this()));
  return Ok();
}

Result<void> ServerConn::Close() {
  if (closed_) return ErrNetClosing;
  // Before hs_done_ is set, Run may still be using the secrets, so they are left alone.
  if (hs_done_) hs_.WipeSecrets();
  if (hs_done_ && !hs_err_ && !close_notify_sent_) {
    close_notify_sent_ = true;
    // close_notify goes first when the writer is free; the socket closes after it.
    Spawn([](std::shared_ptr<ServerConn> c) -> awaitable<void> {
      // TryLock does not wait: when a write holds the lock, the alert is skipped and the socket
      // closed at once.
      if (c->wr_mu_.TryLock()) {
        (void)c->raw_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        (void)co_await c->rl_.SendCloseNotify();
        c->wr_mu_.Unlock();
      }
      c->closed_ = true;
      (void)c->raw_->Close();
    }(shared_from_this()));
    return Ok();
  }
  closed_ = true;
  return raw_->Close();
}

}  // namespace engine::component::tls::utls
