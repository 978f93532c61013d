// The server side of the own QUIC against the own client over loopback and against raw
// datagrams written by hand: what a listener does with each kind of first datagram, the
// handshake in QUIC mode (ALPN, transport parameters), streams opened by either end, the
// amplification limit before the client's address is proven, and Close.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/interop/lossy_test.h"
#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/quic/testhex_test.h"
#include "core/engine/component/quic/transport_params.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic {
namespace {

using namespace std::chrono_literals;
namespace utls = tls::utls;

// ASSERT_* cannot return from a coroutine.
#define CO_REQUIRE(cond, msg)                          \
  do {                                                 \
    if (!(cond)) {                                     \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                       \
    }                                                  \
  } while (0)

const zup::interop::dialer::TestCert& Leaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "quic.test", .dns = {"quic.test"}}, nullptr));
  return *c;
}

std::shared_ptr<utls::ServerConfig> ServerTLS(std::vector<std::string> alpn = {"h3"}) {
  return utls::testing::ServerConfigFor(Leaf(), std::move(alpn));
}

std::shared_ptr<utls::Config> ClientTLS(std::vector<std::string> alpn = {"h3"}) {
  auto c = std::make_shared<utls::Config>();
  c->server_name = "quic.test";
  c->insecure_skip_verify = true;  // the test's own throw-away certificate
  c->next_protos = std::move(alpn);
  return c;
}

struct Server {
  UDPConnPtr sock;
  ListenerPtr ln;
  NetAddr addr;
};

Server Listen(ListenerConfig cfg = {}, std::shared_ptr<utls::ServerConfig> tls = ServerTLS()) {
  Server s;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  s.sock = *u;
  auto l = ListenEarly(s.sock, tls, std::move(cfg));
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  s.ln = *l;
  s.addr = NetAddr("udp", s.sock->LocalAddr().AddrPortValue());
  return s;
}

// (No defaults that build arrays here: GCC cannot put those in a coroutine's frame.)
awaitable<Result<ConnectionPtr>> DialTo(const NetAddr& to, Config cfg = Config(), std::shared_ptr<utls::Config> tls = nullptr,
                                        PacketConnPtr pc = nullptr) {
  if (!tls) tls = ClientTLS();
  if (!pc) {
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    pc = *u;
  }
  auto ctx = WithTimeout(Context(), 20s).first;
  co_return co_await Dial(ctx, pc, to, tls, cfg, std::nullopt, true);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + seed + (i >> 12));
  return v;
}

awaitable<Result<std::vector<uint8_t>>> ReadAll(Stream& s) {
  std::vector<uint8_t> out, buf(64 * 1024);
  for (;;) {
    auto r = co_await s.Read(buf);
    if (!r) {
      if (Is(r.error(), ErrEOF)) co_return out;
      co_return r.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *r);
  }
}

awaitable<Result<void>> WriteAll(Stream& s, std::span<const uint8_t> d) {
  while (!d.empty()) {
    auto w = co_await s.Write(d);
    if (!w) co_return w.error();
    d = d.subspan(*w);
  }
  co_return s.CloseWrite();
}

// The server echoes every stream the client opens, and opens one of its own with `push`.
awaitable<void> Echo(ConnectionPtr c, std::vector<uint8_t> push) {
  if (!push.empty()) {
    auto s = c->OpenStream();
    if (s) {
      Spawn([](StreamPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await WriteAll(*s, d); }(*s, push));
    }
  }
  for (;;) {
    auto s = co_await c->AcceptStream(Context());
    if (!s) co_return;
    Spawn([](StreamPtr s) -> awaitable<void> {
      auto d = co_await ReadAll(*s);
      if (d) (void)co_await WriteAll(*s, *d);
    }(*s));
  }
}

TEST(QuicServer, HandshakeAndStreamsBothWays) {
  auto srv = Listen();
  const auto pushed = Pattern(300 * 1024, 7);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    ConnectionPtr accepted;
    Spawn([](ListenerPtr ln, ConnectionPtr* out, std::vector<uint8_t> push) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      *out = *c;
      co_await Echo(*c, push);
    }(srv.ln, &accepted, pushed));
    auto c = co_await DialTo(srv.addr);
    CO_REQUIRE(c, c.error().Message());
    EXPECT_EQ((*c)->TLSState().negotiated_protocol, std::string("h3"));
    // Several streams at once, of sizes around the windows.
    const std::vector<size_t> sizes = {0, 1, 1500, 700 * 1024, 3 * 1024 * 1024};
    std::vector<StreamPtr> streams;
    for (size_t i = 0; i < sizes.size(); i++) {
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, std::string());
      streams.push_back(*s);
      auto d = Pattern(sizes[i], uint8_t(i));
      Spawn([](StreamPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await WriteAll(*s, d); }(*s, d));
    }
    for (size_t i = 0; i < sizes.size(); i++) {
      auto got = co_await ReadAll(*streams[i]);
      CO_REQUIRE(got, got.error().Message());
      EXPECT_TRUE(*got == Pattern(sizes[i], uint8_t(i))) << "stream of " << sizes[i] << " bytes";
    }
    // The server's own stream: an odd, server-initiated ID.
    auto s = co_await (*c)->AcceptStream(Context());
    CO_REQUIRE(s, std::string());
    EXPECT_EQ((*s)->StreamID() & 3, 1u);
    auto got = co_await ReadAll(**s);
    CO_REQUIRE(got, std::string());
    EXPECT_TRUE(*got == pushed);
    CO_REQUIRE(accepted, std::string());
    EXPECT_EQ(accepted->TLSState().negotiated_protocol, std::string("h3"));
    EXPECT_EQ(accepted->TLSState().server_name, std::string("quic.test"));
    EXPECT_TRUE(accepted->GetStats().handshake_complete);
    // Both ends derive the same exporter value.
    auto a = (*c)->TLSState().export_keying_material("EXPORTER-test", {}, 32);
    auto b = accepted->TLSState().export_keying_material("EXPORTER-test", {}, 32);
    CO_REQUIRE(a && b, std::string());
    EXPECT_EQ(*a, *b);
    (void)(*c)->CloseWithError(0, "");
    co_await accepted->Done();
    const auto* e = As<ApplicationError>(accepted->CloseReason());
    CO_REQUIRE(e, accepted->CloseReason().Message());
    EXPECT_TRUE(e->remote);
  }));
  auto st = srv.ln->GetStats();
  EXPECT_EQ(st.handshakes_started, 1u);
  EXPECT_EQ(st.accepted, 1u);
  (void)srv.sock->Close();
}

// A stream's bytes handed over by WriteShared stay with their writer and go out from there,
// again when lost (the client drops and reorders some of what it reads), between bytes
// written plainly and beyond the send buffer's 4 MiB; the stream lets go of each buffer
// once all of it was acknowledged, or once the connection closed.
TEST(QuicServer, SharedWritesGoOutFromTheWritersBuffers) {
  struct Piece {
    size_t n;
    bool shared;
    int buffer;  // shared: which of the case's buffers (the same one may come again)
  };
  struct Case {
    const char* name;
    std::vector<Piece> writes;
    int loss_percent;
    // The client closes the connection after this many bytes (0: reads them all).
    size_t close_after = 0;
  };
  const Case cases[] = {
      {"one buffer served three times", {{1 << 20, true, 0}, {1 << 20, true, 0}, {1 << 20, true, 0}}, 5},
      {"shared pieces between plain ones",
       {{1000, false, 0}, {300 * 1024, true, 0}, {1, false, 0}, {5000, true, 1}, {2 << 20, false, 0}, {1, true, 2}},
       5},
      {"beyond the send buffer in one write", {{9 << 20, true, 0}, {7, false, 0}}, 2},
      {"a lossless path", {{17, true, 0}, {64 * 1024, true, 1}, {3, false, 0}}, 0},
      {"the client closes with most unsent", {{8 << 20, true, 0}}, 0, 100 * 1024},
  };
  for (const auto& tc : cases) {
    // Each shared buffer as large as the largest write of it, the pieces its prefixes.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers;
    std::vector<uint8_t> want;
    for (size_t i = 0; i < tc.writes.size(); i++) {
      const Piece& w = tc.writes[i];
      if (!w.shared) continue;
      while (int(buffers.size()) <= w.buffer) buffers.push_back(std::make_shared<std::vector<uint8_t>>());
      auto& b = *buffers[size_t(w.buffer)];
      if (b.size() < w.n) b = Pattern(w.n, uint8_t(40 + w.buffer));
    }
    for (size_t i = 0; i < tc.writes.size(); i++) {
      const Piece& w = tc.writes[i];
      const auto plain = Pattern(w.n, uint8_t(i));
      const uint8_t* from = w.shared ? buffers[size_t(w.buffer)]->data() : plain.data();
      want.insert(want.end(), from, from + w.n);
    }
    auto srv = Listen();
    ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      ConnectionPtr accepted;
      // Kept past the writes: what the stream holds is not let go with it.
      StreamPtr answer;
      bool served = false;
      // The server answers the client's one stream with the case's writes.
      Spawn([](ListenerPtr ln, const Case* tc, std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers,
               ConnectionPtr* out, StreamPtr* answer, bool* served) -> awaitable<void> {
        auto c = co_await ln->Accept(Context());
        if (!c) co_return;
        *out = *c;
        auto s = co_await (*c)->AcceptStream(Context());
        if (!s) co_return;
        *answer = *s;
        (void)co_await ReadAll(**s);
        for (size_t i = 0; i < tc->writes.size(); i++) {
          const Piece& w = tc->writes[i];
          const auto plain = Pattern(w.n, uint8_t(i));
          std::span<const uint8_t> left = w.shared ? std::span<const uint8_t>(buffers[size_t(w.buffer)]->data(), w.n)
                                                   : std::span<const uint8_t>(plain);
          while (!left.empty()) {
            Result<size_t> n = 0;
            if (w.shared) {
              SharedBytes piece{buffers[size_t(w.buffer)], left};
              n = co_await (*s)->WriteShared(piece);
            } else {
              n = co_await (*s)->Write(left);
            }
            if (!n) co_return;
            left = left.subspan(*n);
          }
        }
        *served = (*s)->CloseWrite().has_value();
      }(srv.ln, &tc, buffers, &accepted, &answer, &served));
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(u, std::string());
      PacketConnPtr pc = *u;
      if (tc.loss_percent) pc = lossytest::Wrap(pc, tc.loss_percent, 2);
      auto c = co_await DialTo(srv.addr, Config(), nullptr, pc);
      CO_REQUIRE(c, c.error().Message());
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, std::string());
      const uint8_t ask[] = {1};
      CO_REQUIRE(co_await WriteAll(**s, ask), std::string());
      if (tc.close_after) {
        std::vector<uint8_t> got(tc.close_after);
        for (size_t at = 0; at < got.size();) {
          auto n = co_await (*s)->Read(std::span<uint8_t>(got).subspan(at));
          CO_REQUIRE(n, n.error().Message());
          at += *n;
        }
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << tc.name;
        (void)(*c)->CloseWithError(0, "");
      } else {
        auto got = co_await ReadAll(**s);
        CO_REQUIRE(got, got.error().Message());
        EXPECT_EQ(got->size(), want.size()) << tc.name;
        EXPECT_TRUE(*got == want) << tc.name;
        EXPECT_TRUE(served) << tc.name;
      }
      // Once the client acknowledged the last bytes, the server's stream holds none of the
      // buffers (each is held here and by the serving task's copy of the list).
      auto released = [&] {
        for (const auto& b : buffers) {
          if (b.use_count() > 2) return false;
        }
        return true;
      };
      for (int i = 0; i < 2000 && !released(); i++) co_await SleepFor(10ms);
      EXPECT_TRUE(released()) << tc.name;
      if (accepted && tc.loss_percent) {
        EXPECT_GT(accepted->GetStats().packets_lost, 0u) << tc.name << ": nothing was sent again";
      }
      (void)(*c)->CloseWithError(0, "");
      if (accepted) co_await accepted->Done();
    })) << tc.name;
    (void)srv.sock->Close();
  }
}

