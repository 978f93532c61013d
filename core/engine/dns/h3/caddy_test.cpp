// DNS over HTTPS on HTTP/3 through caddy (protocols h1 h2 h3) in front of unbound's DNS over
// HTTPS (HTTP/2 over TLS on TCP), and unbound's https-port alone, where the TLS probe wins.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/observable/observable.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/interop/udp_port.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/dns/interop/peer.h"
#include "core/engine/dns/quic_settings.h"
#include "core/engine/dns/tls.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/http3/client.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::dns {
namespace caddy_test {

using namespace std::chrono_literals;
namespace http3 = transport::http3;
namespace quic = component::quic;

// A TCP connect to the port works.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback port without a listener refuses at once, so a failed connect means that caddy does
  // not listen yet.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One unbound and one caddy serve all tests of the suite, hence the static members. SetUpTestSuite
// cannot fail a test by itself in a useful way, so it only records what worked, and SetUp turns
// that into a verdict before each test.
class CaddyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run side by side out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("zup-doh3-caddy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dns.test"
                      " -addext subjectAltName=DNS:dns.test,IP:127.0.0.1 -keyout " + (dir / "key.pem").string() +
                      " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    // Leaves unbound null, which SetUp reports as a certificate failure.
    if (std::system(cmd.c_str()) != 0) return;
    doh_port = interop::FreePort();
    // The interface port and https-port must be the same number, as that is what makes unbound
    // speak HTTPS there. The two A records for h3.test. are the answer count that the later tests
    // expect.
    unbound = new interop::Unbound("  interface: 127.0.0.1@" + std::to_string(doh_port) + "\n  https-port: " +
                                   std::to_string(doh_port) + "\n  tls-service-key: \"" + (dir / "key.pem").string() +
                                   "\"\n  tls-service-pem: \"" + (dir / "cert.pem").string() +
                                   "\"\n  local-data: \"h3.test. 60 IN A 192.0.2.33\"\n"
                                   "  local-data: \"h3.test. 60 IN A 192.0.2.34\"\n"
                                   "  local-data: \"h3.test. 60 IN AAAA 2001:db8::33\"\n");
    caddy_port = interop::FreePort();
    // TLS does not carry an IP address as the server name, so default_sni tells caddy which
    // certificate to use for such clients. The proxy part is fixed to HTTP/2, the version unbound
    // serves, and skips verification because caddy does not know the self-signed certificate. The
    // temporary stream closes at the end of this statement, so the file is complete before caddy
    // reads it.
    std::ofstream(dir / "Caddyfile") << "{\n  admin off\n  default_sni dns.test\n  servers {\n    protocols h1 h2 h3\n  }\n}\n"
                                     << "https://127.0.0.1:" << caddy_port << " {\n  tls " << (dir / "cert.pem").string()
                                     << " " << (dir / "key.pem").string() << "\n  reverse_proxy https://127.0.0.1:"
                                     << doh_port
                                     << " {\n    transport http {\n      versions 2\n      tls_insecure_skip_verify\n    }\n  }\n}\n";
    // HOME and the XDG directories point into the test directory, so caddy's own files vanish with
    // it.
    const std::string d = dir.string();
    const uint16_t p = caddy_port;
    // Readiness needs both checks: an accepted TCP connect says nothing about the UDP socket that
    // HTTP/3 needs.
    caddy = zup::interop::dialer::Peer::Start(
        {"env", "HOME=" + d, "XDG_DATA_HOME=" + d, "XDG_CONFIG_HOME=" + d, "caddy", "run", "--config",
         (dir / "Caddyfile").string(), "--adapter", "caddyfile"},
        [p] { return Accepts(p) && quic::udpport::Bound(p); }, "caddy on TCP and UDP port " + std::to_string(p),
        (dir / "caddy.log").string(), &caddy_why);
    std::ifstream in(dir / "cert.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    added = bool(component::ca::AddCertificate(pem));
  }
  static void TearDownTestSuite() {
    // The proxy goes before its upstream, and the directory goes last because both programs were
    // given files in it.
    caddy.reset();
    delete unbound;
    unbound = nullptr;
    component::ca::ResetCertificate();
    // With an error_code, remove_all reports a failure there instead of throwing during teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void SetUp() override {
    // The order matters: a missing program is dealt with here, before the null unbound that it can
    // cause would look like a certificate failure.
    ZUP_NEED_PROGRAMS("openssl", "unbound", "caddy");
    ASSERT_TRUE(unbound) << "openssl could not make the test certificate";
    ZUP_NEED_PEER(unbound->Ready(), unbound->Why());
    ZUP_NEED_PEER(caddy != nullptr, caddy_why);
    ASSERT_TRUE(added) << "the test CA was not added";
  }
  static std::string Caddy() { return "https://127.0.0.1:" + std::to_string(caddy_port) + "/dns-query"; }
  static std::string UnboundDoH() { return "https://127.0.0.1:" + std::to_string(doh_port) + "/dns-query"; }

  static inline interop::Unbound* unbound = nullptr;
  static inline std::unique_ptr<zup::interop::dialer::Peer> caddy;
  static inline std::string caddy_why;
  static inline std::filesystem::path dir;
  static inline uint16_t doh_port = 0, caddy_port = 0;
  static inline bool added = false;
};

// The rcode and the answer records in a fixed order (unbound turns its record sets round).
std::string Answers(const Msg& m) {
  std::vector<std::string> rrs;
  for (const auto& rr : m.answer) {
    // Each record becomes name/type/bytes, so the first A record of h3.test. reads
    // "h3.test./1/192.0.2.33.". The TTL is left out and cannot make two equal answers differ.
    std::string one = rr.name + "/" + std::to_string(rr.type) + "/";
    for (uint8_t b : rr.rdata) one += std::to_string(b) + ".";
    rrs.push_back(one);
  }
  std::sort(rrs.begin(), rrs.end());
  std::string out = "rcode " + std::to_string(m.rcode) + ":";
  for (const auto& r : rrs) out += " " + r;
  return out;
}

// The same questions go to unbound directly over UDP and through caddy over HTTP/3, so the direct
// answer is the expected value. The cases cover several records, another type and names outside
// the data given above.
TEST_F(CaddyTest, AnswersThroughCaddyEqualUnbounds) {
  auto h3 = transform({NameServer{"https", Caddy(), nullptr, "", {{"h3", "true"}}, false}}, nullptr)[0];
  if (auto* s = DoHQUICSettingsForTesting(h3)) s->SetHandshakeTimeout(60s);
  auto plain = transform({NameServer{"udp", unbound->Addr(), nullptr, "", {}, false}}, nullptr)[0];
  struct Case {
    std::string name;
    uint16_t type;
  } cases[] = {{"h3.test.", msg::TypeA}, {"h3.test.", msg::TypeAAAA}, {"ok.test.", msg::TypeA}, {"none.test.", msg::TypeA}};
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      Msg q = Msg::Query(c.name, c.type);
      // DNS over HTTPS queries go out with id 0, so a nonzero id shows that the client puts the
      // caller's id back.
      q.id = 0x5151;
      auto want = co_await plain->ExchangeContext(WithTimeout(Context(), 30s).first, q);
      auto got = co_await h3->ExchangeContext(WithTimeout(Context(), 60s).first, q);
      if (!want || !got) {
        // The ASSERT macros use a plain return, which a coroutine does not allow, so a failure is
        // recorded by hand before the results are dereferenced.
        ADD_FAILURE() << c.name << ": " << (want ? "" : want.error().Message()) << (got ? "" : got.error().Message());
        continue;
      }
      EXPECT_EQ(got->id, 0x5151);
      EXPECT_EQ(Answers(*got), Answers(*want)) << c.name;
    }
  }));
  // Equal answers would also come over HTTP/2, so the protocol is checked separately.
  EXPECT_TRUE(DoHUsesHTTP3ForTesting(h3));
}

