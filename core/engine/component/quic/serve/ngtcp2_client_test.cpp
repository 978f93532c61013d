// Our QUIC server against ngtcp2's GnuTLS client (gtlsclient from ngtcp2-client): a test-side
// HTTP/3 responder on the accepted connections serves one body for every request and hashes
// every request body; the client downloads into a folder and the test compares SHA-256 sums.
// Large transfers both ways, 100 requests on parallel streams, a lossy path, an unknown
// first version, key updates, P-384 offered first, a share we do not take (HelloRetryRequest),
// the client moving to another port mid-transfer, an RSA certificate, and 0-RTT from a kept
// session.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/interop/h3_server_test.h"
#include "core/engine/component/quic/serve/child_process_test.h"
#include "core/engine/component/quic/serve/restart_test.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic::ngtcp2_clients {

using namespace std::chrono_literals;
namespace utls = tls::utls;
using zup::interop::dialer::TempDir;

std::vector<uint8_t> Digest(std::span<const uint8_t> d) {
  std::vector<uint8_t> out(32);
  unsigned n = 32;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> d(n);
  RAND_bytes(d.data(), int(d.size()));
  return d;
}

const zup::interop::dialer::TestCert& ServerCert() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr));
  return *c;
}

std::shared_ptr<EVP_PKEY> RSAKey() {
  static const std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  return key;
}

std::shared_ptr<utls::ServerConfig> H3TLS() { return utls::testing::ServerConfigFor(ServerCert(), {"h3"}); }

// gtlsclient as a child process with its output in a log.
using Ngtcp2Client = serve_test::ChildProcess;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Run {
  int exit = -2;
  std::vector<uint8_t> downloaded;
  std::shared_ptr<h3test::Responder> responder = std::make_shared<h3test::Responder>();
  Listener::Stats listener;
  Connection::Stats conn;  // the last connection accepted
  std::string log;
  std::string token_file;  // what the client kept with --token-file
  std::vector<tls::stdtls::Cert> peer_certificates;  // the last accepted client's chain
  Error close_reason;  // the last accepted connection's, when the client ended
};