TEST(QuicServer, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> server_alpn, client_alpn;
    uint64_t code;
  };
  const Case cases[] = {
      {"no protocol in common", {"h3"}, {"hq-interop"}, code::kCryptoError + utls::alert::kNoApplicationProtocol},
      {"the server's first shared choice", {"x", "h3"}, {"h3", "x"}, 0},
  };
  for (const auto& tc : cases) {
    auto srv = Listen({}, ServerTLS(tc.server_alpn));
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto c = co_await DialTo(srv.addr, {}, ClientTLS(tc.client_alpn));
      if (tc.code == 0) {
        CO_REQUIRE(c, tc.name << ": " << c.error().Message());
        EXPECT_EQ((*c)->TLSState().negotiated_protocol, std::string("x")) << tc.name;
        co_return;
      }
      CO_REQUIRE(!(c), tc.name);
      const auto* t = As<TransportError>(c.error());
      CO_REQUIRE(t, tc.name << ": " << c.error().Message());
      EXPECT_EQ(t->code, tc.code) << tc.name;
      EXPECT_TRUE(t->remote) << tc.name;
    })) << tc.name;
    (void)srv.sock->Close();
  }
}

// Each key type of the server's certificate: an RSA signature is made off the loop, so the
// server's flight comes in two parts (the hello, extensions and certificate at once, the
// signature and Finished later); the client must take both and finish.
TEST(QuicServer, CertificateKeyTypes) {
  struct Case {
    const char* what;
    std::function<EVP_PKEY*()> make;
  };
  const Case cases[] = {
      {"RSA 2048", [] { return EVP_RSA_gen(2048); }},
      {"RSA 4096", [] { return EVP_RSA_gen(4096); }},
      {"ECDSA P-256", [] { return EVP_EC_gen("P-256"); }},
      {"Ed25519", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }},
  };
  for (const auto& tc : cases) {
    std::shared_ptr<EVP_PKEY> key(tc.make(), EVP_PKEY_free);
    ASSERT_TRUE(key) << tc.what;
    auto srv = Listen({}, utls::testing::ServerConfigForKey(key, {"h3"}));
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn([](ListenerPtr ln) -> awaitable<void> {
        auto c = co_await ln->Accept(Context());
        if (c) co_await Echo(*c, {});
      }(srv.ln));
      auto c = co_await DialTo(srv.addr);
      CO_REQUIRE(c, tc.what << ": " << c.error().Message());
      CO_REQUIRE((*c)->TLSState().peer_certificates.size() == 1, tc.what);
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, tc.what);
      const auto sent = Pattern(64 * 1024, 3);
      Spawn([](StreamPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await WriteAll(*s, d); }(*s, sent));
      auto got = co_await ReadAll(**s);
      CO_REQUIRE(got, tc.what << ": " << got.error().Message());
      EXPECT_TRUE(*got == sent) << tc.what;
      // The client waited for the rest of the flight asleep: a few dozen turns of its send
      // loop for all of it, not one per pass of the loop.
      EXPECT_LT((*c)->GetStats().send_loop_turns, 1000u) << tc.what;
      (void)(*c)->CloseWithError(0, "");
    })) << tc.what;
    EXPECT_EQ(srv.ln->GetStats().accepted, 1u) << tc.what;
    (void)srv.sock->Close();
  }
}

// A client that closes with data still unacknowledged keeps its close for three PTOs: its
// send loop sleeps until then (or until the peer's next datagram), whatever loss detection
// would have had to do meanwhile.
TEST(QuicServer, ClosingPeriodSleeps) {
  auto srv = Listen();
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn([](ListenerPtr ln) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (c) co_await Echo(*c, {});
    }(srv.ln));
    auto c = co_await DialTo(srv.addr);
    CO_REQUIRE(c, c.error().Message());
    auto s = (*c)->OpenStream();
    CO_REQUIRE(s, std::string());
    const auto data = Pattern(256 * 1024, 9);
    (void)co_await (*s)->Write(data);
    const auto before = (*c)->GetStats().send_loop_turns;
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
    const auto turns = (*c)->GetStats().send_loop_turns - before;
    EXPECT_LT(turns, 50u) << "the send loop turned through the closing period";
  }));
  (void)srv.sock->Close();
}

// The listener's socket takes a burst of first Initials: its receive buffer grows to 4 MiB,
// or to the most the system allows (the kernel keeps twice what is set).
TEST(QuicServer, ReceiveBufferGrows) {
  auto srv = Listen();
  long max = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &max) != 1) max = 0;
    std::fclose(f);
  }
  ASSERT_GT(max, 0);
  int have = 0;
  socklen_t len = sizeof have;
  ASSERT_EQ(getsockopt(srv.sock->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &have, &len), 0);
  EXPECT_GE(have, 2 * std::min<long>(4 << 20, max));
  (void)srv.sock->Close();
}

// A long header written by hand: type bits of an Initial, the version, both IDs, an empty token,
// then the length field and filler up to `size` (no valid protection: a listener decides on
// the header alone whether to start a handshake).
std::vector<uint8_t> LongHeader(uint32_t version, size_t dcid_len, size_t size) {
  std::vector<uint8_t> p = {0xc3, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
  p.push_back(uint8_t(dcid_len));
  for (size_t i = 0; i < dcid_len; i++) p.push_back(uint8_t(0xd0 + i));
  p.push_back(5);
  for (uint8_t b : {0x51, 0x52, 0x53, 0x54, 0x55}) p.push_back(b);
  p.push_back(0);  // token length
  const size_t rest = size - p.size() - 2;
  p.push_back(uint8_t(0x40 | rest >> 8));
  p.push_back(uint8_t(rest));
  p.resize(size, 0xaa);
  return p;
}

TEST(QuicServer, FirstDatagrams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool handshake_started, version_negotiation;
  };
  const Case cases[] = {
      {"an Initial of 1200 bytes starts a handshake", LongHeader(kVersion1, 8, 1200), true, false},
      {"an Initial of 1199 bytes is dropped", LongHeader(kVersion1, 8, 1199), false, false},
      {"a client ID of 7 bytes is dropped", LongHeader(kVersion1, 7, 1200), false, false},
      {"an unknown version draws the list", LongHeader(0x1a2a3a4a, 8, 1200), false, true},
      {"an unknown version in a short datagram gets nothing", LongHeader(0x1a2a3a4a, 8, 1199), false, false},
      {"a short header for no connection is dropped", std::vector<uint8_t>(1200, 0x41), false, false},
  };
  for (const auto& tc : cases) {
    auto srv = Listen();
    ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(u, std::string());
      auto w = co_await (*u)->WriteTo(tc.datagram, srv.addr);
      CO_REQUIRE(w, std::string());
      // A second datagram after it, always dropped: once the listener has counted both, the
      // first was judged.
      auto w2 = co_await (*u)->WriteTo(std::vector<uint8_t>(1, 0), srv.addr);
      CO_REQUIRE(w2, std::string());
      while (srv.ln->GetStats().datagrams < 2) co_await SleepFor(1ms);
      auto st = srv.ln->GetStats();
      EXPECT_EQ(st.handshakes_started, tc.handshake_started ? 1u : 0u) << tc.name;
      EXPECT_EQ(st.version_negotiations, tc.version_negotiation ? 1u : 0u) << tc.name;
      if (tc.version_negotiation) {
        std::vector<uint8_t> buf(1500);
        auto r = co_await (*u)->ReadFrom(buf);
        CO_REQUIRE(r, std::string());
        // Version 0, the client's IDs swapped, then our versions: 1 alone by default.
        const std::vector<uint8_t> want = {0, 0, 0, 0, 5, 0x51, 0x52, 0x53, 0x54, 0x55, 8, 0xd0, 0xd1, 0xd2, 0xd3,
                                           0xd4, 0xd5, 0xd6, 0xd7, 0, 0, 0, 1};
        CO_REQUIRE((r->n) == (1 + want.size()), tc.name);
        EXPECT_TRUE(buf[0] & 0x80);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + 1)) << tc.name;
      }
    })) << tc.name;
    (void)srv.sock->Close();
  }
}

// A packet connection that passes only the first datagram written and counts what comes back:
// a client that sends one Initial and then falls silent.
class OneShot final : public PacketConn {
 public:
  explicit OneShot(PacketConnPtr in) : in_(std::move(in)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await in_->ReadFrom(b);
    if (r) received += r->n;
    co_return r;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (writes++ == 0) {
      sent += b.size();
      co_return co_await in_->WriteTo(b, addr);
    }
    co_return b.size();
  }
  Result<void> Close() override { return in_->Close(); }
  NetAddr LocalAddr() const override { return in_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return in_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return in_->SetWriteDeadline(t); }
  size_t writes = 0, sent = 0, received = 0;

 private:
  PacketConnPtr in_;
};

TEST(QuicServer, AmplificationLimit) {
  // An RSA chain of about 6 KiB, so the server's flight is well above three Initials (and its
  // signature is made off the loop).
  static const std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  static const auto* der = new std::vector<uint8_t>(utls::testing::SelfSigned(key.get()));
  auto tls = ServerTLS();
  tls->get_certificate = [](const utls::ParsedClientHello&) -> Result<utls::ServerCertificate> {
    utls::ServerCertificate sc;
    while (sc.chain.size() * der->size() < 6 * 1024) sc.chain.push_back(*der);
    sc.key = key;
    return sc;
  };
  ListenerConfig lc;
  lc.conn.handshake_idle_timeout = 3s;
  auto srv = Listen(lc, tls);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(u, std::string());
    auto shot = std::make_shared<OneShot>(*u);
    Config cfg;
    cfg.handshake_idle_timeout = 4s;
    auto c = co_await DialTo(srv.addr, cfg, nullptr, shot);
    EXPECT_FALSE(c);
    // The server's handshake ended by its time-out, with the probes it sent meanwhile.
    while (srv.ln->GetStats().handshakes_failed < 1) co_await SleepFor(10ms);
    EXPECT_EQ(shot->sent, 1252u);
    EXPECT_GT(shot->received, 0u);
    EXPECT_LE(shot->received, 3 * shot->sent);
  }));
  (void)srv.sock->Close();
}

