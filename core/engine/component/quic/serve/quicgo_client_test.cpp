// Our QUIC server against quic-go's client (the harness with -dial, interop/quicpeer/client.go):
// transfers compared by SHA-256 on one stream (large enough to cross quic-go's own key
// updates), on 100 and on 1000 streams, over a path that loses 5 % each way, datagrams
// echoed, a Retry and then none for the NEW_TOKEN token, requests in 0-RTT taken with each
// new ticket, the idle close, and a stateless reset once our server restarts on the port with
// the same key.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/interop/lossy_test.h"
#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "core/engine/component/quic/serve/child_process_test.h"
#include "core/engine/component/quic/serve/restart_test.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic::quicgo_clients {
namespace {

using namespace std::chrono_literals;
namespace utls = tls::utls;
using zup::interop::dialer::TempDir;

const zup::interop::dialer::TestCert& GoLeaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr));
  return *c;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Echoes every stream and every datagram of each connection accepted; counts them.
struct EchoServer {
  std::vector<ConnectionPtr> conns;
  uint64_t streams = 0;
};

awaitable<void> ServeEcho(ListenerPtr ln, std::shared_ptr<EchoServer> es) {
  for (;;) {
    auto c = co_await ln->Accept(Context());
    if (!c) co_return;
    es->conns.push_back(*c);
    Spawn([](ConnectionPtr c) -> awaitable<void> {
      for (;;) {
        auto d = co_await c->ReceiveDatagram(Context());
        if (!d) co_return;
        (void)c->SendDatagram(*d);
      }
    }(*c));
    Spawn([](ConnectionPtr c, std::shared_ptr<EchoServer> es) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->AcceptStream(Context());
        if (!s) co_return;
        es->streams++;
        Spawn([](StreamPtr s) -> awaitable<void> {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto r = co_await s->Read(buf);
            if (!r) break;
            size_t off = 0;
            while (off < *r) {
              auto w = co_await s->Write(std::span(buf).subspan(off, *r - off));
              if (!w) co_return;
              off += *w;
            }
          }
          (void)s->CloseWrite();
        }(*s));
      }
    }(*c, es));
  }
}

struct GoRun {
  int exit = -2;
  std::string out;
  Listener::Stats listener;
  std::vector<Connection::Stats> conns;
  std::vector<Error> close_reasons;  // of the accepted connections, when the harness ended
  uint64_t streams = 0;               // the client's streams our side accepted
};

ListenerConfig GoListenerConfig() {
  ListenerConfig lc;
  lc.conn.max_incoming_streams = 1000;
  lc.conn.max_datagram_frame_size = 1200;
  lc.conn.early_data = true;
  return lc;
}