// caddy's response head as the HTTP/3 client decodes it (QPACK with Huffman-coded strings).
TEST_F(CaddyTest, ResponseHeadsAreRead) {
  // The server's certificate is checked by the DoH tests; here only the heads matter.
  auto std_cfg = component::tls::stdtls::Config{};
  std_cfg.insecure_skip_verify = true;
  auto u = component::tls::UConfig(std_cfg);
  u->server_name = "dns.test";
  quic::Config qc;
  qc.handshake_idle_timeout = 60s;
  auto t = std::make_shared<http3::Transport>(http3::Transport::Options{
      .dial = [](Context ctx, std::string addr, std::shared_ptr<const component::tls::utls::Config> tls,
                 quic::Config cfg) -> awaitable<Result<quic::ConnectionPtr>> {
        // Port 0 lets the system pick a free local port for each dial.
        auto pc = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
        if (!pc) co_return pc.error();
        co_return co_await quic::Dial(ctx, *pc, *NetAddr::Parse("udp", addr), tls, cfg, std::nullopt, true);
      },
      .tls = u,
      .quic = qc});
  Msg q = Msg::Query("h3.test.", msg::TypeA);
  q.id = 0;
  // The unpadded URL alphabet lets the packed query stand in the path without further escaping.
  const std::string path = "/dns-query?dns=" + common::encoding::base64::RawURLEncoding.EncodeToString(*msg::Pack(q));
  struct Case {
    std::string path;
    int status;
    std::string content_type;  // "" : not checked
  };
  // The second path lacks the dns parameter, which gives an error head to decode besides the
  // successful one.
  const std::vector<Case> cases = {{path, 200, "application/dns-message"}, {"/dns-query", 400, ""}};
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      http3::Request req;
      req.authority = "127.0.0.1:" + std::to_string(caddy_port);
      req.path = c.path;
      req.headers.push_back({"accept", "application/dns-message"});
      auto st = co_await t->RoundTrip(WithTimeout(Context(), 60s).first, std::move(req));
      if (!st) {
        ADD_FAILURE() << st.error().Message();
        co_return;
      }
      auto h = co_await (*st)->WaitHeaders();
      EXPECT_TRUE(h) << (h ? "" : h.error().Message());
      EXPECT_EQ((*st)->Status(), c.status) << c.path;
      std::map<std::string, std::string> fields;
      // HTTP/3 field names are lower case, so the lookups below are too. A missing field reads as
      // an empty string and fails the comparison; of repeated fields the last one stays.
      for (const auto& f : (*st)->Headers()) fields[f.name] = f.value;
      EXPECT_EQ(fields["server"], "Caddy") << c.path;
      if (!c.content_type.empty()) EXPECT_EQ(fields["content-type"], c.content_type);
      // 65535 bytes is the largest size a DNS message can have.
      auto body = co_await (*st)->ReadBody({}, 65535);
      EXPECT_TRUE(body);
      if (c.status == 200 && body) {
        auto m = msg::Unpack(*body);
        EXPECT_TRUE(m && m->answer.size() == 2u);
      }
    }
    (void)t->Close();
  }));
}