size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// 100 000 Initials of distinct client IDs that never go on (an attacker's flood): the
// half-open handshakes stay within the cap (beyond half of it clients get a Retry, which
// costs us nothing), memory stays bounded, a real client's transfer meanwhile is intact, and
// once the handshakes' time-out and three PTOs have passed nothing of the flood is left.
TEST(QuicServer, FloodOfInitialsStaysBounded) {
  ListenerConfig lc;
  lc.max_half_open = 4096;
  // The flood's handshakes live their whole bound (10 s): a shorter one would let each ended
  // handshake's place go to a new one while the flood lasts, and the test's cost (a fresh
  // connection per Initial, not a Retry) would grow with the time the flood takes on a
  // loaded machine.
  lc.conn.handshake_idle_timeout = 10s;
  auto srv = Listen(lc);
  ASSERT_TRUE(RunFor(300s, [&]() -> awaitable<void> {
    Spawn([](ListenerPtr ln) -> awaitable<void> {
      for (;;) {
        auto c = co_await ln->Accept(Context());
        if (!c) co_return;
        Spawn(Echo(*c, {}));
      }
    }(srv.ln));
    auto flood = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(flood, std::string());
    const size_t rss_before = ResidentBytes();
    size_t most_half_open = 0, rss_most = rss_before;
    bool transfer_done = false, transfer_ok = false;
    // The real client, started once the flood has filled half the cap.
    auto transfer = [](NetAddr to, bool* done, bool* ok) -> awaitable<void> {
      auto c = co_await DialTo(to);
      if (c) {
        const auto d = Pattern(1 << 20, 9);
        auto s = (*c)->OpenStream();
        if (s) {
          Spawn([](StreamPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await WriteAll(*s, d); }(*s, d));
          auto got = co_await ReadAll(**s);
          *ok = got && *got == d;
        }
        (void)(*c)->CloseWithError(0, "");
      }
      *done = true;
    };
    bool started = false;
    std::vector<uint8_t> p = LongHeader(kVersion1, 8, 1200);
    for (uint32_t i = 0; i < 100'000; i++) {
      for (int b = 0; b < 4; b++) p[6 + b] = uint8_t(i >> (8 * b));
      (void)co_await (*flood)->WriteTo(p, srv.addr);
      if (i % 64 == 63) {
        const auto st = srv.ln->GetStats();
        most_half_open = std::max(most_half_open, st.half_open);
        rss_most = std::max(rss_most, ResidentBytes());
        if (!started && st.half_open >= lc.max_half_open / 2) {
          started = true;
          Spawn(transfer(srv.addr, &transfer_done, &transfer_ok));
        }
        co_await SleepFor(0ms);
      }
    }
    if (!started) Spawn(transfer(srv.addr, &transfer_done, &transfer_ok));
    while (!transfer_done) co_await SleepFor(10ms);
    EXPECT_TRUE(transfer_ok);
    auto st = srv.ln->GetStats();
    EXPECT_LE(most_half_open, lc.max_half_open);
    EXPECT_GE(most_half_open, lc.max_half_open / 2) << "the flood reached the Retry threshold";
    EXPECT_GT(st.retries, 0u);
    EXPECT_GE(st.handshakes_started, lc.max_half_open / 2);
    // At most the cap's handshakes live at once (a few hundred KiB each under the address
    // sanitizer, whose quarantine also keeps up to 256 MiB of what the ended ones freed);
    // a table that grew with the flood would hold 100 000 of them, many GiB.
    const size_t grown = rss_most > rss_before ? rss_most - rss_before : 0;
    EXPECT_LT(grown, size_t(1) << 30) << "resident memory grew by " << grown / 1024 << " KiB";
    // The flood's handshakes end by their time-out; three PTOs later nothing is held.
    for (int i = 0; i < 12000 && (st.half_open > 0 || st.connections > 0); i++) {
      co_await SleepFor(10ms);
      st = srv.ln->GetStats();
    }
    EXPECT_EQ(st.half_open, 0u);
    EXPECT_EQ(st.connections, 0u);
    std::printf("flood: %llu datagrams read, %llu handshakes, %llu retries, most half-open %zu, resident +%zu KiB\n",
                (unsigned long long)st.datagrams, (unsigned long long)st.handshakes_started,
                (unsigned long long)st.retries, most_half_open, grown / 1024);
  }));
  (void)srv.sock->Close();
}

TEST(QuicServer, CloseEndsAcceptButNotConnections) {
  auto srv = Listen();
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    ConnectionPtr accepted;
    Result<ConnectionPtr> after = NewError("not yet");
    bool done = false;
    Spawn([](ListenerPtr ln, ConnectionPtr* out, Result<ConnectionPtr>* after, bool* done) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (c) *out = *c;
      *after = co_await ln->Accept(Context());
      *done = true;
    }(srv.ln, &accepted, &after, &done));
    auto c = co_await DialTo(srv.addr);
    CO_REQUIRE(c, std::string());
    while (!accepted) co_await SleepFor(1ms);
    CO_REQUIRE(srv.ln->Close().has_value(), std::string());
    while (!done) co_await SleepFor(1ms);
    CO_REQUIRE(!(after), std::string());
    EXPECT_TRUE(Is(after.error(), ErrServerClosed)) << after.error().Message();
    EXPECT_EQ(ErrServerClosed.Message(), "quic: server closed");
    // The accepted connection goes on: a stream there and back.
    Spawn(Echo(accepted, {}));
    auto s = (*c)->OpenStream();
    CO_REQUIRE(s, std::string());
    auto d = Pattern(5000, 3);
    auto wr = co_await WriteAll(**s, d);
    CO_REQUIRE(wr, std::string());
    auto got = co_await ReadAll(**s);
    CO_REQUIRE(got, std::string());
    EXPECT_TRUE(*got == d);
    // A new client finds no server.
    Config quick;
    quick.handshake_idle_timeout = 1s;
    auto late = co_await DialTo(srv.addr, quick);
    EXPECT_FALSE(late);
  }));
  (void)srv.sock->Close();
}

// A listener without room for one more client says so with CONNECTION_REFUSED: in an Initial
// made for the purpose (max_connections reached, the listener closed), or by closing the
// handshaken connection (a full accept backlog, nobody calling Accept).
TEST(QuicServer, ConnectionRefused) {
  struct Case {
    const char* name;
    std::function<void(ListenerConfig&)> cfg;
    bool close_listener;
    bool handshakes;  // the second client's handshake completes before the refusal
  };
  const Case cases[] = {
      {"max_connections reached", [](ListenerConfig& c) { c.max_connections = 1; }, false, false},
      {"the accept backlog full", [](ListenerConfig& c) { c.accept_backlog = 1; }, false, true},
      {"a closed listener", nullptr, true, false},
  };
  for (const auto& tc : cases) {
    ListenerConfig lc;
    if (tc.cfg) tc.cfg(lc);
    auto srv = Listen(lc);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      // The first client stays, unaccepted.
      auto first = co_await DialTo(srv.addr);
      CO_REQUIRE(first, tc.name << ": " << first.error().Message());
      if (tc.close_listener) (void)srv.ln->Close();
      Config quick;
      quick.handshake_idle_timeout = 5s;
      auto second = co_await DialTo(srv.addr, quick);
      Error why;
      if (tc.handshakes) {
        CO_REQUIRE(second, tc.name << ": " << second.error().Message());
        co_await (*second)->Done();
        why = (*second)->CloseReason();
      } else {
        CO_REQUIRE(!(second), tc.name);
        why = second.error();
      }
      const auto* t = As<TransportError>(why);
      CO_REQUIRE(t, tc.name << ": " << why.Message());
      EXPECT_EQ(t->code, code::kConnectionRefused) << tc.name;
      EXPECT_TRUE(t->remote) << tc.name;
      (void)(*first)->CloseWithError(0, "");
    })) << tc.name;
    EXPECT_EQ(srv.ln->GetStats().refused, 1u) << tc.name;
    (void)srv.sock->Close();
  }
}

// Compatible version negotiation: a client whose first Initial is in one version and that
// lists another the server prefers gets the rest of the connection in that one.
TEST(QuicServer, CompatibleVersionUpgrade) {
  struct Case {
    const char* name;
    std::vector<uint32_t> server, client;
    uint32_t want;
  };
  const Case cases[] = {
      {"the server prefers version 2", {kVersion2, kVersion1}, {kVersion1, kVersion2}, kVersion2},
      {"the server prefers version 1", {kVersion1, kVersion2}, {kVersion1, kVersion2}, kVersion1},
      {"the client has version 1 only", {kVersion2, kVersion1}, {kVersion1}, kVersion1},
      {"the client starts in version 2", {kVersion1, kVersion2}, {kVersion2, kVersion1}, kVersion1},
      {"version 2 only on both", {kVersion2}, {kVersion2}, kVersion2},
  };
  for (const auto& tc : cases) {
    ListenerConfig lc;
    lc.conn.versions = tc.server;
    auto srv = Listen(lc);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      ConnectionPtr accepted;
      Spawn([](ListenerPtr ln, ConnectionPtr* out) -> awaitable<void> {
        auto c = co_await ln->Accept(Context());
        if (!c) co_return;
        *out = *c;
        co_await Echo(*c, {});
      }(srv.ln, &accepted));
      Config cc;
      cc.versions = tc.client;
      auto c = co_await DialTo(srv.addr, cc);
      CO_REQUIRE(c, tc.name << ": " << c.error().Message());
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, std::string());
      const auto d = Pattern(100 * 1024, 4);
      auto w = co_await WriteAll(**s, d);
      CO_REQUIRE(w, std::string());
      auto got = co_await ReadAll(**s);
      CO_REQUIRE(got, got.error().Message());
      EXPECT_TRUE(*got == d) << tc.name;
      EXPECT_EQ((*c)->GetStats().version, tc.want) << tc.name;
      EXPECT_FALSE((*c)->GetStats().version_negotiated) << tc.name << ": no Version Negotiation packet";
      CO_REQUIRE(accepted, std::string());
      EXPECT_EQ(accepted->GetStats().version, tc.want) << tc.name;
      (void)(*c)->CloseWithError(0, "");
    })) << tc.name;
    EXPECT_EQ(srv.ln->GetStats().version_negotiations, 0u) << tc.name;
    (void)srv.sock->Close();
  }
}

