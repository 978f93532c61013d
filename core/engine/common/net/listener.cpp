/*
 * Puts a handshake stage between an inner listener and the callers of Accept, and holds a plain
 * accept-and-serve loop that shares its test for passing errors. The first Accept spawns
 * AcceptLoop, which takes raw connections and spawns a Handshake task for each; a successful one
 * sends its result through the conns channel, where Accept receives it. The pending count and the
 * slots queue tie the two kinds of task together and cap them. Closing goes through Finish, which
 * stores the error before the channel closes, so a woken Accept finds it set.
 */
#include "core/engine/common/net/listener.h"

#include <algorithm>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::common::net {

const ContextKey<NetAddr> kRelaySourceKey;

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

// The accept loop and the handshakes hold shared references to the listener, so once Accept has
// started the loop, dropping the outside references does not end it; Close does.
class handleContextListener final : public Listener, public std::enable_shared_from_this<handleContextListener> {
 public:
  handleContextListener(Context parent, ListenerPtr l, HandshakeFunc handle, PanicFunc panicLog,
                        HandshakeLimits limits)
      : inner_(std::move(l)), conns(1), handle(std::move(handle)), panicLog(std::move(panicLog)), limits(limits) {
    // With a cap of 0 the loop's test 0 >= 0 would hold before any handshake exists, and nothing
    // would ever free a slot.
    if (this->limits.max_pending == 0) this->limits.max_pending = 1;
    auto [c, cancel] = WithCancel(parent);
    ctx = c;
    this->cancel = cancel;
  }
  ~handleContextListener() override { cancel(); }

  awaitable<Result<ConnPtr>> Accept() override {
    auto self = shared_from_this();
    if (!once) {
      once = true;
      Spawn(AcceptLoop(self));
    }
    auto c = co_await conns.Receive();
    if (c) co_return std::move(*c);
    co_return err;
  }

  Result<void> Close() override {
    cancel();
    // Keeps a first Accept that comes after Close from starting the loop.
    once = true;
    // Closed here rather than by the accept loop, whose inner accept may end only later.
    Finish(ErrNetClosing);
    auto r = inner_->Close();
    DrainQueued();
    return r;
  }

  NetAddr Addr() const override { return inner_->Addr(); }

 private:
  // The closed state: err is set before the queue closes, once.
  void Finish(Error e) {
    // The first error wins: after Close has stored ErrNetClosing, the inner listener's own error
    // does not replace it.
    if (conns.Closed()) return;
    err = std::move(e);
    conns.Close();
  }

  void DrainQueued() {
    while (auto c = conns.TryReceive()) {
      ConnPtr conn = std::move(*c);
      // The posted task owns a reference to the connection and has its own catch, so a close that
      // throws is logged and does not stop the rest of the draining.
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
      while (self->pending >= self->limits.max_pending && !self->conns.Closed()) {
        auto w = co_await self->slots.Wait(self->ctx);
        // Leaves just the waiting loop; the test below then decides whether the accept loop ends
        // too.
        if (!w) break;
      }
      if (self->conns.Closed() || self->ctx.Done()) break;
      auto c = co_await self->inner_->Accept();
      if (!c) {
        if (IsTemporaryAcceptError(c.error()) && !self->ctx.Done()) {
          // A passing shortage (descriptors, memory): wait it out instead of ending the loop.
          auto slept = co_await Sleep(self->ctx, pause);
          // The pauses run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms. A failed sleep
          // falls through, and the accept error ends the loop.
          pause = std::min(pause * 2, std::chrono::milliseconds(1000));
          if (slept) continue;
        }
        self->Finish(c.error());
        break;
      }
      if (self->conns.Closed()) {
        (void)(*c)->Close();  // accepted as the listener closed
        break;
      }
      pause = 5ms;
      // Counted before the task is spawned, so the cap test sees this handshake even if it has not
      // started yet.
      self->pending++;
      Spawn(self->ctx, Handshake(self, std::move(*c)));
    }
    self->Finish(ErrNetClosing);
    self->DrainQueued();
  }

