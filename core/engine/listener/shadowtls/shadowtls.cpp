/*
 * Turns a shadow-tls config section into a listener wrapper that runs a handshake on accepted
 * connections. The engine's functions sit in one mutex-guarded table, which must be filled before
 * New is called. New copies that table, builds the settings and stores both in a Builder, so later
 * table changes don't reach it. UserFromConn instead reads the current table on each call.
 */
#include "core/engine/listener/shadowtls/shadowtls.h"

#include <mutex>

namespace engine::listener::shadowtls {

namespace {

struct Table {
  std::mutex mu;
  ServerEntries entries;
};
Table& Entries() {
  static Table t;
  return t;
}

constexpr std::string_view kUnavailable = "shadow-tls server is not available in this build";

class Layer final : public frame::Layer {
 public:
  explicit Layer(BuilderPtr b) : b_(std::move(b)) {}
  common::net::ListenerPtr NewListener(common::net::ListenerPtr inner) override { return b_->NewListener(std::move(inner)); }
  // The qualifier is needed: a bare name would find this member and recurse.
  std::optional<std::string> UserFromConn(const ConnPtr& conn) const override { return shadowtls::UserFromConn(conn); }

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
  // Returns a copy made under the lock, so callers run the functions without holding it.
  return t.entries;
}

WildcardSNI WildcardMode(std::string_view text) {
  if (text == "all") return WildcardSNI::kAll;
  if (text == "authed") return WildcardSNI::kAuthed;
  return WildcardSNI::kOff;
}

Result<BuilderPtr> New(TunnelPtr tunnel, const config::ShadowTLS& section) {
  ServerEntries entries = GetServerEntries();
  // UserFromConn isn't required here; without it, lookups just give nullopt.
  if (!entries.NewServerConfig || !entries.Server) return NewError(std::string(kUnavailable));
  ServerConfigInput in;
  in.Version = section.Version;
  in.Password = section.Password;
  // At version 1 the map stays empty even if names are configured; at 2 each name gets its own
  // relay dial.
  if (section.Version > 1) {
    for (const auto& [name, hs] : section.HandshakeForServerName) {
      in.HandshakeForServerName[name] = {hs.Dest, frame::RelayDial(tunnel, hs.Proxy)};
    }
  }
  if (section.Users) {
    for (const auto& u : *section.Users) in.Users.push_back({u.Name, u.Password});
  }
  in.Wildcard = WildcardMode(section.WildcardSNI);
  in.Handshake = {section.Handshake.Dest, frame::RelayDial(tunnel, section.Handshake.Proxy)};
  in.StrictMode = section.StrictMode;
  auto settings = entries.NewServerConfig(in);
  if (!settings) return settings.error();
  // Moving entries is fine only here, after NewServerConfig has been called through it.
  return std::make_shared<const Builder>(std::move(*settings), std::move(entries));
}

common::net::ListenerPtr Builder::NewListener(common::net::ListenerPtr l) const {
  // Local copies let the handler capture by value, so the listener may outlive this Builder.
  auto server = entries_.Server;
  auto settings = settings_;
  return frame::NewLayerListener(
      std::move(l),
      [server, settings](Context ctx, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
        co_return co_await server(std::move(ctx), std::move(conn), settings);
      },
      "shadowtls", frame::RelayingLimits());
}

std::optional<std::string> UserFromConn(const ConnPtr& conn) {
  auto user = GetServerEntries().UserFromConn;
  if (!user) return std::nullopt;
  return user(conn);
}

void Install() {
  frame::SetShadowTLSLayer([](TunnelPtr tunnel, const config::ShadowTLS& s) -> Result<frame::LayerPtr> {
    auto b = New(std::move(tunnel), s);
    if (!b) return b.error();
    return frame::LayerPtr(std::make_shared<Layer>(*b));
  });
}

}  // namespace engine::listener::shadowtls