TEST(QuicServer, StreamsOpenAtOnceAreCapped) {
  // A limit that lets the client open 2^60 streams, and a cap of four that exist at once.
  ListenerConfig lc;
  lc.conn.max_incoming_streams = uint64_t(1) << 60;
  lc.conn.max_open_incoming_streams = 4;
  auto srv = Listen(lc);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto held = std::make_shared<std::vector<StreamPtr>>();
    auto accepted = std::make_shared<ConnectionPtr>();
    Spawn([](ListenerPtr ln, std::shared_ptr<ConnectionPtr> out, std::shared_ptr<std::vector<StreamPtr>> held) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      *out = *c;
      for (;;) {
        auto s = co_await (*c)->AcceptStream(Context());
        if (!s) co_return;
        held->push_back(*s);  // kept open
      }
    }(srv.ln, accepted, held));
    auto c = co_await DialTo(srv.addr);
    CO_REQUIRE(c, c.error().Message());
    const uint8_t one[] = {1};
    std::vector<StreamPtr> mine;
    for (int i = 0; i < 4; i++) {
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, std::string());
      CO_REQUIRE(co_await (*s)->Write(one), std::string());
      mine.push_back(*s);
    }
    while (held->size() < 4) co_await SleepFor(1ms);
    // The fifth is refused while the four are open: reset, and never accepted.
    auto fifth = (*c)->OpenStream();
    CO_REQUIRE(fifth, std::string());
    (void)co_await (*fifth)->Write(one);
    std::vector<uint8_t> buf(16);
    auto r = co_await (*fifth)->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_EQ((*accepted)->GetStats().streams_refused, 1u);
    EXPECT_EQ(held->size(), 4u);
    // The four go on.
    const auto d = Pattern(3000, 9);
    CO_REQUIRE(co_await WriteAll(*held->back(), d), std::string());
    auto got = co_await ReadAll(*mine.back());
    CO_REQUIRE(got, got.error().Message());
    EXPECT_TRUE(*got == d);
    (void)(*c)->CloseWithError(0, "");
  }));
  (void)srv.sock->Close();
}

// A client's socket that passes its writes until the server's first Handshake packet has
// come (then the client's handshake stalls there), and records every datagram from the server.
class Tap final : public PacketConn {
 public:
  explicit Tap(PacketConnPtr in) : in_(std::move(in)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await in_->ReadFrom(b);
    if (r) {
      received.emplace_back(b.begin(), b.begin() + r->n);
      for (std::span<const uint8_t> rest = received.back(); !rest.empty();) {
        auto h = ParseHeader(rest, 8);
        if (!h) break;
        if (h->type == PacketType::kHandshake) stalled = true;
        rest = rest.subspan(h->length);
      }
    }
    co_return r;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (stalled) co_return b.size();
    sent.emplace_back(b.begin(), b.end());
    co_return co_await in_->WriteTo(b, addr);
  }
  Result<void> Close() override { return in_->Close(); }
  NetAddr LocalAddr() const override { return in_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return in_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return in_->SetWriteDeadline(t); }
  std::vector<std::vector<uint8_t>> sent, received;
  bool stalled = false;

 private:
  PacketConnPtr in_;
};

// The Initial packets of a datagram opened with the Initial keys of odcid (the server's, or
// the client's); the frames' types and the CONNECTION_CLOSE code, and the types of the
// datagram's packets.
struct OpenedDatagram {
  std::vector<PacketType> packets;
  std::optional<uint64_t> close_code;
};
OpenedDatagram OpenInitials(std::vector<uint8_t> d, std::span<const uint8_t> odcid) {
  OpenedDatagram out;
  auto s0 = DeriveInitialSecrets(odcid);
  DirectionKeys rx;
  if (!rx.Set(utls::TLS_AES_128_GCM_SHA256, s0.server, false)) return out;
  for (std::span<uint8_t> rest(d); !rest.empty();) {
    auto h = ParseHeader(rest, 8);
    if (!h) break;
    out.packets.push_back(h->type);
    std::span<uint8_t> pkt = rest.first(h->length);
    rest = rest.subspan(h->length);
    if (h->type != PacketType::kInitial) continue;
    const size_t pn_len = RemoveHeaderProtection(rx.hp, pkt, h->pn_offset);
    if (pn_len == 0) continue;
    uint64_t pn = 0;
    for (size_t i = 0; i < pn_len; i++) pn = pn << 8 | pkt[h->pn_offset + i];
    const size_t hdr = h->pn_offset + pn_len;
    const ptrdiff_t n = rx.aead.Open(pn, std::span<const uint8_t>(pkt.data(), hdr), pkt.data() + hdr, pkt.size() - hdr);
    if (n < 0) continue;
    WireReader r(std::span<const uint8_t>(pkt.data() + hdr, size_t(n)));
    while (!r.Empty()) {
      auto f = ParseFrame(r);
      if (!f) break;
      if (f->type == frame::kConnectionClose) out.close_code = f->error_code;
    }
  }
  return out;
}

// A client socket that records every datagram both ways.
class Recorder final : public PacketConn {
 public:
  explicit Recorder(PacketConnPtr in) : in_(std::move(in)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await in_->ReadFrom(b);
    if (r) received.emplace_back(b.begin(), b.begin() + r->n);
    co_return r;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    sent.emplace_back(b.begin(), b.end());
    co_return co_await in_->WriteTo(b, addr);
  }
  Result<void> Close() override { return in_->Close(); }
  NetAddr LocalAddr() const override { return in_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return in_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return in_->SetWriteDeadline(t); }
  std::vector<std::vector<uint8_t>> sent, received;

 private:
  PacketConnPtr in_;
};

// The random of the ServerHello in a server datagram: its first Initial opened with the keys
// of odcid, the CRYPTO frame at offset 0 read as a ServerHello (type 2, 3-byte length,
// version, random).
std::optional<std::array<uint8_t, 32>> ServerHelloRandom(std::vector<uint8_t> d, std::span<const uint8_t> odcid) {
  auto s0 = DeriveInitialSecrets(odcid);
  DirectionKeys rx;
  if (!rx.Set(utls::TLS_AES_128_GCM_SHA256, s0.server, false)) return std::nullopt;
  auto h = ParseHeader(d, 8);
  if (!h || h->type != PacketType::kInitial) return std::nullopt;
  std::span<uint8_t> pkt = std::span<uint8_t>(d).first(h->length);
  const size_t pn_len = RemoveHeaderProtection(rx.hp, pkt, h->pn_offset);
  if (pn_len == 0) return std::nullopt;
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; i++) pn = pn << 8 | pkt[h->pn_offset + i];
  const size_t hdr = h->pn_offset + pn_len;
  const ptrdiff_t n = rx.aead.Open(pn, std::span<const uint8_t>(pkt.data(), hdr), pkt.data() + hdr, pkt.size() - hdr);
  if (n < 0) return std::nullopt;
  WireReader r(std::span<const uint8_t>(pkt.data() + hdr, size_t(n)));
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) break;
    if (f->type == frame::kCrypto && f->offset == 0 && f->data.size() >= 38 && f->data[0] == 2) {
      std::array<uint8_t, 32> out{};
      std::copy_n(f->data.begin() + 6, 32, out.begin());
      return out;
    }
  }
  return std::nullopt;
}

// The listener's hello hook: it sees the client's whole hello (here made to span two
// Initials by a long ALPN list) before anything is sent; it answers as usual, accepts with
// a ServerHello random and a user of its own, or takes the client's flow: then every
// datagram of the client, the ones before the decision first, goes to the hook's sink, the
// client hears nothing from our connection, and the sink's own answers (WriteTo on the
// listener's socket) reach it.
TEST(QuicServerHelloHook, AnswerAcceptAndDivert) {
  struct Case {
    const char* name;
    HelloDecision::Kind kind;
  };
  const Case cases[] = {
      {"answered as without a hook", HelloDecision::kAnswer},
      {"accepted with a random and a user", HelloDecision::kAccept},
      {"diverted to the caller", HelloDecision::kDivert},
  };
  std::array<uint8_t, 32> chosen{};
  for (size_t i = 0; i < chosen.size(); i++) chosen[i] = uint8_t(0xa0 + i);
  // Many protocols: the hello outgrows one Initial.
  std::vector<std::string> alpn;
  for (int i = 0; i < 60; i++) alpn.push_back("protocol-name-number-" + std::to_string(i));
  alpn.push_back("h3");
  for (const auto& tc : cases) {
    struct Seen {
      int calls = 0;
      size_t hello_size = 0;
      std::vector<std::string> alpn;
      std::vector<std::vector<uint8_t>> diverted;
      uint64_t sent_before = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto srv_box = std::make_shared<Server>();
    ListenerConfig lc;
    lc.divert_idle = 2s;
    // The hook holds the test's server weakly: the listener keeps the hook.
    lc.hello_hook = [tc, seen, weak_srv = std::weak_ptr<Server>(srv_box), chosen](
                        const utls::ParsedClientHello& h, std::span<const uint8_t> msg, const NetAddr&) {
      seen->calls++;
      seen->hello_size = msg.size();
      seen->alpn = h.alpn;
      HelloDecision d;
      d.kind = tc.kind;
      d.server_random = chosen;
      d.user = "alice";
      d.divert = [seen, weak_srv](std::span<const uint8_t> dg, const NetAddr& from) {
        seen->diverted.emplace_back(dg.begin(), dg.end());
        auto srv_box = weak_srv.lock();
        // The caller's own answer on the listener's socket.
        if (seen->diverted.size() == 1 && srv_box) {
          const std::string_view answer = "upstream";
          Spawn([](UDPConnPtr s, NetAddr to, std::vector<uint8_t> b) -> awaitable<void> {
            (void)co_await s->WriteTo(b, to);
          }(srv_box->sock, from, std::vector<uint8_t>(answer.begin(), answer.end())));
        }
      };
      return d;
    };
    *srv_box = Listen(lc);
    auto& srv = *srv_box;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      ConnectionPtr accepted;
      Spawn([](ListenerPtr ln, ConnectionPtr* out) -> awaitable<void> {
        auto c = co_await ln->Accept(Context());
        if (c) *out = *c;
      }(srv.ln, &accepted));
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(u, std::string());
      auto rec = std::make_shared<Recorder>(*u);
      Config cfg;
      cfg.handshake_idle_timeout = tc.kind == HelloDecision::kDivert ? 2s : 20s;
      auto c = co_await DialTo(srv.addr, cfg, ClientTLS(alpn), rec);
      CO_REQUIRE(seen->calls == 1, tc.name << ": " << seen->calls << " calls");
      EXPECT_GT(seen->hello_size, 1200u) << tc.name;
      EXPECT_EQ(seen->alpn, alpn) << tc.name;
      CO_REQUIRE(rec->sent.size() >= 2, tc.name);
      const auto first = ParseHeader(rec->sent[0], 8);
      CO_REQUIRE(first, tc.name);
      if (tc.kind == HelloDecision::kDivert) {
        EXPECT_FALSE(c) << tc.name;
        // Every datagram the client sent reached the sink, in order, and all it got back
        // was the sink's answer.
        for (int i = 0; i < 500 && seen->diverted.size() < rec->sent.size(); i++) co_await SleepFor(10ms);
        EXPECT_EQ(seen->diverted, rec->sent) << tc.name;
        CO_REQUIRE(!rec->received.empty(), tc.name);
        for (const auto& d : rec->received) {
          EXPECT_EQ(std::string(d.begin(), d.end()), "upstream") << tc.name;
        }
        const auto st = srv.ln->GetStats();
        EXPECT_EQ(st.diverted, 1u) << tc.name;
        EXPECT_EQ(st.handshakes_failed, 0u) << tc.name;
        EXPECT_EQ(st.half_open, 0u) << tc.name;
        // Quiet for divert_idle: its routes leave.
        for (int i = 0; i < 1000 && srv.ln->GetStats().connections > 0; i++) co_await SleepFor(10ms);
        EXPECT_EQ(srv.ln->GetStats().connections, 0u) << tc.name;
        EXPECT_FALSE(accepted) << tc.name;
        co_return;
      }
      CO_REQUIRE(c, tc.name << ": " << c.error().Message());
      for (int i = 0; i < 2000 && !accepted; i++) co_await SleepFor(10ms);
      CO_REQUIRE(accepted, tc.name);
      auto random = ServerHelloRandom(rec->received[0], first->dcid.Span());
      CO_REQUIRE(random, tc.name);
      if (tc.kind == HelloDecision::kAccept) {
        EXPECT_EQ(*random, chosen) << tc.name;
        EXPECT_EQ(accepted->HelloUser(), "alice") << tc.name;
      } else {
        EXPECT_NE(*random, chosen) << tc.name;
        EXPECT_EQ(accepted->HelloUser(), "") << tc.name;
      }
      EXPECT_TRUE(seen->diverted.empty()) << tc.name;
      (void)(*c)->CloseWithError(0, "");
    })) << tc.name;
    (void)srv.sock->Close();
  }
}

