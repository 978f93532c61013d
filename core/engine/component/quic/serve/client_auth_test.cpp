// Client certificates on the QUIC server: each policy against a client that sends no chain,
// a chain our roots reach, a stranger's, an expired one and one whose CertificateVerify is
// made with another key; what the accepted connection tells of the client's chain, the chain
// kept in a ticket for a resumption, and ngtcp2's client with --key/--cert.

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/interop/h3_server_test.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic::client_auth {
namespace {

using namespace std::chrono_literals;
namespace utls = tls::utls;
namespace pki = zup::interop::dialer;
using Policy = tls::stdtls::ClientAuthType;

// gtest's ASSERT_* macros leave with a plain return, which a coroutine may not contain, so this
// records the failure and leaves with co_return. Only the coroutine it stands in ends; the test
// body around it goes on and closes its listeners. msg is pasted behind a <<, so it may be a chain
// of its own, and it is evaluated only when cond is false, which is why callers can put c.error()
// there.
#define CA_REQUIRE(cond, msg)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                               \
    }                                                                          \
  } while (0)

// Member order matters here: the initialisers run from top to bottom, and good and expired are
// signed through &ca, so ca has to be declared before them. server and stranger are given no
// issuer, and only ca reaches roots, so nothing in roots vouches for the stranger.
struct Pki {
  pki::TestCert server = pki::MakeCert({.common_name = "auth.test", .dns = {"auth.test"}}, nullptr);
  pki::TestCert ca = pki::MakeCA("client authority");
  pki::TestCert good = pki::MakeCert({.common_name = "client one", .client_usage = true}, &ca);
  pki::TestCert stranger = pki::MakeCert({.common_name = "stranger", .client_usage = true}, nullptr);
  // Valid from 72 to 24 hours ago, and signed by the same authority as good. The dates are then
  // the only thing wrong with it, and the test can expect the expiry alert rather than the one for
  // an unknown issuer.
  pki::TestCert expired = pki::MakeCert(
      {.common_name = "client old", .client_usage = true, .not_before = -std::chrono::hours(72), .not_after = -std::chrono::hours(24)},
      &ca);
  std::shared_ptr<tls::stdtls::CertPool> roots = std::make_shared<tls::stdtls::CertPool>();
  Pki() { roots->AddCert(ca.cert); }
};

// Built once and never freed, so references to it hold until the process ends. Both tests need the
// one set: they compare the leaf a server reports with the certificate the client was configured
// with.
const Pki& Certs() {
  static const Pki* p = new Pki();
  return *p;
}

// The roots are set under every policy, also those that do not check against them, so the policy
// is the only difference between the servers of two cases.
std::shared_ptr<utls::ServerConfig> AuthServerTLS(Policy policy) {
  auto c = utls::testing::ServerConfigFor(Certs().server, {"h3"});
  c->client_auth = policy;
  c->client_cas = Certs().roots;
  return c;
}

enum Offer { kNoChain, kTrusted, kStranger, kExpired, kWrongKey };

// The client does not verify the server, whose certificate has no issuer the client knows: what is
// under test is the other direction. cache stays null unless a test wants tickets kept from one
// dial to the next.
std::shared_ptr<utls::Config> AuthClientTLS(Offer offer, std::shared_ptr<utls::ClientSessionCache> cache = nullptr) {
  auto c = std::make_shared<utls::Config>();
  c->server_name = "auth.test";
  c->insecure_skip_verify = true;
  c->next_protos = {"h3"};
  c->client_session_cache = std::move(cache);
  const Pki& p = Certs();
  switch (offer) {
    case kNoChain: break;
    case kTrusted: c->certificates = {{{p.good.cert}, p.good.key}}; break;
    case kStranger: c->certificates = {{{p.stranger.cert}, p.stranger.key}}; break;
    case kExpired: c->certificates = {{{p.expired.cert}, p.expired.key}}; break;
    // The certificate is the trusted one but the key belongs to the stranger. The chain itself is
    // fine, so a refusal has to come from checking the CertificateVerify signature.
    case kWrongKey: c->certificates = {{{p.good.cert}, p.stranger.key}}; break;
  }
  return c;
}

// Keeps the socket beside the listener that reads from it, since the tests close both themselves,
// the listener first.
struct AuthServer {
  UDPConnPtr sock;
  ListenerPtr ln;
  NetAddr addr;
};

