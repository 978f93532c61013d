// The server's address validation and stateless resets: the token tables on a fake clock
// (expiry, another address or ID, tampering, reuse, a full register), Retry then a NEW_TOKEN
// token with the own client, INVALID_TOKEN for a Retry token that does not hold, and resets
// checked against HMAC-SHA256 worked out apart from the listener, both for raw datagrams and
// for a client whose server came back on its port with the same key.

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/quic/server_tokens.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic::server_tokens_test {

using namespace std::chrono_literals;
namespace utls = tls::utls;

// Drives the token code at two levels. The first three tests call it directly and pass the time in
// as a number, so expiry needs no waiting; the others run a real listener on loopback inside
// RunFor and check what the client saw as well as the listener's counters. The helpers below serve
// the second kind: ListenOn starts a server, AcceptAll takes its connections, and DialWith
// connects from a new socket. Checks inside coroutines are EXPECT followed by co_return, because
// ASSERT uses a plain return, which a coroutine cannot have.
ConnectionID ID(uint8_t fill, size_t n = 8) {
  std::vector<uint8_t> b(n, fill);
  return ConnectionID(b);
}

TEST(QuicServerTokens, RetryTokens) {
  ServerTokens t(16);
  const AddrPort client(IP::V4(192, 0, 2, 7), 4433);
  const ConnectionID odcid = ID(0x11, 12), rscid = ID(0x22);
  // A fixed wall time in milliseconds; the cases state their times as offsets from it.
  const int64_t t0 = 1'800'000'000'000;
  const auto token = t.SealRetry(client, odcid, rscid, t0);
  auto tampered = token;
  tampered[tampered.size() / 2] ^= 1;
  // Sealed with the same address, IDs and time but by a separate ServerTokens, so the key alone
  // can make it fail.
  auto other_key = ServerTokens(16).SealRetry(client, odcid, rscid, t0);
  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    AddrPort from;
    ConnectionID dcid;
    int64_t now;
    OpenedToken::Kind want;
  };
  // The two refusals differ for the server: NewConnection answers kInvalidRetry with a close,
  // while kNone goes on as a client without a token. A Retry token that is expired, altered,
  // foreign or cut to 20 bytes must therefore still be recognised as a Retry token, and only
  // unrecognised bytes count as none. The lifetime includes its end: 10'000 ms passes, 10'001 does
  // not.
  const Case cases[] = {
      {"fresh", token, client, rscid, t0 + 5, OpenedToken::kRetry},
      {"at 10 s", token, client, rscid, t0 + 10'000, OpenedToken::kRetry},
      {"past 10 s", token, client, rscid, t0 + 10'001, OpenedToken::kInvalidRetry},
      {"from the future", token, client, rscid, t0 - 1, OpenedToken::kInvalidRetry},
      {"another port", token, AddrPort(client.Addr(), 4434), rscid, t0, OpenedToken::kInvalidRetry},
      {"another address", token, AddrPort(IP::V4(192, 0, 2, 8), 4433), rscid, t0, OpenedToken::kInvalidRetry},
      {"another destination ID", token, client, ID(0x23), t0, OpenedToken::kInvalidRetry},
      {"tampered", tampered, client, rscid, t0, OpenedToken::kInvalidRetry},
      {"another listener's", other_key, client, rscid, t0, OpenedToken::kInvalidRetry},
      {"cut short", std::vector<uint8_t>(token.begin(), token.begin() + 20), client, rscid, t0, OpenedToken::kInvalidRetry},
      {"none", {}, client, rscid, t0, OpenedToken::kNone},
      {"of no kind of ours", std::vector<uint8_t>(60, 0x99), client, rscid, t0, OpenedToken::kNone},
  };
  for (const auto& tc : cases) {
    auto got = t.Open(tc.token, tc.from, tc.dcid.Span(), tc.now);
    EXPECT_EQ(got.kind, tc.want) << tc.name;
    if (tc.want == OpenedToken::kRetry) {
      // The server hands both IDs on to the new connection, so opening the token has to give back
      // exactly what was sealed, not just the right kind.
      EXPECT_TRUE(got.original_dcid == odcid) << tc.name;
      EXPECT_TRUE(got.retry_scid == rscid) << tc.name;
    }
  }
  // A Retry token is never registered: the same client may come again within its 10 s.
  EXPECT_EQ(t.UsedTokens(), 0u);
}

TEST(QuicServerTokens, NewTokensAreHonouredOnce) {
  const IP ip = IP::V4(198, 51, 100, 4);
  const int64_t t0 = 1'800'000'000'000, day = kNewTokenLifetimeMs;
  struct Use {
    size_t token;  // index into the tokens sealed at t0 (kForeign: another listener's)
    IP from;
    int64_t at;
    OpenedToken::Kind want;
  };
  // Lies outside the four tokens sealed for each case (0 to 3), so it cannot be taken for a real
  // index.
  constexpr size_t kForeign = 99;
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Use> uses;
  };
  const IP other = IP::V4(198, 51, 100, 5);
  // Uses within a case run in order against one register, so each depends on those before it. A
  // refused use must not spend the token: after the try from another IP, the right IP still
  // succeeds. The lifetime excludes its end: t0 + day is refused, t0 + day - 1 is taken. With
  // capacity 2, tokens 0 and 1 hold their places until t0 + day, so 2 and 3 are refused one
  // millisecond earlier although they are themselves still valid.
  const Case cases[] = {
      {"once, then as none", 8, {{0, ip, t0 + 1, OpenedToken::kNewToken}, {0, ip, t0 + 2, OpenedToken::kNone}}},
      {"from another IP", 8, {{0, other, t0 + 1, OpenedToken::kNone}, {0, ip, t0 + 2, OpenedToken::kNewToken}}},
      {"expired at 24 h", 8, {{0, ip, t0 + day, OpenedToken::kNone}, {1, ip, t0 + day - 1, OpenedToken::kNewToken}}},
      {"another listener's", 8, {{kForeign, ip, t0 + 1, OpenedToken::kNone}}},
      {"a full register refuses, then frees expired IDs",
       2,
       {{0, ip, t0 + 1, OpenedToken::kNewToken},
        {1, ip, t0 + 2, OpenedToken::kNewToken},
        {2, ip, t0 + 3, OpenedToken::kNone},
        // Still full a moment before the first two expire.
        {2, ip, t0 + day - 1, OpenedToken::kNone},
        {3, ip, t0 + day - 1, OpenedToken::kNone}}},
  };
  for (const auto& tc : cases) {
    ServerTokens t(tc.capacity);
    std::vector<std::vector<uint8_t>> tokens;
    for (int i = 0; i < 4; i++) tokens.push_back(t.SealNewToken(ip, t0));
    const auto foreign = ServerTokens(8).SealNewToken(ip, t0);
    for (size_t i = 0; i < tc.uses.size(); i++) {
      const auto& u = tc.uses[i];
      const auto& tok = u.token == kForeign ? foreign : tokens[u.token];
      // The port changes with every use (5000, 5001 and so on) and still the token opens, since a
      // NEW_TOKEN token is bound to the IP alone. A client that comes back usually has another
      // port.
      auto got = t.Open(tok, AddrPort(u.from, uint16_t(5000 + i)), ID(0x33).Span(), u.at);
      EXPECT_EQ(got.kind, u.want) << tc.name << ", use " << i;
    }
  }
  // The register frees what expired: at capacity 1, a second token is taken once the first
  // one's 24 h are over.
  ServerTokens t(1);
  // The second token is sealed half a day later so that it outlives the first: at t0 + day the
  // entry of a has expired, while b is good until t0 + 1.5 days.
  const auto a = t.SealNewToken(ip, t0), b = t.SealNewToken(ip, t0 + day / 2);
  EXPECT_EQ(t.Open(a, AddrPort(ip, 1), ID(1).Span(), t0 + 1).kind, OpenedToken::kNewToken);
  EXPECT_EQ(t.Open(b, AddrPort(ip, 1), ID(1).Span(), t0 + 2).kind, OpenedToken::kNone);
  EXPECT_EQ(t.Open(b, AddrPort(ip, 1), ID(1).Span(), t0 + day).kind, OpenedToken::kNewToken);
  // One entry and not two: a was removed when b was taken.
  EXPECT_EQ(t.UsedTokens(), 1u);
}

TEST(QuicServerTokens, StatelessResetTokenIsTheHmacPrefix) {
  // RFC 4231's first HMAC-SHA256 case: key 0x0b x 20, "Hi There".
  const std::vector<uint8_t> key(20, 0x0b);
  const std::string msg = "Hi There";
  // The first 16 of the 32 bytes of the MAC. The message stands where a connection ID would, which
  // shows that the ID is hashed as it is, with nothing added.
  const std::array<uint8_t, 16> want = {0xb0, 0x34, 0x4c, 0x61, 0xd8, 0xdb, 0x38, 0x53,
                                        0x5c, 0xa8, 0xaf, 0xce, 0xaf, 0x0b, 0xf1, 0x2b};
  EXPECT_EQ(StatelessResetToken(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())),
            want);
}