TEST(QuicServer, HandshakeCloseGoesInInitialAndHandshakePackets) {
  // Frames of the client's Initial that end the handshake, after the server has sent its flight.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint64_t code;
  };
  const Case cases[] = {
      // STREAM 0 with a length: no Initial may carry it.
      {"a STREAM frame", {0x0a, 0x00, 0x01, 'x'}, code::kProtocolViolation},
      // CRYPTO at 128 KiB: more than 64 KiB ahead of the hello (a client takes 256 KiB).
      {"CRYPTO 64 KiB ahead", {0x06, 0x80, 0x02, 0x00, 0x00, 0x01, 'x'}, code::kCryptoBufferExceeded},
  };
  for (const auto& tc : cases) {
  auto srv = Listen();
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(u, std::string());
    auto tap = std::make_shared<Tap>(*u);
    auto dial = std::make_shared<std::optional<Result<ConnectionPtr>>>();
    Config cfg;
    cfg.handshake_idle_timeout = 10s;
    Spawn([](NetAddr to, Config cfg, std::shared_ptr<Tap> tap,
             std::shared_ptr<std::optional<Result<ConnectionPtr>>> out) -> awaitable<void> {
      *out = co_await DialTo(to, cfg, nullptr, tap);
    }(srv.addr, cfg, tap, dial));
    // The server has sent its Handshake flight; the client's Finished never reaches it.
    while (!tap->stalled) co_await SleepFor(1ms);
    // Then the client's Initial carries the case's frame.
    const auto first = ParseHeader(tap->sent[0], 8);
    const auto reply = ParseHeader(tap->received[0], 8);
    CO_REQUIRE(first && reply, std::string());
    const ConnectionID odcid = first->dcid;
    auto s0 = DeriveInitialSecrets(odcid.Span());
    DirectionKeys tx;
    CO_REQUIRE(tx.Set(utls::TLS_AES_128_GCM_SHA256, s0.client, true), std::string());
    std::vector<uint8_t> p = {0xc0, 0, 0, 0, 1, reply->scid.len};
    p.insert(p.end(), reply->scid.bytes.begin(), reply->scid.bytes.begin() + reply->scid.len);
    p.push_back(first->scid.len);
    p.insert(p.end(), first->scid.bytes.begin(), first->scid.bytes.begin() + first->scid.len);
    p.push_back(0);  // no token
    const size_t len_at = p.size();
    p.insert(p.end(), {0, 0, 40});  // the length, then packet number 40
    const size_t hdr = p.size();
    const size_t payload = 1200 - hdr - kAEADTagLen;
    p.resize(1200, 0);
    std::copy(tc.frame.begin(), tc.frame.end(), p.begin() + hdr);
    PutVarintN(p.data() + len_at, 1 + payload + kAEADTagLen, 2);
    CO_REQUIRE(tx.aead.Seal(40, std::span<const uint8_t>(p.data(), hdr), p.data() + hdr, payload), std::string());
    CO_REQUIRE(ApplyHeaderProtection(tx.hp, p, hdr - 1, 1), std::string());
    CO_REQUIRE(co_await (*u)->WriteTo(p, srv.addr), std::string());
    // The client completed its side on the server's flight (its dial has returned), or not yet.
    while (!dial->has_value()) co_await SleepFor(1ms);
    Error closed = **dial ? Error() : (*dial)->error();
    if (**dial) {
      co_await (***dial)->Done();
      closed = (***dial)->CloseReason();
    }
    const auto* t = As<TransportError>(closed);
    CO_REQUIRE(t, closed.Message());
    EXPECT_EQ(t->code, tc.code) << tc.name;
    EXPECT_TRUE(t->remote) << tc.name;
    // The datagram with the close: an Initial with it, then a Handshake packet, padded to a
    // full datagram.
    bool found = false;
    for (const auto& d : tap->received) {
      auto o = OpenInitials(d, odcid.Span());
      if (!o.close_code) continue;
      found = true;
      EXPECT_EQ(*o.close_code, tc.code) << tc.name;
      EXPECT_EQ(o.packets, (std::vector<PacketType>{PacketType::kInitial, PacketType::kHandshake})) << tc.name;
      EXPECT_GE(d.size(), 1200u) << tc.name;
    }
    EXPECT_TRUE(found) << tc.name;
  })) << tc.name;
  (void)srv.sock->Close();
  }
}

// A client socket whose source port changes mid-transfer, as behind a NAT that rebinds: after
// `after` datagrams written (or at MoveNow), writes go out of a second socket and reads come
// from it. one_until_heard: from there one datagram goes out until something came back, as a
// client that moves with only a short packet to send, whose repeats never reach the server.
class Rebinding final : public PacketConn {
 public:
  Rebinding(UDPConnPtr a, UDPConnPtr b, size_t after, bool one_until_heard = false)
      : a_(std::move(a)), b_(std::move(b)), after_(after), one_until_heard_(one_until_heard) {}
  void MoveNow() {
    if (moved_) return;
    moved_ = true;
    (void)a_->SetReadDeadline(SteadyClock::now());
  }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      const bool moved = moved_;
      auto r = co_await (moved ? b_ : a_)->ReadFrom(buf);
      // The read on the old socket ends when the port changes; what comes there later is lost.
      if (!r && !moved && moved_) continue;
      if (r && moved) heard_ = true;
      co_return r;
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> d, NetAddr addr) override {
    if (!moved_ && ++writes_ > after_) MoveNow();
    if (moved_ && one_until_heard_ && !heard_ && writes_after_move_++ > 0) co_return d.size();
    co_return co_await (moved_ ? b_ : a_)->WriteTo(d, addr);
  }
  Result<void> Close() override {
    (void)a_->Close();
    return b_->Close();
  }
  NetAddr LocalAddr() const override { return (moved_ ? b_ : a_)->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return (moved_ ? b_ : a_)->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return (moved_ ? b_ : a_)->SetWriteDeadline(t); }
  bool Moved() const { return moved_; }

 private:
  UDPConnPtr a_, b_;
  size_t after_, writes_ = 0, writes_after_move_ = 0;
  bool one_until_heard_, moved_ = false, heard_ = false;
};

TEST(QuicServer, ClientPortChangeMidTransfer) {
  auto srv = Listen();
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    ConnectionPtr accepted;
    Spawn([](ListenerPtr ln, ConnectionPtr* out) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      *out = *c;
      co_await Echo(*c, {});
    }(srv.ln, &accepted));
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(a && b, std::string());
    const NetAddr second("udp", (*b)->LocalAddr().AddrPortValue());
    auto pc = std::make_shared<Rebinding>(*a, *b, 300);
    auto c = co_await DialTo(srv.addr, {}, nullptr, pc);
    CO_REQUIRE(c, c.error().Message());
    // 8 MiB each way on one stream; the port changes a few hundred datagrams in.
    const auto d = Pattern(8 << 20, 5);
    auto s = (*c)->OpenStream();
    CO_REQUIRE(s, std::string());
    Spawn([](StreamPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await WriteAll(*s, d); }(*s, d));
    auto got = co_await ReadAll(**s);
    CO_REQUIRE(got, got.error().Message());
    EXPECT_TRUE(*got == d);
    EXPECT_TRUE(pc->Moved());
    CO_REQUIRE(accepted, std::string());
    const auto st = accepted->GetStats();
    EXPECT_EQ(st.migrations, 1u);
    EXPECT_EQ(st.paths_validated, 1u);
    EXPECT_EQ(accepted->RemoteAddr().String(), second.String());
    (void)(*c)->CloseWithError(0, "");
  }));
  (void)srv.sock->Close();
}

// A client socket that sends one datagram out of a second socket mid-transfer (as a
// path that comes and goes, or a copy from elsewhere) and nothing more from there; what
// comes back to the second socket is never read.
class Detour final : public PacketConn {
 public:
  Detour(UDPConnPtr a, UDPConnPtr b, size_t at) : a_(std::move(a)), b_(std::move(b)), at_(at) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> buf) override { return a_->ReadFrom(buf); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> d, NetAddr addr) override {
    if (++writes_ == at_) co_return co_await b_->WriteTo(d, addr);
    co_return co_await a_->WriteTo(d, addr);
  }
  Result<void> Close() override {
    (void)b_->Close();
    return a_->Close();
  }
  NetAddr LocalAddr() const override { return a_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return a_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return a_->SetWriteDeadline(t); }
  bool Detoured() const { return writes_ >= at_; }

 private:
  UDPConnPtr a_, b_;
  size_t at_, writes_ = 0;
};

// The server follows the detour's newest packet, but the new path is never proven: it goes
// back to the old one (when the client sends from there again, or after three PTOs) and the
// transfer goes on there.
TEST(QuicServer, OldPathKeptWhenTheNewOneIsNotProven) {
  auto srv = Listen();
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    ConnectionPtr accepted;
    const auto pushed = Pattern(8 << 20, 9);
    Spawn([](ListenerPtr ln, ConnectionPtr* out, std::vector<uint8_t> push) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      *out = *c;
      co_await Echo(*c, push);
    }(srv.ln, &accepted, pushed));
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(a && b, std::string());
    const NetAddr first("udp", (*a)->LocalAddr().AddrPortValue());
    auto pc = std::make_shared<Detour>(*a, *b, 200);
    auto c = co_await DialTo(srv.addr, {}, nullptr, pc);
    CO_REQUIRE(c, c.error().Message());
    auto s = co_await (*c)->AcceptStream(Context());
    CO_REQUIRE(s, std::string());
    auto got = co_await ReadAll(**s);
    CO_REQUIRE(got, got.error().Message());
    EXPECT_TRUE(*got == pushed);
    EXPECT_TRUE(pc->Detoured());
    CO_REQUIRE(accepted, std::string());
    const auto st = accepted->GetStats();
    EXPECT_EQ(st.migrations, 1u);
    EXPECT_EQ(st.paths_validated, 0u);
    EXPECT_EQ(st.paths_restored + st.paths_abandoned, 1u);
    EXPECT_EQ(accepted->RemoteAddr().String(), first.String());
    (void)(*c)->CloseWithError(0, "");
  }));
  (void)srv.sock->Close();
}

