/*
 * Chooses the HTTP version for one connection and hands that connection to ServeH2 or ServeConn.
 * An alpn of "h2" decides at once; without opts.h2c anything else goes to HTTP/1. With opts.h2c
 * the opening bytes decide, and what was read travels on as initial. A version switched off in
 * opts ends in a close.
 */
#include "core/engine/component/httpserver/httpserver.h"

#include <cstring>

namespace engine::component::httpserver {

awaitable<void> Serve(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts, std::string alpn) {
  if (alpn == "h2") {
    if (opts.h2) {
      co_await ServeH2(std::move(ctx), std::move(conn), std::move(handler), std::move(opts));
    } else {
      (void)conn->Close();
    }
    co_return;
  }
  if (!opts.h2c) {
    if (opts.http1) {
      co_await ServeConn(std::move(ctx), std::move(conn), std::move(handler), std::move(opts));
    } else {
      (void)conn->Close();
    }
    co_return;
  }
  // Cleartext: the first bytes tell the HTTP/2 preface from an HTTP/1.x request line, read
  // only as far as they agree with the preface.
  std::string initial;
  uint8_t buf[kH2Preface.size()];
  if (opts.head_timeout > Duration::zero()) (void)conn->SetReadDeadline(SteadyClock::now() + opts.head_timeout);
  while (initial.size() < kH2Preface.size() && kH2Preface.starts_with(initial)) {
    // Asking only for the missing bytes stops initial from outgrowing the preface: with 10 of 24
    // matched, at most 14 more are read.
    Result<size_t> n = co_await conn->Read(std::span<uint8_t>(buf, kH2Preface.size() - initial.size()));
    if (!n) {
      (void)conn->Close();
      co_return;
    }
    initial.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (initial == kH2Preface) {
    co_await ServeH2(std::move(ctx), std::move(conn), std::move(handler), std::move(opts), std::move(initial));
  } else if (opts.http1) {
    co_await ServeConn(std::move(ctx), std::move(conn), std::move(handler), std::move(opts), std::move(initial));
  } else {
    (void)conn->Close();
  }
}

}  // namespace engine::component::httpserver
