// JLS both halves: the proofs against vectors computed independently from the protocol
// (testdata/vectors.py, python3-cryptography), the hello edits, the relay's rate limiter on a
// fake clock, and our client through our server over loopback with each hello shape, the
// captured randoms opened by the script.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <fstream>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/jls/internal.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::jls {
namespace {

using namespace std::chrono_literals;
using namespace internal;
namespace dialer = zup::interop::dialer;

// Checks the handshake proofs and the limiter by direct calls on fixed input, then runs whole
// connections over loopback. In those, a client writes through a Tap to the front listener of a
// Loopback, whose server either echoes the data of a proven client or relays the raw bytes to a
// second listener that plays the site. The two server tasks report through the shared fields
// results and siteGot, which the tests poll before comparing. Start has to succeed before
// DialTapped, and Stop ends the accept loops so that their tasks let go of the Loopback.
Bytes Hex(std::string_view h) {
  Bytes out;
  // Two digits make one byte, and a leftover last digit is dropped: "0a1" gives just 0x0a.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The vectors of testdata/vectors.py.
constexpr std::string_view kUser = "jls-user", kPassword = "jls-pass";
// Byte 0 is the message type 1 and bytes 1 to 3 hold the length 0x64, so the whole message is 100
// + 4 = 104 bytes. The random is the 32 bytes from offset 6.
const std::string_view kClientHello =
    "010000640303404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f2077777777777777777777777777777777777"
    "7777777777777777777777777777700021301010000190000000e000c000009736974652e74657374002b0003020304";
// Type 2 with length 0x4e, so 82 bytes in all. Its random is already zero, which makes its auth
// data equal to the message itself.
const std::string_view kServerHello =
    "0200004e030300000000000000000000000000000000000000000000000000000000000000002077777777777777777777777777777777777"
    "777777777777777777777777777771301000006002b00020304";
// What Seed() seals to for kUser and kPassword when bound to kClientHello.
const std::string_view kClientRandom = "a73985b0143d6615824adeef644a347038098316827d7d5f38f93d5e0106ce39";
// The same seed and user bound to kServerHello. Only the auth data differs, yet key and nonce both
// change with it.
const std::string_view kServerRandom = "6f04bfd63a2489e8d80a7eb9ea82e02e59fef7eda95fbded4d807c625f3bd1f3";
// A seed chosen so that its sealed form, bound to kClientHello, ends in one of the tails the
// builder refuses.
struct SentinelSeed {
  std::string_view name, seed, sealed;
};
const SentinelSeed kSentinelSeeds[] = {
    {"downgrade12", "50be8f4c5d4cf087c398d8122671fcaf",
     "f78608ff4d74909549db0cf64e36c6d05a5a5a5a5a5a5a5a444f574e47524401"},
    {"downgrade11", "3b0922a8a20543371efd81ffc3018994",
     "9c31a51bb23d232594be551bab46b3eb5a5a5a5a5a5a5a5a444f574e47524400"},
    {"retry", "cefd7a4642f9a018456f044a19bde000", "69c5fdf552c1c00acf2cd0ae71fada7f5a5a5a5a5a5a5a5a079e09e2c8a8339c"},
};

// The bytes 0 to 15, exactly the 16 that sealing demands.
Bytes Seed() {
  Bytes s(16);
  for (size_t i = 0; i < 16; i++) s[i] = uint8_t(i);
  return s;
}

// The fatal assertion returns from this helper only, so after a timeout the calling test still
// runs its next lines.
void RunLoop(std::function<awaitable<void>()> f) { ASSERT_TRUE(RunFor(60s, std::move(f))); }

// ---- configuration ----------------------------------------------------------------------

TEST(JLSConfig, ClientChecks) {
  struct Case {
    std::string name, user, pass, err;
  };
  const Case cases[] = {
      {"", "", "", "jls: server name is required"},
      {"s", "", "", "jls: username is required"},
      {"s", "u", "", "jls: password is required"},
      {"s", "u", "p", ""},
  };
  // Each row goes through NewClientConfig, and the bad rows also go to NewClient in a config
  // filled by hand, which must refuse them with the same message.
  for (const auto& c : cases) {
    // The ALPN argument is a present but empty list, which must not be turned into an absent one,
    // since absent means the default protocols.
    auto r = NewClientConfig(c.name, c.user, c.pass, std::vector<std::string>{});
    if (c.err.empty()) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->ALPN && r->ALPN->empty()) << "a given empty list stays given";
      EXPECT_EQ(r->user.Username, "u");
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
    RunLoop([&]() -> awaitable<void> {
      auto cfg = std::make_shared<ClientConfig>();
      cfg->ServerName = c.name;
      cfg->user = {c.user, c.pass};
      // The good row stops at the configuration: the scripted connection has no server's answer to
      // give.
      if (!c.err.empty()) {
        auto d = co_await NewClient({}, std::make_shared<ScriptedConn>(Bytes{}), cfg);
        EXPECT_EQ(d ? "" : d.error().Message(), c.err);
      }
    });
  }
  RunLoop([&]() -> awaitable<void> {
    auto d = co_await NewClient({}, std::make_shared<ScriptedConn>(Bytes{}), nullptr);
    EXPECT_EQ(d.error().Message(), "jls: nil client config");
  });
}

TEST(JLSConfig, ServerChecks) {
  // The checks need a dial function to be present, not to work. The "no dial" row passes nullptr
  // in its place.
  DialFunc dial = [](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> { co_return ErrUnsupported; };
  struct Case {
    std::string what, name, dest;
    std::vector<User> users;
    bool dial;
    std::string err;  // prefix; empty: accepted
    std::string serverName;
  };
  const std::vector<Case> cases = {
      {"no dest", "", "", {{"u", "p"}}, true, "jls: dest is required", ""},
      {"dest without port", "", "site.test", {{"u", "p"}}, true, "jls: invalid dest address: ", ""},
      {"no users", "", "site.test:443", {}, true, "jls: at least one user is required", ""},
      {"empty user name", "", "site.test:443", {{"", "p"}}, true, "jls: username is required", ""},
      {"second user without password", "", "site.test:443", {{"u", "p"}, {"v", ""}}, true,
       "jls: password is required", ""},
      {"no dial", "", "site.test:443", {{"u", "p"}}, false, "jls: dial context is required", ""},
      {"name from dest", "", "site.test:443", {{"u", "p"}}, true, "", "site.test"},
      {"name given", "other.test", "[::1]:8443", {{"u", "p"}}, true, "", "other.test"},
  };
  for (const auto& c : cases) {
    auto r = NewServerConfig(c.name, c.dest, c.users, 0, c.dial ? dial : nullptr, std::nullopt);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.what;
      // Only the start is compared, because the message for a bad dest goes on with a detail after
      // the colon.
      EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.what << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    const auto& t = *(*r)->TLSConfig;
    // Without a given name the host part of dest is used, so "site.test:443" gives "site.test". A
    // given name wins, even when dest is an IP address.
    EXPECT_EQ(t.serverName, c.serverName) << c.what;
    // An absent ALPN list is replaced by the default pair, in this order.
    EXPECT_EQ(t.tls->next_protos, (std::vector<std::string>{"h2", "http/1.1"})) << c.what;
    // A fresh self-signed P-256 certificate each time.
    auto cert = t.tls->get_certificate({});
    ASSERT_TRUE(cert) << c.what;
    EXPECT_EQ(cert->chain.size(), 1u);
    EXPECT_EQ(EVP_PKEY_get_base_id(cert->key.get()), EVP_PKEY_EC) << c.what;
  }
  auto a = NewServerConfig("", "s.test:1", {{"u", "p"}}, 0, dial, std::vector<std::string>{"http/1.1"});
  auto b = NewServerConfig("", "s.test:1", {{"u", "p"}}, 0, dial, std::nullopt);
  ASSERT_TRUE(a && b);
  // A given list replaces the default instead of being added to it.
  EXPECT_EQ((*a)->TLSConfig->tls->next_protos, std::vector<std::string>{"http/1.1"});
  // Both configurations come from the same names, so equal chains would mean that the certificate
  // is shared or derived from them.
  EXPECT_NE((*a)->TLSConfig->tls->get_certificate({})->chain, (*b)->TLSConfig->tls->get_certificate({})->chain);
}

// ---- proofs against the script's vectors ----------------------------------------------------

TEST(JLSProof, Vectors) {
  // Both proofs start from the same seed and user, so the hellos are all that tells them apart.
  const Bytes ch = Hex(kClientHello), sh = Hex(kServerHello);
  auto cad = jlsClientHelloAuthData(ch);
  auto sad = jlsServerHelloAuthData(sh);
  ASSERT_TRUE(cad && sad);
  Bytes zeroed = ch;
  // Offsets 6 to 37 are the random: 4 bytes of message header and 2 of version come before it.
  std::fill(zeroed.begin() + 6, zeroed.begin() + 38, 0);
  EXPECT_EQ(*cad, zeroed);
  // Neither vector ends in a refused tail, so the builder has to finish with the first seed. A
  // call here marks the test as failed but lets it run on.
  RandomSource never = [](std::span<uint8_t>) -> Result<void> {
    ADD_FAILURE() << "no redraw expected";
    return Ok();
  };
  auto cr = jlsBuildFakeRandom(kUser, kPassword, Seed(), never, *cad);
  auto sr = jlsBuildFakeRandom(kUser, kPassword, Seed(), never, *sad);
  ASSERT_TRUE(cr && sr);
  EXPECT_EQ(ToHex(*cr), kClientRandom);
  EXPECT_EQ(ToHex(*sr), kServerRandom);

  struct Case {
    std::string what;
    std::string_view user, pass;
    Bytes random;
    bool opens;
  };
  Bytes flipped = Hex(kClientRandom);
  // Byte 31 is the last of the tag, which fills bytes 16 to 31, so the ciphertext is untouched and
  // only the authentication can fail.
  flipped[31] ^= 1;
  const std::vector<Case> cases = {
      {"the vector", kUser, kPassword, Hex(kClientRandom), true},
      {"other password", kUser, "jls-pasS", Hex(kClientRandom), false},
      {"other user", "jls-usex", kPassword, Hex(kClientRandom), false},
      {"tag bit flipped", kUser, kPassword, flipped, false},
      {"31 bytes", kUser, kPassword, Bytes(flipped.begin(), flipped.end() - 1), false},
  };
  // Password and user are each wrong by one character. The password goes into the key and the user
  // into the nonce, so either one alone must break the tag.
  for (const auto& c : cases) EXPECT_EQ(jlsCheckFakeRandom(c.user, c.pass, c.random, *cad), c.opens) << c.what;
  // The server's proof is bound to its own hello, not the client's.
  EXPECT_FALSE(jlsCheckFakeRandom(kUser, kPassword, Hex(kServerRandom), *cad));
  // The same random that was just refused opens once it is paired with the hello it was sealed
  // for.
  EXPECT_TRUE(jlsCheckFakeRandom(kUser, kPassword, Hex(kServerRandom), *sad));

  // The server's check over the hello as sent, for a list of users.
  Bytes sent = ch;
  // Writing the proof into the hello does not change its auth data, because these 32 bytes are
  // zeroed before hashing. That is why the proof can be computed first and inserted afterwards.
  std::copy(cr->begin(), cr->end(), sent.begin() + 6);
  auto u = checkClientHello(sent, {{"a", "b"}, {std::string(kUser), std::string(kPassword)}});
  ASSERT_TRUE(u) << u.error().Message();
  // The result is an index into the list: user 0 fails to open the random and user 1 opens it.
  EXPECT_EQ(*u, 1u);
  // The unedited hello carries a plain random that nobody sealed, so the right user does not help.
  EXPECT_EQ(checkClientHello(ch, {{std::string(kUser), std::string(kPassword)}}).error().Message(),
            "tls: jls authentication failed");
}

TEST(JLSProof, SentinelsRedrawn) {
  const Bytes ch = Hex(kClientHello);
  auto cad = *jlsClientHelloAuthData(ch);
  for (const auto& s : kSentinelSeeds) {
    // The script's seed seals to the sentinel; the builder draws again and takes the new seed.
    JLSAEAD a = newJLSAEAD(kUser, kPassword, cad);
    // Seals without the builder first, to show that the seed really reaches the refused tail.
    // Otherwise the redraw below would prove nothing.
    EXPECT_EQ(ToHex(*a.Seal(Hex(s.seed))), s.sealed) << s.name;
    int draws = 0;
    RandomSource next = [&](std::span<uint8_t> b) -> Result<void> {
      // Counting the draws shows that the builder asks once and no more after it has a usable
      // seed.
      draws++;
      auto seed = Seed();
      std::copy(seed.begin(), seed.end(), b.begin());
      return Ok();
    };
    auto r = jlsBuildFakeRandom(kUser, kPassword, Hex(s.seed), next, cad);
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(draws, 1) << s.name;
    // The redrawn seed is Seed(), so the result has to be the ordinary client vector, with nothing
    // left of the first seed.
    EXPECT_EQ(ToHex(*r), kClientRandom) << s.name;
  }
  RandomSource failing = [](std::span<uint8_t>) -> Result<void> { return NewError("no entropy"); };
  // A refused tail forces a draw, and the source's own error comes back unchanged instead of the
  // sentinel random.
  EXPECT_EQ(jlsBuildFakeRandom(kUser, kPassword, Hex(kSentinelSeeds[0].seed), failing, cad).error().Message(),
            "no entropy");
  // The seed's length is checked before anything is drawn, so the failing source is not reached
  // and its error does not appear.
  EXPECT_EQ(jlsBuildFakeRandom(kUser, kPassword, Bytes(15), failing, cad).error().Message(),
            "jls: random seed must be 16 bytes");
}

TEST(JLSProof, HelloAuthDataChecks) {
  const Bytes ch = Hex(kClientHello);
  struct Case {
    std::string what;
    Bytes msg;
    bool client, ok;
  };
  Bytes longer = ch;
  // The length field still says 100, so 104 bytes are announced and 105 are there.
  longer.push_back(0);
  Bytes shortLen = ch;
  // The field drops from 0x64 to 0x63, which announces 103 bytes where 104 are present.
  shortLen[3] -= 1;
  // A message of n bytes whose length field matches.
  auto sized = [](size_t n) {
    Bytes m(n);
    m[0] = 1;
    // One byte of length is enough for the sizes used here: 38 bytes give 34.
    m[3] = uint8_t(n - 4);
    return m;
  };
  // The random ends at offset 37, so 38 bytes is the shortest message that holds it whole. The
  // 37-byte one has a correct length field and fails on size alone.
  const std::vector<Case> cases = {
      {"client hello", ch, true, true},
      {"as a server hello", ch, false, false},
      {"a byte past its length", longer, true, false},
      {"length one short", shortLen, true, false},
      {"37 bytes", sized(37), true, false},
      {"38 bytes", sized(38), true, true},
  };
  for (const auto& c : cases) {
    // The same bytes go to either function. Only the expected message type differs, which is what
    // refuses the client hello as a server hello.
    auto r = c.client ? jlsClientHelloAuthData(c.msg) : jlsServerHelloAuthData(c.msg);
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.client ? "jls: invalid ClientHello" : "jls: invalid ServerHello") << c.what;
    }
  }
}

