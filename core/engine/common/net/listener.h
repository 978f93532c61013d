#pragma once
// A listener that runs each new connection's server handshake in a task of its own and
// delivers only the connections whose handshake succeeded, so a slow client never holds up
// Accept for the others.

#include <exception>
#include <functional>
#include <memory>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::common::net {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual awaitable<Result<ConnPtr>> Accept() = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The runtime's TCP listener as a Listener.
ListenerPtr NewTCPListener(std::unique_ptr<TCPListener> l);

using HandshakeFunc = std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr)>;
// Receives the failure value of a fault inside a handshake (or of a failed hand-over).
using PanicFunc = std::function<void(std::exception_ptr)>;

// Bounds on the handshakes a listener runs: a client that never finishes its handshake holds
// a task and a descriptor only so long, and a flood of them only so many.
struct HandshakeLimits {
  // Handshakes under way (with their hand-overs); at the cap, accepting waits for a slot and
  // new clients wait in the kernel's backlog.
  size_t max_pending = 1024;
  // Each handshake's context ends after this long and closes the accepted connection. A
  // handshake that relays a refused client to a fallback does so within this time.
  Duration timeout = std::chrono::seconds(60);
};

// Handshakes get a child of ctx that Close ends, bounded by `limits`. An accept error that
// passes (too many open files, a connection aborted before it was taken) is waited out with
// a growing pause; any other ends the accept loop and becomes the error of every later
// Accept. When Close returns, the listener is closed: every later Accept fails, and an accept
// loop still waiting on the inner listener hands nothing over any more.
ListenerPtr NewHandleContextListener(Context ctx, ListenerPtr l, HandshakeFunc handle, PanicFunc panicLog,
                                     HandshakeLimits limits = {});

// The client a relay serves: a layer that passes a refused client on to a real server puts the
// client's address into the context of the relay's dial, so the relay enters the tunnel with it
// as its source (and a direct outbound sees a relay that leads back into this process).
extern const ContextKey<NetAddr> kRelaySourceKey;
inline Context WithRelaySource(Context ctx, NetAddr client) { return WithValue(ctx, kRelaySourceKey, std::move(client)); }
inline NetAddr RelaySource(const Context& ctx) {
  const NetAddr* v = ctx.Value(kRelaySourceKey);
  return v ? *v : NetAddr();
}

// Accept errors that a later accept may not meet again.
bool IsTemporaryAcceptError(const Error& e);

// Accepts from l and hands each stream to serve, until serve refuses one (the owner has gone;
// the stream is closed), stopped() says so after a failed accept, or an accept fails in a way
// that would come again, whose error it returns. A passing error (out of descriptors) is waited
// out with a pause doubling from 5 ms to 1 s, so a full table is no spin. serve must not wait.
awaitable<Result<void>> AcceptUntilStopped(ListenerPtr l, std::function<bool(ConnPtr)> serve,
                                           std::function<bool()> stopped);

}  // namespace engine::common::net
