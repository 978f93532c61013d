#include "core/engine/common/net/listener.h"

#include <algorithm>

#include "core/engine/common/runtime/sync.h"

namespace engine::common::net {

namespace {

using namespace std::chrono_literals;

class tcpListener final : public Listener {
 public:
  explicit tcpListener(std::unique_ptr<TCPListener> l) : l_(std::move(l)) {}
  awaitable<Result<ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return c.error();
    co_return ConnPtr(std::move(*c));
  }
  Result<void> Close() override { return l_->Close(); }
  NetAddr Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<TCPListener> l_;
};

class handleContextListener final : public Listener, public std::enable_shared_from_this<handleContextListener> {
 public:
  handleContextListener(Context parent, ListenerPtr l, HandshakeFunc handle, PanicFunc panicLog)
      : inner_(std::move(l)), conns(1), handle(std::move(handle)), panicLog(std::move(panicLog)) {
    auto [c, cancel] = WithCancel(parent);
    ctx = c;
    this->cancel = cancel;
  }
  ~handleContextListener() override { cancel(); }

  awaitable<Result<ConnPtr>> Accept() override {
    auto self = shared_from_this();
    if (!once) {
      once = true;
      loop_running = true;
      Spawn(AcceptLoop(self));
    }
    auto c = co_await conns.Receive();
    if (c) co_return std::move(*c);
    co_return err;
  }

  Result<void> Close() override {
    cancel();
    if (!once) {
      once = true;
      err = ErrNetClosing;
      conns.Close();
    }
    auto r = inner_->Close();
    // Connections already handed over but not taken are closed; the accept loop ends on the
    // closed inner listener and closes the queue.
    DrainQueued();
    return r;
  }

  NetAddr Addr() const override { return inner_->Addr(); }

 private:
  void DrainQueued() {
    while (auto c = conns.TryReceive()) {
      ConnPtr conn = std::move(*c);
      Post([conn, log = panicLog] {
        try {
          (void)conn->Close();
        } catch (...) {
          if (log) log(std::current_exception());
        }
      });
    }
  }

  static awaitable<void> AcceptLoop(std::shared_ptr<handleContextListener> self) {
    auto pause = 5ms;
    for (;;) {
      auto c = co_await self->inner_->Accept();
      if (!c) {
        if (IsTemporaryAcceptError(c.error()) && !self->ctx.Done()) {
          // A passing shortage (descriptors, memory): wait it out instead of ending the loop.
          auto slept = co_await Sleep(self->ctx, pause);
          pause = std::min(pause * 2, std::chrono::milliseconds(1000));
          if (slept) continue;
        }
        self->err = c.error();
        self->conns.Close();
        self->DrainQueued();
        self->loop_running = false;
        co_return;
      }
      pause = 5ms;
      Spawn(self->ctx, Handshake(self, std::move(*c)));
    }
  }

  static awaitable<void> Handshake(std::shared_ptr<handleContextListener> self, ConnPtr raw) {
    Result<ConnPtr> r = ErrCanceled;
    try {
      r = co_await self->handle(self->ctx, raw);
    } catch (...) {
      if (self->panicLog) self->panicLog(std::current_exception());
      (void)raw->Close();
      co_return;
    }
    if (!r) {
      (void)raw->Close();
      co_return;
    }
    ConnPtr conn = std::move(*r);
    auto sent = co_await self->conns.Send(conn);
    if (!sent) {
      if (self->panicLog) self->panicLog(std::make_exception_ptr(std::runtime_error(sent.error().Message())));
      (void)conn->Close();
      if (conn != raw) (void)raw->Close();
    }
  }

  ListenerPtr inner_;
  Context ctx;
  CancelFunc cancel;
  Channel<ConnPtr> conns;
  Error err;
  bool once = false;
  bool loop_running = false;
  HandshakeFunc handle;
  PanicFunc panicLog;
};

}  // namespace

ListenerPtr NewTCPListener(std::unique_ptr<TCPListener> l) { return std::make_shared<tcpListener>(std::move(l)); }

ListenerPtr NewHandleContextListener(Context ctx, ListenerPtr l, HandshakeFunc handle, PanicFunc panicLog) {
  return std::make_shared<handleContextListener>(std::move(ctx), std::move(l), std::move(handle), std::move(panicLog));
}

bool IsTemporaryAcceptError(const Error& e) {
  if (IsClosed(e) || Is(e, ErrNetClosing)) return false;
  for (auto code : {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                    std::errc::no_buffer_space, std::errc::not_enough_memory, std::errc::connection_aborted,
                    std::errc::interrupted, std::errc::resource_unavailable_try_again, std::errc::protocol_error})
    if (IsCode(e, code)) return true;
  return IsTimeout(e);
}

}  // namespace engine::common::net
