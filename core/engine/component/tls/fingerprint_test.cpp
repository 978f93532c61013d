/*
 * Checks the bridge between the two TLS libraries at three levels: lookups and conversions without
 * a connection, edits of a hello that has no peer, and full handshakes over loopback against the
 * standard server. Hello checks parse the built bytes again instead of trusting the spec, so they
 * show what would be sent. LogCapture, the CA pool and the random pick are process-wide, so tests
 * reset the first two and must not assume that the draw happens inside them.
 */
#include "core/engine/component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TestCert;

// Console lines while a test runs, at debug level.
struct LogCapture {
  // Static because the console writer is a plain function without captures and can reach only
  // static storage.
  static std::mutex mu;
  static std::vector<std::string> lines;
  LogCapture() {
    std::lock_guard lk(mu);
    lines.clear();
    log::SetLevel(log::LogLevel::kDebug);
    log::SetConsoleWriter([](void*, std::string_view l) { lines.emplace_back(l); }, nullptr);
  }
  // Removes the writer so that later tests do not append to lines, and sets the level to info
  // whatever it was before.
  ~LogCapture() {
    log::SetConsoleWriter(nullptr, nullptr);
    log::SetLevel(log::LogLevel::kInfo);
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};
std::mutex LogCapture::mu;
std::vector<std::string> LogCapture::lines;

// An empty log field means the line is not checked, except for "" and "none", where nothing at all
// may be logged. "Chrome" shows that names are case-sensitive.
TEST(Fingerprint, TableLookups) {
  struct Case {
    std::string name;
    bool found;
    std::string client, version, log;  // log: a part of the line written; empty: none
  };
  const std::vector<Case> cases = {
      {"", false, "", "", ""},
      {"none", false, "", "", ""},
      {"Chrome", false, "", "", "wrong clientFingerprint:Chrome"},
      {"chrome", true, "Chrome", "133", "use specified fingerprint:Chrome"},
      {"firefox", true, "Firefox", "120", "use specified fingerprint:Firefox"},
      {"safari", true, "Safari", "16.0", ""},
      {"ios", true, "iOS", "14", ""},
      {"android", true, "Android", "11", ""},
      {"edge", true, "Edge", "85", ""},
      {"360", true, "360Browser", "7.5", ""},
      {"qq", true, "QQBrowser", "11.1", ""},
      {"chrome120", true, "Chrome", "120", ""},
      {"firefox120", true, "Firefox", "120", ""},
      {"safari16", true, "Safari", "16.0", ""},
      {"chrome_psk", true, "Chrome", "100_PSK", ""},
      {"chrome_psk_shuffle", true, "Chrome", "106", ""},
      {"chrome_padding_psk_shuffle", true, "Chrome", "114_PSK", ""},
      {"chrome_pq", true, "Chrome", "115_PQ", ""},
      {"chrome_pq_psk", true, "Chrome", "115_PQ_PSK", ""},
      {"randomized", true, "Randomized", "0", "use specified fingerprint:Randomized"},
  };
  for (const auto& c : cases) {
    // A new capture for each case clears the lines, so a match can come only from this lookup.
    LogCapture logs;
    auto [id, found] = GetFingerprint(c.name);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(id.client, c.client) << c.name;
    EXPECT_EQ(id.version, c.version) << c.name;
    std::string all = logs.All();
    if (c.name.empty() || c.name == "none") {
      EXPECT_EQ(all, "") << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_NE(all.find(c.log), std::string::npos) << c.name << ": " << all;
    }
    // Every found profile has a spec the library can build.
    if (found) {
      auto spec = utls::SpecFor(id);
      EXPECT_TRUE(spec.has_value()) << c.name;
    }
  }
}

TEST(Fingerprint, RandomIsDrawnOnceWithWeights) {
  std::map<std::string, int> counts;
  // Runs through all 12 residues once, so the counts are the exact weights and not a sample.
  for (uint32_t r = 0; r < 12; r++) counts[std::string(internal::InitialRandomName(r))]++;
  EXPECT_EQ(counts, (std::map<std::string, int>{{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}}));
  // The "use initial" line is written on every call, so it is captured even when an earlier test
  // in the process already caused the draw.
  LogCapture logs;
  auto [a, fa] = GetFingerprint("random");
  auto [b, fb] = GetFingerprint("random");
  EXPECT_TRUE(fa && fb);
  EXPECT_FALSE(a.IsZero());
  // Equal identifiers on both calls show that the pick is kept and not drawn again.
  EXPECT_EQ(a.Str(), b.Str());
  EXPECT_NE(logs.All().find("use initial random HelloID:" + a.client), std::string::npos) << logs.All();
}

TEST(Fingerprint, RandomizedShapeFollowsTheSeed) {
  auto [id, found] = GetFingerprint("randomized");
  ASSERT_TRUE(found);
  // Also fails if the process seed could not be drawn, as the row then holds nullopt.
  ASSERT_TRUE(id.seed.has_value());
  ASSERT_TRUE(id.weights.has_value());
  EXPECT_EQ(id.weights->tls_vers_max_tls13, 1);
  EXPECT_EQ(id.weights->first_key_share_p256, 0);
  utls::Config cfg;
  cfg.server_name = "a.test";
  // One process seed: one shape, whatever the connection.
  auto s1 = utls::SpecFor(id), s2 = utls::SpecFor(id);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->cipher_suites, s2->cipher_suites);
  ASSERT_EQ(s1->extensions.size(), s2->extensions.size());
  // Over many seeds with these weights, TLS 1.3 is always offered and P-256 never leads.
  std::set<size_t> sizes;
  // The loop counter is the seed, which makes a failure repeatable: i = 199 gives a first byte of
  // 199 and zeros after it.
  for (int i = 0; i < 200; i++) {
    ClientHelloID other = id;
    std::array<uint8_t, 32> seed{};
    seed[0] = uint8_t(i);
    seed[1] = uint8_t(i >> 8);
    other.seed = seed;
    auto spec = utls::SpecFor(other);
    ASSERT_TRUE(spec.has_value());
    // The hello is built and parsed back, so the checks below apply to the encoded bytes.
    auto st = utls::BuildHello(*spec, cfg);
    ASSERT_TRUE(st.has_value());
    auto p = utls::ParseClientHello(st->raw);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(std::find(p->versions.begin(), p->versions.end(), utls::VersionTLS13) != p->versions.end());
    ASSERT_FALSE(p->key_share_groups.empty());
    // A GREASE value may stand first as a filler, and then the first real share is at index 1. The
    // size check below keeps a list of GREASE alone from being read past its end.
    size_t first = utls::IsGrease(p->key_share_groups[0]) ? 1 : 0;
    ASSERT_GT(p->key_share_groups.size(), first);
    EXPECT_NE(p->key_share_groups[first], utls::CurveP256);
    // Packs two counts into one number: 15 suites and 12 extensions give 1512. Shapes stay
    // distinct as long as there are fewer than 100 extensions.
    sizes.insert(p->cipher_suites.size() * 100 + p->extensions.size());
  }
  EXPECT_GT(sizes.size(), 5u) << "seeds should give different shapes";
}