// One gtlsclient run against a fresh listener: `extra` options before the address ("{dir}"
// in them is the run's folder), the body served, and an upload (-d) whose SHA-256 must reach
// the responder. exit_on_close false: the client stays after its streams until the
// connection ends, and the end of ours is awaited (30 s at most) before its reason is read.
Run Fetch(const std::vector<std::string>& extra, size_t body, size_t requests, std::vector<uint8_t>* upload = nullptr,
          ListenerConfig lc = {}, std::shared_ptr<utls::ServerConfig> server_tls = nullptr, bool exit_on_close = true) {
  Run run;
  TempDir dir;
  run.responder->body = Random(body);
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  if (!u) return run;
  auto ln = ListenEarly(*u, server_tls ? server_tls : H3TLS(), std::move(lc));
  EXPECT_TRUE(ln) << (ln ? "" : ln.error().Message());
  if (!ln) return run;
  const std::string port = std::to_string((*u)->LocalAddr().AddrPortValue().Port());
  std::vector<std::string> argv = {"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                   "--download", dir.path(), "-n", std::to_string(requests)};
  if (exit_on_close) argv.push_back("--exit-on-all-streams-close");
  if (upload) argv.insert(argv.end(), {"-d", dir.Write("upload", std::string(upload->begin(), upload->end()))});
  for (std::string a : extra) {
    if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir.path());
    argv.push_back(a);
  }
  argv.insert(argv.end(), {"127.0.0.1", port, "https://127.0.0.1:" + port + "/f"});
  const std::string log = dir.path() + "/client.log";
  EXPECT_TRUE(RunFor(600s, [&]() -> awaitable<void> {
    Spawn(h3test::ServeH3(*ln, run.responder));
    Ngtcp2Client client(argv, log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    run.exit = co_await client.Exit();
    run.listener = (*ln)->GetStats();
    if (!run.responder->conns.empty()) {
      for (int i = 0; !exit_on_close && i < 3000 && !run.responder->conns.back()->CloseReason(); i++) co_await SleepFor(10ms);
      run.close_reason = run.responder->conns.back()->CloseReason();
      run.conn = run.responder->conns.back()->GetStats();
      run.peer_certificates = run.responder->conns.back()->TLSState().peer_certificates;
    }
    for (auto& c : run.responder->conns) (void)c->CloseWithError(0, "");
    (void)(*ln)->Close();
  }));
  (void)(*u)->Close();
  run.downloaded = ReadFile(dir.path() + "/f");
  const auto token = ReadFile(dir.path() + "/token");
  run.token_file.assign(token.begin(), token.end());
  run.log = zup::interop::dialer::LogTail(log);
  return run;
}

TEST(QuicServerNgtcp2, Transfers) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t body, upload, requests;
    uint64_t version_negotiations;
    bool key_updates;
    bool migrates = false;
    bool rsa_certificate = false;
  };
  const Case cases[] = {
      {"64 MiB each way", {}, 64 << 20, 64 << 20, 1, 0, false},
      {"100 requests on parallel streams", {}, 256 << 10, 0, 100, 0, false},
      {"5 % loss each way", {"-t", "0.05", "-r", "0.05"}, 16 << 20, 4 << 20, 1, 0, false},
      {"an unknown version first", {"-v", "0x1a2a3a4a", "--preferred-versions", "v1"}, 1 << 20, 0, 1, 1, false},
      {"the client's key updates", {"--key-update", "20ms"}, 32 << 20, 0, 1, 0, true},
      {"P-384 offered before P-256", {"--groups", "-GROUP-ALL:+GROUP-SECP384R1:+GROUP-SECP256R1"}, 1 << 20, 0, 1, 0, false},
      // A share of P-521, which we do not take: a HelloRetryRequest for P-256.
      {"a HelloRetryRequest", {"--groups", "-GROUP-ALL:+GROUP-SECP521R1:+GROUP-SECP256R1"}, 1 << 20, 0, 1, 0, false},
      // The client's port changes 200 ms in, well before 64 MiB are up (it moves with what it
      // sends: a client that only receives sends nothing from its new port).
      {"a NAT rebinding", {"--change-local-addr", "200ms", "--nat-rebinding"}, 1 << 20, 64 << 20, 1, 0, false, true},
      // The same with one of the IDs we issued, after the client's own path validation.
      {"a new local address", {"--change-local-addr", "200ms"}, 1 << 20, 64 << 20, 1, 0, false, true},
      // Our RSA signature is made off the loop: the flight goes out in two parts.
      {"an RSA certificate", {}, 4 << 20, 1 << 20, 1, 0, false, false, true},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> up = Random(tc.upload);
    std::shared_ptr<utls::ServerConfig> server_tls;
    if (tc.rsa_certificate) server_tls = utls::testing::ServerConfigForKey(RSAKey(), {"h3"});
    auto run = Fetch(tc.extra, tc.body, tc.requests, tc.upload ? &up : nullptr, {}, server_tls);
    EXPECT_EQ(run.exit, 0) << tc.name << "\n" << run.log;
    EXPECT_EQ(run.responder->requests, tc.requests) << tc.name << "\n" << run.log;
    EXPECT_EQ(run.responder->answered, tc.requests) << tc.name;
    EXPECT_EQ(run.downloaded.size(), tc.body) << tc.name;
    EXPECT_TRUE(Digest(run.downloaded) == Digest(run.responder->body)) << tc.name;
    if (tc.upload) {
      ASSERT_EQ(run.responder->uploads.size(), 1u) << tc.name;
      EXPECT_TRUE(run.responder->uploads[0] == Digest(up)) << tc.name;
    } else {
      EXPECT_TRUE(run.responder->uploads.empty()) << tc.name;
    }
    EXPECT_EQ(run.listener.accepted, 1u) << tc.name;
    EXPECT_EQ(run.listener.version_negotiations, tc.version_negotiations) << tc.name;
    if (tc.key_updates) {
      EXPECT_GE(run.conn.key_updates_received, 1u) << tc.name;
    }
    if (tc.migrates) {
      EXPECT_EQ(run.conn.migrations, 1u) << tc.name;
      EXPECT_EQ(run.conn.paths_validated, 1u) << tc.name;
    }
  }
}

// A listener that sends a Retry to every client without a token: the client comes again with
// the Retry's token and is let in, and keeps the NEW_TOKEN token that follows the handshake
// in its file. (ngtcp2-client 0.12 cannot read that file back, "Could not read token", so
// the token's later use is tested with our own client.)
TEST(QuicServerNgtcp2, RetryAndNewToken) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  ListenerConfig lc;
  lc.retry = true;
  auto run = Fetch({"--token-file", "{dir}/token"}, 64 << 10, 1, nullptr, lc);
  EXPECT_EQ(run.exit, 0) << run.log;
  EXPECT_EQ(run.responder->answered, 1u) << run.log;
  EXPECT_TRUE(Digest(run.downloaded) == Digest(run.responder->body));
  EXPECT_EQ(run.listener.retries, 1u);
  EXPECT_EQ(run.listener.retry_tokens_used, 1u);
  EXPECT_EQ(run.listener.accepted, 1u);
  EXPECT_NE(run.token_file.find("BEGIN QUIC TOKEN"), std::string::npos) << run.token_file;
}