// One harness run as a client against a fresh listener (with the test certificate unless
// given another configuration), on a socket that drops loss_percent of the datagrams each way
// when set; await_close: the accepted connections' ends are awaited (30 s at most) before
// their reasons are read.
GoRun RunGo(std::vector<std::string> job, std::shared_ptr<utls::ServerConfig> server_tls = nullptr,
            ListenerConfig lc = GoListenerConfig(), int loss_percent = 0, bool await_close = false) {
  GoRun run;
  const std::string peer = udppeer::PeerPath();
  EXPECT_FALSE(peer.empty() || access(peer.c_str(), X_OK) != 0) << "the QUIC Go peer was not built (package golang-go)";
  if (peer.empty() || access(peer.c_str(), X_OK) != 0) return run;
  TempDir dir;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  if (!u) return run;
  if (!server_tls) server_tls = utls::testing::ServerConfigFor(GoLeaf(), {"h3"});
  PacketConnPtr pc = *u;
  if (loss_percent) pc = std::make_shared<lossytest::LossyPacketConn>(pc, loss_percent, 2);
  auto ln = ListenEarly(pc, server_tls, std::move(lc));
  EXPECT_TRUE(ln) << (ln ? "" : ln.error().Message());
  if (!ln) return run;
  std::vector<std::string> argv = {peer, "-dial", "127.0.0.1:" + std::to_string((*u)->LocalAddr().AddrPortValue().Port())};
  argv.insert(argv.end(), job.begin(), job.end());
  const std::string log = dir.path() + "/client.log";
  auto es = std::make_shared<EchoServer>();
  EXPECT_TRUE(RunFor(600s, [&]() -> awaitable<void> {
    Spawn(ServeEcho(*ln, es));
    serve_test::ChildProcess client(argv, log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    run.exit = co_await client.Exit();
    run.listener = (*ln)->GetStats();
    run.streams = es->streams;
    for (int i = 0; await_close && i < 3000; i++) {
      if (std::all_of(es->conns.begin(), es->conns.end(), [](const ConnectionPtr& c) { return bool(c->CloseReason()); })) break;
      co_await SleepFor(10ms);
    }
    for (auto& c : es->conns) {
      run.conns.push_back(c->GetStats());
      run.close_reasons.push_back(c->CloseReason());
      (void)c->CloseWithError(0, "");
    }
    (void)(*ln)->Close();
  }));
  (void)(*u)->Close();
  run.out = Slurp(log);
  return run;
}

TEST(QuicServerQuicGo, Transfers) {
  struct Case {
    const char* name;
    std::vector<std::string> job;
    std::string line;
    bool key_updates;
    bool rsa_certificate = false;
    int loss_percent = 0;
  };
  const Case cases[] = {
      // quic-go updates its keys every 100 000 packets: 256 MiB up crosses that.
      {"256 MiB on one stream", {"-job", "streams", "-streams", "1", "-bytes", std::to_string(256 << 20)},
       "ok streams=1 bytes=268435456", true},
      {"100 streams", {"-job", "streams", "-streams", "100", "-bytes", std::to_string(256 << 10)},
       "ok streams=100 bytes=262144", false},
      {"1000 streams", {"-job", "streams", "-streams", "1000", "-bytes", "1000"}, "ok streams=1000 bytes=1000", false},
      {"datagrams echoed", {"-job", "datagrams", "-count", "200"}, "ok datagrams=200", false},
      // Our RSA signature is made off the loop: the flight goes out in two parts.
      {"an RSA certificate", {"-job", "streams", "-streams", "4", "-bytes", std::to_string(1 << 20)},
       "ok streams=4 bytes=1048576", false, true},
      // Our socket drops 5 % of what it reads and of what it writes, and delays 2 %.
      {"16 MiB at 5 % loss each way", {"-job", "streams", "-streams", "1", "-bytes", std::to_string(16 << 20)},
       "ok streams=1 bytes=16777216", false, false, 5},
      {"100 streams at 5 % loss each way", {"-job", "streams", "-streams", "100", "-bytes", std::to_string(64 << 10)},
       "ok streams=100 bytes=65536", false, false, 5},
  };
  for (const auto& tc : cases) {
    std::shared_ptr<utls::ServerConfig> server_tls;
    if (tc.rsa_certificate) {
      server_tls = utls::testing::ServerConfigForKey(std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free), {"h3"});
    }
    auto run = RunGo(tc.job, server_tls, GoListenerConfig(), tc.loss_percent);
    EXPECT_EQ(run.exit, 0) << tc.name << "\n" << run.out;
    EXPECT_NE(run.out.find(tc.line), std::string::npos) << tc.name << "\n" << run.out;
    EXPECT_EQ(run.listener.accepted, 1u) << tc.name;
    if (tc.key_updates && !run.conns.empty()) {
      EXPECT_GE(run.conns[0].key_updates_received, 1u) << tc.name;
    }
  }
}

// The harness dials once for a ticket, then twice in 0-RTT, each time with the ticket the
// connection before left: both requests go in 0-RTT and are taken (each ticket of ours
// allows early data once; the same ticket offered again is ngtcp2's and our client's test).
TEST(QuicServerQuicGo, ZeroRTTWithEachNewTicket) {
  auto run = RunGo({"-job", "early"});
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find("ok early=1,1"), std::string::npos) << run.out;
  EXPECT_EQ(run.listener.accepted, 3u);
  EXPECT_EQ(run.listener.early_accepted, 2u);
  EXPECT_EQ(run.listener.early_refused, 0u);
}

