#pragma once
// One stream of its own smux session (version 1, keep-alive off, frames of 32,768 bytes,
// 4 MiB session and 64 KiB stream buffers), as the GOST carriers run it; closing the stream
// closes its session.

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/transport/mux/session.h"

namespace engine::transport::gost {

class muxConn final : public common::buf::WrapperConn<Conn> {
 public:
  muxConn(ConnPtr stream, mux::SessionPtr session) : WrapperConn(std::move(stream)), session_(std::move(session)) {}
  // The stream's error when it had one, else the session's (which has none to report).
  Result<void> Close() override;

 private:
  mux::SessionPtr session_;
};

// A session over carrier and its one stream; on failure the session is closed.
awaitable<Result<ConnPtr>> NewMuxConn(ConnPtr carrier);

}  // namespace engine::transport::gost