// After its download the client stays without sending anything: both ends close by the idle
// time-out (ours of 1 s, the shorter), and the client ends well.
TEST(QuicServerNgtcp2, IdleClose) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  ListenerConfig lc;
  lc.conn.max_idle_timeout = 1s;
  auto run = Fetch({"--timeout", "30s"}, 64 << 10, 1, nullptr, lc, nullptr, false);
  EXPECT_EQ(run.exit, 0) << run.log;
  EXPECT_EQ(run.responder->answered, 1u) << run.log;
  EXPECT_TRUE(Digest(run.downloaded) == Digest(run.responder->body));
  EXPECT_NE(As<IdleTimeoutError>(run.close_reason), nullptr) << run.close_reason.Message();
}

// Our server goes away in the middle of the client's upload (its socket closed without a
// word) and starts again on the same port with the same stateless-reset key: the client's
// next packets draw resets, and it ends at once rather than after its idle time-out of 60 s.
TEST(QuicServerNgtcp2, StatelessResetAfterARestart) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  TempDir dir;
  ListenerConfig lc;
  lc.stateless_reset_key.assign(32, 0x3c);
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u);
  const auto addr = (*u)->LocalAddr().AddrPortValue();
  auto ln = ListenEarly(*u, H3TLS(), lc);
  ASSERT_TRUE(ln) << (ln ? "" : ln.error().Message());
  auto responder = std::make_shared<h3test::Responder>();
  responder->body = Random(1024);
  const std::string port = std::to_string(addr.Port());
  const auto upload = Random(256 << 20);
  const std::string log = dir.path() + "/client.log";
  std::vector<std::string> argv = {"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                   "--timeout", "60s", "-d", dir.Write("upload", std::string(upload.begin(), upload.end())),
                                   "127.0.0.1", port, "https://127.0.0.1:" + port + "/f"};
  int exit = -2;
  uint64_t received_before = 0;
  Listener::Stats second;
  std::chrono::steady_clock::duration after_restart{};
  ASSERT_TRUE(RunFor(300s, [&]() -> awaitable<void> {
    Spawn(h3test::ServeH3(*ln, responder));
    Ngtcp2Client client(argv, log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    // A thousand packets of the upload in, far from its end.
    for (int i = 0; i < 6000; i++) {
      if (!responder->conns.empty() && responder->conns.back()->GetStats().packets_received > 1000) break;
      co_await SleepFor(10ms);
    }
    if (!responder->conns.empty()) received_before = responder->conns.back()->GetStats().packets_received;
    EXPECT_GT(received_before, 1000u) << zup::interop::dialer::LogTail(log);
    (void)(*ln)->Close();
    (void)(*u)->Close();
    auto u2 = co_await serve_test::RebindOnceEnded(&responder->conns, addr);
    responder->conns.clear();
    responder->controls.clear();
    EXPECT_TRUE(u2) << (u2 ? "" : u2.error().Message());
    if (!u2) co_return;
    auto ln2 = ListenEarly(*u2, H3TLS(), lc);
    EXPECT_TRUE(ln2);
    if (!ln2) co_return;
    const auto restarted = std::chrono::steady_clock::now();
    exit = co_await client.Exit();
    after_restart = std::chrono::steady_clock::now() - restarted;
    second = (*ln2)->GetStats();
    (void)(*ln2)->Close();
    (void)(*u2)->Close();
  }));
  const std::string out = zup::interop::dialer::LogTail(log);
  EXPECT_GE(second.stateless_resets, 1u) << out;
  EXPECT_EQ(second.handshakes_started, 0u);
  EXPECT_LT(after_restart, 45s) << "the client waited for its idle time-out\n" << out;
  EXPECT_TRUE(responder->uploads.empty()) << "the upload could not have ended";
  std::printf("client exit %d after the restart, %lld ms; %llu resets\n", exit,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(after_restart).count(),
              (unsigned long long)second.stateless_resets);
}

