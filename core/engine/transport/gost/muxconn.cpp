/*
 * Opens one client smux session on a carrier and wraps its single stream, so that both are closed
 * together.
 */
#include "core/engine/transport/gost/muxconn.h"

#include "core/engine/transport/mux/smux.h"

namespace engine::transport::gost {

Result<void> muxConn::Close() {
  auto r = c_->Close();
  // Runs even when closing the stream failed; r keeps that error for the caller.
  session_->Close();
  return r;
}

awaitable<Result<ConnPtr>> NewMuxConn(ConnPtr carrier) {
  mux::SessionOptions opts;
  opts.client = true;
  opts.keep_alive = false;
  auto session = mux::NewSmuxSession(std::move(carrier), opts, mux::SmuxConfig{});
  auto s = co_await session->Open();
  if (!s) {
    session->Close();
    co_return s.error();
  }
  co_return ConnPtr(std::make_shared<muxConn>(std::move(*s), std::move(session)));
}

}  // namespace engine::transport::gost
