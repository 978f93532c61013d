#pragma once
// The echo measurements of the stream benchmarks that set a tunnel's warm open
// and its bulk rate against plain TLS 1.3: an echo server half, a pump that
// writes a total while reading the echo back, our TLS 1.3 client, and the time
// from an open to the first echoed byte.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"

namespace zup::bench {

// 256 MiB, or the MiB the named environment variable sets for a quick look.
inline size_t EchoTotal(const char *env) {
  const char *v = std::getenv(env);
  const long n = v ? std::atol(v) : 0;
  return size_t(n > 0 ? n : 256) << 20;
}

inline engine::awaitable<void> Echo(engine::ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span(b).first(*r));
    if (!w) break;
  }
  (void)c->Close();
  co_return;
}

// Writes total bytes in 32 KiB writes while reading the echo back; seconds
// until the last byte returned, -1 on a failure.
inline engine::awaitable<double> Pump(engine::ConnPtr c, size_t total) {
  constexpr size_t kChunk = 32 * 1024;
  const auto start = std::chrono::steady_clock::now();
  bool writeFailed = false;
  engine::Spawn([](engine::ConnPtr c, size_t total, bool *failed) -> engine::awaitable<void> {
    std::vector<uint8_t> b(kChunk, 0x5a);
    for (size_t sent = 0; sent < total; sent += kChunk) {
      auto w = co_await c->Write(b);
      if (!w) {
        *failed = true;
        co_return;
      }
    }
    co_return;
  }(c, total, &writeFailed));
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto r = co_await c->Read(b);
    if (!r) co_return -1;
    got += *r;
  }
  if (writeFailed) co_return -1;
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our TLS 1.3 client to the echo site on localhost.
inline engine::awaitable<engine::Result<engine::ConnPtr>> DialEchoTLS(engine::AddrPort addr) {
  namespace stdtls = engine::component::tls::stdtls;
  auto raw = co_await engine::DialTCP({}, addr);
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  auto tc = co_await stdtls::ClientTLS(engine::Context(), *raw, cfg);
  if (!tc) co_return tc.error();
  co_return engine::ConnPtr(*tc);
}

// Seconds from start to the first echoed byte, -1 on a failure.
inline engine::awaitable<double> FirstByte(engine::ConnPtr c, std::chrono::steady_clock::time_point start) {
  const uint8_t one[1] = {1};
  auto w = co_await c->Write(one);
  if (!w) co_return -1;
  uint8_t back[1];
  auto r = co_await c->Read(back);
  if (!r) co_return -1;
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Serves TLS 1.3 with cfg on the listener, each connection echoed, until the
// listener closes.
inline engine::awaitable<void> ServeEchoTLS(engine::TCPListener *l,
                                            std::shared_ptr<const engine::component::tls::stdtls::Config> cfg) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    engine::Spawn([](engine::ConnPtr c,
                     std::shared_ptr<const engine::component::tls::stdtls::Config> cfg) -> engine::awaitable<void> {
      auto t = co_await engine::component::tls::stdtls::ServerTLS(engine::Context(), c, cfg);
      if (!t) {
        (void)c->Close();
        co_return;
      }
      co_await Echo(*t);
      co_return;
    }(*c, cfg));
  }
}

}  // namespace zup::bench