// gtlsclient's own certificate (--key/--cert) under a policy that requires and verifies one:
// with a chain our roots reach it is let in and its leaf is what the connection tells;
// with none, or with a stranger's, it is refused and nothing is accepted.
TEST(QuicServerNgtcp2, ClientCertificates) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  namespace pki = zup::interop::dialer;
  const auto ca = pki::MakeCA("client authority");
  const auto good = pki::MakeCert({.common_name = "client one", .client_usage = true}, &ca);
  const auto stranger = pki::MakeCert({.common_name = "stranger", .client_usage = true}, nullptr);
  TempDir files;
  struct Case {
    const char* name;
    const pki::TestCert* cert;
    bool accepted;
  };
  const Case cases[] = {
      {"a chain our roots reach", &good, true},
      {"no chain", nullptr, false},
      {"a stranger's chain", &stranger, false},
  };
  for (const auto& tc : cases) {
    auto server_tls = H3TLS();
    server_tls->client_auth = tls::stdtls::ClientAuthType::RequireAndVerifyClientCert;
    server_tls->client_cas = std::make_shared<tls::stdtls::CertPool>();
    server_tls->client_cas->AddCert(ca.cert);
    std::vector<std::string> extra;
    if (tc.cert) {
      extra = {"--key", files.Write("client" + std::to_string(&tc - cases) + ".key", tc.cert->key_pem), "--cert",
               files.Write("client" + std::to_string(&tc - cases) + ".crt", tc.cert->cert_pem)};
    }
    auto run = Fetch(extra, 64 << 10, 1, nullptr, {}, server_tls);
    if (tc.accepted) {
      EXPECT_EQ(run.exit, 0) << tc.name << "\n" << run.log;
      EXPECT_EQ(run.responder->answered, 1u) << tc.name;
      EXPECT_TRUE(Digest(run.downloaded) == Digest(run.responder->body)) << tc.name;
      ASSERT_FALSE(run.peer_certificates.empty()) << tc.name;
      EXPECT_TRUE(run.peer_certificates[0] == tc.cert->cert) << tc.name;
    } else {
      EXPECT_EQ(run.listener.accepted, 0u) << tc.name << "\n" << run.log;
      EXPECT_EQ(run.responder->answered, 0u) << tc.name;
      EXPECT_EQ(run.listener.handshakes_failed, 1u) << tc.name << "\n" << run.log;
    }
  }
}

// gtlsclient keeps our ticket and transport parameters in files: the next run sends its
// request in 0-RTT and we take it. The first run's files once more: the ticket resumes, but
// its early data was taken already, so the request goes again in 1-RTT and is answered.
TEST(QuicServerNgtcp2, ZeroRTTFromAKeptSession) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  TempDir dir;
  auto responder = std::make_shared<h3test::Responder>();
  responder->body = Random(256 << 10);
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u);
  ListenerConfig lc;
  lc.conn.early_data = true;
  auto ln = ListenEarly(*u, H3TLS(), lc);
  ASSERT_TRUE(ln) << (ln ? "" : ln.error().Message());
  const std::string port = std::to_string((*u)->LocalAddr().AddrPortValue().Port());
  const std::string session = dir.path() + "/session", tp = dir.path() + "/tp";
  auto argv = [&](int run) {
    return std::vector<std::string>{"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                    "--exit-on-all-streams-close", "--download", dir.path(), "--session-file", session,
                                    "--tp-file", tp, "127.0.0.1", port, "https://127.0.0.1:" + port + "/f" + std::to_string(run)};
  };
  auto copy = [](const std::string& from, const std::string& to) {
    const auto d = ReadFile(from);
    std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    return d.size();
  };
  struct Step {
    int exit = -2;
    Listener::Stats st;
    std::string log;
  };
  Step steps[3];
  ASSERT_TRUE(RunFor(300s, [&]() -> awaitable<void> {
    Spawn(h3test::ServeH3(*ln, responder));
    for (int i = 0; i < 3; i++) {
      if (i == 1) {
        EXPECT_GT(copy(session, session + ".first"), 0u) << "gtlsclient kept our ticket";
        EXPECT_GT(copy(tp, tp + ".first"), 0u) << "gtlsclient kept our transport parameters";
      }
      if (i == 2) {
        copy(session + ".first", session);
        copy(tp + ".first", tp);
      }
      const std::string log = dir.path() + "/client" + std::to_string(i) + ".log";
      Ngtcp2Client client(argv(i), log);
      EXPECT_TRUE(client.Started());
      if (!client.Started()) co_return;
      steps[i].exit = co_await client.Exit();
      steps[i].st = (*ln)->GetStats();
      steps[i].log = zup::interop::dialer::LogTail(log);
    }
    for (auto& c : responder->conns) (void)c->CloseWithError(0, "");
    (void)(*ln)->Close();
  }));
  (void)(*u)->Close();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(steps[i].exit, 0) << i << "\n" << steps[i].log;
    EXPECT_TRUE(Digest(ReadFile(dir.path() + "/f" + std::to_string(i))) == Digest(responder->body)) << i;
  }
  EXPECT_EQ(steps[0].st.early_accepted, 0u);
  EXPECT_EQ(steps[1].st.early_accepted, 1u) << steps[1].log;
  EXPECT_EQ(steps[2].st.early_accepted, 1u);
  EXPECT_EQ(steps[2].st.early_refused, 1u) << steps[2].log;
  EXPECT_EQ(responder->answered, 3u);
}

}  // namespace engine::component::quic::ngtcp2_clients
