// The JLS client: the proof in the ClientHello random of a browser profile's hello (or of the
// plain hello), the server's proof checked in the certificate hook, and a real site met on the
// way checked as a browser checks it.

#include <openssl/rand.h>

#include <algorithm>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/jls/internal.h"

namespace engine::transport::jls {

using namespace internal;
namespace tlsb = component::tls;
namespace ca = component::ca;

const Error errJLSAuthFailed = NewError("tls: jls authentication failed");

namespace internal {

namespace {

SystemTime CorrectedNow() { return ntp::Now(); }

// The verification state of one connection, called by the TLS client after the server's
// certificate: a ServerHello random that opens proves the server; anything else must be a
// real site with a valid certificate for the name.
struct fingerprintJLSVerifier {
  std::weak_ptr<utls::UConn> conn;
  User user;
  std::string serverName;
  Bytes clientHello;
  bool authenticated = false;

  Result<void> verifyFallbackCertificate(const utls::ConnectionState& st) const {
    if (st.peer_certificates.empty()) return NewError("jls: fallback server sent no certificates");
    return ca::NewNameCertVerifier(ca::GetCertPool(), serverName, CorrectedNow)(st.peer_certificates);
  }

  Result<void> Verify(const utls::ConnectionState& st) {
    auto c = conn.lock();
    if (c && c->Hello().raw == clientHello) {
      const auto& sh = c->ServerHello();
      if (sh.raw.empty()) return NewError("jls: ServerHello not available to check the server's proof");
      auto ad = jlsServerHelloAuthData(sh.raw);
      if (!ad) return ad.error();
      if (jlsCheckFakeRandom(user.Username, user.Password, sh.random, *ad)) {
        authenticated = true;
        return Ok();
      }
    }
    return verifyFallbackCertificate(st);
  }
};

// One ordinary request to the real site on the connection it answered, so the dial looks
// like a browser's visit; every failure is ignored.
awaitable<void> jlsClientHTTPFallback(Context ctx, utls::UConnPtr c, std::string serverName, std::string client) {
  uint8_t r = 0;
  (void)RAND_bytes(&r, 1);
  const std::string cookie = "padding=" + std::string(30 + (r & 31), '0');
  // A site that never answers does not hold the dial for long.
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  if (c->State().negotiated_protocol == "h2") {
    auto cc = http2::ClientConn::New(c);
    if (cc) {
      http2::Request req{.method = "GET", .scheme = "https", .authority = serverName, .path = "/",
                         .headers = {{"user-agent", client}, {"cookie", cookie}}};
      if (auto st = (*cc)->Open(std::move(req)); st) {
        (void)co_await (*st)->WaitHeaders(tctx);
        (*st)->Cancel();
      }
      (*cc)->Close();
    }
  } else {
    const std::string req = "GET / HTTP/1.1\r\nHost: " + serverName + "\r\nUser-Agent: " + client +
                            "\r\nCookie: " + cookie + "\r\nAccept-Encoding: gzip\r\n\r\n";
    auto reg = tctx.AfterFunc([c] { (void)c->Close(); });
    if (co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) {
      // The response head, its body left unread.
      std::string head;
      std::vector<uint8_t> b(4096);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = co_await c->Read(b);
        if (!n) break;
        head.append(reinterpret_cast<const char*>(b.data()), *n);
      }
    }
  }
  cancel();
  (void)c->Close();
}

}  // namespace

awaitable<Result<ConnPtr>> newClient(Context ctx, ConnPtr conn, ClientConfig cfg, utls::ClientHelloID id) {
  const bool profile = !id.IsZero();
  auto verifier = std::make_shared<fingerprintJLSVerifier>();
  verifier->user = cfg.user;
  verifier->serverName = cfg.ServerName;

  auto ucfg = std::make_shared<utls::Config>();
  ucfg->server_name = cfg.ServerName;
  ucfg->next_protos = cfg.ALPN ? *cfg.ALPN : kDefaultALPN;
  ucfg->insecure_skip_verify = true;
  ucfg->session_tickets_disabled = true;
  ucfg->time = CorrectedNow;
  ucfg->verify_connection = [verifier](const utls::ConnectionState& st) { return verifier->Verify(st); };

  auto uc = tlsb::UClient(conn, ucfg, id);
  if (!uc) co_return uc.error();
  utls::UConnPtr c = *uc;
  verifier->conn = c;
  if (auto b = c->BuildHandshakeState(); !b) co_return b.error();
  if (profile && cfg.ALPN) {
    overrideHelloALPN(c->Hello().spec, *cfg.ALPN);
    if (auto b = c->ApplySpec(); !b) co_return b.error();
  }
  auto& hello = c->Hello();
  if (!hello.offered_tls13)
    co_return Errorf("jls: client fingerprint %s offers no TLS 1.3", id.version.empty() ? id.client : id.Str());
  auto ad = jlsClientHelloAuthData(hello.raw);
  if (!ad) co_return ad.error();
  if (!std::equal(hello.random.begin(), hello.random.end(), hello.raw.begin() + 6))
    co_return NewError("jls: invalid client random: the hello does not carry its own random");
  auto fake = jlsBuildFakeRandom(cfg.user.Username, cfg.user.Password, std::span(hello.random).first(16), SystemRandom,
                                 *ad);
  if (!fake) co_return fake.error();
  // The random lives twice: in the encoded hello and in the fields a second hello is made of.
  hello.random = *fake;
  std::copy(fake->begin(), fake->end(), hello.raw.begin() + 6);
  verifier->clientHello = hello.raw;

  if (auto h = co_await c->Handshake(ctx); !h) co_return h.error();
  if (verifier->authenticated) {
    if (c->State().version == utls::VersionTLS13) co_return ConnPtr(c);
    (void)c->Close();
    co_return errJLSAuthFailed;
  }
  if (profile) co_await jlsClientHTTPFallback(ctx, c, cfg.ServerName, id.client);
  co_return errJLSAuthFailed;
}

}  // namespace internal

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn) {
  if (serverName.empty()) return NewError("jls: server name is required");
  if (username.empty()) return NewError("jls: username is required");
  if (password.empty()) return NewError("jls: password is required");
  ClientConfig c;
  c.user = {std::move(username), std::move(password)};
  c.ServerName = std::move(serverName);
  c.ALPN = std::move(alpn);
  return c;
}

awaitable<Result<ConnPtr>> NewClient(Context ctx, ConnPtr conn, std::shared_ptr<const ClientConfig> cfg) {
  if (!cfg) co_return NewError("jls: nil client config");
  if (cfg->ServerName.empty()) co_return NewError("jls: server name is required");
  if (cfg->user.Username.empty()) co_return NewError("jls: username is required");
  if (cfg->user.Password.empty()) co_return NewError("jls: password is required");
  // No JLS library ships with the platform: without a browser profile the same proof runs
  // on the engine's plain hello.
  // Named, not temporaries in the awaited call: GCC 12 destroys those twice.
  auto fp = tlsb::GetFingerprint(cfg->ClientFingerprint);
  utls::ClientHelloID id = fp.second ? fp.first : utls::ClientHelloID{};
  ClientConfig copy = *cfg;
  co_return co_await newClient(std::move(ctx), std::move(conn), std::move(copy), std::move(id));
}

}  // namespace engine::transport::jls