// The server answers a client's one short datagram from a new address within three times its
// size: the challenge that proves the path goes in a datagram that small, and the transfer
// goes on there. (Waiting for room for a full-size datagram, it would wait for ever.)
TEST(QuicServer, MovedClientWithOneShortDatagramIsAnswered) {
  auto srv = Listen();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    ConnectionPtr accepted;
    Spawn([](ListenerPtr ln, ConnectionPtr* out) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      *out = *c;
      co_await Echo(*c, {});
    }(srv.ln, &accepted));
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(a && b, std::string());
    const NetAddr second("udp", (*b)->LocalAddr().AddrPortValue());
    auto pc = std::make_shared<Rebinding>(*a, *b, SIZE_MAX, true);
    auto c = co_await DialTo(srv.addr, {}, nullptr, pc);
    CO_REQUIRE(c, c.error().Message());
    for (const char* text : {"before the move", "x"}) {
      const std::vector<uint8_t> d(text, text + std::strlen(text));
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, std::string());
      (void)(*s)->SetReadDeadline(SteadyClock::now() + 20s);
      CO_REQUIRE(co_await WriteAll(**s, d), text);
      auto got = co_await ReadAll(**s);
      CO_REQUIRE(got, text << ": " << got.error().Message());
      EXPECT_EQ(*got, d) << text;
      pc->MoveNow();
    }
    CO_REQUIRE(accepted, std::string());
    // The echo may be back before the client's answer to the challenge reached the server.
    for (int i = 0; i < 2000 && accepted->GetStats().paths_validated == 0; i++) co_await SleepFor(5ms);
    const auto st = accepted->GetStats();
    EXPECT_EQ(st.migrations, 1u);
    EXPECT_EQ(st.paths_validated, 1u);
    EXPECT_EQ(accepted->RemoteAddr().String(), second.String());
    (void)(*c)->CloseWithError(0, "");
  }));
  (void)srv.sock->Close();
}

// A listener on the wildcard address answers from the address each client used: a client
// that reached it at 127.0.0.2 hears from 127.0.0.2 (left to itself the kernel would answer
// from 127.0.0.1, which the client would not take), and so does a stateless answer (Retry).
TEST(QuicServer, WildcardSocketAnswersFromTheAddressUsed) {
  for (bool retry : {false, true}) {
    auto u = ListenUDP(AddrPort());
    ASSERT_TRUE(u) << (u ? "" : u.error().Message());
    ListenerConfig lc;
    lc.retry = retry;
    auto ln = ListenEarly(*u, ServerTLS(), lc);
    ASSERT_TRUE(ln);
    const uint16_t port = (*u)->LocalAddr().Port();
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      std::vector<ConnectionPtr> accepted;
      Spawn([](ListenerPtr ln, std::vector<ConnectionPtr>* out) -> awaitable<void> {
        for (;;) {
          auto c = co_await ln->Accept(Context());
          if (!c) co_return;
          out->push_back(*c);
          Spawn(Echo(*c, {}));
        }
      }(*ln, &accepted));
      for (const IP& ip : {IP::V4(127, 0, 0, 1), IP::V4(127, 0, 0, 2)}) {
        const NetAddr to("udp", AddrPort(ip, port));
        auto c = co_await DialTo(to);
        CO_REQUIRE(c, to.String() << (retry ? " after a Retry: " : ": ") << c.error().Message());
        auto s = (*c)->OpenStream();
        CO_REQUIRE(s, std::string());
        const auto d = Pattern(200 * 1024, 1);
        auto w = co_await WriteAll(**s, d);
        CO_REQUIRE(w, std::string());
        auto got = co_await ReadAll(**s);
        CO_REQUIRE(got, got.error().Message());
        EXPECT_TRUE(*got == d) << to.String();
        CO_REQUIRE(!accepted.empty(), std::string());
        EXPECT_EQ(accepted.back()->LocalAddr().IPValue().Unmap(), ip) << "the server's end of the connection";
        (void)(*c)->CloseWithError(0, "");
      }
    })) << retry;
    EXPECT_EQ((*ln)->GetStats().retries, retry ? 2u : 0u);
    (void)(*u)->Close();
  }
}

TEST(QuicServerTransportParameters, RoundTripAndRefusals) {
  TransportParameters p;
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  p.original_destination_connection_id = ConnectionID(id);
  p.initial_source_connection_id = ConnectionID(std::span<const uint8_t>(id, 4));
  p.stateless_reset_token = std::array<uint8_t, 16>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  p.initial_max_data = 1 << 20;
  p.initial_max_streams_bidi = 100;
  auto server = EncodeServerParameters(p);
  auto back = ParseServerParameters(server);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back->original_destination_connection_id == *p.original_destination_connection_id);
  EXPECT_EQ(*back->stateless_reset_token, *p.stateless_reset_token);
  EXPECT_EQ(back->initial_max_data, p.initial_max_data);
  // The client's encoding leaves the server-only ones out, and a client that sends one is
  // refused: original_destination_connection_id (0x00, 8 bytes) before the rest.
  auto client = EncodeClientParameters(p);
  auto c = ParseClientParameters(client);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->original_destination_connection_id);
  struct Case {
    const char* name;
    std::vector<uint8_t> prefix;
  };
  const Case cases[] = {
      {"original_destination_connection_id", {0x00, 0x01, 0x07}},
      {"stateless_reset_token", {0x02, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"retry_source_connection_id", {0x10, 0x01, 0x07}},
  };
  for (const auto& tc : cases) {
    auto bad = tc.prefix;
    bad.insert(bad.end(), client.begin(), client.end());
    auto r = ParseClientParameters(bad);
    ASSERT_FALSE(r) << tc.name;
    const auto* t = As<TransportError>(r.error());
    ASSERT_TRUE(t) << tc.name;
    EXPECT_EQ(t->code, code::kTransportParameterError) << tc.name;
  }
  // Without initial_source_connection_id a client's are refused too.
  EXPECT_FALSE(ParseClientParameters(std::vector<uint8_t>{0x04, 0x01, 0x05}));
}

// ---- 0-RTT ----

// Every accepted connection's streams read whole, counted by content and echoed.
struct EarlyServer {
  std::map<std::string, int> seen;
  std::vector<ConnectionPtr> conns;
};

awaitable<void> ServeCounting(ListenerPtr ln, std::shared_ptr<EarlyServer> es) {
  for (;;) {
    auto c = co_await ln->Accept(Context());
    if (!c) co_return;
    es->conns.push_back(*c);
    Spawn([](ConnectionPtr c, std::shared_ptr<EarlyServer> es) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->AcceptStream(Context());
        if (!s) co_return;
        Spawn([](StreamPtr s, std::shared_ptr<EarlyServer> es) -> awaitable<void> {
          auto d = co_await ReadAll(*s);
          if (!d) co_return;
          es->seen[std::string(d->begin(), d->end())]++;
          (void)co_await WriteAll(*s, *d);
        }(*s, es));
      }
    }(*c, es));
  }
}

// A client that keeps the server's tickets and offers 0-RTT with them.
struct EarlyClient {
  std::shared_ptr<utls::ClientSessionCache> cache = std::make_shared<utls::ClientSessionCache>();
  std::shared_ptr<utls::Config> tls;
  Config cfg;
  EarlyClient() {
    tls = ClientTLS();
    tls->client_session_cache = cache;
    cfg.early_data = true;
  }
};

struct EarlyOutcome {
  bool echoed = false;        // the stream written right after the dial came back
  bool refused_stream = false;  // ... or failed as early data the server refused
  bool echoed_after = false;  // a stream after the handshake came back
  Connection::Stats st;
};

// One connection: a stream with `payload` written as soon as the dial returns (in 0-RTT when
// a ticket allowed it), then one after the handshake; returns once the server's next ticket
// is in.
awaitable<EarlyOutcome> EarlyExchange(NetAddr to, EarlyClient* ec, std::string payload, PacketConnPtr pc = nullptr) {
  EarlyOutcome out;
  const auto before = ec->cache->Get("quic.test");
  auto c = co_await DialTo(to, ec->cfg, ec->tls, pc);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    co_return out;
  }
  auto echo = [](Connection& c, std::string text, bool* refused) -> awaitable<bool> {
    auto s = c.OpenStream();
    if (!s) co_return false;
    std::vector<uint8_t> d(text.begin(), text.end());
    auto w = co_await WriteAll(**s, d);
    if (!w) {
      *refused = Is(w.error(), ErrEarlyDataRejected);
      co_return false;
    }
    auto got = co_await ReadAll(**s);
    if (!got) {
      *refused = Is(got.error(), ErrEarlyDataRejected);
      co_return false;
    }
    co_return std::string(got->begin(), got->end()) == text;
  };
  out.echoed = co_await echo(**c, payload, &out.refused_stream);
  auto hc = co_await (*c)->HandshakeComplete(Context());
  EXPECT_TRUE(hc) << (hc ? "" : hc.error().Message());
  bool unused = false;
  out.echoed_after = co_await echo(**c, "after " + payload, &unused);
  for (int i = 0; i < 1000 && ec->cache->Get("quic.test") == before; i++) co_await SleepFor(2ms);
  EXPECT_NE(ec->cache->Get("quic.test"), before) << "a new ticket after the handshake";
  out.st = (*c)->GetStats();
  (void)(*c)->CloseWithError(0, "");
  co_return out;
}

ListenerConfig EarlyListener() {
  ListenerConfig lc;
  lc.conn.early_data = true;
  return lc;
}