const zup::interop::dialer::TestCert& Cert() {
  // Made on first use, shared by the tests that follow, and never deleted, so no destructor runs
  // at exit.
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "quic.test", .dns = {"quic.test"}}, nullptr));
  return *c;
}

std::shared_ptr<utls::ServerConfig> TLS() { return utls::testing::ServerConfigFor(Cert(), {"h3"}); }

// The socket is kept beside the listener because closing the listener leaves the socket open. The
// tests close the socket, and that ends the read loop and every connection on it.
struct Listening {
  UDPConnPtr sock;
  ListenerPtr ln;
  NetAddr addr;
};

// Port 0 lets the system choose, which is why addr is read back from the socket. If the bind fails
// the result has a null ln, so callers check ln before they go on.
Listening ListenOn(uint16_t port, ListenerConfig cfg) {
  Listening s;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port));
  EXPECT_TRUE(u) << (u ? "" : u.error().Message());
  if (!u) return s;
  s.sock = *u;
  auto l = ListenEarly(s.sock, TLS(), std::move(cfg));
  EXPECT_TRUE(l);
  s.ln = *l;
  s.addr = NetAddr("udp", s.sock->LocalAddr().AddrPortValue());
  return s;
}

// Each call binds a fresh port, so a second dial reaches the server from another address and port
// pair. The protocol must match the one TLS() offers, and the 20 s limit makes a silent server an
// error rather than a hang.
awaitable<Result<ConnectionPtr>> DialWith(NetAddr to, Config cfg) {
  auto tls = std::make_shared<utls::Config>();
  tls->server_name = "quic.test";
  tls->insecure_skip_verify = true;  // the test's own throw-away certificate
  tls->next_protos = {"h3"};
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) co_return u.error();
  co_return co_await Dial(WithTimeout(Context(), 20s).first, *u, to, tls, cfg, std::nullopt, true);
}