// ---- the hello's ALPN ----------------------------------------------------------------------

TEST(JLSHello, OverrideALPN) {
  using utls::Ext;
  // Keeps the order of the extensions, so the comparison also catches one that has moved.
  auto types = [](const utls::HelloSpec& s) {
    std::vector<uint16_t> t;
    for (const auto& e : s.extensions) t.push_back(e.type);
    return t;
  };
  // Holds ALPN and both forms of the application settings between two unrelated extensions, which
  // must stay where they are.
  utls::HelloSpec withAll;
  withAll.extensions = {Ext{.type = utls::kExtServerName}, Ext{.type = utls::kExtALPN, .protos = {"h2", "http/1.1"}},
                        Ext{.type = utls::kExtALPS, .protos = {"h2"}}, Ext{.type = utls::kExtALPSOld, .protos = {"h2"}},
                        Ext{.type = utls::kExtKeyShare}};
  utls::HelloSpec without;
  without.extensions = {Ext{.type = utls::kExtServerName}, Ext{.type = utls::kExtKeyShare}};
  struct Case {
    std::string what;
    utls::HelloSpec spec;
    std::vector<std::string> alpn;
    // The expected types in order. A missing ALPN extension is added at the end, behind the key
    // share.
    std::vector<uint16_t> types;
    std::vector<std::string> protos;  // of the ALPN extension
  };
  const std::vector<Case> cases = {
      {"empty drops ALPN and both settings", withAll, {}, {utls::kExtServerName, utls::kExtKeyShare}, {}},
      {"http/1.1 only drops the settings", withAll, {"http/1.1"},
       {utls::kExtServerName, utls::kExtALPN, utls::kExtKeyShare}, {"http/1.1"}},
      {"h2 keeps the settings", withAll, {"h2"},
       {utls::kExtServerName, utls::kExtALPN, utls::kExtALPS, utls::kExtALPSOld, utls::kExtKeyShare}, {"h2"}},
      {"appended when missing", without, {"x", "h2"},
       {utls::kExtServerName, utls::kExtKeyShare, utls::kExtALPN}, {"x", "h2"}},
      {"nothing added for an empty list", without, {}, {utls::kExtServerName, utls::kExtKeyShare}, {}},
  };
  // Taken by value because overrideHelloALPN edits the spec in place and the table is const.
  for (auto c : cases) {
    overrideHelloALPN(c.spec, c.alpn);
    EXPECT_EQ(types(c.spec), c.types) << c.what;
    for (const auto& e : c.spec.extensions) {
      if (e.type == utls::kExtALPN) {
        EXPECT_EQ(e.protos, c.protos) << c.what;
      }
    }
  }
}