// A connection over nothing: the edits need no peer.
utls::UConnPtr Conn(const std::string& fp, std::vector<std::string> protos = {}) {
  stdtls::Config std_cfg;
  std_cfg.server_name = "edit.test";
  std_cfg.next_protos = std::move(protos);
  auto [id, found] = GetFingerprint(fp);
  // For "none" the identifier is zero and UClient returns the plain client, so one helper serves
  // both kinds.
  auto c = UClient(nullptr, UConfig(std_cfg), id);
  EXPECT_TRUE(c.has_value());
  return *c;
}

utls::ParsedClientHello Parsed(utls::UConn& c) {
  auto p = utls::ParseClientHello(c.Hello().raw);
  // ASSERT macros return without a value and cannot be used in a function that returns one, so a
  // failed parse is recorded here and an empty hello goes back.
  EXPECT_TRUE(p.has_value());
  return p ? *p : utls::ParsedClientHello{};
}

TEST(Fingerprint, WebsocketEditLeavesHttp11Alone) {
  {
    auto c = Conn("chrome");
    // Built explicitly so that the protocols and the random can be read before the edit. A rebuild
    // from scratch would draw a new random and fail the comparison below.
    ASSERT_TRUE(c->BuildHandshakeState().has_value());
    EXPECT_EQ(Parsed(*c).alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    auto random = c->Hello().random;
    ASSERT_TRUE(BuildWebsocketHandshakeState(*c).has_value());
    auto p = Parsed(*c);
    EXPECT_EQ(p.alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(p.random, random) << "an edit keeps the hello's random";
  }
  {
    // The plain client without protocols has no ALPN; the edit appends one at the end.
    auto c = Conn("none");
    EXPECT_TRUE(Parsed(*c).alpn.empty());
    ASSERT_TRUE(BuildWebsocketHandshakeState(*c).has_value());
    auto p = Parsed(*c);
    EXPECT_EQ(p.alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(p.extensions.back(), utls::kExtALPN);
  }
}

TEST(Fingerprint, RemovingTheHybridKeyShare) {
  auto c = Conn("chrome");
  auto before = Parsed(*c);
  EXPECT_NE(std::find(before.groups.begin(), before.groups.end(), utls::X25519MLKEM768), before.groups.end());
  const utls::KeyShareKey* x = c->Hello().X25519Key();
  ASSERT_NE(x, nullptr);
  // The private key and the session id are copied before the edit, so the later comparison does
  // not depend on what the edit does to the hello's storage.
  auto priv = x->x25519_priv;
  auto sid = std::vector<uint8_t>(c->Hello().SessionID().begin(), c->Hello().SessionID().end());
  ASSERT_TRUE(BuildRemovedX25519MLKEM768HandshakeState(*c).has_value());
  auto after = Parsed(*c);
  EXPECT_EQ(std::find(after.groups.begin(), after.groups.end(), utls::X25519MLKEM768), after.groups.end());
  EXPECT_EQ(std::find(after.key_share_groups.begin(), after.key_share_groups.end(), utls::X25519MLKEM768),
            after.key_share_groups.end());
  // The classic share has to survive, as a hello left without a usable share would cost a
  // HelloRetryRequest round trip.
  EXPECT_NE(std::find(after.key_share_groups.begin(), after.key_share_groups.end(), utls::X25519),
            after.key_share_groups.end());
  // Order of the rest kept; the classic key and the session id stay.
  std::vector<uint16_t> want;
  for (auto g : before.groups) {
    if (g != utls::X25519MLKEM768) want.push_back(g);
  }
  EXPECT_EQ(after.groups, want);
  ASSERT_NE(c->Hello().X25519Key(), nullptr);
  EXPECT_EQ(c->Hello().X25519Key()->group, utls::X25519);
  EXPECT_EQ(c->Hello().X25519Key()->x25519_priv, priv);
  EXPECT_EQ(std::vector<uint8_t>(c->Hello().SessionID().begin(), c->Hello().SessionID().end()), sid);
}

// The two edits compose: the second builds on the first instead of starting over.
TEST(Fingerprint, EditsCompose) {
  auto c = Conn("chrome");
  ASSERT_TRUE(BuildWebsocketHandshakeState(*c).has_value());
  // If this call rebuilt the hello from the profile, "h2" would come back and the ALPN check below
  // would fail.
  ASSERT_TRUE(BuildRemovedX25519MLKEM768HandshakeState(*c).has_value());
  auto p = Parsed(*c);
  EXPECT_EQ(p.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(std::find(p.groups.begin(), p.groups.end(), utls::X25519MLKEM768), p.groups.end());
}

TEST(Fingerprint, StateOfOtherConnections) {
  // Port 0 lets the system choose a free port, which is read back for the dial. No Accept is
  // needed, since the kernel completes the TCP connection for a listening socket.
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(ln.has_value());
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
    // ASSERT macros use a plain return, which a coroutine does not allow, so the check is an
    // EXPECT followed by co_return.
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto st = GetTLSConnectionState(**c);
    EXPECT_EQ(st.version, 0);
    EXPECT_FALSE(st.handshake_complete);
    (void)(*c)->Close();
  }));
}

struct Pki {
  // Must stay ahead of server: members are initialized in declaration order, and the server
  // certificate is signed with this CA.
  TestCert ca = MakeCA("Bridge Root");
  TestCert server = MakeCert(LeafSpec{.common_name = "srv", .dns = {"srv.test"}}, &ca);
};
// One set of certificates for the whole process, so the pin and the CA pool of a test match what
// the server in Handshake presents.
const Pki& P() {
  static const Pki* p = new Pki();
  return *p;
}

// A handshake of the camouflaged client made from a standard configuration against the
// standard server, in process.
awaitable<Result<stdtls::ConnectionState>> Handshake(std::shared_ptr<stdtls::Config> std_cfg, std::string fp) {
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!ln) co_return ln.error();
  auto srv_cfg = std::make_shared<stdtls::Config>();
  srv_cfg->certificates.push_back(*stdtls::X509KeyPair(P().server.cert_pem, P().server.key_pem));
  srv_cfg->next_protos = {"h2", "http/1.1"};
  WaitGroup wg;
  wg.Add();
  // The task gets everything as parameters, which are copied into the coroutine's frame. Captures
  // would live in the temporary lambda, which is gone before the task ends.
  Spawn([](TCPListener* l, std::shared_ptr<const stdtls::Config> cfg, WaitGroup* wg) -> awaitable<void> {
    auto c = co_await l->Accept();
    if (c) {
      auto s = co_await stdtls::ServerTLS({}, *c, cfg);
      if (s) {
        // The read holds the server's side open until the client sends something or closes, so the
        // server does not hang up first.
        uint8_t b[1];
        (void)co_await (*s)->Read(b);
        (void)(*s)->Close();
      }
    }
    wg->Done();
  }(ln->get(), srv_cfg, &wg));
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
  if (!raw) co_return raw.error();
  auto [id, found] = GetFingerprint(fp);
  auto c = UClient(*raw, UConfig(*std_cfg), id);
  if (!c) co_return c.error();
  auto h = co_await (*c)->Handshake();
  // The state is read before Close and is replaced by the error when the handshake failed.
  Result<stdtls::ConnectionState> out = GetTLSConnectionState(**c);
  if (!h) out = h.error();
  (void)(*c)->Close();
  // The server task holds raw pointers to ln and wg, so it has to finish before this frame ends.
  co_await wg.Wait();
  co_return out;
}