// Accepts every connection and keeps it; streams are echoed.
awaitable<void> AcceptAll(ListenerPtr ln, std::shared_ptr<std::vector<ConnectionPtr>> out) {
  for (;;) {
    // Fails once the listener is closed, which also happens when its socket goes away; that is how
    // this task ends.
    auto c = co_await ln->Accept(Context());
    if (!c) co_return;
    out->push_back(*c);
    // The connection is passed as a parameter and not captured: the lambda object is gone after
    // this statement, while the coroutine's parameters live in its own frame. The stream lambda
    // inside does the same.
    Spawn([](ConnectionPtr c) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->AcceptStream(Context());
        if (!s) co_return;
        Spawn([](StreamPtr s) -> awaitable<void> {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = co_await s->Read(buf);
            // The end of the client's data also lands here, and the echo is then finished with
            // CloseWrite. A failed write returns without it.
            if (!n) break;
            if (!co_await s->Write(std::span<const uint8_t>(buf.data(), *n))) co_return;
          }
          (void)s->CloseWrite();
        }(*s));
      }
    }(*c));
  }
}

TEST(QuicServerTokens, RetryThenNewToken) {
  ListenerConfig lc;
  // Every Initial without a usable token now draws a Retry, so a dial that is not retried proves
  // that its token was accepted.
  lc.retry = true;
  auto srv = ListenOn(0, lc);
  ASSERT_TRUE(srv.ln);
  auto accepted = std::make_shared<std::vector<ConnectionPtr>>();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(AcceptAll(srv.ln, accepted));
    Config cfg;
    // Config is copied into each dial, but the copies share this store through its pointer. That
    // is how the token from the first connection reaches the second.
    cfg.token_store = NewLRUTokenStore(4, 4);
    auto first = co_await DialWith(srv.addr, cfg);
    EXPECT_TRUE(first) << (first ? "" : first.error().Message());
    if (!first) co_return;
    EXPECT_TRUE((*first)->GetStats().retried);
    // The NEW_TOKEN frame follows HANDSHAKE_DONE.
    while ((*first)->GetStats().tokens_received == 0) co_await SleepFor(1ms);
    EXPECT_EQ(cfg.token_store->Count("quic.test"), 1u);
    auto second = co_await DialWith(srv.addr, cfg);
    EXPECT_TRUE(second) << (second ? "" : second.error().Message());
    if (!second) co_return;
    EXPECT_FALSE((*second)->GetStats().retried);
    EXPECT_TRUE((*second)->GetStats().used_token);
    // The server's side completes once our Finished has come.
    while (accepted->size() < 2) co_await SleepFor(1ms);
    for (auto* c : {&*first, &*second}) (void)(**c).CloseWithError(0, "");
  }));
  auto st = srv.ln->GetStats();
  // The first dial accounts for the Retry and the Retry token, the second for the NEW_TOKEN token,
  // so each of these is exactly 1 over two accepted connections.
  EXPECT_EQ(st.retries, 1u);
  EXPECT_EQ(st.retry_tokens_used, 1u);
  EXPECT_EQ(st.new_tokens_used, 1u);
  EXPECT_EQ(st.accepted, 2u);
  (void)srv.sock->Close();
}