// ---- the relay's limiter ---------------------------------------------------------------------

// A clock that moves only when the limiter sleeps.
struct FakeClock {
  // Both the limiter's clock and its sleeps read and move this one value, so the measured times
  // are exact and do not depend on the machine.
  SteadyTime now = SteadyTime(std::chrono::hours(1));
  Duration slept{};
  int sleeps = 0;
  bitRateLimiter::NowFunc Now() {
    // The function keeps a pointer to this clock, so the clock has to outlive the limiter that is
    // given it. Sleep() does the same.
    return [this] { return now; };
  }
  SleepFunc Sleep() {
    return [this](Context, Duration d) -> awaitable<Result<void>> {
      // Moving the time by the whole wait makes the limiter see that it slept, while the test
      // itself does not pause.
      now += d;
      slept += d;
      sleeps++;
      co_return Ok();
    };
  }
};

TEST(JLSLimiter, BurstAndPacing) {
  struct Case {
    uint64_t rate;
    size_t burst;
  };
  // The expected values fit rate / 800, the bytes of 10 ms, held between 1 and 65536. 1600 gives
  // 2, 799 would give 0 and becomes 1, and 1'000'000'000 would give 1250000 and becomes 65536.
  const Case cases[] = {{8000, 10}, {100, 1}, {1'000'000'000, 65536}, {799, 1}, {800, 1}, {1600, 2}, {1ull << 40, 65536}};
  for (const auto& c : cases) EXPECT_EQ(burstFor(c.rate), c.burst) << c.rate;

  RunLoop([&]() -> awaitable<void> {
    FakeClock clock;
    auto inner = std::make_shared<ScriptedConn>(Bytes(1000, 'r'));
    rateLimitedConn c(inner, 8000, clock.Now(), clock.Sleep());
    EXPECT_EQ(c.burst(), 10u);
    // 8000 bits per second are 1000 bytes per second, so this write is one second of traffic. It
    // must still report the full count although it goes out in pieces.
    auto w = co_await c.Write(Bytes(1000, 'w'));
    EXPECT_TRUE(w && *w == 1000u);
    // 100 chunks of 10 bytes, 10 ms apart: the first at once, about one second in all.
    EXPECT_EQ(inner->writes.size(), 100u);
    for (const auto& wr : inner->writes) EXPECT_EQ(wr.size(), 10u);
    // The first of the 100 chunks does not wait, which leaves 99 waits of 10 ms.
    EXPECT_EQ(clock.slept, 990ms);
    EXPECT_EQ(clock.sleeps, 99);

    // Reads: at most a burst each, paced after they arrive; the read direction has its own
    // reservation, so it starts at once after an idle time.
    clock.now += 5s;
    clock.slept = {};
    // Far larger than the burst, so it is the limiter and not the buffer that keeps a read to 10
    // bytes.
    Bytes b(4096);
    size_t got = 0;
    while (got < 1000) {
      auto r = co_await c.Read(b);
      // Leaves the loop when the scripted input ends early. The count checked below then shows the
      // shortfall.
      if (!r) break;
      EXPECT_LE(*r, 10u);
      got += *r;
    }
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(clock.slept, 990ms);
  });

  // A reservation after idle time starts at once; back-to-back ones are spaced by their cost.
  FakeClock clock;
  // At 8000 bits per second 10 bytes cost 10 ms, and reserve returns the wait before its own bytes
  // may start. The third call waits 20 ms for the two before it, and its own 100 bytes then hold
  // the line until 120 ms. One second later that time has passed, so the wait is 0 again.
  bitRateLimiter l(8000, clock.Now());
  EXPECT_EQ(l.reserve(10), 0ms);
  EXPECT_EQ(l.reserve(10), 10ms);
  EXPECT_EQ(l.reserve(100), 20ms);
  clock.now += 1s;
  EXPECT_EQ(l.reserve(1), 0ms);
}

TEST(JLSLimiter, CloseEndsAWait) {
  RunLoop([&]() -> awaitable<void> {
    auto inner = std::make_shared<ScriptedConn>(Bytes{});
    // 8 bits per second: one byte per second, the second byte waits.
    auto c = std::make_shared<rateLimitedConn>(inner, 8);
    // The task writes to done and res through pointers, so both have to live until it has
    // finished. The wait after Close sees to that.
    bool done = false;
    Result<size_t> res = 0;
    // The lambda captures nothing and takes all it needs as parameters. The closure is a temporary
    // that is gone when the coroutine resumes, whereas parameters live in the coroutine's own
    // frame.
    Spawn([](std::shared_ptr<rateLimitedConn> c, bool* done, Result<size_t>* res) -> awaitable<void> {
      *res = co_await c->Write(Bytes(3, 'x'));
      *done = true;
    }(c, &done, &res));
    // Gives the task a bounded number of turns to get its first byte out. That byte needs no wait.
    for (int i = 0; i < 20 && inner->writes.empty(); i++) co_await Yield();
    EXPECT_EQ(inner->writes.size(), 1u);
    // Two of the three bytes are still to come, so the write must be waiting for its second slot
    // at this point.
    EXPECT_FALSE(done);
    (void)c->Close();
    // This limiter runs on the real clock, so the loop waits in real time, with a bound that keeps
    // a stuck write from hanging the test.
    for (int i = 0; i < 2000 && !done; i++) co_await SleepFor(1ms);
    EXPECT_TRUE(done);
    EXPECT_FALSE(res);
    // The byte that was waiting must not go out after the close.
    EXPECT_EQ(inner->writes.size(), 1u);
  });
  auto plain = std::make_shared<ScriptedConn>(Bytes{});
  // Compares pointers: with no limit there is no wrapper around the connection at all.
  EXPECT_EQ(newRateLimitedConn(plain, 0), ConnPtr(plain)) << "rate 0: the connection itself";
}

// ---- the first hello on the server ----------------------------------------------------------

TEST(JLSServer, ReadsTheFirstHello) {
  const Bytes ch = Hex(kClientHello);
  // Builds one TLS record: content type, version bytes 3 and 1, a two-byte big-endian length, then
  // the payload. Type 22 is handshake and 23 is application data.
  auto record = [](std::span<const uint8_t> payload, uint8_t type = 22) {
    Bytes r = {type, 3, 1, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
  };
  // The cut after 10 bytes falls inside the random, which starts at offset 6, so the reader has to
  // join both payloads before the hello can be used.
  Bytes split = record(std::span(ch).first(10));
  Bytes rest = record(std::span(ch).subspan(10));
  split.insert(split.end(), rest.begin(), rest.end());
  Bytes extra = ch;
  // The added byte lies inside the record but beyond the length the hello states, so the record is
  // well formed and only the message has something after it.
  extra.push_back(1);
  const Bytes whole = record(ch);
  struct Case {
    std::string what;
    Bytes wire;
    std::string err;  // empty: the hello
  };
  // An end before the first byte is "EOF" and an end inside a record is "unexpected EOF". The last
  // row sends only a message header that announces 0x7f0000 bytes, so it must be refused by its
  // length, without waiting for a body.
  const std::vector<Case> cases = {
      {"one record", record(ch), ""},
      {"split over two records", split, ""},
      {"application data", record(ch, 23), "jls: not a TLS ClientHello"},
      {"a ServerHello", record(Hex(kServerHello)), "jls: not a TLS ClientHello"},
      {"bytes after the hello", record(extra), "jls: unexpected data after the ClientHello"},
      {"cut short", Bytes(whole.begin(), whole.end() - 3), "unexpected EOF"},
      {"nothing", {}, "EOF"},
      {"huge length", record(Bytes{1, 0x7f, 0, 0}), "jls: ClientHello too large"},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      ScriptedConn in(c.wire);
      auto r = co_await readClientHello(in);
      if (c.err.empty()) {
        EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
        if (r) {
          // The result is the bare handshake message without record headers, so the split hello
          // has to come out the same as the whole one.
          EXPECT_EQ(*r, ch) << c.what;
        }
      } else {
        EXPECT_EQ(r ? "ok" : r.error().Message(), c.err) << c.what;
      }
    }
  });
}

// ---- our client through our server ----------------------------------------------------------

// The client's leg as it goes: what the client wrote and what it read.
class Tap final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  using ForwardingConn::ForwardingConn;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto r = co_await c_->Read(b);
    // Keeps only the part of the buffer that was filled. A failed read adds nothing.
    if (r) in.insert(in.end(), b.begin(), b.begin() + *r);
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Recorded before the write is passed on, so out holds what the client tried to send even when
    // the write fails.
    out.insert(out.end(), b.begin(), b.end());
    co_return co_await c_->Write(b);
  }
  Bytes in, out;
};

