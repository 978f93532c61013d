#pragma once
// Small pieces the tunnel's client, server and the Sudoku handshake share: an in-memory
// stream pair whose two directions close apart (the server joins a session's HTTP requests
// to the Sudoku side through it), the wrapper that names the user an early handshake
// authenticated, and the write and half-close helpers.

#include <memory>
#include <string>
#include <utility>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"

namespace engine::transport::sudoku::httpmask {

using common::net::deadline::Event;
using common::net::deadline::Signal;

// Both ends' address: network "pipe", text "pipe".
NetAddr halfPipeAddr();

// A connected pair with rendezvous writes: a write completes once the peer has taken all of
// it. CloseWrite of one end makes the peer read EOF after what it took; CloseRead makes the
// peer's writes fail with the closed-pipe error; Close is both.
std::pair<ConnPtr, ConnPtr> newHalfPipe();

// A tunnel stream whose early handshake already authenticated its user.
class earlyHandshakeConn final : public common::buf::WrapperConn<engine::Conn>, public EarlyHandshakeConn {
 public:
  earlyHandshakeConn(ConnPtr c, std::string user_hash) : WrapperConn(std::move(c)), userHash_(std::move(user_hash)) {}
  std::optional<std::string> EarlyHandshakeUserHash() const override { return userHash_; }
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::string userHash_;
};

// Writes all of b.
awaitable<Result<void>> writeFull(Conn* w, std::span<const uint8_t> b);
// CloseWrite where the connection has one, else Close.
Result<void> tryCloseWrite(Conn* c);
// CloseRead where the connection has one, else nothing.
Result<void> tryCloseRead(Conn* c);

// A signal that fires at a time of the given clock, or when cancel fires first.
struct Clock {
  std::function<SteadyTime()> now;
  // Returns when t has passed or cancel fired.
  std::function<awaitable<void>(SteadyTime t, Signal cancel)> sleepUntil;
};
// The steady clock and its timers.
const Clock& SystemClock();

}  // namespace engine::transport::sudoku::httpmask