TEST(QuicServerTokens, InvalidRetryTokenClosesWithInvalidToken) {
  // Retry is off here: a Retry token that does not hold is refused even by a listener that does
  // not ask for them.
  auto srv = ListenOn(0, {});
  ASSERT_TRUE(srv.ln);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Config cfg;
    cfg.token_store = NewLRUTokenStore(4, 4);
    // A Retry token of another listener, as if kept from before a restart.
    cfg.token_store->Put("quic.test", ServerTokens(1).SealRetry(AddrPort(IP::V4(127, 0, 0, 1), 1), ID(1), ID(2), 0));
    auto c = co_await DialWith(srv.addr, cfg);
    EXPECT_FALSE(c);
    if (c) co_return;
    const auto* t = As<TransportError>(c.error());
    EXPECT_TRUE(t) << c.error().Message();
    if (!t) co_return;
    EXPECT_EQ(t->code, code::kInvalidToken);
    // The error must have come from the server and not have been raised by the client itself.
    EXPECT_TRUE(t->remote);
  }));
  auto st = srv.ln->GetStats();
  EXPECT_EQ(st.invalid_tokens, 1u);
  // The close is built straight from the Initial's keys, so no connection was set up for this
  // client.
  EXPECT_EQ(st.handshakes_started, 0u);
  (void)srv.sock->Close();
}

std::array<uint8_t, 16> Hmac16(std::span<const uint8_t> key, std::span<const uint8_t> id) {
  uint8_t mac[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), id.data(), id.size(), mac, &n);
  std::array<uint8_t, 16> out;
  std::copy_n(mac, 16, out.begin());
  return out;
}

