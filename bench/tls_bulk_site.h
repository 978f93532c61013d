#pragma once
// The TLS 1.3 side of the stream benchmarks that compare a disguise with plain TLS: the
// standard TLS server as the site (AES-128-GCM, h2 and http/1.1), our TLS client dialling it,
// and the accept loop that serves the bulk commands over whatever stream a handshake yields.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/stream_bulk.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/utls.h"

namespace zup::bench {

// The site's settings for a certificate and key in PEM; null when the pair does not load.
inline std::shared_ptr<engine::component::tls::stdtls::Config> TLSSiteConfig(const std::string& cert_pem,
                                                                             const std::string& key_pem) {
  namespace stdtls = engine::component::tls::stdtls;
  auto kp = stdtls::X509KeyPair(cert_pem, key_pem);
  if (!kp) return nullptr;
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->certificates = {*kp};
  cfg->min_version = 0x0304;
  cfg->tls13_cipher_suites = "TLS_AES_128_GCM_SHA256";
  cfg->next_protos = {"h2", "http/1.1"};
  return cfg;
}

// Turns an accepted connection into the stream the bulk commands run over.
using BulkHandshake = std::function<engine::awaitable<engine::Result<engine::ConnPtr>>(engine::ConnPtr)>;

// Accepts until the listener closes; each connection is handshaken and then served, or closed.
inline engine::awaitable<void> AcceptBulk(engine::TCPListener* l, BulkHandshake handshake) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    engine::Spawn([](engine::ConnPtr raw, BulkHandshake handshake) -> engine::awaitable<void> {
      auto s = co_await handshake(raw);
      if (!s) {
        (void)raw->Close();
        co_return;
      }
      co_await ServeBulk(*s);
    }(*c, handshake));
  }
}

// The standard TLS server's handshake for AcceptBulk.
inline BulkHandshake TLSSiteHandshake(std::shared_ptr<engine::component::tls::stdtls::Config> cfg) {
  return [cfg](engine::ConnPtr raw) -> engine::awaitable<engine::Result<engine::ConnPtr>> {
    auto s = engine::component::tls::stdtls::Server(raw, cfg);
    if (!s) co_return s.error();
    engine::ConnPtr conn = *s;
    if (auto h = co_await (*s)->Handshake(); !h) co_return h.error();
    co_return conn;
  };
}

// Our TLS 1.3 client to the site on a loopback port (the certificate not checked).
inline engine::awaitable<engine::Result<engine::ConnPtr>> DialTLS13(uint16_t port) {
  namespace utls = engine::component::tls::utls;
  auto raw = co_await engine::DialTCP({}, engine::AddrPort(engine::IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<utls::Config>();
  cfg->server_name = "site.test";
  cfg->insecure_skip_verify = true;
  cfg->min_version = utls::VersionTLS13;
  cfg->next_protos = {"h2", "http/1.1"};
  auto c = utls::NewConn(*raw, cfg, std::nullopt);
  if (auto h = co_await c->Handshake(); !h) co_return h.error();
  co_return engine::ConnPtr(c);
}

}  // namespace zup::bench