// The first handshake message of a record stream.
Bytes FirstMessage(const Bytes& stream) {
  // Nine bytes are the 5-byte record header and the 4-byte message header, the least needed to
  // know the length. A stream that is too short or starts with another record type gives an empty
  // result.
  if (stream.size() < 9 || stream[0] != 22) return {};
  const size_t len = size_t(stream[6]) << 16 | size_t(stream[7]) << 8 | stream[8];
  // Reads the message as one run of bytes, so it has to lie within a single record.
  if (stream.size() < 9 + len) return {};
  return Bytes(stream.begin() + 5, stream.begin() + 9 + len);
}

// Has to be created through make_shared, because Start hands shared_from_this() to its tasks. Each
// task holds the object until its accept loop ends.
struct Loopback : std::enable_shared_from_this<Loopback> {
  std::unique_ptr<TCPListener> front, site;
  ServerConfigPtr cfg;
  std::vector<std::string> results;
  std::vector<std::string> protocols;
  Bytes siteGot;
  // Holds the connections that were accepted or dialled to the site, so that Stop can close them
  // and wake the reads pending on them.
  std::vector<ConnPtr> open;

  // Ignores the address it is asked for and goes to the local site listener, so no outside name is
  // resolved. It holds a bare this, so the Loopback must still exist whenever the server dials.
  DialFunc SiteDial() {
    return [this](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
      auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), site->Addr().Port()));
      if (!c) co_return c.error();
      open.push_back(*c);
      co_return ConnPtr(*c);
    };
  }
  // Port 0 lets the system choose free ports, which are then read back from the listeners. Returns
  // false when listening or the configuration fails, and no task has been started in that case.
  bool Start(std::vector<User> users, std::optional<std::vector<std::string>> alpn = std::nullopt) {
    auto f = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto s = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!f || !s) return false;
    front = std::move(*f);
    site = std::move(*s);
    auto c = NewServerConfig("site.test", "site.test:443", std::move(users), 0, SiteDial(), std::move(alpn));
    if (!c) return false;
    cfg = *c;
    // The site keeps what it got and closes at its end.
    Spawn([](std::shared_ptr<Loopback> self) -> awaitable<void> {
      // Serves one connection at a time: the next is accepted only after the current one has been
      // read to its end.
      for (;;) {
        auto c = co_await self->site->Accept();
        // Accept fails once Stop has closed the listener, which is what ends this loop.
        if (!c) co_return;
        self->open.push_back(*c);
        Bytes b(4096);
        for (;;) {
          auto r = co_await (*c)->Read(b);
          if (!r) break;
          self->siteGot.insert(self->siteGot.end(), b.begin(), b.begin() + *r);
        }
        (void)(*c)->Close();
      }
    }(shared_from_this()));
    // Proven clients get an echo.
    Spawn([](std::shared_ptr<Loopback> self) -> awaitable<void> {
      for (;;) {
        auto c = co_await self->front->Accept();
        if (!c) co_return;
        self->open.push_back(*c);
        // Each connection gets its own task, so accepting goes on while a handshake is still under
        // way.
        Spawn([](std::shared_ptr<Loopback> self, ConnPtr c) -> awaitable<void> {
          // Comes back with an error for a relayed connection as well as for a failed handshake,
          // so results gets one entry for either.
          auto s = co_await Server({}, c, self->cfg);
          if (!s) {
            self->results.push_back(s.error().Message());
            (void)c->Close();
            co_return;
          }
          // Through a wrapper, as the inbound's stack has it.
          auto wrapped = common::net::NewCachedConn(*s, {});
          // The name has to be found through the wrapper, not only on the connection that Server
          // returned.
          auto user = UserFromConn(wrapped);
          self->results.push_back(user ? "user:" + *user : "no user");
          Bytes b(32 * 1024);
          for (;;) {
            // The echo uses the server's own connection; the wrapper was needed only for the
            // lookup.
            auto r = co_await (*s)->Read(b);
            if (!r) break;
            if (!co_await (*s)->Write(std::span(b).first(*r))) break;
          }
          (void)(*s)->Close();
        }(self, *c));
      }
    }(shared_from_this()));
    return true;
  }
  awaitable<void> Stop() {
    (void)front->Close();
    (void)site->Close();
    for (auto& c : open) (void)c->Close();
    // The closed sockets wake their tasks with errors, and these turns let the tasks run to their
    // end before the connections are dropped.
    for (int i = 0; i < 20; i++) co_await Yield();
    open.clear();
  }
  awaitable<void> WaitResults(size_t n) {
    // Gives up after about 20 seconds without reporting a failure, so the caller has to check
    // results itself.
    for (int i = 0; i < 4000 && results.size() < n; i++) co_await SleepFor(5ms);
  }
  // A dial to the front whose bytes a Tap keeps.
  awaitable<Result<std::shared_ptr<Tap>>> DialTapped() {
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), front->Addr().Port()));
    if (!raw) co_return raw.error();
    co_return std::make_shared<Tap>(*raw);
  }
};

