// ServerConn: the server handshake over a TLSRecordLayer, then application data.

#include <cstring>

#include "core/engine/component/tls/utls/server.h"

namespace engine::component::tls::utls {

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
  std::weak_ptr<ServerConn> weak = weak_from_this();
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto c = weak.lock()) (void)c->raw_->Close();
    });
  });
  auto r = co_await hs_.Run(client_hello);
  hs_done_ = true;
  if (!r) {
    hs_err_ = r.error();
    if (auto ce = ctx.Err()) co_return ce;
    co_return r.error();
  }
  co_return Ok();
}

size_t ServerConn::TakePendingPlaintext(std::span<uint8_t> b) {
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
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      co_return n;
    }
    if (read_err_) co_return read_err_;
    if (closed_) co_return ErrNetClosing;
    bool handshake = false;
    auto r = co_await rl_.ReadApplication(&handshake);
    if (!r) {
      if (closed_) co_return ErrNetClosing;
      read_err_ = r.error();
      if (const AlertError* a = As<AlertError>(r.error()); a && !a->remote) {
        auto wg = co_await wr_mu_.Lock();
        co_await rl_.SendAlert(a->alert);
      }
      co_return r.error();
    }
    if (handshake) {
      auto wg = co_await wr_mu_.Lock();
      bool reply = false;
      auto h = hs_.HandlePostHandshake(*r, &reply);
      if (!h) {
        read_err_ = h.error();
        const AlertError* a = As<AlertError>(h.error());
        co_await rl_.SendAlert(a ? a->alert : alert::kInternalError);
        co_return h.error();
      }
      if (reply) {
        auto f = co_await rl_.Flush();
        if (!f) co_return f.error();
      }
      continue;
    }
    if (r->empty()) continue;
    if (r->size() <= b.size()) {
      std::memcpy(b.data(), r->data(), r->size());
      co_return r->size();
    }
    // The rest of the record stays in the record layer's buffer until the next record is read.
    std::memcpy(b.data(), r->data(), b.size());
    pending_ = r->subspan(b.size());
    co_return b.size();
  }
}

awaitable<Result<size_t>> ServerConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) co_return hs_err_ ? hs_err_ : NewError("tls: write before the handshake");
  auto guard = co_await wr_mu_.Lock();
  if (closed_ || close_notify_sent_) co_return ErrNetClosing;
  if (b.empty()) co_return size_t{0};
  co_return co_await rl_.WriteApplication(b);
}

Result<void> ServerConn::CloseWrite() {
  if (!hs_done_ || hs_err_) return NewError("tls: CloseWrite called before handshake complete");
  if (close_notify_sent_) return Ok();
  close_notify_sent_ = true;
  Spawn([](std::shared_ptr<ServerConn> c) -> awaitable<void> {
    auto g = co_await c->wr_mu_.Lock();
    (void)co_await c->rl_.SendCloseNotify();
  }(shared_from_this()));
  return Ok();
}

Result<void> ServerConn::Close() {
  if (closed_) return ErrNetClosing;
  if (hs_done_) hs_.WipeSecrets();
  if (hs_done_ && !hs_err_ && !close_notify_sent_) {
    close_notify_sent_ = true;
    // close_notify goes first when the writer is free; the socket closes after it.
    Spawn([](std::shared_ptr<ServerConn> c) -> awaitable<void> {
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
