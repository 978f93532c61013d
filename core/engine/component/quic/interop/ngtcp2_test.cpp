// The QUIC client against ngtcp2's GnuTLS server (gtlsserver from ngtcp2-server), fetched
// with the test's minimal HTTP/3 GET: small and large files with their SHA-256, 100 requests
// on parallel streams, Retry, and the same through a lossy, reordering PacketConn.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/interop/h3_test.h"
#include "core/engine/component/quic/interop/lossy_test.h"
#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic {
namespace ngtcp2_interop {

using namespace std::chrono_literals;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;

// Runs the QUIC client over loopback UDP against a separate server process and judges the
// transfers by size and SHA-256. A test gives the Server its files, starts it and lists the paths;
// FetchAll dials, runs one task per path on a shared connection and puts the results back into the
// caller's list, which ExpectFetched compares with the server's own copies. The resumption and
// refusal tests dial for themselves, because they need their own TLS settings. Statistics are
// taken before the connection closes, so a test can also prove that a Retry or a loss really
// happened.
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out(32);
  unsigned n = 32;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

using Server = udppeer::Ngtcp2Server;

// Each call builds a new object, so a test may change the protocols or add a session cache without
// touching another test. Certificate checks are off, and "h3" is the ALPN name the server must
// agree to.
std::shared_ptr<tls::utls::Config> TLS() {
  auto c = std::make_shared<tls::utls::Config>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;
  c->next_protos = {"h3"};
  return c;
}

struct Fetch {
  std::string path;
  // Starts as an error, so a path that was never fetched fails in ExpectFetched with "not run"
  // instead of passing for an empty response.
  Result<h3test::Response> got = NewError("not run");
};

// Dials, opens the HTTP/3 session and fetches each path on its own stream, all at once.
void FetchAll(uint16_t port, std::vector<Fetch>& fetches, std::function<PacketConnPtr(PacketConnPtr)> wrap = nullptr,
              Connection::Stats* stats = nullptr, Config cfg = {}) {
  ASSERT_TRUE(RunFor(300s, [&]() -> awaitable<void> {
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(udp);
    if (!udp) co_return;
    PacketConnPtr pc = *udp;
    if (wrap) pc = wrap(pc);
    NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
    // The dial has its own 20 s limit within the run's 300 s, so a silent server shows up as a
    // dial error with a message.
    auto c = co_await Dial(WithTimeout(Context(), 20s).first, pc, remote, TLS(), cfg, std::nullopt, true);
    // EXPECT with co_return, here and below: the ASSERT macros use a plain return, which a
    // coroutine may not contain.
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    EXPECT_EQ((*c)->TLSState().negotiated_protocol, "h3");
    h3test::Session session;
    auto s = co_await h3test::OpenSession(**c, &session);
    EXPECT_TRUE(s);
    // The fetches hold their own state and the connection, so a run cancelled for overrunning
    // leaves them nothing freed to touch; the connection closes as the run unwinds.
    struct Jobs {
      // A copy of the caller's list. Tasks write only here, and the caller's entries change once
      // all of them are done.
      std::vector<Fetch> fetches;
      size_t left = 0;
      WaitQueue done;
    };
    struct CloseOnUnwind {
      ConnectionPtr conn;
      // Runs after the ordinary close below as well, hence the ignored result.
      ~CloseOnUnwind() { (void)conn->CloseWithError(0, ""); }
    } guard{*c};
    auto jobs = std::make_shared<Jobs>();
    jobs->fetches = fetches;
    jobs->left = fetches.size();
    for (size_t i = 0; i < jobs->fetches.size(); i++) {
      // The lambda captures nothing and takes all it needs as parameters. Those are copied into
      // the coroutine's frame, while captures would die with the lambda object at the end of this
      // loop turn, with the task still running.
      auto task = [](ConnectionPtr conn, std::shared_ptr<Jobs> jobs, size_t i) -> awaitable<void> {
        auto got = co_await h3test::Get(*conn, "localhost", jobs->fetches[i].path);
        jobs->fetches[i].got = std::move(got);
        // Counted down after the result is stored, and for a failed fetch too, so the waiting loop
        // ends whatever the outcome.
        if (--jobs->left == 0) jobs->done.NotifyAll();
      };
      Spawn(task(*c, jobs, i));
    }
    while (jobs->left > 0) (void)co_await jobs->done.Wait();
    // No task uses the list once left is 0, so it can be moved out.
    fetches = std::move(jobs->fetches);
    if (stats) *stats = (*c)->GetStats();
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
  }));
}

void ExpectFetched(const Server& srv, const std::vector<Fetch>& fetches) {
  for (const auto& f : fetches) {
    // ASSERT leaves only this helper, at the first failed fetch; reading the response after an
    // error would be invalid.
    ASSERT_TRUE(f.got) << f.path << ": " << f.got.error().Message();
    EXPECT_EQ(f.got->status, 200) << f.path;
    // The request path has a leading slash and the file name has none: "/small" looks up "small".
    const auto& want = srv.files.at(f.path.substr(1));
    EXPECT_EQ(f.got->size, want.size()) << f.path;
    EXPECT_EQ(f.got->sha256, Sha256(want)) << f.path;
  }
}

TEST(QuicNgtcp2, SmallAndLargeFiles) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Server srv;
  srv.AddFile("small", 1000);
  srv.AddFile("big", 64 << 20);
  ZUP_NEED_PEER(srv.Start(), srv.why);
  std::vector<Fetch> fetches = {{"/small"}, {"/big"}};
  FetchAll(srv.port, fetches);
  ExpectFetched(srv, fetches);
}