// A NAT between the harness and our server: what the client sends goes on from one socket of
// ours, and from `switch_after` datagrams on from another (a new port for the same client);
// what the server sends to either goes back to the client.
struct Rebinder {
  PacketConnPtr front, back, moved;
  NetAddr server, client;
  uint64_t up = 0, switch_after = 0;
};

awaitable<void> RelayDown(std::shared_ptr<Rebinder> r, PacketConnPtr from) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto d = co_await from->ReadFrom(buf);
    if (!d) co_return;
    (void)co_await r->front->WriteTo(std::span<const uint8_t>(buf.data(), d->n), r->client);
  }
}

awaitable<void> RelayUp(std::shared_ptr<Rebinder> r) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto d = co_await r->front->ReadFrom(buf);
    if (!d) co_return;
    r->client = d->addr;
    if (++r->up == r->switch_after) Spawn(RelayDown(r, r->moved));
    PacketConnPtr out = r->up >= r->switch_after ? r->moved : r->back;
    (void)co_await out->WriteTo(std::span<const uint8_t>(buf.data(), d->n), r->server);
  }
}

// The client's address changes in the middle of a 64 MiB echo (a NAT rebinding: same IDs,
// another port): the server validates the new path and moves there, and every byte comes
// back.
TEST(QuicServerQuicGo, RebindingMidTransfer) {
  const std::string peer = udppeer::PeerPath();
  ASSERT_FALSE(peer.empty() || access(peer.c_str(), X_OK) != 0) << "the QUIC Go peer was not built (package golang-go)";
  TempDir dir;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u);
  auto ln = ListenEarly(*u, utls::testing::ServerConfigFor(GoLeaf(), {"h3"}), GoListenerConfig());
  ASSERT_TRUE(ln);
  auto r = std::make_shared<Rebinder>();
  for (PacketConnPtr* s : {&r->front, &r->back, &r->moved}) {
    auto l = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    *s = *l;
  }
  r->server = NetAddr("udp", (*u)->LocalAddr().AddrPortValue());
  r->switch_after = 3000;  // about 3.5 MiB up
  const std::string log = dir.path() + "/client.log";
  int exit = -2;
  std::vector<Connection::Stats> conns;
  ASSERT_TRUE(RunFor(600s, [&]() -> awaitable<void> {
    auto es = std::make_shared<EchoServer>();
    Spawn(ServeEcho(*ln, es));
    Spawn(RelayUp(r));
    Spawn(RelayDown(r, r->back));
    serve_test::ChildProcess client({peer, "-dial", "127.0.0.1:" + std::to_string(r->front->LocalAddr().AddrPortValue().Port()),
                                     "-job", "streams", "-streams", "1", "-bytes", std::to_string(64 << 20)},
                                    log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    exit = co_await client.Exit();
    for (auto& c : es->conns) {
      conns.push_back(c->GetStats());
      (void)c->CloseWithError(0, "");
    }
    (void)(*ln)->Close();
    (void)r->front->Close();
    (void)r->back->Close();
    (void)r->moved->Close();
  }));
  (void)(*u)->Close();
  const std::string out = Slurp(log);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("ok streams=1 bytes=67108864"), std::string::npos) << out;
  EXPECT_GE(r->up, r->switch_after) << "the rebinding came before the end";
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].migrations, 1u);
  EXPECT_EQ(conns[0].paths_validated, 1u);
}

// A listener that sends a Retry to every client without a token: quic-go comes again with
// the Retry's token, keeps the NEW_TOKEN token that follows the handshake, and its second
// connection, with that token, is let in at once (and gets a token of its own).
TEST(QuicServerQuicGo, RetryThenNone) {
  ListenerConfig lc = GoListenerConfig();
  lc.retry = true;
  auto run = RunGo({"-job", "tokens"}, nullptr, lc);
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find("ok tokens=2"), std::string::npos) << run.out;
  EXPECT_EQ(run.listener.accepted, 2u);
  EXPECT_EQ(run.listener.retries, 1u);
  EXPECT_EQ(run.listener.retry_tokens_used, 1u);
  EXPECT_EQ(run.listener.new_tokens_used, 1u);
}