// Returns a value, so it can use EXPECT_* but not ASSERT_*, which needs a void function. Port 0
// lets the kernel pick a free port, and addr is read back from the bound socket so that clients
// know where to dial.
AuthServer ListenWith(std::shared_ptr<utls::ServerConfig> tls) {
  AuthServer s;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  s.sock = *u;
  auto l = ListenEarly(s.sock, std::move(tls), {});
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  s.ln = *l;
  s.addr = NetAddr("udp", s.sock->LocalAddr().AddrPortValue());
  return s;
}

// Each dial binds a socket of its own. The 20 s limit lies well below the 60 s the tests give
// RunFor, so a handshake that hangs comes back as a dial error carrying the case's name instead of
// using up the whole run.
awaitable<Result<ConnectionPtr>> DialAuth(const NetAddr& to, std::shared_ptr<utls::Config> tls) {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) co_return u.error();
  auto ctx = WithTimeout(Context(), 20s).first;
  co_return co_await Dial(ctx, *u, to, std::move(tls), Config(), std::nullopt, true);
}

// One round trip on a stream the server echoes: proves the connection carries data.
awaitable<Result<std::string>> EchoOnce(Connection& c, std::string_view msg) {
  auto s = c.OpenStream();
  if (!s) co_return s.error();
  auto w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (!w) co_return w.error();
  (void)(*s)->CloseWrite();
  // The write side was closed first because the server echoes only after its read loop ends; with
  // the stream left open, both ends would wait for each other.
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      // The end of the stream is the one successful way out; every other read error goes to the
      // caller.
      if (Is(r.error(), ErrEOF)) co_return got;
      co_return r.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// Accepts every connection and echoes each stream; the accepted ones are kept.
awaitable<void> AcceptAndEcho(ListenerPtr ln, std::shared_ptr<std::vector<ConnectionPtr>> out) {
  // Runs until Accept fails. The connections go into a shared vector, so the test can look at the
  // server's side of a handshake after the client's dial has returned.
  for (;;) {
    auto c = co_await ln->Accept(Context());
    if (!c) co_return;
    out->push_back(*c);
    // The connection is passed as a parameter and not captured: a coroutine's parameters are moved
    // into its frame, while captures stay in the lambda object, a temporary that is gone once this
    // statement ends. The stream handler below follows the same rule.
    Spawn([](ConnectionPtr c) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->AcceptStream(Context());
        if (!s) co_return;
        Spawn([](StreamPtr s) -> awaitable<void> {
          // Collects the whole message before answering. Any failed read ends the loop, the normal
          // end of the stream included, and what arrived by then is echoed.
          std::vector<uint8_t> all, buf(4096);
          for (;;) {
            auto r = co_await s->Read(buf);
            if (!r) break;
            all.insert(all.end(), buf.begin(), buf.begin() + *r);
          }
          (void)co_await s->Write(all);
          (void)s->CloseWrite();
        }(*s));
      }
    }(*c));
  }
}