// unbound's https-port has no QUIC: the TLS probe wins and HTTP/2 is used.
TEST_F(CaddyTest, TCPOnlyUpstreamUsesHTTP2) {
  // HTTP/3 is only preferred here, through the last field, and not demanded with the h3 parameter
  // as in the first test. That leaves the client free to settle on HTTP/2.
  auto c = transform({NameServer{"https", UnboundDoH(), nullptr, "", {}, true}}, nullptr)[0];
  // Subscribing comes before the exchange, because the expected line is logged while the client
  // chooses its protocol.
  auto logs = *log::Subscribe();
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Msg q = Msg::Query("h3.test.", msg::TypeA);
    auto r = co_await c->ExchangeContext(WithTimeout(Context(), 30s).first, q);
    EXPECT_TRUE(r && r->answer.size() == 2u) << (r ? "" : r.error().Message());
  }));
  EXPECT_FALSE(DoHUsesHTTP3ForTesting(c));
  bool seen = false;
  std::string all;
  // TryReceive empties what has queued up and then stops. All lines are kept so that a failure can
  // show them.
  while (auto e = logs->TryReceive()) {
    all += e->Payload + "\n";
    seen = seen || e->Payload == "[" + UnboundDoH() + "] using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it";
  }
  log::UnSubscribe(logs);
  EXPECT_TRUE(seen) << all;
}

}  // namespace caddy_test
}  // namespace engine::dns
