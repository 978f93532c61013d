/*
 * Runs the control API's servers, at most one each over TCP, TLS, a Unix socket and a named pipe.
 * A re-creation locks the slot of its kind, closes the server there and starts a new one if the
 * config has an address for it. The start functions build a Running; Install gives it the routes
 * and spawns its accept loop, which spawns one coroutine per connection to do the handshake, where
 * there is one, and serve HTTP. Loop and connections share the Running, whose closed flag tells
 * them it has ended. InstallRecreate links this to the hub and the executor.
 */
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/route/h2_server.h"
#include "core/engine/hub/route/local_socket.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/log/log.h"

namespace engine::hub::route {

namespace server_detail {

namespace stdtls = component::tls::stdtls;

// One running server: its listener, the connections it serves, and their end.
struct Running : std::enable_shared_from_this<Running> {
  std::function<awaitable<Result<ConnPtr>>()> accept;
  std::function<void()> close_listener;
  // Turns an accepted stream into the one HTTP is read from (the TLS handshake).
  std::function<awaitable<Result<ConnPtr>>(ConnPtr)> wrap;
  std::string addr;
  std::string serve_error_format;  // empty: the end of serving is not logged
  Handler handler;
  HeadGate gate;
  size_t live = 0;          // connections being served
  bool cap_logged = false;  // the refusal at the cap was logged since the count last fell
  // Held weakly, so the list keeps no finished connection alive; Track drops the expired entries
  // each time it adds one.
  std::vector<std::weak_ptr<Conn>> conns;
  bool closed = false;
  Context ctx;
  CancelFunc cancel;

  Running() { std::tie(ctx, cancel) = WithCancel(Context()); }

