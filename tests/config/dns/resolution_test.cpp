// A parsed `dns` section, turned into resolvers, against real servers on loopback: every
// server text form reaches its server, and the policy order picks which server answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/config/dns.h"
#include "core/engine/config/testutil_test.h"
#include "core/engine/dns/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::tests::config_dns {

using namespace std::chrono_literals;
using engine::IP;
namespace config = engine::config;
namespace dnsi = engine::dns::interop;

// The dnsmasq instances answer one name differently; unbound answers its own names over TLS
// and HTTPS with a certificate for "dns.test" that the engine's roots take in.
class ConfigResolution : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these servers. If openssl fails, unbound stays
  // null and SetUp reports it.
  static void SetUpTestSuite() {
    a = new dnsi::Dnsmasq({"/pick.test/192.0.2.1", "/only-a.test/192.0.2.11"});
    b = new dnsi::Dnsmasq({"/pick.test/192.0.2.2"});
    dir = std::filesystem::temp_directory_path() / ("zup-config-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dns.test"
                      " -addext subjectAltName=DNS:dns.test -keyout " + (dir / "key.pem").string() +
                      " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    dot_port = dnsi::FreePort();
    doh_port = dnsi::FreePort();
    // unbound chooses the protocol of an address by its port: the interface whose port equals
    // tls-port speaks DNS over TLS, the one equal to https-port DNS over HTTPS. Each port
    // therefore has to appear twice with the same number.
    std::string extra = "  interface: 127.0.0.1@" + std::to_string(dot_port) + "\n  interface: 127.0.0.1@" +
                        std::to_string(doh_port) + "\n  tls-port: " + std::to_string(dot_port) + "\n  https-port: " +
                        std::to_string(doh_port) + "\n  tls-service-key: \"" + (dir / "key.pem").string() +
                        "\"\n  tls-service-pem: \"" + (dir / "cert.pem").string() +
                        "\"\n  local-data: \"tls.test. 60 IN A 192.0.2.43\"\n";
    unbound = new dnsi::Unbound(extra);
    std::ifstream in(dir / "cert.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // The certificate is self-signed, so it has to be among the engine's roots itself for the TLS
    // and HTTPS lookups to verify. TearDownTestSuite resets the roots.
    added = bool(engine::component::ca::AddCertificate(pem));
  }
  // Also runs when set-up stopped early; deleting a null unbound does nothing, and the error code
  // keeps remove_all from throwing.
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete unbound;
    a = b = nullptr;
    unbound = nullptr;
    engine::component::ca::ResetCertificate();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The order matters: unbound may be null, so it is asserted before its Ready() is called.
  void SetUp() override {
    ZUP_NEED_PEER(a->Ready(), a->Why());
    ZUP_NEED_PEER(b->Ready(), b->Why());
    ASSERT_TRUE(unbound) << "openssl could not make the test certificate";
    ZUP_NEED_PEER(unbound->Ready(), unbound->Why());
    ASSERT_TRUE(added) << "the test CA was not added";
  }

  // Puts the text under a "dns:" key, so callers must indent each line by two spaces. Parsing is a
  // coroutine, run here on a loop for at most 60 seconds; a failed YAML read, a failed parse and a
  // run out of time all come back as an error result.
  static engine::Result<config::DNS> ParseSection(const std::string& dns_yaml,
                                                  engine::adapter::provider::RuleProviderMap providers = {}) {
    auto raw = config::UnmarshalRawConfig("dns:\n" + dns_yaml);
    if (!raw) return raw.error();
    // Stays empty until the coroutine has finished, which tells a missing result from a failed
    // parse.
    std::optional<engine::Result<config::DNS>> out;
    bool done = engine::RunFor(60s, [&]() -> engine::awaitable<void> {
      engine::Result<config::DNS> r = co_await config::parseDNS(*raw, providers);
      out.emplace(std::move(r));
    });
    if (!done || !out) return engine::NewError("parse did not finish");
    return std::move(*out);
  }

  // The first address the main resolver gives for the name, as text ("" on failure).
  static std::string Lookup(const engine::dns::Resolvers& rs, const std::string& name) {
    std::string got;
    bool done = engine::RunFor(20s, [&]() -> engine::awaitable<void> {
      auto ips = co_await rs.Resolver->LookupIPv4({}, name);
      if (ips && !ips->empty()) {
        got = (*ips)[0].String();
      } else if (!ips) {
        // The message takes the place of the address, so a failed comparison shows why the lookup
        // went wrong; an empty string is left for an answer without addresses or a run that did
        // not finish.
        got = "error: " + ips.error().Message();
      }
    });
    EXPECT_TRUE(done) << name;
    return got;
  }

  static inline dnsi::Dnsmasq* a = nullptr;
  static inline dnsi::Dnsmasq* b = nullptr;
  static inline dnsi::Unbound* unbound = nullptr;
  static inline std::filesystem::path dir;
  static inline uint16_t dot_port = 0, doh_port = 0;
  static inline bool added = false;
};

TEST_F(ConfigResolution, EveryServerTextAnswers) {
  const std::string verify = "#name-cert-verify=dns.test";
  const std::pair<std::string, const char*> cases[] = {
      {a->Addr(), "192.0.2.1"},
      {"udp://" + a->Addr(), "192.0.2.1"},
      {"tcp://" + b->Addr(), "192.0.2.2"},
      {"tls://127.0.0.1:" + std::to_string(dot_port) + verify, "192.0.2.43"},
      {"https://127.0.0.1:" + std::to_string(doh_port) + "/dns-query?ignored=1" + verify, "192.0.2.43"},
  };
  for (const auto& [server, want] : cases) {
    auto d = ParseSection("  enable: true\n  ipv6: false\n  nameserver: ['" + server + "']\n  default-nameserver: ['" +
                          a->Addr() + "']\n");
    ASSERT_TRUE(d) << server << ": " << d.error().Message();
    auto rs = engine::dns::NewResolver(d->Resolver);
    std::string name = std::string(want) == "192.0.2.43" ? "tls.test" : "pick.test";
    EXPECT_EQ(Lookup(rs, name), want) << server;
  }
}

TEST_F(ConfigResolution, PolicyOrderDecidesTheServer) {
  // Both entries match pick.test; the one written first serves it. (Consecutive plain
  // patterns form one table in the resolver, so the order shows between a rule-set entry and
  // a pattern.)
  auto providers = config::config_test::Providers(
      {{"picks", engine::adapter::provider::RuleBehavior::Domain, {"pick.test"}}});
  const std::string base = "  enable: true\n  nameserver: ['" + a->Addr() + "']\n  default-nameserver: ['" + a->Addr() + "']\n";
  auto b_first = ParseSection(base + "  nameserver-policy:\n    'rule-set:picks': 'tcp://" + b->Addr() + "'\n    '+.test': '" +
                              a->Addr() + "'\n", providers);
  ASSERT_TRUE(b_first) << b_first.error().Message();
  // The same two entries in the other order, with nothing else changed.
  auto a_first = ParseSection(base + "  nameserver-policy:\n    '+.test': '" + a->Addr() + "'\n    'rule-set:picks': 'tcp://" +
                              b->Addr() + "'\n", providers);
  ASSERT_TRUE(a_first) << a_first.error().Message();
  auto rs_b = engine::dns::NewResolver(b_first->Resolver);
  auto rs_a = engine::dns::NewResolver(a_first->Resolver);
  EXPECT_EQ(Lookup(rs_b, "pick.test"), "192.0.2.2");
  EXPECT_EQ(Lookup(rs_a, "pick.test"), "192.0.2.1");
  // A name only the main server knows is not sent to the policy's server.
  auto main_only = ParseSection("  enable: true\n  nameserver: ['" + a->Addr() + "']\n  default-nameserver: ['" +
                                a->Addr() + "']\n  nameserver-policy: {'pick.test': 'tcp://" + b->Addr() + "'}\n");
  ASSERT_TRUE(main_only) << main_only.error().Message();
  auto rs = engine::dns::NewResolver(main_only->Resolver);
  EXPECT_EQ(Lookup(rs, "only-a.test"), "192.0.2.11");
  EXPECT_EQ(Lookup(rs, "pick.test"), "192.0.2.2");
}

}  // namespace zup::tests::config_dns