TEST(Fingerprint, StandardSettingsDriveTheCamouflagedClient) {
  // The CA pool is shared by the process, so it is reset before the test and again at its end.
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(P().ca.cert_pem).has_value());
  std::string pin = ca::CalculateFingerprint(P().server.Der());
  struct Case {
    std::string what, fp, pin, name, err;
  };
  // The pin case uses a name the certificate does not cover, which shows that a matching pin
  // stands in for the name check. The wrong pin has 64 hex digits, the length of a 32-byte digest,
  // so it fails on comparison and not on its format.
  const std::vector<Case> cases = {
      {"shared pool", "chrome", "", "srv.test", ""},
      {"pin accepted for any name", "firefox", pin, "any.test", ""},
      {"pin that does not match", "safari", std::string(64, 'a'), "srv.test", "fingerprints do not match"},
      {"wrong name", "chrome", "", "other.test", "x509: certificate is valid for srv.test, not other.test"},
  };
  for (const auto& c : cases) {
    ca::Option opt;
    opt.Fingerprint = c.pin;
    auto cfg = ca::GetTLSConfig(opt);
    ASSERT_TRUE(cfg.has_value()) << c.what;
    (*cfg)->server_name = c.name;
    // Holds an error from the start, so a run that times out is reported as a failure and not as
    // an empty success.
    Result<stdtls::ConnectionState> st = NewError("not run");
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { st = co_await Handshake(*cfg, c.fp); })) << c.what;
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << (st ? "" : st.error().Message());
      if (!st) continue;
      EXPECT_EQ(st->version, utls::VersionTLS13) << c.what;
      EXPECT_TRUE(st->handshake_complete);
      EXPECT_EQ(st->negotiated_protocol, "h2") << c.what;
      EXPECT_EQ(st->server_name, c.name);
      EXPECT_EQ(st->peer_certificates.size(), 1u);
      ASSERT_TRUE(st->export_keying_material);
      // Handshake has closed the connection by now, so the exporter copied by ConvertState must
      // work without an open one.
      auto k1 = st->export_keying_material("EXPORTER-test", {}, 32);
      ASSERT_TRUE(k1.has_value());
      EXPECT_EQ(k1->size(), 32u);
    } else {
      EXPECT_FALSE(st.has_value()) << c.what;
      if (!st) {
        EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << c.what << ": " << st.error().Message();
      }
    }
  }
  ca::ResetCertificate();
}