  // Can be called more than once. The flag is set first, so a coroutine woken by the cancel or by
  // the closing listener already sees it.
  void Close() {
    if (closed) return;
    closed = true;
    cancel();
    if (close_listener) close_listener();
    // Moved out before the walk, so a Track call made while connections are being closed cannot
    // upset the iteration.
    auto open = std::move(conns);
    for (auto& weak : open) {
      if (auto c = weak.lock()) (void)c->Close();
    }
  }
  void Track(const ConnPtr& c) {
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
  }
};
using RunningPtr = std::shared_ptr<Running>;

struct Slot {
  AsyncMutex mu;  // re-creations of one kind, in call order
  RunningPtr server;
};

std::array<Slot, 4>& Slots() {
  // Allocated once and never destroyed, so a slot reference held by a suspended coroutine stays
  // good even while the process exits. The index is the numeric value of ServerKind, which
  // therefore has to stay within 0 to 3.
  static auto* s = new std::array<Slot, 4>();
  return *s;
}

const ServeOptions& Options() { return TestingKnobs().serve; }

// Counts a connection as served from its accept to the end of its serving.
struct LiveCount {
  explicit LiveCount(RunningPtr r) : s(std::move(r)) { s->live++; }
  ~LiveCount() {
    s->live--;
    // With a limit of 2, the third connection logs the warning and later ones are refused
    // silently; once live falls to 1 the flag clears and the next refusal logs again.
    if (s->live < Options().max_connections) s->cap_logged = false;
  }
  RunningPtr s;
};

awaitable<void> ServeOne(RunningPtr s, ConnPtr raw, std::shared_ptr<LiveCount> counted) {
  (void)counted;  // held until the connection has been served
  ServeOptions opts = Options();
  // The gate belongs to this one server, so it is set in a copy and not in the shared options.
  opts.gate = s->gate;
  ConnPtr conn = raw;
  if (s->wrap) {
    Result<ConnPtr> wrapped = co_await s->wrap(raw);
    if (!wrapped) {
      (void)raw->Close();
      co_return;
    }
    conn = *wrapped;
    // The server may have closed while the handshake was awaited. Close has then already walked
    // its list, so a stream tracked now would be missed and has to be closed here.
    if (s->closed) {
      (void)conn->Close();
      co_return;
    }
    s->Track(conn);
  }
  // A stream that is not TLS gives a null cast and goes on to ServeConn; HTTP/2 is served only
  // where the TLS handshake agreed on it.
  if (auto* tls = dynamic_cast<stdtls::TLSConn*>(conn.get()); tls && tls->State().negotiated_protocol == "h2") {
    co_await ServeH2(s->ctx, conn, s->handler, opts);
    co_return;
  }
  co_await ServeConn(s->ctx, conn, s->handler, opts);
}

awaitable<void> AcceptLoop(RunningPtr s) {
  for (;;) {
    Result<ConnPtr> c = co_await s->accept();
    if (!c) {
      // An accept error ends the loop for good. The plain TCP server sets no format and so ends
      // without a log line.
      if (!s->serve_error_format.empty()) log::Errorln(s->serve_error_format, c.error().Message());
      co_return;
    }
    if (s->closed) {
      (void)(*c)->Close();
      co_return;
    }
    // Each connection holds a descriptor of the process that also serves the proxy ports.
    if (s->live >= Options().max_connections) {
      if (!s->cap_logged) {
        s->cap_logged = true;
        log::Warnln("[API] %s serves %d connections already: new ones are closed until some end", s->addr,
                    static_cast<int>(s->live));
      }
      (void)(*c)->Close();
      continue;
    }
    // Tracked and counted here and not in ServeOne, so Close reaches a connection still in its
    // handshake, and the cap counts it before its coroutine first runs.
    s->Track(*c);
    Spawn(ServeOne(s, *c, std::make_shared<LiveCount>(s)));
  }
}

// Without a secret anyone who reaches the port controls the engine, so such a server binds
// loopback addresses only.
Result<void> CheckAddrWithoutSecret(const std::string& secret, const std::string& addr) {
  if (!secret.empty()) return Ok();
  auto resolved = listener::inbound::preResolve("tcp", addr);
  if (!resolved) return resolved.error();
  auto ap = listener::inbound::ParseListenAddr(*resolved);
  if (!ap) return ap.error();
  if (!ap->Addr().IsValid() || !ap->Addr().IsLoopback())
    return Errorf("%s is not a loopback address, and without a secret the API serves only loopback", addr);
  return Ok();
}

Result<RunningPtr> ListenTCPServer(const Config& cfg, const std::string& addr) {
  if (auto r = CheckAddrWithoutSecret(cfg.Secret, addr); !r) return r.error();
  listener::inbound::ListenConfig lc(cfg.RoutingMark);
  auto l = lc.Listen(Context(), "tcp", addr);
  if (!l) return l.error();
  std::shared_ptr<TCPListener> shared(std::move(*l));
  auto s = std::make_shared<Running>();
  // Taken from the bound listener, so port 0 in the config shows up as the port the system picked.
  s->addr = shared->Addr().String();
  // This lambda is a coroutine, and its captures live in the closure, not in the coroutine's
  // frame. The closure sits in the Running, which AcceptLoop holds across the await.
  s->accept = [shared]() -> awaitable<Result<ConnPtr>> {
    Result<TCPConnPtr> c = co_await shared->Accept();
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  s->close_listener = [shared] { (void)shared->Close(); };
  return s;
}

RunningPtr FromLocal(std::unique_ptr<LocalListener> l) {
  std::shared_ptr<LocalListener> shared(std::move(l));
  auto s = std::make_shared<Running>();
  s->addr = shared->Path();
  s->accept = [shared]() -> awaitable<Result<ConnPtr>> { return shared->Accept(); };
  s->close_listener = [shared] { (void)shared->Close(); };
  return s;
}

stdtls::ClientAuthType ClientAuthFromString(std::string_view t) {
  if (t == "request") return stdtls::ClientAuthType::RequestClientCert;
  if (t == "require-any") return stdtls::ClientAuthType::RequireAnyClientCert;
  if (t == "verify-if-given") return stdtls::ClientAuthType::VerifyClientCertIfGiven;
  if (t == "require-and-verify") return stdtls::ClientAuthType::RequireAndVerifyClientCert;
  return stdtls::ClientAuthType::NoClientCert;
}

// Callers set wrap and serve_error_format beforehand. The handler and the gate are filled in
// before the loop is spawned, since its first connection may need them at once.
void Install(ServerKind kind, RunningPtr s, const Config& cfg) {
  const bool over_tcp = kind == ServerKind::kTCP || kind == ServerKind::kTLS;
  Routes r = routes(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors, over_tcp);
  s->handler = std::move(r.handler);
  s->gate = std::move(r.gate);
  Slots()[static_cast<size_t>(kind)].server = s;
  Spawn(AcceptLoop(s));
}

awaitable<void> start(Config cfg) {
  const std::string& addr = cfg.Addr;
  if (addr.empty()) co_return;
  auto s = ListenTCPServer(cfg, addr);
  if (!s) {
    log::Errorln("External controller listen error: %s", s.error().Message());
    co_return;
  }
  log::Infoln("RESTful API listening at: %s", (*s)->addr);
  Install(ServerKind::kTCP, *s, cfg);
}

awaitable<void> startTLS(Config cfg) {
  if (cfg.TLSAddr.empty()) co_return;
  // The key pair is loaded before the port is bound, so a failure here leaves no listener behind;
  // the later failures have to close it themselves.
  auto loader = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) {
    log::Errorln("External controller tls listen error: %s", loader.error().Message());
    co_return;
  }
  auto s = ListenTCPServer(cfg, cfg.TLSAddr);
  if (!s) {
    log::Errorln("External controller tls listen error: %s", s.error().Message());
    co_return;
  }
  log::Infoln("RESTful API tls listening at: %s", (*s)->addr);
  auto tls = std::make_shared<stdtls::Config>();
  tls->time = [] { return component::ca::Now(); };
  tls->next_protos = {"h2", "http/1.1"};
  tls->get_certificate = [l = *loader](const stdtls::ClientHelloInfo&) -> Result<std::shared_ptr<const stdtls::KeyPair>> {
    auto pair = l();
    if (!pair) return NewError("tls: no certificate");
    return pair;
  };
  tls->client_auth = ClientAuthFromString(cfg.ClientAuthType);
  // A CA text with no mode, or with one that ClientAuthFromString does not know, asks for a
  // verified certificate. A known mode stays as given: with "request" the CA text is not loaded
  // below.
  if (!cfg.ClientAuthCert.empty() && tls->client_auth == stdtls::ClientAuthType::NoClientCert)
    tls->client_auth = stdtls::ClientAuthType::RequireAndVerifyClientCert;
  if (tls->client_auth == stdtls::ClientAuthType::VerifyClientCertIfGiven ||
      tls->client_auth == stdtls::ClientAuthType::RequireAndVerifyClientCert) {
    // A verifying mode needs the CAs: an empty text is a pool that fails to load.
    Result<std::shared_ptr<component::ca::CertPool>> pool = NewError("client-auth-cert is empty");
    if (!cfg.ClientAuthCert.empty()) pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) {
      (*s)->Close();
      log::Errorln("External controller tls listen error: %s", pool.error().Message());
      co_return;
    }
    tls->client_cas = *pool;
  }
  if (!cfg.EchKey.empty()) {
    if (auto r = component::ech::LoadECHKey(cfg.EchKey, *tls); !r) {
      (*s)->Close();
      log::Errorln("External controller tls serve error: %s", r.error().Message());
      co_return;
    }
  }
  std::shared_ptr<const stdtls::Config> frozen = tls;
  (*s)->wrap = [frozen](ConnPtr raw) -> awaitable<Result<ConnPtr>> {
    // The handshake has its own time limit and a context apart from the server's, so Close acts on
    // a handshake in progress through the tracked raw stream.
    auto [ctx, cancel] = WithTimeout(Context(), Options().head_timeout);
    Result<stdtls::TLSConnPtr> c = co_await stdtls::ServerTLS(ctx, raw, frozen);
    cancel();
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  (*s)->serve_error_format = "External controller tls serve error: %s";
  Install(ServerKind::kTLS, *s, cfg);
}

awaitable<void> startUnix(Config cfg) {
  if (cfg.UnixAddr.empty()) co_return;
  std::string path = constant::Path().Resolve(cfg.UnixAddr);
  auto make = [path]() -> Result<std::unique_ptr<LocalListener>> {
    std::error_code ec;
    // A bare file name has an empty parent and needs no directory. Only a missing directory is
    // created and set to 0755; an existing one keeps its mode.
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return SysError("mkdir " + parent.string(), ec);
      std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
    }
    // Owner only: anyone who can open the socket can drive the engine.
    return ListenUnix(path, 0600);
  };
  auto l = make();
  if (!l) {
    log::Errorln("External controller unix listen error: %s", l.error().Message());
    co_return;
  }
  auto s = FromLocal(std::move(*l));
  log::Infoln("RESTful API unix listening at: %s", s->addr);
  s->serve_error_format = "External controller unix serve error: %s";
  Install(ServerKind::kUnix, s, cfg);
}

awaitable<void> startPipe(Config cfg) {
  if (cfg.PipeAddr.empty()) co_return;
  if (!std::string_view(cfg.PipeAddr).starts_with("\\\\.\\pipe\\")) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\"");
    co_return;
  }
  auto l = ListenNamedPipe(cfg.PipeAddr);
  if (!l) {
    log::Errorln("External controller pipe listen error: %s", l.error().Message());
    co_return;
  }
  auto s = FromLocal(std::move(*l));
  // Replaces the listener's own path with the configured name, which the log line and ServerAddr
  // then report.
  s->addr = cfg.PipeAddr;
  log::Infoln("RESTful API pipe listening at: %s", s->addr);
  s->serve_error_format = "External controller pipe serve error: %s";
  Install(ServerKind::kPipe, s, cfg);
}