// Hands both hellos to the script as hex files. The directory object has to live until the command
// has finished, and since error output is joined to the normal output, a failed run explains
// itself in the returned text.
std::string OpenWithScript(const std::string& user, const std::string& pass, const Bytes& ch, const Bytes& sh) {
  dialer::TempDir dir;
  const std::string a = dir.Write("ch.hex", ToHex(ch)), b = dir.Write("sh.hex", ToHex(sh));
  int status = 0;
  auto out = dialer::CommandOutput("python3 " + dialer::SourcePath("core/engine/transport/jls/testdata/vectors.py") +
                                       " open " + user + " " + pass + " " + a + " " + b + " 2>&1",
                                   &status);
  return status == 0 ? out : "script failed: " + out;
}

TEST(JLSEndToEnd, HelloShapesAndProofs) {
  struct Case {
    std::string fingerprint;
    std::optional<std::vector<std::string>> alpn;
    std::string negotiated;
  };
  using V = std::vector<std::string>;
  // Each profile meets the three kinds of ALPN setting: absent, which means the default with h2
  // first; empty, which negotiates nothing; and a list without h2.
  const Case cases[] = {
      {"chrome", std::nullopt, "h2"}, {"chrome", V{}, ""},        {"chrome", V{"http/1.1"}, "http/1.1"},
      {"firefox", std::nullopt, "h2"}, {"firefox", V{}, ""},      {"firefox", V{"http/1.1"}, "http/1.1"},
      {"", std::nullopt, "h2"},       {"", V{}, ""},              {"", V{"http/1.1"}, "http/1.1"},
  };
  for (const auto& c : cases) {
    const std::string what = (c.fingerprint.empty() ? "no profile" : c.fingerprint) + " alpn " +
                             (c.alpn ? std::to_string(c.alpn->size()) + (c.alpn->empty() ? "" : " " + c.alpn->front()) : "absent");
    // Declared outside the loop because the hellos are examined after the connection is gone.
    Bytes ch, sh;
    RunLoop([&]() -> awaitable<void> {
      auto lb = std::make_shared<Loopback>();
      // The matching user is second in the list, so the server has to go on after a proof that
      // does not open.
      if (!lb->Start({{"other", "x"}, {"alice", "secret"}})) {
        ADD_FAILURE() << "listen";
        co_return;
      }
      auto tapped = co_await lb->DialTapped();
      if (!tapped) {
        ADD_FAILURE() << tapped.error().Message();
        co_return;
      }
      auto tap = *tapped;
      auto cfg = std::make_shared<ClientConfig>(*NewClientConfig("site.test", "alice", "secret", c.alpn));
      cfg->ClientFingerprint = c.fingerprint;
      auto s = co_await NewClient({}, tap, cfg);
      if (!s) {
        ADD_FAILURE() << what << ": " << s.error().Message();
        co_await lb->Stop();
        co_return;
      }
      // The negotiated protocol is not part of the plain connection type, so the test needs the
      // TLS client beneath it.
      auto* uc = dynamic_cast<utls::UConn*>(s->get());
      EXPECT_TRUE(uc) << what;
      if (uc) {
        EXPECT_EQ(uc->State().negotiated_protocol, c.negotiated) << what;
      }
      // More than the 16384 bytes of a TLS record and more than the echo's 32 KiB buffer, so the
      // data crosses several records and several reads.
      Bytes payload(70000);
      for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 13);
      // Written from its own task, because the echo starts to send before the whole payload is in.
      // If this side wrote everything before reading, both directions could fill up and stall.
      Spawn([](ConnPtr c, Bytes p) -> awaitable<void> { (void)co_await c->Write(p); }(*s, payload));
      Bytes got(payload.size());
      auto r = co_await ReadFull(**s, got);
      EXPECT_TRUE(r) << what;
      EXPECT_EQ(got, payload) << what;
      co_await lb->WaitResults(1);
      // Exactly one entry, so the server has seen one connection and named its user.
      EXPECT_EQ(lb->results, std::vector<std::string>{"user:alice"}) << what;
      // The two hellos travel in the clear, which is why they can be cut from the raw streams the
      // Tap kept.
      ch = FirstMessage(tap->out);
      sh = FirstMessage(tap->in);
      (void)(*s)->Close();
      co_await lb->Stop();
    });
    // The hello's shape.
    auto p = utls::ParseClientHello(ch);
    ASSERT_TRUE(p) << what;
    const std::vector<std::string> wantALPN = c.alpn ? *c.alpn : kDefaultALPN;
    EXPECT_EQ(p->alpn, wantALPN) << what;
    const bool alps = std::count(p->extensions.begin(), p->extensions.end(), utls::kExtALPS) +
                      std::count(p->extensions.begin(), p->extensions.end(), utls::kExtALPSOld);
    // With an absent list h2 is offered, and whether settings appear then depends on the profile,
    // so nothing is required of them in that case.
    if (c.alpn) {
      EXPECT_FALSE(alps) << what << ": no application settings without h2";
    }
    // Both randoms open for alice with the script, independently of our code.
    auto out = OpenWithScript("alice", "secret", ch, sh);
    EXPECT_EQ(out.substr(0, 7), "client ") << what << ": " << out;
    // The script prints "-" in place of a result when a random does not open.
    EXPECT_EQ(out.find("client -"), std::string::npos) << what << ": " << out;
    EXPECT_EQ(out.find("server -"), std::string::npos) << what << ": " << out;
    EXPECT_NE(out.find("server "), std::string::npos) << what << ": " << out;
    // ... and not for another password.
    auto wrong = OpenWithScript("alice", "secreT", ch, sh);
    // With one letter of the password changed neither random may open, which shows that the
    // success above depends on the password.
    EXPECT_EQ(wrong, "client -\nserver -\n") << what;
  }
}