TEST(QuicNgtcp2, UploadAndResumption) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Server srv;
  srv.AddFile("small", 3000);
  ZUP_NEED_PEER(srv.Start(), srv.why);
  auto tls = TLS();
  // The cache belongs to the one config that both rounds use; with a config for each round the
  // second would find no ticket to resume with.
  tls->client_session_cache = std::make_shared<tls::utls::ClientSessionCache>();
  ASSERT_TRUE(RunFor(300s, [&]() -> awaitable<void> {
    for (int round = 0; round < 2; round++) {
      auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(udp);
      if (!udp) co_return;
      NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), srv.port));
      auto c = co_await Dial(WithTimeout(Context(), 20s).first, *udp, remote, tls, {}, std::nullopt, true);
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      // The second connection resumes with the ticket the first got in 1-RTT CRYPTO frames.
      EXPECT_EQ((*c)->TLSState().did_resume, round == 1) << round;
      h3test::Session session;
      EXPECT_TRUE(co_await h3test::OpenSession(**c, &session));
      // 64 MiB up in a POST body: the server reads it all before it answers.
      auto r = co_await h3test::Get(**c, "localhost", "/small", true, round == 0 ? (64 << 20) : 0);
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->sha256, Sha256(srv.files["small"]));
      }
      // Polls up to 50 times, 20 ms apart, so about a second. This has to come before the close,
      // since a ticket still on its way then would be lost and the second round could not resume.
      if (round == 0) {
        // The ticket comes after the handshake; give it a moment to arrive.
        for (int i = 0; i < 50 && !tls->client_session_cache->Get("localhost"); i++) co_await SleepFor(20ms);
        EXPECT_TRUE(tls->client_session_cache->Get("localhost")) << "a ticket was cached";
      }
      (void)(*c)->CloseWithError(0, "");
      co_await (*c)->Done();
    }
  }));
}

TEST(QuicNgtcp2, RefusedHandshakeIsACryptoError) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Server srv;
  ZUP_NEED_PEER(srv.Start(), srv.why);
  auto tls = TLS();
  tls->next_protos = {"zup-none"};  // the server speaks h3 only
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(udp);
    if (!udp) co_return;
    NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), srv.port));
    auto c = co_await Dial(WithTimeout(Context(), 20s).first, *udp, remote, tls, {}, std::nullopt, true);
    EXPECT_FALSE(c);
    if (c) co_return;
    const auto* t = As<TransportError>(c.error());
    EXPECT_NE(t, nullptr) << c.error().Message();
    if (!t) co_return;
    // The alert must come from the server: a failure raised by our own TLS side would not be
    // marked remote.
    EXPECT_TRUE(t->remote) << c.error().Message();
    // Alert 120 is no_application_protocol; 0x100 + 120 = 376, which is the 0x178 in the text
    // below.
    EXPECT_EQ(t->code, code::kCryptoError + 120) << c.error().Message();
    // rfind from position 0 is a prefix test, so the wording after "(remote)" may vary.
    EXPECT_EQ(c.error().Message().rfind("CRYPTO_ERROR 0x178 (remote)", 0), 0u) << c.error().Message();
  }));
}

TEST(QuicNgtcp2, HundredStreams) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Server srv;
  std::vector<Fetch> fetches;
  for (int i = 0; i < 100; i++) {
    // 671088 bytes each, so the hundred files together come to just under 64 MiB.
    srv.AddFile("f" + std::to_string(i), (64 << 20) / 100);
    fetches.push_back({"/f" + std::to_string(i)});
  }
  ZUP_NEED_PEER(srv.Start(), srv.why);
  // Get opens its stream without waiting for room, so a server limit below the number open at once
  // would surface as a failed fetch.
  FetchAll(srv.port, fetches);
  ExpectFetched(srv, fetches);
}

TEST(QuicNgtcp2, Retry) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Server srv;
  srv.AddFile("small", 5000);
  ZUP_NEED_PEER(srv.Start({"-V"}), srv.why);
  std::vector<Fetch> fetches = {{"/small"}};
  Connection::Stats stats;
  FetchAll(srv.port, fetches, nullptr, &stats);
  ExpectFetched(srv, fetches);
  // The fetch succeeds with or without a Retry, so only this shows that the -V option had its
  // effect.
  EXPECT_TRUE(stats.retried);
}

TEST(QuicNgtcp2, LossyReorderingPath) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Server srv;
  srv.AddFile("big", 64 << 20);
  ZUP_NEED_PEER(srv.Start(), srv.why);
  std::vector<Fetch> fetches = {{"/big"}};
  Connection::Stats stats;
  // A roll from 0 to 99 decides for each datagram read: 0 to 4 drops it, 5 to 9 holds it back
  // behind the next one if none is held already. Writes are dropped at the same 5 percent but not
  // reordered.
  FetchAll(srv.port, fetches, [](PacketConnPtr pc) { return lossytest::Wrap(pc, 5, 5); }, &stats);
  ExpectFetched(srv, fetches);
  // The matching hash shows that the data was repaired, and this count that there was something to
  // repair.
  EXPECT_GT(stats.packets_lost, 0u);
}

}  // namespace ngtcp2_interop
}  // namespace engine::component::quic