TEST(QuicServerTokens, StatelessResetsForUnknownShortHeaders) {
  ListenerConfig lc;
  lc.stateless_reset_key = std::vector<uint8_t>(32, 0x5e);
  auto srv = ListenOn(0, lc);
  ASSERT_TRUE(srv.ln);
  // Short headers for no connection of ours; each answered one is checked before the next is
  // sent, and one that draws nothing is followed by one that does, so the next answer read
  // tells.
  struct Case {
    const char* name;
    size_t size;
    size_t reset;  // its length; 0: none
  };
  // The reset is one byte shorter than its trigger, up to 64: 22 gives 21, 40 gives 39, and 1200
  // gives min(1199, 64) = 64. At 21 bytes or less there is none. Resets are also limited per
  // second, so many more cases here could run into max_resets_per_second and leave a read waiting.
  const Case cases[] = {
      {"21 bytes draw nothing", 21, 0},
      {"22 bytes draw 21", 22, 21},
      {"40 bytes draw 39", 40, 39},
      {"1200 bytes draw 64", 1200, 64},
  };
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(u);
    if (!u) co_return;
    for (const auto& tc : cases) {
      std::vector<uint8_t> d(tc.size);
      RAND_bytes(d.data(), int(d.size()));
      // Clears the top bit, which would mean a long header, and sets the next one; the other six
      // stay random.
      d[0] = uint8_t(0x40 | (d[0] & 0x3f));
      auto w = co_await (*u)->WriteTo(d, srv.addr);
      EXPECT_TRUE(w);
      if (tc.reset == 0) continue;
      std::vector<uint8_t> buf(1500);
      auto r = co_await (*u)->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(r->n, tc.reset) << tc.name;
      EXPECT_EQ(buf[0] & 0xc0, 0x40) << tc.name;
      // The destination ID follows the first byte directly and is 8 bytes long here; the listener
      // derives the reset token from it.
      const auto want = Hmac16(lc.stateless_reset_key, std::span<const uint8_t>(d.data() + 1, 8));
      // The token is the last 16 bytes of what arrived, so in the 21-byte reset it starts at
      // offset 5.
      EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + r->n - 16)) << tc.name;
    }
  }));
  EXPECT_EQ(srv.ln->GetStats().stateless_resets, 3u);
  (void)srv.sock->Close();
}

TEST(QuicServerTokens, ClientLearnsOfARestartFromTheReset) {
  ListenerConfig lc;
  // Both listeners get this key. The second knows nothing of the connection, yet from the ID in
  // the client's packet it works out the same reset token that the first one gave the client.
  lc.stateless_reset_key = std::vector<uint8_t>(32, 0x7c);
  auto srv = ListenOn(0, lc);
  ASSERT_TRUE(srv.ln);
  const uint16_t port = srv.addr.AddrPortValue().Port();
  auto accepted = std::make_shared<std::vector<ConnectionPtr>>();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(AcceptAll(srv.ln, accepted));
    Config cfg;
    cfg.max_idle_timeout = 30s;
    auto c = co_await DialWith(srv.addr, cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    // The server goes away without a word and comes back on the port with the same key.
    (void)srv.sock->Close();
    while (!accepted->empty() && !accepted->front()->CloseReason()) co_await SleepFor(1ms);
    auto again = ListenOn(port, lc);
    EXPECT_TRUE(again.ln);
    if (!again.ln) co_return;
    // The client has to send something before it can learn of the restart. Even this small write
    // makes a packet of at least 31 bytes (1 + 8 for the ID + 1 + 2 + 3 of data + 16 for the tag),
    // above the 21 that draw nothing.
    auto s = (*c)->OpenStream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const uint8_t hello[] = {1, 2, 3};
    (void)co_await (*s)->Write(hello);
    co_await (*c)->Done();
    // The type matters: an idle time-out would end the connection too, but would not show that the
    // reset was recognised.
    EXPECT_TRUE(As<StatelessResetError>((*c)->CloseReason())) << (*c)->CloseReason().Message();
    // At least one, since the client may send more than one packet before the first reset reaches
    // it.
    EXPECT_GE(again.ln->GetStats().stateless_resets, 1u);
    (void)again.sock->Close();
  }));
}

}  // namespace engine::component::quic::server_tokens_test
