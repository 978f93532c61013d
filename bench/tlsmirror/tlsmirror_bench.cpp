// The TLS mirror against plain TLS 1.3 in one run, on loopback, with nginx (TLS 1.3, h2 and
// http/1.1) as the carrier's real server:
//   - bulk: 256 MiB up and 256 MiB down over the hidden connection (our client, our mirror
//     server in front of nginx) against our TLS 1.3 client to the standard TLS server
//     (AES-128-GCM) serving the same commands;
//   - dials: the median Dial (no generator wait) over 200 dials against the median of 200
//     direct TLS 1.3 handshakes with the same nginx.
// Rounds alternate; each round's ratios are printed, the medians last.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/stream_bulk.h"
#include "bench/tls_bulk_site.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/tlsmirror/tlsmirror.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
namespace tlm = engine::transport::tlsmirror;
namespace idl = zup::interop::dialer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDials = 200;
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::unique_ptr<idl::Peer> StartNginx(const idl::TempDir& dir, const idl::TestCert& leaf, const idl::TestCert& ca,
                                      uint16_t port) {
  const std::string d = dir.path();
  dir.Write("cert.pem", leaf.cert_pem + ca.cert_pem);
  dir.Write("key.pem", leaf.key_pem);
  const std::string conf = "error_log " + d + "/error.log;\npid " + d +
                           "/nginx.pid;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                           " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " +
                           d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n"
                           "  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n  ssl_protocols TLSv1.3;\n"
                           "  ssl_certificate " + d + "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n"
                           "  location / { return 200 'carrier'; }\n }\n}\n";
  dir.Write("nginx.conf", conf);
  std::string why;
  auto p = idl::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            "127.0.0.1", port, d + "/nginx.out", &why);
  if (!p) std::fprintf(stderr, "nginx: %s\n", why.c_str());
  return p;
}

tlm::Config MirrorConfig() {
  tlm::Config c;
  c.PrimaryKey = kKey;
  return c;
}

// The mirror server in front of nginx: each hidden connection serves the bulk commands.
awaitable<void> AcceptMirror(TCPListener* l, uint16_t nginx) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](ConnPtr raw, uint16_t nginx) -> awaitable<void> {
      auto up = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), nginx));
      if (!up) {
        (void)raw->Close();
        co_return;
      }
      auto h = co_await tlm::ServeConnReady(Context(), raw, *up, MirrorConfig());
      if (!h) co_return;
      co_await zup::bench::ServeBulk(*h);
    }(*c, nginx));
  }
}

awaitable<Result<ConnPtr>> DialMirror(uint16_t port) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  tlm::ClientConfig cc;
  cc.config = MirrorConfig();
  cc.ServerName = "localhost";
  cc.SkipCertVerify = true;
  cc.ALPN = {"h2", "http/1.1"};
  // The carrier client is the browser-profile one, as in use and as the direct dial's: the
  // standard-library client builds a fresh OpenSSL context per connection, which alone adds
  // about half a millisecond here.
  cc.ClientFingerprint = "firefox";
  co_return co_await tlm::Dial({}, *raw, cc);
}

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

}  // namespace

int main() {
  const idl::TempDir dir;
  const idl::TestCert ca = idl::MakeCA("TLS Mirror Bench Root");
  const idl::TestCert leaf = idl::MakeCert({.common_name = "localhost", .dns = {"localhost", "site.test"}}, &ca);
  const uint16_t nginxPort = idl::FreePort();
  auto nginx = StartNginx(dir, leaf, ca, nginxPort);
  if (!nginx) return 1;
  auto siteCfg = zup::bench::TLSSiteConfig(leaf.cert_pem, leaf.key_pem);
  if (!siteCfg) return 1;
  auto sl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto ml = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!sl || !ml) return 1;
  std::unique_ptr<TCPListener> site = std::move(*sl), front = std::move(*ml);
  const uint16_t sitePort = site->Addr().Port(), frontPort = front->Addr().Port();

  zup::bench::RatioRounds bulk("tlsmirror_vs_tls"), dial("tlsmirror_dial_over_tls");
  bool failed = false;
  RunUntilComplete([&]() -> awaitable<void> {
    Spawn(zup::bench::AcceptBulk(site.get(), zup::bench::TLSSiteHandshake(siteCfg)));
    Spawn(AcceptMirror(front.get(), nginxPort));
    for (int round = 0; round < zup::bench::RoundCount() && !failed; round++) {
      auto tls = co_await zup::bench::DialTLS13(sitePort);
      auto hidden = co_await DialMirror(frontPort);
      if (!tls || !hidden) {
        std::fprintf(stderr, "dial failed: %s\n", (!tls ? tls.error() : hidden.error()).Message().c_str());
        failed = true;
        break;
      }
      const double tTLS = co_await zup::bench::BulkSeconds(**tls);
      const double tMirror = co_await zup::bench::BulkSeconds(**hidden);
      (void)(*tls)->Close();
      (void)(*hidden)->Close();
      if (tTLS <= 0 || tMirror <= 0) {
        std::fprintf(stderr, "transfer failed\n");
        failed = true;
        break;
      }
      std::vector<double> direct, mirrored;
      for (int i = 0; i < kDials && !failed; i++) {
        auto t0 = Clock::now();
        auto d = co_await zup::bench::DialTLS13(nginxPort);
        direct.push_back(Ms(t0));
        t0 = Clock::now();
        auto m = co_await DialMirror(frontPort);
        mirrored.push_back(Ms(t0));
        if (!d || !m) failed = true;
        if (d) (void)(*d)->Close();
        if (m) (void)(*m)->Close();
      }
      if (failed) {
        std::fprintf(stderr, "dial failed\n");
        break;
      }
      const double md = zup::bench::Median(direct), mm = zup::bench::Median(mirrored);
      dial.Add(mm / md, "dial: direct TLS 1.3 with nginx %.3f ms, mirror %.3f ms (medians of %d)", md, mm, kDials);
      bulk.Add(zup::bench::BulkMBs(tMirror) / zup::bench::BulkMBs(tTLS), "TLS 1.3 %.0f MB/s, mirror %.0f MB/s",
               zup::bench::BulkMBs(tTLS), zup::bench::BulkMBs(tMirror));
    }
    (void)site->Close();
    (void)front->Close();
  });
  if (failed) return 1;
  dial.PrintMedian();
  bulk.PrintMedian();
  return 0;
}
