#include <algorithm>

#include "core/engine/common/net/listener.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/log/log.h"

namespace engine::listener::http {

namespace stdtls = component::tls::stdtls;

struct Listener::State {
  std::shared_ptr<TCPListener> listener;
  std::string addr;
  std::atomic<bool> closed{false};
  std::shared_ptr<const stdtls::Config> tls;  // none: plain
  // With REALITY: the listener whose connections passed its handshake; none otherwise.
  common::net::ListenerPtr reality;
  config::AuthServer settings;
  TunnelPtr tunnel;
  Additions additions;
  bool isDefault = false;
  ConnHandler handle;
};

Listener::~Listener() {
  if (!s_->closed.load()) (void)Close();
}

std::string Listener::Address() const { return s_->listener->Addr().String(); }

Result<void> Listener::Close() {
  s_->closed.store(true);
  if (s_->reality) return s_->reality->Close();
  return s_->listener->Close();
}

namespace {

// The bound socket as the listener REALITY wraps; accepted sockets get the keep-alive
// settings before their handshake.
class RealitySocket final : public common::net::Listener {
 public:
  explicit RealitySocket(std::shared_ptr<TCPListener> l) : l_(std::move(l)) {}
  awaitable<Result<ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return c.error();
    ConnPtr conn = std::move(*c);
    inbound::ApplyAcceptedKeepAlive(conn);
    co_return conn;
  }
  Result<void> Close() override { return l_->Close(); }
  NetAddr Addr() const override { return l_->Addr(); }

 private:
  std::shared_ptr<TCPListener> l_;
};

// One accepted connection: the TLS handshake (bounded like a request head), the access rule,
// then the listener's routine.
awaitable<void> ServeAccepted(std::shared_ptr<Listener::State> s, ConnPtr conn) {
  auto store = s->settings.AuthStore ? s->settings.AuthStore : auth::DefaultAuthStore();
  // A store that asks nobody for credentials (an entry with an empty users list) is held to
  // the LAN lists too, so such an entry is not an open proxy for the whole network.
  if (s->isDefault || store == auth::DefaultAuthStore() || !store->Authenticator()) {
    if (!inbound::IsRemoteAddrDisAllowed(conn->RemoteAddr())) {
      (void)conn->Close();
      co_return;
    }
    if (inbound::SkipAuthRemoteAddr(conn->RemoteAddr())) store = auth::NilAuthStore();
  }
  if (s->tls) {
    Context ctx;
    CancelFunc cancel;
    if (inbound::HeadTimeout() > Duration::zero()) {
      std::tie(ctx, cancel) = WithTimeout(Context(), inbound::HeadTimeout());
    }
    auto tc = co_await stdtls::ServerTLS(ctx, conn, s->tls);
    if (cancel) cancel();
    if (!tc) {
      log::Debugln("[Inbound] TLS handshake from %s: %s", conn->RemoteAddr().String(), tc.error().Message());
      co_return;
    }
    conn = *tc;
  }
  co_await s->handle(std::move(conn), s->tunnel, std::move(store), s->additions);
}

awaitable<Result<ConnPtr>> AcceptSocket(std::shared_ptr<Listener::State> s) {
  auto c = co_await s->listener->Accept();
  if (!c) co_return c.error();
  ConnPtr conn = std::move(*c);
  inbound::ApplyAcceptedKeepAlive(conn);
  co_return conn;
}

awaitable<void> AcceptLoop(std::shared_ptr<Listener::State> s) {
  Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
    Result<ConnPtr> c = ErrNetClosing;
    if (s->reality) {
      c = co_await s->reality->Accept();
    } else {
      c = co_await AcceptSocket(s);
    }
    if (!c) {
      if (s->closed.load()) co_return;
      // A passing error (out of descriptors) is waited out with a growing pause, so a full
      // descriptor table does not turn the loop into a spin.
      log::Warnln("[Inbound] accept error: %s; retrying in %v", c.error().Message(), pause);
      co_await SleepFor(pause);
      pause = std::min<Duration>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    ConnPtr conn = *c;
    Spawn(ServeAccepted(s, std::move(conn)));
  }
}

}  // namespace

Result<ListenerPtr> NewAuthListener(const inbound::ListenConfig& lc, const config::AuthServer& settings,
                                    TunnelPtr tunnel, Additions additions, Additions defaults, ConnHandler handle) {
  auto s = std::make_shared<Listener::State>();
  s->isDefault = additions.empty();
  s->additions = s->isDefault ? std::move(defaults) : std::move(additions);
  auto l = lc.Listen(Context(), "tcp", settings.Listen);
  if (!l) return l.error();
  s->listener = std::move(*l);
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    (void)s->listener->Close();
    return e;
  };

  auto tls = frame::NewServerTLS({settings.Certificate, settings.PrivateKey, settings.ClientAuthType,
                                  settings.ClientAuthCert, settings.EchKey});
  if (!tls) return fail(tls.error());
  auto cfg = tls->config;
  bool have_cert = tls->certificate;
  if (!settings.RealityConfig.PrivateKey.empty()) {
    if (have_cert) return fail(NewError("certificate is unavailable in reality"));
    if (cfg->client_auth != stdtls::ClientAuthType::NoClientCert)
      return fail(NewError("client-auth is unavailable in reality"));
    auto b = reality::Build(reality::FromServer(settings.RealityConfig), tunnel);
    if (!b) return fail(b.error());
    s->reality = (*b)->NewListener(std::make_shared<RealitySocket>(s->listener));
  }
  if (have_cert) s->tls = cfg;
  s->addr = settings.Listen;
  s->settings = settings;
  s->tunnel = std::move(tunnel);
  s->handle = std::move(handle);
  Spawn(AcceptLoop(s));
  return std::make_shared<Listener>(s);
}

Result<ListenerPtr> NewWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions) {
  Additions defaults{inbound::WithInName("DEFAULT-HTTP"), inbound::WithSpecialRules("")};
  return NewAuthListener(lc, settings, std::move(tunnel), std::move(additions), std::move(defaults), HandleConn);
}

Result<ListenerPtr> New(std::string address, TunnelPtr tunnel, Additions additions) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = std::move(address);
  s.AuthStore = auth::DefaultAuthStore();
  return NewWithConfig(inbound::ListenConfig(0), s, std::move(tunnel), std::move(additions));
}

}  // namespace engine::listener::http