// After one echo neither end sends anything: both close by the idle time-out (ours of 1 s,
// which the harness takes as the shorter), quic-go telling it as its IdleTimeoutError.
TEST(QuicServerQuicGo, IdleClose) {
  ListenerConfig lc = GoListenerConfig();
  lc.conn.max_idle_timeout = 1s;
  auto run = RunGo({"-job", "idle", "-idle", "30s"}, nullptr, lc, 0, true);
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find("ok idle"), std::string::npos) << run.out;
  ASSERT_EQ(run.close_reasons.size(), 1u);
  EXPECT_NE(As<IdleTimeoutError>(run.close_reasons[0]), nullptr) << run.close_reasons[0].Message();
}

// The harness offers its first ticket again after its early data was taken: the second
// connection's 0-RTT is refused (its packets dropped unread), the handshake goes on, and the
// request it sends again in 1-RTT is the only copy the application sees.
TEST(QuicServerQuicGo, SameTicketRefusedTheSecondTime) {
  auto run = RunGo({"-job", "replay"});
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find("ok replay=1,0 rejected=1"), std::string::npos) << run.out;
  EXPECT_EQ(run.listener.accepted, 3u);
  EXPECT_EQ(run.listener.early_accepted, 1u);
  EXPECT_EQ(run.listener.early_refused, 1u) << run.out;
  EXPECT_EQ(run.streams, 3u) << "one stream per connection reached the application";
}

// Our server goes away (its socket closed without a word) and starts again on the same port
// with the same stateless-reset key: the harness's next packets draw a reset, which it
// recognises as the end of its connection.
TEST(QuicServerQuicGo, StatelessResetAfterARestart) {
  const std::string peer = udppeer::PeerPath();
  ASSERT_FALSE(peer.empty() || access(peer.c_str(), X_OK) != 0) << "the QUIC Go peer was not built (package golang-go)";
  TempDir dir;
  ListenerConfig lc = GoListenerConfig();
  lc.stateless_reset_key.assign(32, 0x5a);
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u);
  const auto addr = (*u)->LocalAddr().AddrPortValue();
  auto ln = ListenEarly(*u, utls::testing::ServerConfigFor(GoLeaf(), {"h3"}), lc);
  ASSERT_TRUE(ln);
  const std::string log = dir.path() + "/client.log", go_on = dir.path() + "/restarted";
  int exit = -2;
  Listener::Stats second;
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto es = std::make_shared<EchoServer>();
    Spawn(ServeEcho(*ln, es));
    serve_test::ChildProcess client(
        {peer, "-dial", "127.0.0.1:" + std::to_string(addr.Port()), "-job", "reset", "-go-on", go_on}, log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    for (int i = 0; i < 3000 && Slurp(log).find("ready") == std::string::npos; i++) co_await SleepFor(10ms);
    EXPECT_NE(Slurp(log).find("ready"), std::string::npos) << Slurp(log);
    // The old server is gone: its socket closes, no CONNECTION_CLOSE goes out; the port is
    // free once its connections have ended.
    (void)(*ln)->Close();
    (void)(*u)->Close();
    auto u2 = co_await serve_test::RebindOnceEnded(&es->conns, addr);
    es->conns.clear();
    EXPECT_TRUE(u2) << (u2 ? "" : u2.error().Message());
    if (!u2) co_return;
    auto ln2 = ListenEarly(*u2, utls::testing::ServerConfigFor(GoLeaf(), {"h3"}), lc);
    EXPECT_TRUE(ln2);
    if (!ln2) co_return;
    std::ofstream(go_on) << "go\n";
    exit = co_await client.Exit();
    second = (*ln2)->GetStats();
    (void)(*ln2)->Close();
    (void)(*u2)->Close();
  }));
  const std::string out = Slurp(log);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("ok reset"), std::string::npos) << out;
  EXPECT_GE(second.stateless_resets, 1u);
}

}  // namespace
}  // namespace engine::component::quic::quicgo_clients
