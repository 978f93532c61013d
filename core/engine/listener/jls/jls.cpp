/*
 * Wraps a listener in a JLS server layer whose actual work is done by functions registered at run
 * time. SetServerEntries stores them; New copies them, turns a config section into settings and
 * fails if a function it needs is absent. Install registers the factory through which frame
 * obtains a Layer, which forwards to a Builder. A Builder keeps the functions it was made with,
 * while UserFromConn looks up the current ones on each call.
 */
#include "core/engine/listener/jls/jls.h"

#include <mutex>

namespace engine::listener::jls {

namespace {

// mu guards entries; both accessors hold it only while moving or copying.
struct Table {
  std::mutex mu;
  ServerEntries entries;
};
Table& Entries() {
  static Table t;
  return t;
}

constexpr std::string_view kUnavailable = "jls server is not available in this build";

class Layer final : public frame::Layer {
 public:
  explicit Layer(BuilderPtr b) : b_(std::move(b)) {}
  common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override { return b_->NewListener(std::move(inner)); }
  std::optional<std::string> UserFromConn(const ConnPtr& conn) const override { return jls::UserFromConn(conn); }

 private:
  BuilderPtr b_;
};

}  // namespace

void SetServerEntries(ServerEntries entries) {
  auto& t = Entries();
  std::lock_guard lock(t.mu);
  t.entries = std::move(entries);
}

ServerEntries GetServerEntries() {
  auto& t = Entries();
  std::lock_guard lock(t.mu);
  // Returns a copy, so callers run the functions without holding the lock.
  return t.entries;
}

Result<BuilderPtr> New(TunnelPtr tunnel, const config::JLSConfig& section) {
  ServerEntries entries = GetServerEntries();
  if (!entries.NewServerConfig || !entries.Server) return NewError(std::string(kUnavailable));
  ServerConfigInput in;
  if (section.Users) {
    for (const auto& u : *section.Users) in.Users.push_back({u.Username, u.Password});
  }
  in.ServerName = section.SNI;
  in.Dest = section.Dest;
  in.RateLimit = section.RateLimit;
  in.Dialer = frame::RelayDial(std::move(tunnel), section.Proxy);
  in.ALPN = section.ALPN;
  auto settings = entries.NewServerConfig(in);
  if (!settings) return settings.error();
  return std::make_shared<const Builder>(std::move(*settings), std::move(entries));
}

common::net::ListenerPtr Builder::NewListener(common::net::ListenerPtr l) const {
  // Copied into locals so that the lambda does not capture this and the listener may outlive the
  // Builder.
  auto server = entries_.Server;
  auto settings = settings_;
  return frame::NewLayerListener(
      std::move(l),
      [server, settings](Context ctx, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
        co_return co_await server(std::move(ctx), std::move(conn), settings);
      },
      std::string(), frame::RelayingLimits());
}

std::optional<std::string> UserFromConn(const ConnPtr& conn) {
  auto user = GetServerEntries().UserFromConn;
  if (!user) return std::nullopt;
  return user(conn);
}

void Install() {
  frame::SetJLSLayer([](TunnelPtr tunnel, const config::JLSConfig& s) -> Result<frame::LayerPtr> {
    auto b = New(std::move(tunnel), s);
    if (!b) return b.error();
    return frame::LayerPtr(std::make_shared<Layer>(*b));
  });
}

}  // namespace engine::listener::jls
