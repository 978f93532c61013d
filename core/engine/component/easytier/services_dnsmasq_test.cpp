// The node's lookups against a real DNS server: dnsmasq with address, TXT and SRV records,
// behind the engine's resolver for proxy-server hosts.

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/easytier/services.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/resolver.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::component::easytier {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::Peer;

// dnsmasq is started with fixed records, installed as the resolver for proxy-server hosts, and
// then asked through DNSResolver for an address, a TXT text, SRV records and a name it does not
// hold.
TEST(EasyTierServicesDnsmasq, LookupsAgainstARealServer) {
  ZUP_NEED_PROGRAMS("dnsmasq");
  const uint16_t port = FreePort();
  std::string why;
  // With --no-resolv and --no-hosts the answers come from these options alone, not from the
  // machine's own DNS setup. The comma in the first TXT option splits one record into two strings,
  // "v=1;" and "peer=a"; the second option makes a separate record under the same name.
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                   "--bind-interfaces", "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(port), "--pid-file=",
                                   "--address=/node.lab.test/192.0.2.44", "--txt-record=t.lab.test,v=1;,peer=a",
                                   "--txt-record=t.lab.test,second",
                                   "--srv-host=_et._tcp.lab.test,a.lab.test,11010,10,5",
                                   "--srv-host=_et._tcp.lab.test,b.lab.test,11011,20,0"};
  if (::geteuid() == 0) argv.push_back("--user=root");  // no switch to nobody, who cannot read the log
  auto peer = Peer::Start(argv, "127.0.0.1", port, ::testing::TempDir() + "/easytier-dnsmasq.log", &why);
  ASSERT_TRUE(peer) << why;
  dns::Config cfg;
  cfg.NameServer = {dns::NameServer{"", "127.0.0.1:" + std::to_string(port), nullptr, "", {}, false}};
  auto resolvers = dns::NewResolver(cfg);
  // The resolver is process-wide state, so the old one is kept here and put back after the run.
  // The checks in between are EXPECTs, which do not leave the test early and skip that step.
  const auto saved = resolver::ProxyServerHostResolver();
  resolver::SetProxyServerHostResolver(resolvers.Resolver);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    DNSResolver dns;
    DNSQuery q;
    q.host = "node.lab.test";
    q.ipVersion = 4;
    auto ips = co_await dns.LookupIP(Context(), q);
    EXPECT_TRUE(ips) << (ips ? "" : ips.error().Message());
    if (ips) EXPECT_EQ(*ips, std::vector<IP>{IP::MustParse("192.0.2.44")});
    q.host = "t.lab.test";
    auto txt = co_await dns.LookupTXT(Context(), q);
    EXPECT_TRUE(txt) << (txt ? "" : txt.error().Message());
    // One record's strings joined, never both records.
    if (txt) EXPECT_TRUE(*txt == "v=1;peer=a" || *txt == "second") << *txt;
    q.host = "_et._tcp.lab.test";
    auto srv = co_await dns.LookupSRV(Context(), q);
    EXPECT_TRUE(srv) << (srv ? "" : srv.error().Message());
    if (srv) {
      std::vector<ServiceRecord> got = *srv;
      // The order of records in a DNS answer is not fixed, so they are sorted by port before the
      // comparison.
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
      // The fields are target, port, priority and weight, and the target comes back with its final
      // dot.
      EXPECT_EQ(got, (std::vector<ServiceRecord>{{"a.lab.test.", 11010, 10, 5}, {"b.lab.test.", 11011, 20, 0}}));
    }
    // No option above defines this name and there is no upstream server to ask, so the lookup must
    // fail. The wording of the error is left open.
    q.host = "none.lab.test";
    auto missing = co_await dns.LookupTXT(Context(), q);
    EXPECT_FALSE(missing);
  }));
  resolver::SetProxyServerHostResolver(saved);
}

}  // namespace
}  // namespace engine::component::easytier