TEST(QuicServerZeroRTT, TakenOnceFromOneTicket) {
  auto srv = Listen(EarlyListener());
  auto es = std::make_shared<EarlyServer>();
  EarlyClient ec;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(ServeCounting(srv.ln, es));
    auto o1 = co_await EarlyExchange(srv.addr, &ec, "first");
    EXPECT_FALSE(o1.st.early_data_offered) << "no ticket yet";
    EXPECT_TRUE(o1.echoed && o1.echoed_after);
    const auto ticket = ec.cache->Get("quic.test");
    CO_REQUIRE(ticket, std::string());
    EXPECT_EQ(ticket->max_early_data, 0xffffffffu);
    EXPECT_EQ(ticket->lifetime_s, 24u * 3600);
    EXPECT_FALSE(ticket->quic_transport_parameters.empty());
    // The request goes in 0-RTT and is taken.
    auto o2 = co_await EarlyExchange(srv.addr, &ec, "early");
    EXPECT_TRUE(o2.st.early_data_offered);
    EXPECT_TRUE(o2.st.early_data_accepted);
    EXPECT_GT(o2.st.early_packets_sent, 0u);
    EXPECT_TRUE(o2.echoed && o2.echoed_after);
    // The first ticket once more: it resumes, but its early data was taken already.
    ec.cache->Put("quic.test", ticket);
    auto o3 = co_await EarlyExchange(srv.addr, &ec, "again");
    EXPECT_TRUE(o3.st.early_data_offered);
    EXPECT_TRUE(o3.st.early_data_rejected);
    EXPECT_FALSE(o3.echoed);
    EXPECT_TRUE(o3.refused_stream);
    EXPECT_TRUE(o3.echoed_after);
    CO_REQUIRE(es->conns.size() == 3, es->conns.size());
    EXPECT_FALSE(es->conns[0]->TLSState().did_resume);
    EXPECT_TRUE(es->conns[1]->TLSState().did_resume);
    EXPECT_TRUE(es->conns[1]->TLSState().early_data_accepted);
    EXPECT_TRUE(es->conns[1]->GetStats().early_data_accepted);
    EXPECT_TRUE(es->conns[2]->TLSState().did_resume);
    EXPECT_FALSE(es->conns[2]->TLSState().early_data_accepted);
  }));
  EXPECT_EQ(es->seen["early"], 1);
  EXPECT_EQ(es->seen.count("again"), 0u) << "refused early data never reaches the application";
  EXPECT_EQ(es->seen["after again"], 1);
  const auto st = srv.ln->GetStats();
  EXPECT_EQ(st.early_accepted, 1u);
  EXPECT_EQ(st.early_refused, 1u);
  (void)srv.sock->Close();
}

// A client socket passed through as it is, for wrappers that change only its writes.
class PassThrough : public PacketConn {
 public:
  explicit PassThrough(PacketConnPtr in) : in_(std::move(in)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return in_->ReadFrom(b); }
  Result<void> Close() override { return in_->Close(); }
  NetAddr LocalAddr() const override { return in_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return in_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return in_->SetWriteDeadline(t); }

 protected:
  PacketConnPtr in_;
};

// A client socket that keeps a copy of the datagrams it sends that begin with a 0-RTT packet,
// and of its very first one (the Initial with the hello).
class FlightRecorder final : public PassThrough {
 public:
  using PassThrough::PassThrough;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (kept.empty() || (!b.empty() && (b[0] & 0xf0) == 0xd0)) kept.emplace_back(b.begin(), b.end());
    return in_->WriteTo(b, addr);
  }
  std::vector<std::vector<uint8_t>> kept;
};

// Someone who recorded a client's first flight sends it again, after that connection has
// ended: the server starts a handshake for it, but its early data reaches the application
// once only.
TEST(QuicServerZeroRTT, ReplayedFlightReachesTheApplicationOnce) {
  const std::string replayed = "replayed " + std::string(8000, 'r');
  auto srv = Listen(EarlyListener());
  auto es = std::make_shared<EarlyServer>();
  EarlyClient ec;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(ServeCounting(srv.ln, es));
    auto o1 = co_await EarlyExchange(srv.addr, &ec, "first");
    EXPECT_TRUE(o1.echoed);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(u, std::string());
    auto rec = std::make_shared<FlightRecorder>(*u);
    // Longer than a datagram, so 0-RTT datagrams follow the first.
    auto o2 = co_await EarlyExchange(srv.addr, &ec, replayed, rec);
    EXPECT_TRUE(o2.st.early_data_accepted);
    EXPECT_TRUE(o2.echoed);
    CO_REQUIRE(rec->kept.size() >= 2, "the flight has 0-RTT datagrams");
    // Both connections gone from the listener (the closing ones drain first).
    for (int i = 0; i < 1000 && srv.ln->GetStats().connections > 0; i++) co_await SleepFor(5ms);
    CO_REQUIRE(srv.ln->GetStats().connections == 0, srv.ln->GetStats().connections);
    auto attacker = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(attacker, std::string());
    for (const auto& d : rec->kept) {
      auto w = co_await (*attacker)->WriteTo(d, srv.addr);
      CO_REQUIRE(w, std::string());
    }
    for (int i = 0; i < 500 && srv.ln->GetStats().early_refused == 0; i++) co_await SleepFor(2ms);
    co_await SleepFor(200ms);
  }));
  const auto st = srv.ln->GetStats();
  EXPECT_EQ(st.handshakes_started, 3u) << "the replayed Initial starts a handshake";
  EXPECT_EQ(st.early_accepted, 1u);
  EXPECT_EQ(st.early_refused, 1u) << "its ticket's early data was taken";
  EXPECT_EQ(es->seen[replayed], 1);
  EXPECT_EQ(es->conns.size(), 2u) << "the replay never completes a handshake";
  (void)srv.sock->Close();
}

// Tickets of a listener offered to another one sharing its ticket key, whose limits differ:
// early data only when none of the limits the ticket remembers is lower now.
TEST(QuicServerZeroRTT, RefusedWhenLimitsShrink) {
  struct Case {
    const char* name;
    std::function<void(ListenerConfig&)> second;
    bool accepted;
  };
  const Case cases[] = {
      {"the same limits", nullptr, true},
      {"a smaller connection window", [](ListenerConfig& c) { c.conn.initial_connection_receive_window = 256 * 1024; }, false},
      {"a smaller stream window", [](ListenerConfig& c) { c.conn.initial_stream_receive_window = 128 * 1024; }, false},
      {"fewer streams", [](ListenerConfig& c) { c.conn.max_incoming_streams = 50; }, false},
      {"more streams", [](ListenerConfig& c) { c.conn.max_incoming_streams = 200; }, true},
      {"datagrams off", [](ListenerConfig& c) { c.conn.max_datagram_frame_size = 0; }, false},
      {"0-RTT off", [](ListenerConfig& c) { c.conn.early_data = false; }, false},
  };
  for (const auto& tc : cases) {
    auto tls = ServerTLS();
    tls->tickets = std::make_shared<utls::TicketSealer>();
    ListenerConfig la = EarlyListener();
    la.conn.max_datagram_frame_size = 1200;
    ListenerConfig lb = la;
    if (tc.second) tc.second(lb);
    auto a = Listen(la, tls);
    auto b = Listen(lb, tls);
    auto ea = std::make_shared<EarlyServer>(), eb = std::make_shared<EarlyServer>();
    EarlyClient ec;
    ec.cfg.max_datagram_frame_size = 1200;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(ServeCounting(a.ln, ea));
      Spawn(ServeCounting(b.ln, eb));
      auto o1 = co_await EarlyExchange(a.addr, &ec, "ticket");
      EXPECT_TRUE(o1.echoed) << tc.name;
      auto o2 = co_await EarlyExchange(b.addr, &ec, "early");
      EXPECT_TRUE(o2.st.early_data_offered) << tc.name;
      EXPECT_EQ(o2.st.early_data_accepted, tc.accepted) << tc.name;
      EXPECT_EQ(o2.echoed, tc.accepted) << tc.name;
      EXPECT_EQ(o2.refused_stream, !tc.accepted) << tc.name;
      EXPECT_TRUE(o2.echoed_after) << tc.name;
      CO_REQUIRE(eb->conns.size() == 1, tc.name);
      EXPECT_TRUE(eb->conns[0]->TLSState().did_resume) << tc.name << ": the ticket resumes either way";
    })) << tc.name;
    EXPECT_EQ(eb->seen.count("early"), tc.accepted ? 1u : 0u) << tc.name;
    (void)a.sock->Close();
    (void)b.sock->Close();
  }
}

// A client socket that sends its first datagram only after the second, so 0-RTT reaches the
// listener before the Initial it belongs to.
class InitialLast final : public PassThrough {
 public:
  using PassThrough::PassThrough;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (writes_++ == 0) {
      first_.assign(b.begin(), b.end());
      co_return b.size();
    }
    auto w = co_await in_->WriteTo(b, addr);
    if (!first_.empty()) {
      (void)co_await in_->WriteTo(first_, addr);
      first_.clear();
    }
    co_return w;
  }

 private:
  size_t writes_ = 0;
  std::vector<uint8_t> first_;
};

TEST(QuicServerZeroRTT, EarlyPacketsAheadOfTheirInitialWait) {
  const std::string held = "held " + std::string(8000, 'h');
  auto srv = Listen(EarlyListener());
  auto es = std::make_shared<EarlyServer>();
  EarlyClient ec;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(ServeCounting(srv.ln, es));
    auto o1 = co_await EarlyExchange(srv.addr, &ec, "first");
    EXPECT_TRUE(o1.echoed);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(u, std::string());
    // Longer than a datagram: the second datagram is 0-RTT alone, and goes first.
    auto o2 = co_await EarlyExchange(srv.addr, &ec, held, std::make_shared<InitialLast>(*u));
    EXPECT_TRUE(o2.st.early_data_accepted);
    EXPECT_TRUE(o2.echoed);
  }));
  EXPECT_GE(srv.ln->GetStats().early_held, 1u);
  EXPECT_EQ(es->seen[held], 1);
  (void)srv.sock->Close();
}

// The packet types of a datagram, coalesced ones included.
std::vector<PacketType> TypesIn(std::span<const uint8_t> d) {
  std::vector<PacketType> types;
  while (!d.empty()) {
    auto h = ParseHeader(d, 0);
    if (!h) break;
    types.push_back(h->type);
    d = d.subspan(h->length);
  }
  return types;
}

bool Carries(std::span<const uint8_t> d, PacketType t) {
  const auto types = TypesIn(d);
  return std::find(types.begin(), types.end(), t) != types.end();
}

// A client socket that keeps the server's datagrams back until one carries a 1-RTT packet and
// then hands them over one after another, with no turn of the client's loop between them: the
// client reads the rest of the server's handshake and its first 1-RTT packets (which
// acknowledge the client's 0-RTT ones) together, and opens those once its handshake is
// complete. And it loses the client's first two datagrams with Handshake packets: the first
// carries its acknowledgement of the server's, the Finished is in it or in the second, and has
// to go again.
class FinishedLost final : public PassThrough {
 public:
  using PassThrough::PassThrough;
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    while (!released) {
      std::vector<uint8_t> d(2048);
      auto r = co_await in_->ReadFrom(d);
      if (!r) co_return r;
      d.resize(r->n);
      released = Carries(d, PacketType::kOneRTT);
      held_.push_back({std::move(d), r->addr});
    }
    if (next_ == held_.size()) co_return co_await in_->ReadFrom(b);
    const auto& [d, from] = held_[next_++];
    const size_t n = std::min(d.size(), b.size());
    std::memcpy(b.data(), d.data(), n);
    co_return Datagram{n, from};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (lost < 2 && Carries(b, PacketType::kHandshake)) {
      lost++;
      co_return b.size();
    }
    co_return co_await in_->WriteTo(b, addr);
  }
  bool released = false;
  int lost = 0;  // datagrams

 private:
  std::vector<std::pair<std::vector<uint8_t>, NetAddr>> held_;
  size_t next_ = 0;
};