// A client without a valid proof is passed on to the site, so it must see nothing from our server
// while the site gets its bytes unchanged.
TEST(JLSEndToEnd, UnprovenClientsGoToTheSite) {
  struct Case {
    std::string what, user, pass, fingerprint;
    std::string clientErr;  // prefix
  };
  const std::vector<Case> cases = {
      {"wrong password, plain hello", "alice", "wrong", "", "tls: "},
      {"unknown user, chrome", "mallory", "secret", "chrome", "tls: "},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto lb = std::make_shared<Loopback>();
      if (!lb->Start({{"alice", "secret"}})) co_return;
      auto tapped = co_await lb->DialTapped();
      if (!tapped) co_return;
      auto tap = *tapped;
      auto cfg = std::make_shared<ClientConfig>(*NewClientConfig("site.test", c.user, c.pass, std::nullopt));
      cfg->ClientFingerprint = c.fingerprint;
      // The site here is no TLS server: it takes the hello and answers nothing, so the
      // client's wait ends when we close.
      Spawn([](ConnPtr raw) -> awaitable<void> {
        // Long enough for the hello to reach the site before the close ends the client's
        // handshake.
        co_await SleepFor(1s);
        (void)raw->Close();
      }(tap));
      auto s = co_await NewClient({}, tap, cfg);
      EXPECT_FALSE(s) << c.what;
      // The bytes pass through the relay and arrive some time after the client wrote them, so the
      // comparison waits until the counts match or about 10 seconds are over.
      for (int i = 0; i < 2000 && lb->siteGot.size() < tap->out.size(); i++) co_await SleepFor(5ms);
      // The site got the hello byte for byte, and our server wrote nothing to the client.
      EXPECT_FALSE(tap->out.empty()) << c.what;
      EXPECT_EQ(lb->siteGot, tap->out) << c.what;
      EXPECT_TRUE(tap->in.empty()) << c.what;
      co_await lb->WaitResults(1);
      // The relay reaches the caller as an error, so a connection that went to the site is not
      // mistaken for a proven one.
      EXPECT_EQ(lb->results, std::vector<std::string>{"jls: connection relayed to fallback"}) << c.what;
      co_await lb->Stop();
    });
  }
}