  static awaitable<void> Handshake(std::shared_ptr<handleContextListener> self, ConnPtr raw) {
    // Gives the slot back on every way out, exceptions included. The count drops before the
    // wake-up, so the accept loop finds room when it looks again.
    struct Slot {
      handleContextListener* l;
      ~Slot() {
        l->pending--;
        l->slots.NotifyOne();
      }
    } slot{self.get()};
    // The time-out closes the connection, so a handshake blocked in a read ends too.
    auto [hctx, hcancel] = WithTimeout(self->ctx, self->limits.timeout);
    auto done = SetupContextForConn(hctx, raw);
    Result<ConnPtr> r = ErrCanceled;
    std::exception_ptr panic;
    try {
      r = co_await self->handle(hctx, raw);
    } catch (...) {
      // co_await is not allowed in a catch block, so the exception is kept and handled after done
      // has been awaited.
      panic = std::current_exception();
    }
    Error herr = panic ? ErrCanceled : (r ? Error() : r.error());
    // done gets herr by address and may turn a success into an error, so the code below tests herr
    // rather than r.
    co_await done(&herr);
    hcancel();
    if (panic) {
      if (self->panicLog) self->panicLog(panic);
      (void)raw->Close();
      co_return;
    }
    if (herr) {
      if (r) (void)(*r)->Close();  // finished just as its time ran out
      (void)raw->Close();
      co_return;
    }
    ConnPtr conn = std::move(*r);
    // The slot is still held here, so finished connections waiting to be taken count against
    // max_pending. conn is not moved from, which leaves it at hand for closing if the send fails.
    auto sent = co_await self->conns.Send(conn);
    if (!sent) {
      if (self->panicLog) self->panicLog(std::make_exception_ptr(std::runtime_error(sent.error().Message())));
      (void)conn->Close();
      // The handshake may return the raw connection itself, which must not be closed twice.
      if (conn != raw) (void)raw->Close();
    }
  }

  ListenerPtr inner_;
  Context ctx;
  CancelFunc cancel;
  Channel<ConnPtr> conns;
  Error err;
  bool once = false;
  HandshakeFunc handle;
  PanicFunc panicLog;
  HandshakeLimits limits;
  size_t pending = 0;  // handshakes and hand-overs under way
  WaitQueue slots;     // the accept loop waits here at the cap
};

}  // namespace

ListenerPtr NewTCPListener(std::unique_ptr<TCPListener> l) { return std::make_shared<tcpListener>(std::move(l)); }

ListenerPtr NewHandleContextListener(Context ctx, ListenerPtr l, HandshakeFunc handle, PanicFunc panicLog,
                                     HandshakeLimits limits) {
  return std::make_shared<handleContextListener>(std::move(ctx), std::move(l), std::move(handle), std::move(panicLog),
                                                 limits);
}

awaitable<Result<void>> AcceptUntilStopped(ListenerPtr l, std::function<bool(ConnPtr)> serve,
                                           std::function<bool()> stopped) {
  Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    Result<ConnPtr> c = co_await l->Accept();
    if (!c) {
      // Asked before the error is classified, so the failure caused by a deliberate stop ends as
      // Ok. A stop during the pause below is noticed no sooner than the next accept.
      if (stopped()) co_return Ok();
      if (!IsTemporaryAcceptError(c.error())) co_return c.error();
      co_await SleepFor(pause);
      pause = std::min<Duration>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    if (!serve(*c)) {
      (void)(*c)->Close();
      co_return Ok();
    }
  }
}

bool IsTemporaryAcceptError(const Error& e) {
  // Closed errors are ruled out first, since retrying on a closed listener would never end.
  if (IsClosed(e) || Is(e, ErrNetClosing)) return false;
  for (auto code : {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                    std::errc::no_buffer_space, std::errc::not_enough_memory, std::errc::connection_aborted,
                    std::errc::interrupted, std::errc::resource_unavailable_try_again, std::errc::protocol_error})
    if (IsCode(e, code)) return true;
  return IsTimeout(e);
}

}  // namespace engine::common::net