// The server acknowledges 0-RTT packets in 1-RTT ones; the client reads such an
// acknowledgement once its handshake is complete, while its Finished has not reached the
// server. That does not confirm the handshake (only an acknowledgement of a 1-RTT packet
// does): the Handshake keys stay, the Finished goes again, the server's handshake completes
// and its ticket comes.
TEST(QuicServerZeroRTT, AcknowledgedEarlyPacketsDoNotConfirmTheHandshake) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"one 0-RTT packet", "early"},
      {"0-RTT datagrams after the first", "long " + std::string(8000, 'l')},
  };
  for (const auto& tc : cases) {
    auto srv = Listen(EarlyListener());
    auto es = std::make_shared<EarlyServer>();
    EarlyClient ec;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(ServeCounting(srv.ln, es));
      auto o1 = co_await EarlyExchange(srv.addr, &ec, "first");
      EXPECT_TRUE(o1.echoed) << tc.name;
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(u, tc.name);
      auto held = std::make_shared<FinishedLost>(*u);
      // The server's handshake is watched on the side. Without it the client waits for its
      // echo after the handshake for ever: the socket closes then, and the exchange ends.
      auto server_done = std::make_shared<bool>(false);
      Spawn([](std::shared_ptr<EarlyServer> es, std::shared_ptr<FinishedLost> held, std::shared_ptr<bool> done) -> awaitable<void> {
        for (int i = 0; i < 2000 && es->conns.size() < 2; i++) co_await SleepFor(5ms);
        if (es->conns.size() == 2) *done = bool(co_await es->conns[1]->HandshakeComplete(WithTimeout(Context(), 20s).first));
        if (!*done) (void)held->Close();
      }(es, held, server_done));
      auto o2 = co_await EarlyExchange(srv.addr, &ec, tc.payload, held);
      CO_REQUIRE(held->released && held->lost == 2, tc.name);
      EXPECT_TRUE(o2.st.early_data_accepted) << tc.name;
      EXPECT_TRUE(o2.echoed) << tc.name;
      EXPECT_TRUE(o2.echoed_after) << tc.name;
      EXPECT_TRUE(*server_done) << tc.name << ": the server's handshake completes";
    })) << tc.name;
    EXPECT_EQ(es->seen[tc.payload], 1) << tc.name;
    (void)srv.sock->Close();
  }
}

// What the listener makes of a 0-RTT packet for no connection, by hand.
TEST(QuicServerZeroRTT, HoldingTable) {
  // The Initial's header without its token field: 0-RTT's.
  auto zero_rtt = [](size_t dcid_len, size_t size) {
    auto p = LongHeader(kVersion1, dcid_len, size + 1);
    p[0] = 0xd3;
    p.erase(p.begin() + 5 + 1 + dcid_len + 1 + 5);
    return p;
  };
  const uint32_t v1[] = {kVersion1};
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    DatagramEntry::Unrouted want;
  };
  const Case cases[] = {
      {"0-RTT to a client ID of 8", zero_rtt(8, 300), DatagramEntry::kHoldEarly},
      {"0-RTT to a client ID of 7", zero_rtt(7, 300), DatagramEntry::kIgnore},
      {"0-RTT of an unknown version, short", [&] { auto p = zero_rtt(8, 300); p[4] = 9; return p; }(),
       DatagramEntry::kIgnore},
      {"a Handshake packet", [&] { auto p = zero_rtt(8, 300); p[0] = 0xe3; return p; }(), DatagramEntry::kIgnore},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ReadDatagramEntry(tc.d, 8, v1).unrouted, tc.want) << tc.name;
  }
  // Held only by a listener that takes 0-RTT, at most 32 per ID.
  for (bool early : {false, true}) {
    auto srv = Listen(early ? EarlyListener() : ListenerConfig{});
    ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(u, std::string());
      const auto d = zero_rtt(8, 300);
      for (int i = 0; i < 40; i++) {
        auto w = co_await (*u)->WriteTo(d, srv.addr);
        CO_REQUIRE(w, std::string());
      }
      while (srv.ln->GetStats().datagrams < 40) co_await SleepFor(1ms);
    }));
    const auto st = srv.ln->GetStats();
    EXPECT_EQ(st.early_held, early ? 32u : 0u) << early;
    EXPECT_EQ(st.dropped, early ? 8u : 40u) << early;
    EXPECT_EQ(st.handshakes_started, 0u);
    (void)srv.sock->Close();
  }
}

// Every byte both ends put on the wire is one they wrote: each packet of a whole connection
// (handshake, streams both ways, close) opened with the keys of the client's key log reads
// as frames to its end, PADDING all zeros. The send buffers are not zeroed when made (checked
// builds fill them with a byte no frame starts with), so padding or a coalesced packet that
// was skipped instead of written fails here.
TEST(QuicServer, EveryByteOnTheWireIsWritten) {
  auto tls = ServerTLS();
  tls->cipher_suites = {utls::TLS_AES_128_GCM_SHA256};
  auto srv = Listen({}, tls);
  auto rec = std::make_shared<Recorder>(*ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
  auto key_log = std::make_shared<std::map<std::string, std::vector<uint8_t>>>();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    ConnectionPtr accepted;
    Spawn([](ListenerPtr ln, ConnectionPtr* out) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      *out = *c;
      co_await Echo(*c, Pattern(70 * 1024, 3));
    }(srv.ln, &accepted));
    auto ctls = ClientTLS();
    ctls->key_log_writer = [key_log](std::string_view line) {
      const size_t a = line.find(' '), b = line.rfind(' ');
      if (a != std::string_view::npos && b > a) (*key_log)[std::string(line.substr(0, a))] = testing::Unhex(line.substr(b + 1));
    };
    auto c = co_await DialTo(srv.addr, Config(), ctls, rec);
    CO_REQUIRE(c, c.error().Message());
    for (size_t size : {size_t(0), size_t(1), size_t(1100), size_t(200 * 1024)}) {
      auto st = (*c)->OpenStream();
      CO_REQUIRE(st, std::string());
      const auto d = Pattern(size, uint8_t(size));
      Spawn([](StreamPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await WriteAll(*s, d); }(*st, d));
      auto got = co_await ReadAll(**st);
      CO_REQUIRE(got, got.error().Message());
      EXPECT_TRUE(*got == d) << size;
    }
    auto pushed = co_await (*c)->AcceptStream(Context());
    CO_REQUIRE(pushed, std::string());
    auto got = co_await ReadAll(**pushed);
    CO_REQUIRE(got, got.error().Message());
    EXPECT_TRUE(*got == Pattern(70 * 1024, 3));
    (void)(*c)->CloseWithError(0x17, "done");
    CO_REQUIRE(accepted, std::string());
    co_await accepted->Done();
  }));
  (void)srv.sock->Close();

  const auto first = ParseHeader(rec->sent.at(0), 8);
  ASSERT_TRUE(first && first->type == PacketType::kInitial);
  const auto initial = DeriveInitialSecrets(first->dcid.Span());
  struct Direction {
    const char* name;
    const std::vector<std::vector<uint8_t>>& datagrams;
    std::vector<uint8_t> initial;
    const char *handshake, *one_rtt;
  };
  const Direction directions[] = {
      {"client", rec->sent, initial.client, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0"},
      {"server", rec->received, initial.server, "SERVER_HANDSHAKE_TRAFFIC_SECRET", "SERVER_TRAFFIC_SECRET_0"},
  };
  for (const auto& dir : directions) {
    ASSERT_TRUE(key_log->count(dir.handshake) && key_log->count(dir.one_rtt)) << dir.name;
    std::map<PacketType, DirectionKeys> keys;
    ASSERT_TRUE(keys[PacketType::kInitial].Set(utls::TLS_AES_128_GCM_SHA256, dir.initial, false));
    ASSERT_TRUE(keys[PacketType::kHandshake].Set(utls::TLS_AES_128_GCM_SHA256, key_log->at(dir.handshake), false));
    ASSERT_TRUE(keys[PacketType::kOneRTT].Set(utls::TLS_AES_128_GCM_SHA256, key_log->at(dir.one_rtt), false));
    std::map<PacketType, size_t> packets, padding;
    std::map<PacketType, int64_t> largest = {{PacketType::kInitial, -1}, {PacketType::kHandshake, -1}, {PacketType::kOneRTT, -1}};
    for (size_t i = 0; i < dir.datagrams.size(); i++) {
      std::vector<uint8_t> d = dir.datagrams[i];
      bool has_initial = false;
      for (std::span<uint8_t> rest(d); !rest.empty();) {
        auto h = ParseHeader(rest, 8);
        ASSERT_TRUE(h) << dir.name << " datagram " << i << ": " << rest.size() << " bytes that are no packet";
        ASSERT_TRUE(keys.count(h->type)) << dir.name << " datagram " << i << ": packet type " << int(h->type);
        has_initial = has_initial || h->type == PacketType::kInitial;
        const DirectionKeys& k = keys.at(h->type);
        std::span<uint8_t> pkt = rest.first(h->length);
        rest = rest.subspan(h->length);
        const size_t pn_len = RemoveHeaderProtection(k.hp, pkt, h->pn_offset);
        ASSERT_GT(pn_len, 0u) << dir.name << " datagram " << i;
        uint64_t truncated = 0;
        for (size_t j = 0; j < pn_len; j++) truncated = truncated << 8 | pkt[h->pn_offset + j];
        const uint64_t pn = DecodePacketNumber(largest[h->type], truncated, pn_len);
        const size_t hdr = h->pn_offset + pn_len;
        const ptrdiff_t n = k.aead.Open(pn, std::span<const uint8_t>(pkt.data(), hdr), pkt.data() + hdr, pkt.size() - hdr);
        ASSERT_GE(n, 0) << dir.name << " datagram " << i << " packet " << pn << " does not open";
        packets[h->type]++;
        largest[h->type] = std::max(largest[h->type], int64_t(pn));
        WireReader r(std::span<const uint8_t>(pkt.data() + hdr, size_t(n)));
        while (!r.Empty()) {
          const size_t at = r.Offset();
          auto f = ParseFrame(r);
          ASSERT_TRUE(f) << dir.name << " datagram " << i << " packet " << pn << ": no frame at byte " << at << " of "
                         << n << " (" << f.error().Message() << ")";
          if (f->type == frame::kPadding) padding[h->type] += r.Offset() - at;
        }
      }
      if (has_initial) EXPECT_GE(d.size(), 1200u) << dir.name << " datagram " << i;
    }
    EXPECT_GT(packets[PacketType::kOneRTT], 20u) << dir.name;
    // Each side padded its datagrams with an Initial to 1200 bytes at least once.
    EXPECT_GT(padding[PacketType::kInitial] + padding[PacketType::kHandshake], 0u) << dir.name;
  }
}

}  // namespace
}  // namespace engine::component::quic