// Takes cfg by value, so the coroutine's frame owns it across the awaits. The lock is held to the
// end: a second re-creation of the same kind waits until the first has installed its server or
// given up.
awaitable<void> recreateKind(ServerKind kind, Config cfg) {
  auto& slot = Slots()[static_cast<size_t>(kind)];
  AsyncMutex::Guard guard = co_await slot.mu.Lock();
  // The old server is closed before the new one starts, so both may use the same address. With an
  // empty address the kind just stays off.
  if (slot.server) {
    slot.server->Close();
    slot.server.reset();
  }
  switch (kind) {
    case ServerKind::kTCP: co_await start(cfg); break;
    case ServerKind::kTLS: co_await startTLS(cfg); break;
    case ServerKind::kUnix: co_await startUnix(cfg); break;
    case ServerKind::kPipe: co_await startPipe(cfg); break;
  }
}

constexpr ServerKind kKinds[] = {ServerKind::kTCP, ServerKind::kTLS, ServerKind::kUnix, ServerKind::kPipe};

}  // namespace server_detail

Knobs& TestingKnobs() {
  static Knobs k;
  return k;
}

void ReCreateServer(Config cfg) {
  // Does not wait for the result: the four kinds are spawned from the posted call and proceed
  // independently, each with its own copy of the config.
  Post([cfg = std::move(cfg)] {
    for (auto kind : server_detail::kKinds) Spawn(server_detail::recreateKind(kind, cfg));
  });
}