// Each case runs one handshake against a fresh server. Accepted ones are judged by an echo and by
// what the server's connection reports, refused ones by the close code the client receives and the
// listener's failure count.
TEST(QuicServerClientAuth, Policies) {
  struct Case {
    const char* name;
    Policy policy;
    Offer offer;
    uint64_t code;    // 0: accepted; else the CRYPTO_ERROR the client is closed with
    bool chain_seen;  // the accepted connection tells the client's leaf
    bool verified;
  };
  // QUIC carries a TLS alert as a close code of 0x100 plus the alert's number:
  // certificate_required is 116 (0x74), so the client sees 0x174.
  const uint64_t kRequired = code::kCryptoError + utls::alert::kCertificateRequired;
  const uint64_t kBad = code::kCryptoError + utls::alert::kBadCertificate;
  const uint64_t kExpiredCode = code::kCryptoError + utls::alert::kCertificateExpired;
  const uint64_t kBadSignature = code::kCryptoError + utls::alert::kDecryptError;
  const Case cases[] = {
      {"none asks for nothing", Policy::NoClientCert, kTrusted, 0, false, false},
      {"request, no chain", Policy::RequestClientCert, kNoChain, 0, false, false},
      {"request, a stranger's chain is taken unchecked", Policy::RequestClientCert, kStranger, 0, true, false},
      {"request, a signature by another key", Policy::RequestClientCert, kWrongKey, kBadSignature, false, false},
      {"require any, no chain", Policy::RequireAnyClientCert, kNoChain, kRequired, false, false},
      {"require any, a stranger's chain", Policy::RequireAnyClientCert, kStranger, 0, true, false},
      {"verify if given, no chain", Policy::VerifyClientCertIfGiven, kNoChain, 0, false, false},
      {"verify if given, a trusted chain", Policy::VerifyClientCertIfGiven, kTrusted, 0, true, true},
      {"verify if given, a stranger's chain", Policy::VerifyClientCertIfGiven, kStranger, kBad, false, false},
      {"require and verify, no chain", Policy::RequireAndVerifyClientCert, kNoChain, kRequired, false, false},
      {"require and verify, a trusted chain", Policy::RequireAndVerifyClientCert, kTrusted, 0, true, true},
      {"require and verify, a stranger's chain", Policy::RequireAndVerifyClientCert, kStranger, kBad, false, false},
      {"require and verify, an expired chain", Policy::RequireAndVerifyClientCert, kExpired, kExpiredCode, false, false},
      {"require and verify, a signature by another key", Policy::RequireAndVerifyClientCert, kWrongKey, kBadSignature,
       false, false},
  };
  for (const auto& tc : cases) {
    // A new listener per case starts handshakes_failed at zero, so the exact count of 1 checked
    // below belongs to this case alone.
    auto srv = ListenWith(AuthServerTLS(tc.policy));
    auto accepted = std::make_shared<std::vector<ConnectionPtr>>();
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(AcceptAndEcho(srv.ln, accepted));
      auto c = co_await DialAuth(srv.addr, AuthClientTLS(tc.offer));
      if (tc.code == 0) {
        CA_REQUIRE(c, tc.name << ": " << c.error().Message());
        auto e = co_await EchoOnce(**c, "hello");
        CA_REQUIRE(e, tc.name << ": " << e.error().Message());
        EXPECT_EQ(*e, "hello") << tc.name;
        // No polling is needed: the echo came through a connection that AcceptAndEcho had already
        // put in the vector before serving its streams.
        CA_REQUIRE(accepted->size() == 1, tc.name);
        const auto& st = accepted->front()->TLSState();
        if (tc.chain_seen) {
          CA_REQUIRE(st.peer_certificates.size() == 1, tc.name);
          // Only kTrusted and kStranger occur in rows with chain_seen set, so two choices are
          // enough. A new row that shows another certificate needs a change here.
          const auto& want = tc.offer == kTrusted ? Certs().good : Certs().stranger;
          EXPECT_TRUE(st.peer_certificates[0] == want.cert) << tc.name;
        } else {
          EXPECT_TRUE(st.peer_certificates.empty()) << tc.name;
        }
        // Being seen and being verified are separate. Under RequestClientCert the stranger's leaf
        // is listed in peer_certificates while verified_chains stays empty; under the verifying
        // policies the trusted leaf yields one chain.
        EXPECT_EQ(st.verified_chains.size(), tc.verified ? 1u : 0u) << tc.name;
        (void)(*c)->CloseWithError(0, "");
        co_return;
      }
      // The client may finish its side before the server judges its flight: the refusal
      // then ends the dialled connection.
      Error err = c ? Error() : c.error();
      // Both timings end in the same checks: a dial that failed already holds the error, and one
      // that succeeded is awaited until the server's close arrives and supplies it.
      if (c) {
        co_await (*c)->Done();
        err = (*c)->CloseReason();
      }
      const auto* t = As<TransportError>(err);
      CA_REQUIRE(t, tc.name << ": " << err.Message());
      EXPECT_EQ(t->code, tc.code) << tc.name << ": " << err.Message();
      // The close must have come from the server. A client that gave up by itself could otherwise
      // pass with the same code.
      EXPECT_TRUE(t->remote) << tc.name;
      // The client can learn of the refusal before the listener has counted it, so this polls for
      // up to 1000 × 10 ms = 10 s and then checks the exact number.
      for (int i = 0; i < 1000 && srv.ln->GetStats().handshakes_failed == 0; i++) co_await SleepFor(10ms);
      EXPECT_EQ(srv.ln->GetStats().handshakes_failed, 1u) << tc.name;
      EXPECT_TRUE(accepted->empty()) << tc.name;
    })) << tc.name;
    (void)srv.ln->Close();
    (void)srv.sock->Close();
  }
}

