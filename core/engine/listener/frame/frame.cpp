/*
 * Runs an inbound server that accepts TCP connections, takes off a security layer and an HTTP
 * carrier where configured, and hands the inner stream to HandleConn. Open builds the TLS
 * configuration, refuses combined security modes, fetches a layer builder from a process-wide
 * registry that has to be filled beforehand, sets up the WebSocket and gRPC carriers and starts an
 * accept loop per address. Accept loops and carrier handlers hold the server weakly, so they do
 * not keep it alive; a running HandleConn holds it strongly. Closing sets a flag and closes the
 * listeners, which ends the loops.
 */
#include "core/engine/listener/frame/frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "core/engine/common/net/conn.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/gun/server.h"
#include "core/engine/transport/vmess/websocket.h"

namespace engine::listener::frame {

namespace utls = component::tls::utls;

// ---- server TLS ----

Result<ServerTLS> NewServerTLS(const TLSKeys& keys) {
  ServerTLS out;
  out.config = std::make_shared<stdtls::Config>();
  auto& cfg = *out.config;
  cfg.time = [] { return component::ca::Now(); };
  if (!keys.Certificate.empty() && !keys.PrivateKey.empty()) {
    auto loader = component::ca::NewTLSKeyPairLoader(keys.Certificate, keys.PrivateKey);
    if (!loader) return loader.error();
    // The loader's current pair for every handshake, so a changed file needs no restart.
    cfg.get_certificate = [loader = *loader](const stdtls::ClientHelloInfo&)
        -> Result<std::shared_ptr<const stdtls::KeyPair>> { return loader(); };
    // Open wraps its listeners in plain TLS when this is set and no layer is on, and
    // CheckClientAuth refuses a client policy without it.
    out.certificate = true;
    if (!keys.EchKey.empty()) {
      if (auto r = component::ech::LoadECHKey(keys.EchKey, cfg); !r) return r.error();
    }
  }
  cfg.client_auth = component::ca::ClientAuthTypeFromString(keys.ClientAuthType);
  // Naming a client CA is enough to demand client certificates: a policy that came out as
  // NoClientCert is raised to require and verify.
  if (!keys.ClientAuthCert.empty() && cfg.client_auth == stdtls::ClientAuthType::NoClientCert) {
    cfg.client_auth = stdtls::ClientAuthType::RequireAndVerifyClientCert;
  }
  // These two policies verify a client's chain and so need the CA pool. The test comes after the
  // raise above, so a raised policy gets its pool too.
  if (cfg.client_auth == stdtls::ClientAuthType::VerifyClientCertIfGiven ||
      cfg.client_auth == stdtls::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(keys.ClientAuthCert);
    if (!pool) return pool.error();
    cfg.client_cas = *pool;
  }
  return out;
}

Result<std::shared_ptr<utls::ServerConfig>> NewQuicServerTLS(const TLSKeys& keys, std::vector<std::string> alpn,
                                                             std::string who) {
  // Without a certificate and a key the loader serves a self-signed pair it makes.
  auto loader = component::ca::NewTLSKeyPairLoader(keys.Certificate, keys.PrivateKey);
  if (!loader) return loader.error();
  // The policy and the CA pool as every TLS server takes them; a certificate is always
  // served here, so a policy needs no check against its absence.
  auto policy = NewServerTLS({"", "", keys.ClientAuthType, keys.ClientAuthCert, ""});
  if (!policy) return policy.error();
  auto& held = *policy->config;
  // Loaded here because NewServerTLS reads the ECH key just when a certificate and key are given,
  // and the call above passes neither.
  if (auto r = component::ech::LoadECHKey(keys.EchKey, held); !r) return r.error();

  auto t = std::make_shared<utls::ServerConfig>();
  t->next_protos = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
  t->time = [] { return ntp::Now(); };
  t->client_auth = held.client_auth;
  t->client_cas = held.client_cas;
  t->get_encrypted_client_hello_keys = std::move(held.get_encrypted_client_hello_keys);
  // Asks the loader during the handshake rather than once at setup, and repacks its pair in the
  // form this TLS server takes.
  t->get_certificate = [l = *loader, who = std::move(who)](const utls::ParsedClientHello&) -> Result<utls::ServerCertificate> {
    auto pair = l();
    if (!pair) return NewError(who + ": no certificate");
    utls::ServerCertificate sc;
    for (const auto& cert : pair->chain) sc.chain.push_back(cert.Raw());
    // The pair keeps its own reference to the key. The extra one taken here is what EVP_PKEY_free
    // gives back when sc.key goes; without it the key would be released while the pair still
    // points to it.
    EVP_PKEY* k = pair->key.get();
    EVP_PKEY_up_ref(k);
    sc.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    return sc;
  };
  return t;
}

// Kept apart from NewServerTLS because NewQuicServerTLS calls that without a certificate on
// purpose. It has to run on the finished result: a client CA alone raises the policy, and then a
// missing certificate fails here.
Result<void> CheckClientAuth(const ServerTLS& tls) {
  if (tls.config->client_auth != stdtls::ClientAuthType::NoClientCert && !tls.certificate) {
    return NewError("client-auth requires certificate");
  }
  return Ok();
}

// ---- security modes ----

std::vector<std::string> SecurityModes(const ModeInputs& in) {
  // A null section counts as a mode that is off. Reality has no enable flag here; its private key
  // being set is what switches it on.
  std::vector<std::string> out;
  if (in.certificate) out.emplace_back("certificate");
  if (in.reality && !in.reality->PrivateKey.empty()) out.emplace_back("reality");
  if (in.tlsMirror) out.emplace_back("tlsmirror");
  if (in.shadowTLS && in.shadowTLS->Enable) out.emplace_back("shadow-tls");
  if (in.resTLS && in.resTLS->Enable) out.emplace_back("res-tls");
  if (in.jls && in.jls->Enable) out.emplace_back("jls");
  return out;
}

// None or one mode passes. Two are refused with their names joined, as in "security modes are
// mutually exclusive: certificate, jls".
Result<void> CheckSecurityModes(const std::vector<std::string>& modes) {
  if (modes.size() < 2) return Ok();
  std::string list;
  for (const auto& m : modes) {
    if (!list.empty()) list += ", ";
    list += m;
  }
  return NewError("security modes are mutually exclusive: " + list);
}

// ---- camouflage layers ----

namespace {

// One builder slot per layer kind, empty until its setter has run; mu guards all four.
struct LayerTable {
  std::mutex mu;
  LayerBuilder<config::RealityServer> reality;
  LayerBuilder<config::ShadowTLS> shadowTLS;
  LayerBuilder<config::ResTLS> restls;
  LayerBuilder<config::JLSConfig> jls;
};

// Built on first use, so a setter called during static initialization finds a constructed table
// whatever the order of the source files.
LayerTable& Layers() {
  static LayerTable t;
  return t;
}

// The member pointer picks the slot. A later registration replaces the earlier one.
template <class Section>
void PutLayer(LayerBuilder<Section> LayerTable::*entry, LayerBuilder<Section> build) {
  auto& t = Layers();
  std::lock_guard lock(t.mu);
  t.*entry = std::move(build);
}

template <class Section>
Result<LayerPtr> BuildLayer(LayerBuilder<Section> LayerTable::*entry, std::string_view name, TunnelPtr tunnel,
                            const Section& section) {
  // The builder is copied under the lock and called after it is released, so a slow builder does
  // not hold up the others and one that registers a layer itself does not deadlock.
  LayerBuilder<Section> build;
  {
    auto& t = Layers();
    std::lock_guard lock(t.mu);
    build = t.*entry;
  }
  if (!build) return Errorf("%s server is not available in this build", name);
  return build(std::move(tunnel), section);
}

}  // namespace

// The setters have to run before Open needs the layer, since the slot is looked up at that moment
// and an empty one fails the build.
void SetRealityLayer(LayerBuilder<config::RealityServer> build) { PutLayer(&LayerTable::reality, std::move(build)); }
void SetShadowTLSLayer(LayerBuilder<config::ShadowTLS> build) { PutLayer(&LayerTable::shadowTLS, std::move(build)); }
void SetRestlsLayer(LayerBuilder<config::ResTLS> build) { PutLayer(&LayerTable::restls, std::move(build)); }
void SetJLSLayer(LayerBuilder<config::JLSConfig> build) { PutLayer(&LayerTable::jls, std::move(build)); }

Result<LayerPtr> BuildRealityLayer(TunnelPtr tunnel, const config::RealityServer& section) {
  return BuildLayer(&LayerTable::reality, "reality", std::move(tunnel), section);
}
Result<LayerPtr> BuildShadowTLSLayer(TunnelPtr tunnel, const config::ShadowTLS& section) {
  return BuildLayer(&LayerTable::shadowTLS, "shadow-tls", std::move(tunnel), section);
}
Result<LayerPtr> BuildRestlsLayer(TunnelPtr tunnel, const config::ResTLS& section) {
  return BuildLayer(&LayerTable::restls, "res-tls", std::move(tunnel), section);
}
Result<LayerPtr> BuildJLSLayer(TunnelPtr tunnel, const config::JLSConfig& section) {
  return BuildLayer(&LayerTable::jls, "jls", std::move(tunnel), section);
}

// Rethrowing is how the message is got out of the pointer. A null pointer, or an exception not
// derived from std::exception, keeps the text "unknown exception".
std::string PanicLine(std::string_view layer, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  std::ostringstream trace;
  // This is the stack of the present call; the frames that threw have been unwound by now.
  trace << boost::stacktrace::stacktrace();
  return Sprintf("%s server panic: %s\n%s", layer, what, trace.str());
}

common::net::ListenerPtr NewLayerListener(common::net::ListenerPtr inner, Handshake handshake, std::string layer,
                                          common::net::HandshakeLimits limits) {
  // An empty layer name turns the log line off; Open passes one for plain TLS.
  common::net::PanicFunc onPanic = [layer = std::move(layer)](std::exception_ptr e) {
    if (!layer.empty()) log::Errorln("%s", PanicLine(layer, e));
  };
  // The handshake's context names the client, so a relay of a refused one enters the tunnel
  // from the client's address (DIRECT then refuses a relay back to this port).
  common::net::HandshakeFunc named = [handshake = std::move(handshake)](Context ctx,
                                                                        ConnPtr conn) -> awaitable<Result<ConnPtr>> {
    // A statement of its own because the address has to be read before conn is moved into the
    // handshake.
    Context withClient = common::net::WithRelaySource(std::move(ctx), conn->RemoteAddr());
    // The coroutine reaches handshake through this closure and holds no copy of it, so the closure
    // has to live until the running handshake ends.
    co_return co_await handshake(std::move(withClient), std::move(conn));
  };
  return common::net::NewHandleContextListener(Context(), std::move(inner), std::move(named), std::move(onPanic),
                                               limits);
}

// For layers that relay a refused client from within the handshake: the timeout then has to span
// the whole relay, so it is set to 24 hours. The other limits keep their defaults.
common::net::HandshakeLimits RelayingLimits() {
  common::net::HandshakeLimits limits;
  limits.timeout = std::chrono::hours(24);
  return limits;
}

// The network name passed to the dialer is ignored; the call goes to HandleTcp whatever it says.
// The source address comes from the context, where NewLayerListener put the client's.
DialFunc RelayDial(TunnelPtr tunnel, std::string proxy) {
  return [tunnel = std::move(tunnel), proxy = std::move(proxy)](Context ctx, std::string,
                                                                std::string address) -> awaitable<Result<ConnPtr>> {
    co_return inner::HandleTcp(tunnel, std::move(address), proxy, common::net::RelaySource(ctx));
  };
}

// ---- the server ----

inboundhandler::MuxOption HandlerMux(const config::MuxOption& m) {
  inboundhandler::MuxOption out;
  out.Padding = m.Padding;
  out.Brutal = {m.Brutal.Enabled, m.Brutal.Up, m.Brutal.Down};
  return out;
}

// A caller's non-empty list is returned unchanged, without the inbound name; the name is used just
// for the default list.
inbound::Additions DefaultAdditions(inbound::Additions additions, std::string inName) {
  if (!additions.empty()) return additions;
  return {inbound::WithInName(std::move(inName)), inbound::WithSpecialRules("")};
}

// Skips the close when one has already been made. An error here has nowhere to go and is dropped.
Server::~Server() {
  if (!closed_.load()) (void)Close();
}

// Empty until Open has set the configuration. With both carriers on, the list is "h2", "http/1.1".
std::vector<std::string> Server::ALPN() const {
  if (!tls_.config) return {};
  return tls_.config->next_protos;
}

// The server has to be owned by a shared_ptr already, as shared_from_this throws otherwise. Errors
// up to the listening loop return directly, since no listener exists yet; later ones go through
// fail.
Result<void> Server::Open(const inbound::ListenConfig& lc, const Settings& settings, ProtectionCheck unprotected) {
  auto tls = NewServerTLS(settings.TLS);
  if (!tls) return tls.error();
  tls_ = std::move(*tls);
  if (auto r = CheckClientAuth(tls_); !r) return r;
  ModeInputs in;
  in.certificate = tls_.certificate;
  in.reality = &settings.Reality;
  in.shadowTLS = &settings.ShadowTLS;
  in.resTLS = &settings.ResTLS;
  in.jls = &settings.JLS;
  if (auto r = CheckSecurityModes(SecurityModes(in)); !r) return r;

  // The builder of the one layer that is on.
  Result<LayerPtr> layer = LayerPtr();
  // The conditions mirror those in SecurityModes and have to stay in step with them: the check
  // above leaves at most one true, so their order does not matter. With none true the layer stays
  // null.
  if (!settings.Reality.PrivateKey.empty()) {
    layer = BuildRealityLayer(tunnel_, settings.Reality);
  } else if (settings.ShadowTLS.Enable) {
    layer = BuildShadowTLSLayer(tunnel_, settings.ShadowTLS);
  } else if (settings.ResTLS.Enable) {
    layer = BuildRestlsLayer(tunnel_, settings.ResTLS);
  } else if (settings.JLS.Enable) {
    layer = BuildJLSLayer(tunnel_, settings.JLS);
  }
  if (!layer) return layer.error();
  layer_ = std::move(*layer);

  // Carriers, on one HTTP server with an idle limit of 30 s and no other: a tunnel's body
  // and answer stream for as long as the tunnel lasts.
  httpOptions_ = {};
  httpOptions_.head_timeout = std::chrono::seconds(30);
  httpOptions_.body_timeout = Duration::zero();
  httpOptions_.write_timeout = Duration::zero();
  httpOptions_.stream_bodies = true;
  httpOptions_.http1 = httpOptions_.h2 = httpOptions_.h2c = false;
  // The handlers below are stored in this server's http_. A strong pointer in them would form a
  // cycle, and the server would never be destroyed.
  std::weak_ptr<Server> weak = weak_from_this();
  if (!settings.WsPath.empty()) {
    if (settings.WsPath.front() != '/') return Errorf("ws-path %q must begin with \"/\"", settings.WsPath);
    wsPath_ = settings.WsPath;
    http_ = [weak](component::httpserver::Request& req, component::httpserver::ResponseWriter& w) {
      return ServeWebsocket(weak, req, w);
    };
    httpOptions_.http1 = true;
    tls_.config->next_protos.push_back("http/1.1");
  }
  if (!settings.GrpcServiceName.empty()) {
    // The handler built so far is handed over as the last argument, so the WebSocket block has to
    // come first. It is an empty function when no ws-path is set.
    http_ = transport::gun::NewServerHandler(
        settings.GrpcServiceName,
        [weak](ConnPtr conn) -> awaitable<void> {
          if (auto self = weak.lock()) co_await self->HandleConn(std::move(conn), self->additions_);
        },
        std::move(http_));
    httpOptions_.h2 = httpOptions_.h2c = true;
    // Put in front so that HTTP/2 stands before "http/1.1" in the protocol list.
    tls_.config->next_protos.insert(tls_.config->next_protos.begin(), "h2");
  }
  // The same object, seen as const by the handshakes. Changes to the protocol list belong above
  // this point, before the first listener can read it.
  std::shared_ptr<const stdtls::Config> tlsConfig = tls_.config;

  // Closes the listeners opened for earlier addresses, so a failure on the second address does not
  // leave the first one accepting.
  auto fail = [this](Error e) -> Result<void> {
    (void)Close();
    return e;
  };
  std::string_view rest = settings.Listen;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    auto tcp = lc.Listen(Context(), "tcp", item);
    if (!tcp) return fail(tcp.error());
    common::net::ListenerPtr l = common::net::NewTCPListener(std::move(*tcp));
    if (layer_) {
      l = layer_->NewListener(std::move(l));
    } else if (tls_.certificate) {
      l = NewLayerListener(
          std::move(l),
          [tlsConfig](Context ctx, ConnPtr conn) -> awaitable<Result<ConnPtr>> {
            auto tc = co_await stdtls::ServerTLS(std::move(ctx), std::move(conn), tlsConfig);
            if (!tc) co_return tc.error();
            co_return ConnPtr(*tc);
          },
          std::string());
    } else if (unprotected) {
      // Reached when neither a layer nor a certificate protects the listener, so the caller can
      // refuse it. The listener is closed by hand because it is not in listeners_ yet, where fail
      // would find it.
      if (auto r = unprotected(); !r) {
        (void)l->Close();
        return fail(r.error());
      }
    }
    // Stored as a copy before the loop takes the pointer, so that Close can reach it.
    listeners_.push_back(l);
    Spawn(AcceptLoop(shared_from_this(), std::move(l)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Ok();
}

std::vector<std::string> Server::AddrList() const {
  std::vector<std::string> out;
  out.reserve(listeners_.size());
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  return out;
}

Result<void> Server::Close() {
  // Set before the listeners close, so an accept that fails because of the close already finds the
  // stopped test true. A failing listener does not keep the rest from being closed; the last error
  // is returned. Connections already accepted are not touched here.
  closed_.store(true);
  Error last;
  for (const auto& l : listeners_) {
    if (auto r = l->Close(); !r) last = r.error();
  }
  if (last) return last;
  return Ok();
}

awaitable<void> Server::AcceptLoop(std::shared_ptr<Server> self, common::net::ListenerPtr l) {
  std::weak_ptr<Server> weak = self;
  // Drops the strong reference held in the coroutine's frame. Otherwise a waiting loop would keep
  // the server alive and its destructor, which closes the listeners, could not run.
  self.reset();
  std::function<bool(ConnPtr)> serve = [weak](ConnPtr conn) {
    auto s = weak.lock();
    if (!s) return false;
    inbound::ApplyAcceptedKeepAlive(conn);
    if (s->http_) {
      Spawn(ServeHTTP(s, std::move(conn)));
    } else {
      // The lambda captures nothing and takes its values as parameters, because parameters are
      // kept in the coroutine's frame while captures would vanish with this temporary lambda. The
      // task holds the server until HandleConn ends.
      Spawn([](std::shared_ptr<Server> s, ConnPtr conn) -> awaitable<void> {
        co_await s->HandleConn(std::move(conn), s->additions_);
      }(s, std::move(conn)));
    }
    return true;
  };
  std::function<bool()> stopped = [weak] {
    auto s = weak.lock();
    return !s || s->closed_.load();
  };
  Result<void> r = co_await common::net::AcceptUntilStopped(std::move(l), std::move(serve), std::move(stopped));
  if (!r) log::Warnln("[Inbound] accept error: %s", r.error().Message());
}

// Walks from the outermost wrapper inwards and takes the first TLS connection found. The result is
// empty when there is none or when it agreed on no protocol.
std::string NegotiatedProtocol(const ConnPtr& conn) {
  for (ConnPtr c = conn; c; c = c->Upstream()) {
    if (auto* tls = dynamic_cast<stdtls::TLSConn*>(c.get())) return tls->State().negotiated_protocol;
  }
  return {};
}

namespace {

namespace vmess = transport::vmess;

// The request and response of one HTTP exchange as the WebSocket carrier takes them: the
// 101 head is written on the connection taken over from the server.
class WebsocketExchange final : public vmess::UpgradeRequest,
                                public vmess::ResponseWriter,
                                public vmess::FlushErrorer,
                                public vmess::Hijacker {
 public:
  WebsocketExchange(const component::httpserver::Request& req, component::httpserver::ResponseWriter& w) : w_(w) {
    for (const auto& [k, v] : req.header) header_[vmess::CanonicalHeaderKey(k)].push_back(v);
  }
  const vmess::HeaderMap& RequestHeader() const override { return header_; }
  vmess::HeaderMap& Header() override { return answer_; }
  // Just remembered; FlushError puts it on the wire.
  void WriteHeader(int status) override { status_ = status; }
  // Takes the connection from the HTTP server and writes the head itself, starting "HTTP/1.1 101
  // Switching Protocols" for status 101. Repeated calls do nothing once the connection is taken.
  awaitable<Result<void>> FlushError() override {
    if (taken_) co_return Ok();
    auto c = w_.Hijack();
    if (!c) co_return c.error();
    // Stored before the write, so that after a failed write Taken() tells ServeWebsocket to close
    // the connection instead of answering through w.
    taken_ = *c;
    std::string head = Sprintf("HTTP/1.1 %d %s\r\n", status_, component::httpserver::StatusText(status_));
    for (const auto& [k, vs] : answer_) {
      for (const auto& v : vs) head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    auto n = co_await taken_->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!n) co_return n.error();
    co_return Ok();
  }
  // Works after FlushError has taken the connection over; before that it reports an error.
  Result<Hijacked> Hijack() override {
    if (!taken_) return NewError("http: response not flushed");
    return Hijacked{taken_, nullptr};
  }
  // The connection once taken over: an answer after a failure goes there.
  const ConnPtr& Taken() const { return taken_; }

 private:
  component::httpserver::ResponseWriter& w_;
  vmess::HeaderMap header_, answer_;
  int status_ = 200;
  ConnPtr taken_;
};

void PlainAnswer(component::httpserver::ResponseWriter& w, int status, std::string_view body) {
  w.Header().emplace_back("Content-Type", "text/plain; charset=utf-8");
  w.Header().emplace_back("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

awaitable<void> Server::ServeHTTP(std::shared_ptr<Server> self, ConnPtr conn) {
  // Read before conn is moved into Serve. The handler and options are copied out for a similar
  // reason: the server is released next, so an idle keep-alive connection does not keep it alive.
  std::string alpn = NegotiatedProtocol(conn);
  auto handler = self->http_;
  auto options = self->httpOptions_;
  self.reset();
  co_await component::httpserver::Serve(Context(), std::move(conn), std::move(handler), std::move(options),
                                        std::move(alpn));
}

// Serves several requests per connection until one is upgraded: the stream of the upgrade
// goes to the protocol, in this request's task.
awaitable<void> Server::ServeWebsocket(std::weak_ptr<Server> weak, component::httpserver::Request& req,
                                       component::httpserver::ResponseWriter& w) {
  // Held until the request ends, which for an upgraded one means as long as its stream lasts.
  auto self = weak.lock();
  if (!self) co_return;
  if (req.path != self->wsPath_) {
    PlainAnswer(w, 404, kNotFoundBody);
    co_return;
  }
  // Serves as both request and response of the upgrade. It refers to w, and both stay valid
  // because the upgrade is awaited here.
  WebsocketExchange ex(req, w);
  auto ws = co_await vmess::StreamUpgradedWebsocketConn(ex, ex);
  if (!ws) {
    // After the takeover the HTTP server no longer has the connection, so it is closed directly.
    // Before it, a normal 500 answer can still be sent.
    if (ex.Taken()) {
      (void)ex.Taken()->Close();
    } else {
      PlainAnswer(w, 500, ws.error().Message());
    }
    co_return;
  }
  co_await self->HandleConn(*ws, self->additions_);
}

}  // namespace engine::listener::frame
