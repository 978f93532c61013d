// The own TLS client against libssl in one run:
//   - TLS 1.3 full handshakes per second (X25519, AES-128-GCM) against one openssl
//     s_server: our client (fresh TCP connection each time) and openssl s_time -new, in
//     alternating rounds of the same length;
//   - bulk AES-128-GCM record sealing: our record layer writing 16 KiB records to a
//     connection that drops them, and libssl's SSL_write into a memory BIO.
// Each figure alternates with its reference in rounds (each printed); the median ratios come last.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/dialer/openssl_peers.h"
#include "bench/rounds.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace zup::interop::dialer;
namespace utls = engine::component::tls::utls;
using Clock = std::chrono::steady_clock;

namespace {

// Length of one timed stretch on either side. Both record loops stop by it, and so does our
// handshake loop; openssl s_time is given the same value, so the two sides of a ratio run equally
// long.
constexpr auto kRound = std::chrono::seconds(3);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Dials and handshakes one connection after another until kRound has passed, and returns completed
// handshakes per second. Failed attempts add nothing to the count, but the time they took stays in
// the divisor and lowers the rate.
double OurHandshakes(uint16_t port) {
  auto cfg = std::make_shared<utls::Config>();
  cfg->insecure_skip_verify = true;
  cfg->min_version = utls::VersionTLS13;
  // Matches the only group s_server is started with, so the first key share is usable and no extra
  // round trip for a retry enters the figure.
  cfg->curve_preferences = {utls::X25519};
  long count = 0, failed = 0;
  auto start = Clock::now();
  RunUntilComplete([&]() -> awaitable<void> {
    auto until = Clock::now() + kRound;
    while (Clock::now() < until) {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      if (!raw) {
        failed++;
        continue;
      }
      auto c = utls::NewConn(*raw, cfg, std::nullopt);
      auto h = co_await c->Handshake();
      // The state is looked at only after a successful handshake. One that ended on another suite
      // counts as failed, since it would not be comparable with the reference.
      if (!h || c->State().cipher_suite != utls::TLS_AES_128_GCM_SHA256) {
        // The reason is printed only if nothing has failed before, which keeps a server that is
        // down from flooding stderr; the total follows after the loop.
        if (!h && failed == 0) std::fprintf(stderr, "handshake: %s\n", h.error().Message().c_str());
        failed++;
      } else {
        count++;
      }
      (void)c->Close();
    }
  });
  // Taken after the loop, so a last handshake that runs past the deadline is counted along with
  // its time.
  double secs = Seconds(Clock::now() - start);
  if (failed) std::fprintf(stderr, "our client: %ld failed handshakes\n", failed);
  return count / secs;
}

// A connection that takes every write and reads nothing.
class Sink final : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bytes += b.size();
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  size_t bytes = 0;
};

constexpr size_t kChunk = 256 * 1024;

// Plaintext MB/s through our record layer.
double OurRecords() {
  auto sink = std::make_shared<Sink>();
  utls::TLSRecordLayer rl(sink);
  // A traffic secret for a SHA-256 suite is 32 bytes long. Its content is arbitrary, because
  // nothing decrypts these records.
  std::vector<uint8_t> secret(32, 5);
  (void)rl.SetWriteSecret(utls::Level::kApplication, utls::TLS_AES_128_GCM_SHA256, secret);
  std::vector<uint8_t> data(kChunk, 0x42);
  size_t total = 0;
  auto start = Clock::now();
  RunUntilComplete([&]() -> awaitable<void> {
    auto until = Clock::now() + kRound;
    while (Clock::now() < until) {
      // The clock is read once per 16 writes of 256 KiB, that is every 4 MiB, so its cost hardly
      // shows. OpenSSLRecords uses the same batch.
      for (int i = 0; i < 16; i++) {
        auto w = co_await rl.WriteApplication(data);
        if (w) total += *w;
      }
    }
  });
  return total / Seconds(Clock::now() - start) / 1e6;
}

// The same through libssl, after an in-memory TLS 1.3 handshake.
double OpenSSLRecords(const TestCert& leaf) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // The server's minimum forces TLS 1.3 and the client's list leaves one suite, so together they
  // fix what is negotiated.
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(cctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_use_certificate(sctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(sctx, leaf.key.get());
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem()), *s_in = BIO_new(BIO_s_mem()),
      *s_out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to the SSL object. SSL_free releases them later, so they must not
  // be freed separately.
  SSL_set_bio(c, c_in, c_out);
  SSL_set_bio(s, s_in, s_out);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  // Carries pending bytes from one side's output to the other's input; an empty memory BIO makes
  // BIO_read return a value below 1, which ends the loop.
  auto move = [](BIO* from, BIO* to) {
    char buf[16384];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
  };
  // Two passes normally suffice: the first carries the ClientHello and the server's flight, the
  // second the client's Finished. The cap ends the loop if the handshake cannot complete.
  for (int i = 0; i < 10 && (!SSL_is_init_finished(c) || !SSL_is_init_finished(s)); i++) {
    SSL_do_handshake(c);
    move(c_out, s_in);
    SSL_do_handshake(s);
    move(s_out, c_in);
  }
  std::vector<uint8_t> data(kChunk, 0x42);
  size_t total = 0;
  auto start = Clock::now();
  auto until = start + kRound;
  while (Clock::now() < until) {
    for (int i = 0; i < 16; i++) {
      size_t done = 0;
      while (done < data.size()) {
        // 16384 bytes is the largest plaintext of one TLS record, so each call seals one record
        // and a 256 KiB chunk takes 16 calls.
        int n = SSL_write(c, data.data() + done, int(std::min<size_t>(16384, data.size() - done)));
        if (n <= 0) break;
        done += n;
      }
      // Only bytes that SSL_write accepted are added. If none ever are, the result is 0, which
      // main treats as a missing reference.
      total += done;
      (void)BIO_reset(c_out);
    }
  }
  double mbs = total / Seconds(Clock::now() - start) / 1e6;
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return mbs;
}

}  // namespace

int main() {
  TempDir dir;
  auto server = zup::bench::StartSServer(dir, {"-groups", "X25519", "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
  if (!server.peer) return 1;
  const uint16_t port = server.port;
  // Refers into server, which must therefore outlive the record rounds that use this certificate.
  const TestCert& leaf = server.leaf;
  zup::bench::RatioRounds records("own_tls_vs_openssl_records"), handshakes("own_tls_vs_openssl_handshakes");
  bool failed = false;
  zup::bench::Alternate([&] { return OurHandshakes(port); },
                        [&] { return zup::bench::STimeHandshakeRate(port, kRound, dir.path() + "/s_time.log"); },
                        [&](double ours, double theirs) {
                          // Guards the division below. A single round without a reference figure
                          // makes the whole run exit with 1, before either median is printed.
                          if (theirs <= 0) {
                            failed = true;
                            return;
                          }
                          handshakes.Add(ours / theirs, "own %.0f handshakes/s, openssl s_time %.0f handshakes/s", ours,
                                         theirs);
                        });
  zup::bench::Alternate([&] { return OurRecords(); }, [&] { return OpenSSLRecords(leaf); },
                        [&](double ours, double theirs) {
                          if (theirs <= 0) {
                            failed = true;
                            return;
                          }
                          records.Add(ours / theirs, "records own %.0f MB/s, libssl %.0f MB/s", ours, theirs);
                        });
  if (failed) {
    std::fprintf(stderr, "no reference figure\n");
    return 1;
  }
  records.PrintMedian();
  handshakes.PrintMedian();
  return 0;
}
