#pragma once
// The layer-4 MASQUE client: every TCP connection is an HTTP/3 CONNECT stream to its target
// on one shared QUIC connection, dialled when the first stream needs it and again after it
// was dropped.

#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/http3/client.h"

namespace engine::transport::masque {

namespace quic = component::quic;

// Dials the QUIC connection (its context bounds the handshake).
using DialQuicFn = std::function<awaitable<Result<quic::ConnectionPtr>>(Context)>;

class L4Client final : public component::dialer::NetDialer, public std::enable_shared_from_this<L4Client> {
 public:
  // run_ctx: the client's lifetime; once it ends no connection is dialled.
  L4Client(DialQuicFn dial, Context run_ctx) : dial_(std::move(dial)), run_ctx_(std::move(run_ctx)) {}
  // A stream to address ("host:port"); "CONNECT rejected with status N" outside 2xx.
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // Drops the cached connection (closed with application error 0, "client closed").
  awaitable<void> Close();
  // The connection streams are opened on now (none before the first dial).
  http3::ClientConnPtr Current() const { return conn_; }

 private:
  awaitable<Result<http3::ClientConnPtr>> Connection(Context ctx);
  awaitable<void> Drop(const http3::ClientConnPtr& cc);

  DialQuicFn dial_;
  Context run_ctx_;
  AsyncMutex run_lock_;
  http3::ClientConnPtr conn_;
};
using L4ClientPtr = std::shared_ptr<L4Client>;

}  // namespace engine::transport::masque