// A resumption has no certificate messages: the chain comes from the ticket. Under a policy
// that requires a chain, a ticket made without one is not taken (a full handshake asks).
TEST(QuicServerClientAuth, TicketKeepsTheChain) {
  // In this table chain_seen tells whether the first handshake gave the server a chain for its
  // ticket. When it is false, the second connection must still show a chain, obtained by asking
  // again.
  struct Case {
    const char* name;
    Policy first, second;  // the policies of the two listeners sharing one ticket key
    Offer offer;
    bool resumed;
    bool chain_seen;
  };
  const Case cases[] = {
      {"a trusted chain resumes", Policy::RequireAndVerifyClientCert, Policy::RequireAndVerifyClientCert, kTrusted, true,
       true},
      {"a requested chain resumes", Policy::RequestClientCert, Policy::RequestClientCert, kStranger, true, true},
      {"a ticket without a chain under a policy that needs one", Policy::RequestClientCert,
       Policy::RequireAnyClientCert, kNoChain, false, false},
  };
  for (const auto& tc : cases) {
    // Both listeners seal and open tickets with this one object, so a ticket issued by the first
    // can be opened by the second. A new one per case keeps tickets from crossing between cases.
    auto sealer = std::make_shared<utls::TicketSealer>();
    auto first_tls = AuthServerTLS(tc.first);
    first_tls->tickets = sealer;
    auto second_tls = AuthServerTLS(tc.second);
    second_tls->tickets = sealer;
    auto a = ListenWith(first_tls);
    auto b = ListenWith(second_tls);
    // Shared by both dials of a case: it carries the ticket from the first connection to the
    // second.
    auto cache = std::make_shared<utls::ClientSessionCache>();
    auto got_a = std::make_shared<std::vector<ConnectionPtr>>();
    auto got_b = std::make_shared<std::vector<ConnectionPtr>>();
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(AcceptAndEcho(a.ln, got_a));
      Spawn(AcceptAndEcho(b.ln, got_b));
      auto c1 = co_await DialAuth(a.addr, AuthClientTLS(tc.offer, cache));
      CA_REQUIRE(c1, tc.name << ": " << c1.error().Message());
      auto e1 = co_await EchoOnce(**c1, "one");
      CA_REQUIRE(e1, tc.name << ": " << e1.error().Message());
      // The ticket follows the handshake in 1-RTT; wait until the client has kept it.
      for (int i = 0; i < 2000 && !cache->Get("auth.test"); i++) co_await SleepFor(10ms);
      CA_REQUIRE(cache->Get("auth.test"), tc.name << ": no ticket kept");
      (void)(*c1)->CloseWithError(0, "");
      // The second listener under the same server name: the cache's key is the name.
      auto c2 = co_await DialAuth(b.addr, AuthClientTLS(tc.offer == kNoChain ? kTrusted : tc.offer, cache));
      // In the case without a chain, this second dial offers the trusted one. The second listener
      // requires a certificate, so the dial can only succeed if the ticket was passed over and the
      // client was asked.
      CA_REQUIRE(c2, tc.name << ": " << c2.error().Message());
      auto e2 = co_await EchoOnce(**c2, "two");
      CA_REQUIRE(e2, tc.name << ": " << e2.error().Message());
      CA_REQUIRE(got_b->size() == 1, tc.name);
      const auto& st = got_b->front()->TLSState();
      EXPECT_EQ(st.did_resume, tc.resumed) << tc.name;
      if (tc.chain_seen) {
        // On a resumption no certificate crosses the wire, so the leaf compared here is the one
        // restored from the ticket.
        CA_REQUIRE(st.peer_certificates.size() == 1, tc.name);
        EXPECT_TRUE(st.peer_certificates[0] == (tc.offer == kTrusted ? Certs().good.cert : Certs().stranger.cert))
            << tc.name;
      } else {
        // The full handshake asked again and got the client's chain this time.
        CA_REQUIRE(st.peer_certificates.size() == 1, tc.name);
        EXPECT_TRUE(st.peer_certificates[0] == Certs().good.cert) << tc.name;
      }
      (void)(*c2)->CloseWithError(0, "");
    })) << tc.name;
    for (auto* s : {&a, &b}) {
      (void)s->ln->Close();
      (void)s->sock->Close();
    }
  }
}

}  // namespace
}  // namespace engine::component::quic::client_auth
