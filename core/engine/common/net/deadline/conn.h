#pragma once
// Read deadlines for connections that cannot interrupt a blocked read themselves (reads that
// run through protocol and obfuscation layers, streams carried inside other protocols).
//
// Without a read deadline every read goes straight to the wrapped connection. Once one is
// set, each read runs in a background task and the caller waits for the first of its result
// and the deadline: a passed deadline gives "i/o timeout" at once, the background read goes
// on, and its result is kept for the next read. No data is lost and nothing is read twice.
// A deadline set while a direct read is blocked hands deadlines to the wrapped connection
// for good (the disabled state).
//
// Runtime sockets cancel a read cleanly at their deadline (the bytes stay in the socket), so
// over a stream whose reader is such a socket the wrapper starts in the disabled state: the
// same behaviour without a task or a copy, and copies may still bypass it.

#include <memory>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"

namespace engine::common::net::deadline {

class Conn final : public buf::ExtendedConn {
 public:
  explicit Conn(ConnPtr c);
  // A background read still running is ended by closing the wrapped connection: its result
  // could reach nobody, and it would hold the connection open without a deadline.
  ~Conn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(buf::Buffer b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  // The wrapped connection's own deadlines; the wrapper's read deadline is not touched.
  Result<void> SetDeadline(SteadyTime t) override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;

  ::engine::ConnPtr Upstream() const override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

  // For tests and figures: the wrapper hands deadlines to the wrapped connection.
  bool Disabled() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

std::shared_ptr<Conn> NewConn(ConnPtr c);
bool IsConn(const ::engine::Conn* c);
inline bool IsConn(const ConnPtr& c) { return IsConn(c.get()); }

}  // namespace engine::common::net::deadline