TEST(Fingerprint, UConfigCopiesAndWraps) {
  stdtls::Config s;
  s.server_name = "x.test";
  s.insecure_skip_verify = true;
  s.next_protos = {"h2"};
  s.min_version = stdtls::VersionTLS12;
  s.max_version = stdtls::VersionTLS13;
  // "unknown" is there to be dropped: four names go in and three ids come out, in the same order.
  s.curve_preferences = {"X25519", "P-256", "X25519MLKEM768", "unknown"};
  s.session_tickets_disabled = true;
  bool called = false;
  s.verify_connection = [&](const stdtls::ConnectionState& st) -> Result<void> {
    // Becomes true only if both fields came through ConvertState, so a wrapper that passes an
    // empty state fails the test.
    called = st.server_name == "x.test" && st.version == stdtls::VersionTLS13;
    return Ok();
  };
  auto u = UConfig(s);
  EXPECT_EQ(u->server_name, "x.test");
  EXPECT_TRUE(u->insecure_skip_verify);
  EXPECT_EQ(u->next_protos, s.next_protos);
  EXPECT_EQ(u->min_version, stdtls::VersionTLS12);
  EXPECT_EQ(u->curve_preferences, (std::vector<uint16_t>{utls::X25519, utls::CurveP256, utls::X25519MLKEM768}));
  EXPECT_TRUE(u->session_tickets_disabled);
  ASSERT_TRUE(u->verify_connection);
  utls::ConnectionState st;
  st.server_name = "x.test";
  st.version = utls::VersionTLS13;
  // Calls the wrapper directly with a hand-made state, so no handshake is needed to test it.
  EXPECT_TRUE(u->verify_connection(st).has_value());
  EXPECT_TRUE(called);
  EXPECT_EQ(s.server_name, "x.test") << "the standard configuration stays as it was";
}

}  // namespace
}  // namespace engine::component::tls
