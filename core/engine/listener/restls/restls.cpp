/*
 * Turns a "res-tls" section into a listener layer that passes accepted connections through a
 * replaceable handshake function. SetServer stores that function in a process-wide, mutex-guarded
 * slot, and the hook registered by Install reads it whenever a section is built. The resulting
 * Layer pairs the handshake with the Builder's settings and wraps the listener it is given.
 */
#include "core/engine/listener/restls/restls.h"

#include <mutex>

namespace engine::listener::restls {

namespace {

struct Table {
  std::mutex mu;
  ServerFunc server;
};
Table& Entries() {
  static Table t;
  return t;
}

class Layer final : public frame::Layer {
 public:
  Layer(BuilderPtr b, ServerFunc server) : b_(std::move(b)), server_(std::move(server)) {}
  common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override {
    return b_->NewListener(std::move(inner), server_);
  }

 private:
  BuilderPtr b_;
  ServerFunc server_;
};

}  // namespace

void SetServer(ServerFunc server) {
  auto& t = Entries();
  std::lock_guard lock(t.mu);
  t.server = std::move(server);
}

// Returns a copy, so the handshake is later called without holding the lock.
ServerFunc GetServer() {
  auto& t = Entries();
  std::lock_guard lock(t.mu);
  return t.server;
}

BuilderPtr New(TunnelPtr tunnel, const config::ResTLS& section) {
  auto s = std::make_shared<ServerConfig>();
  s->ServerName = section.Dest;
  s->Password = section.Password;
  s->Script = section.RestlsScript;
  s->MinRecordLen = section.MinRecordLen;
  s->RateLimit = section.RateLimit;
  s->Dialer = frame::RelayDial(std::move(tunnel), section.Proxy);
  return std::make_shared<const Builder>(std::move(s));
}

common::net::ListenerPtr Builder::NewListener(common::net::ListenerPtr l, ServerFunc server) const {
  // The callback holds its own reference to the settings instead of this, so the wrapped listener
  // may outlive the Builder.
  auto settings = settings_;
  return frame::NewLayerListener(
      std::move(l),
      [server = std::move(server), settings](Context ctx, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
        co_return co_await server(std::move(ctx), std::move(conn), settings);
      },
      "restls", frame::RelayingLimits());
}

void Install() {
  frame::SetRestlsLayer([](TunnelPtr tunnel, const config::ResTLS& s) -> Result<frame::LayerPtr> {
    auto b = New(std::move(tunnel), s);
    // Read per section, not at Install, so SetServer may come later; a Layer already built keeps
    // the function it got.
    ServerFunc server = GetServer();
    if (!server) return NewError("res-tls server is not available in this build");
    return frame::LayerPtr(std::make_shared<Layer>(std::move(b), std::move(server)));
  });
}

}  // namespace engine::listener::restls