TEST(JLSEndToEnd, NoUsableShareNoRetry) {
  // A proven hello whose only key share is P-384: handshake_failure, no HelloRetryRequest.
  RunLoop([&]() -> awaitable<void> {
    auto lb = std::make_shared<Loopback>();
    if (!lb->Start({{"alice", "secret"}})) co_return;
    auto tapped = co_await lb->DialTapped();
    if (!tapped) co_return;
    auto tap = *tapped;
    auto ucfg = std::make_shared<utls::Config>();
    ucfg->server_name = "site.test";
    ucfg->insecure_skip_verify = true;
    // The only curve the client offers, so the server cannot fall back to another share in the
    // same hello.
    ucfg->curve_preferences = {utls::CurveP384};
    ucfg->min_version = utls::VersionTLS13;
    auto uc = utls::NewConn(tap, ucfg, std::nullopt);
    // Taken by reference, so that the edits below change the hello the connection will send.
    auto& h = uc->Hello();
    auto ad = jlsClientHelloAuthData(h.raw);
    // The first half of the hello's own random serves as the seed, and the sealed 32 bytes then
    // replace the whole random.
    auto fake = jlsBuildFakeRandom("alice", "secret", std::span(h.random).first(16), SystemRandom, *ad);
    h.random = *fake;
    // The random is kept twice, as a field and inside the raw message at offset 6. Both copies
    // must change together, or the client would go on with a random other than the one it sent.
    std::copy(fake->begin(), fake->end(), h.raw.begin() + 6);
    auto r = co_await uc->Handshake({});
    EXPECT_FALSE(r);
    // The only answer is the alert: 21, handshake_failure.
    EXPECT_EQ(tap->in, (Bytes{21, 3, 3, 0, 2, 2, 40}));
    co_await lb->WaitResults(1);
    EXPECT_EQ(lb->results.size(), 1u);
    if (!lb->results.empty()) {
      // The error comes from the TLS handshake and not from the relay: the proof was accepted, so
      // the client does not go to the site.
      EXPECT_EQ(lb->results[0], "tls: no ECDHE curve supported by both client and server");
    }
    co_await lb->Stop();
  });
}

TEST(JLSClient, FingerprintWithoutTLS13) {
  RunLoop([&]() -> awaitable<void> {
    auto raw = std::make_shared<ScriptedConn>(Bytes{});
    auto cfg = *NewClientConfig("site.test", "u", "p", std::nullopt);
    utls::Weights w;
    // A weight of 0 keeps TLS 1.3 out of the randomized profile. The proof travels in a TLS 1.3
    // handshake, so such a profile has to be refused.
    w.tls_vers_max_tls13 = 0;
    std::array<uint8_t, 32> seed{};
    utls::ClientHelloID id{"Randomized", "", seed, w};
    // Calls the inner function, which takes the hello profile directly instead of looking up a
    // fingerprint name.
    auto r = co_await newClient({}, raw, cfg, id);
    EXPECT_FALSE(r);
    EXPECT_EQ(r ? "" : r.error().Message(), "jls: client fingerprint Randomized offers no TLS 1.3");
    EXPECT_TRUE(raw->output.empty()) << "nothing sent";
  });
}

}  // namespace
}  // namespace engine::transport::jls
