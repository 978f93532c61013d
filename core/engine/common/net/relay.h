#pragma once
// The two-way relay that joins an inbound and an outbound connection, the copy routine under
// it, and the functions that let a context interrupt a handshake or a relay.

#include <functional>
#include <memory>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine::common::net {

// A layer that counts the bytes passing it. A copy that goes around the layer (its reader or
// writer is replaceable) tells it what moved instead: reads of the source side, writes of the
// destination side.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountRead(size_t n) = 0;
  virtual void CountWrite(size_t n) = 0;
};

struct CopyStats {
  uint64_t bytes = 0;
  bool spliced = false;      // the bytes moved through splice(2) between two sockets
  SteadyTime last_active{};  // when bytes last moved
};

// Copies source to destination until the source's clean end (ok) or a failure (its error).
// Bytes that source layers hold ahead (ReadCached) go first; layers whose reader or writer is
// replaceable are skipped. Between two plain TCP sockets the bytes move with splice(2)
// through a pipe, never through user space; otherwise through one pooled 32 KiB buffer (or a
// destination's packet size with its head- and tail-room). Splice pipes come from a pool on
// the loop and are held only while bytes are in them; so is the buffer when the source is a
// plain socket (it is read without waiting, and a read that finds nothing returns the buffer
// before the wait).
awaitable<Result<void>> Copy(ConnPtr source, ConnPtr destination, CopyStats* stats = nullptr);

// Splice pipes taken by copies that have bytes in flight (loop only; for tests and figures).
size_t SplicePipesInUse();

// Shuts down the sending side of the first layer down the stack that has a half-close;
// closes the connection when none has.
void HalfClose(const ConnPtr& c);

// Copies both directions until both have ended, then closes both. An error in one direction
// closes its destination; a clean end half-closes it, so the other direction goes on. A
// cancelled relay task closes both and still waits for the other direction.
awaitable<void> Relay(ConnPtr left, ConnPtr right);

// Relay that also ends when ctx ends: then both are closed and ctx's error is given.
awaitable<Result<void>> RelayContext(Context ctx, ConnPtr left, ConnPtr right);

struct RelayOptions {
  // The pair is closed once no byte has moved either way for this long (zero: never).
  Duration idle{};
  // Once one direction has ended cleanly, the pair is closed when nothing more has moved for
  // this long (zero: the idle time-out goes on applying).
  Duration half_close{};
};

extern const Error ErrRelayIdle;       // "relay idle time-out", a time-out
extern const Error ErrRelayHalfClose;  // "relay half-close time-out", a time-out

// RelayContext with time-outs; gives ctx's error, ErrRelayIdle or ErrRelayHalfClose when one
// of them ended the pair, none when both directions ended by themselves.
awaitable<Result<void>> RelayContext(Context ctx, ConnPtr left, ConnPtr right, RelayOptions opts);

// Relays the pair on its own, with the options' time-outs, and calls `done` on the loop once
// both directions have ended and both connections are closed. Two plain sockets under
// replaceable layers are spliced by a machine that parks its waits on the sockets, so a quiet
// pair holds no task, pipe or buffer; any other pair runs as RelayContext does.
void StartRelay(ConnPtr left, ConnPtr right, RelayOptions opts, std::function<void()> done);

// Makes the end of ctx close conn while a handshake runs. The returned function is called on
// every way out of the handshake with the handshake's result error: when ctx ended first, it
// waits until the closing is done and puts ctx's error in its place.
using ContextDoneFunc = std::function<awaitable<void>(Error*)>;
ContextDoneFunc SetupContextForConn(Context ctx, ConnPtr conn);

}  // namespace engine::common::net
