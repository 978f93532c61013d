// curl --http2 over TLS downloads 256 MiB through a stream-one tunnel of our XHTTP server whose
// connection handler writes from memory, and the same amount as a file from nginx over TLS and
// HTTP/2; best of three rounds each, in one run. Last line: the ratio.

#include <cstdio>
#include <fstream>
#include <string>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/xhttp/server.h"
#include "tests/interop/common/carrier_peers.h"

using namespace engine;
namespace xhttp = engine::transport::xhttp;
namespace stdtls = engine::component::tls::stdtls;
namespace httpserver = engine::component::httpserver;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;

namespace {

// 268435456 bytes. Source sends this much, the nginx file has this size, and Curl refuses a
// download that is smaller.
constexpr size_t kBody = 256u << 20;
constexpr int kRounds = 3;
// Sent in the x_padding query of the Referer header that curl adds to the tunnel request.
const std::string kPadding(300, 'X');

// Writes kBody bytes from one buffer, then ends the tunnel.
awaitable<void> Source(ConnPtr c) {
  // Built once and shared by all connections, so producing the data costs nothing during a
  // download.
  static const std::vector<uint8_t> chunk(256 * 1024, 'z');
  size_t left = kBody;
  while (left > 0) {
    // The last part may be shorter in general; here 256 MiB divides evenly into 1024 writes of 256
    // KiB.
    std::span<const uint8_t> part(chunk.data(), std::min(left, chunk.size()));
    Result<size_t> n = co_await c->Write(part);
    // A failed write, as when curl has gone, leaves the loop but still reaches the Close below.
    if (!n) break;
    left -= part.size();
  }
  (void)c->Close();
}

awaitable<void> ServeOne(ConnPtr c, std::shared_ptr<stdtls::Config> tls, httpserver::Handler h) {
  auto t = co_await stdtls::ServerTLS(Context(), c, tls);
  if (!t) co_return;
  std::string alpn = (*t)->State().negotiated_protocol;
  httpserver::ServeOptions o;
  o.stream_bodies = true;
  co_await httpserver::Serve(Context(), *t, h, o, alpn);
}

// Spawns each connection so that accepting goes on, and ends when main closes the listener and
// Accept fails.
awaitable<void> AcceptLoop(std::shared_ptr<TCPListener> ln, std::shared_ptr<stdtls::Config> tls, httpserver::Handler h) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    Spawn(ServeOne(*c, tls, h));
  }
}

// curl's speed in MB/s, 0 when the body came short.
awaitable<double> Curl(std::string args) {
  auto fn = [args] {
    int status = 0;
    std::string out = dialer::CommandOutput(
        "curl -s --max-time 120 --http2 -o /dev/null -w '%{speed_download} %{size_download}' " + args, &status);
    double speed = 0;
    unsigned long long size = 0;
    // A failed curl, unreadable output or a short body all give 0, which can't win the best-of
    // comparison in main.
    if (status != 0 || std::sscanf(out.c_str(), "%lf %llu", &speed, &size) != 2 || size < kBody) return 0.0;
    return speed / 1e6;
  };
  // Waiting for curl right here would stop the event loop, and with it the server coroutines curl
  // is downloading from, so the command runs through RunBlocking.
  double v = co_await RunBlocking(fn);
  co_return v;
}

}  // namespace

int main() {
  carriers::PeerPKI pki("XHTTP Bench Root");
  {
    // The enclosing block closes the stream, which flushes the file to disk before nginx can serve
    // it. It is written as 256 pieces of 1 MiB.
    std::ofstream f(pki.dir().path() + "/body.bin", std::ios::binary);
    std::string mib(1 << 20, 'z');
    for (size_t i = 0; i < (kBody >> 20); i++) f << mib;
  }
  // The alias maps /f/ to the directory of the certificates, where body.bin was just written.
  auto nginx = carriers::StartNginxTLSPage(pki, "page", "  location /f/ { alias " + pki.dir().path() + "/; }\n");
  if (!nginx) {
    std::printf("nginx did not start: %s\n", nginx.why.c_str());
    return 1;
  }
  auto tls = std::make_shared<stdtls::Config>();
  tls->certificates.push_back(*stdtls::LoadX509KeyPair(pki.Cert(), pki.Key()));
  tls->next_protos = {"h2", "http/1.1"};
  xhttp::Config cfg;
  cfg.Path = "/xh";
  auto handler = xhttp::NewServerHandler(cfg, Source, nullptr);
  if (!handler) return 1;
  std::shared_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  const std::string ours = "https://localhost:" + std::to_string(ln->Addr().Port()) + "/xh/";
  const std::string theirs = "https://localhost:" + std::to_string(nginx.port) + "/f/body.bin";
  double best_ours = 0, best_nginx = 0;
  bool ok = RunFor(std::chrono::seconds(900), [&]() -> awaitable<void> {
    Spawn(AcceptLoop(ln, tls, xhttp::AsHTTPHandler(*handler)));
    for (int round = 0; round < kRounds; round++) {
      double n = co_await Curl("--cacert " + pki.Cert() + " " + theirs);
      // The empty --data-binary makes a POST with an empty body, and 'Expect:' without a value
      // keeps curl from sending that header.
      double x = co_await Curl("--cacert " + pki.Cert() + " -X POST -H 'Expect:' --data-binary '' -H 'Referer: " + ours +
                               "?x_padding=" + kPadding + "' " + ours);
      std::printf("round %d: nginx %.1f MB/s, xhttp stream-one %.1f MB/s\n", round + 1, n, x);
      best_nginx = std::max(best_nginx, n);
      best_ours = std::max(best_ours, x);
    }
    (void)ln->Close();
  });
  // One good round on each side is enough. The run fails when the 900 seconds run out or when all
  // three rounds of a side gave 0, which also keeps the division below from dividing by zero.
  if (!ok || best_nginx == 0 || best_ours == 0) {
    std::printf("xhttpserver benchmark did not complete (%.1f / %.1f MB/s)\n", best_ours, best_nginx);
    return 1;
  }
  std::printf("nginx file over TLS + HTTP/2:           %.1f MB/s (best of %d, %zu MiB)\n", best_nginx, kRounds, kBody >> 20);
  std::printf("xhttp stream-one over TLS + HTTP/2:     %.1f MB/s\n", best_ours);
  std::printf("xhttp_server_vs_nginx: %.2f\n", best_ours / best_nginx);
  return 0;
}