awaitable<void> ReCreateServerAndWait(Config cfg) {
  for (auto kind : server_detail::kKinds) co_await server_detail::recreateKind(kind, cfg);
}

awaitable<void> CloseAll() {
  // A default config has no address for any kind, so each server is closed and none is started.
  Config none;
  co_await ReCreateServerAndWait(none);
}

std::string ServerAddr(ServerKind kind) {
  auto& slot = server_detail::Slots()[static_cast<size_t>(kind)];
  // Empty both when the kind was never started and when its server has been closed.
  return slot.server && !slot.server->closed ? slot.server->addr : std::string();
}

}  // namespace engine::hub::route

#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/hub.h"
#include "core/engine/hub/route/updaters.h"

namespace engine::hub::route {

void InstallRecreate() {
  hub::SetRouteRecreate([](const hub::ControllerRecord& r) {
    // An empty folder name leaves the UI path as it was.
    if (!r.ExternalUI.empty()) SetUIPath(r.ExternalUI);
    Config c;
    c.Addr = r.Addr;
    c.TLSAddr = r.TLSAddr;
    c.UnixAddr = r.UnixAddr;
    c.PipeAddr = r.PipeAddr;
    c.RoutingMark = r.RoutingMark;
    c.Secret = r.Secret;
    c.Certificate = r.Certificate;
    c.PrivateKey = r.PrivateKey;
    c.ClientAuthType = r.ClientAuthType;
    c.ClientAuthCert = r.ClientAuthCert;
    c.EchKey = r.EchKey;
    c.DohServer = r.DohServer;
    c.IsDebug = r.IsDebug;
    c.Cors = Cors{r.AllowOrigins, r.AllowPrivateNetwork};
    ReCreateServer(std::move(c));
  });
  // Each apply gets a UI updater of its own settings at its updater step; it fills an empty
  // dashboard folder before the apply ends.
  executor::SetUiUpdaterMaker([](const config::Controller& c) -> awaitable<void> {
    UIUpdaterPtr ui = NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
    // Made the default before its download is awaited, so it is already in place while the folder
    // fills. The reference c is not read after that await.
    SetDefaultUiUpdater(ui);
    co_await ui->AutoDownloadUI();
  });
}

}  // namespace engine::hub::route
