// The DHCP upstream against dnsmasq, run by dhcp_netns_test.cpp inside the client side of a
// veth pair between two network namespaces. dnsmasq on the server side hands out DNS server
// 10.77.0.1 and answers dhcp.test there; this program starts and stops it and tshark, changes
// the client's address, removes and re-adds the interface. The clock of the DHCP client is
// ours, so "the next look" comes when the test moves it.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dhcp/dhcp.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/dns/dhcp.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::dhcp {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::CommandOutput;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct NetnsSetup {
  std::string iface = Env("ZUP_DHCP_IFACE"), peer_iface = Env("ZUP_DHCP_PEER_IFACE"), server_ns = Env("ZUP_DHCP_SERVER_NS"),
              tmp = Env("ZUP_DHCP_TMP");
  bool Ok() const { return !iface.empty() && !peer_iface.empty() && !server_ns.empty() && !tmp.empty(); }
};

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Polls a condition of the outside world (a log line, a process gone); false after the limit.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string Shell(const std::string& cmd) {
  int status = 0;
  std::string out = CommandOutput(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << cmd << ": " << out;
  return out;
}

// A program in the server namespace, in the background, with its log.
struct Background {
  int pid = 0;
  std::string log;
  bool Start(const NetnsSetup& s, const std::string& name, const std::string& args, const std::string& ready) {
    log = s.tmp + "/" + name + ".log";
    std::string out = CommandOutput("ip netns exec " + s.server_ns + " " + args + " >>" + log + " 2>&1 & echo $!");
    pid = std::atoi(out.c_str());
    // For the outer test, which ends what a crash here leaves running.
    std::ofstream(s.tmp + "/" + name + ".pid") << pid << "\n";
    const size_t before = Count(Read(log), ready);
    return pid > 0 && WaitFor([&] { return Count(Read(log), ready) > before || ::kill(pid, 0) != 0; }) && ::kill(pid, 0) == 0;
  }
  void Stop(int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; })) << "pid " << pid << " did not end";
    pid = 0;
  }
  ~Background() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

bool StartDnsmasq(const NetnsSetup& s, Background& d) {
  return d.Start(s, "dnsmasq",
                 "dnsmasq -d --conf-file=/dev/null --user=root --no-resolv --no-hosts --interface=" + s.peer_iface +
                     " --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.60 --dhcp-option=6,10.77.0.1"
                     " --address=/dhcp.test/192.0.2.7 --dhcp-leasefile=" + s.tmp + "/leases",
                 "DHCP, IP range");
}

struct Client {
  SteadyTime now = SteadyClock::now();
  dns::ClientPtr c;
  Client(const NetnsSetup& s, Duration discovery_timeout = 60s) {
    dns::DHCPClientEnvironment env;
    env.now = [this] { return now; };
    env.look = [](const std::string& name) -> Result<Prefix> {
      // The interface table keeps its listing for 20 s of the real clock.
      iface::FlushCache();
      auto i = iface::ResolveInterface(name);
      if (!i) return i.error();
      return (*i)->PickIPv4Addr(std::nullopt);
    };
    env.discovery_timeout = discovery_timeout;
    c = dns::newDHCPClientWith(s.iface, env);
  }
};

// The A record, or the error text.
std::string Ask(const dns::ClientPtr& c) {
  std::string out;
  EXPECT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    auto r = co_await c->ExchangeContext(WithTimeout(Context(), 70s).first, dns::Msg::Query("dhcp.test.", dns::msg::TypeA));
    if (!r) {
      out = "error: " + r.error().Message();
    } else if (r->answer.empty()) {
      out = "empty";
    } else {
      out = dns::msg::RRAddress(r->answer[0]).String();
    }
  }));
  return out;
}

TEST(DHCPAgainstDnsmasq, DiscoveryAddressChangeInterfaceFlapAndSilence) {
  NetnsSetup s;
  ASSERT_TRUE(s.Ok()) << "run by dhcp_netns_test inside its namespaces";
  Client client(s);
  EXPECT_EQ(client.c->Address(), "");

  Background dnsmasq, tshark;
  ASSERT_TRUE(StartDnsmasq(s, dnsmasq)) << Read(s.tmp + "/dnsmasq.log");
  // tshark prints one line per datagram: the DHCP message type and the UDP length. It is
  // listening once a probe datagram from here shows up in its output.
  ASSERT_TRUE(tshark.Start(s, "tshark",
                           "tshark -n -l -i " + s.peer_iface +
                               " -f 'udp port 67 or udp port 68' -T fields -e dhcp.option.dhcp -e udp.length",
                           "Capturing on"))
      << Read(s.tmp + "/tshark.log");
  EXPECT_TRUE(WaitFor([&] {
    (void)CommandOutput("bash -c 'echo probe > /dev/udp/10.77.0.1/67' 2>&1");
    return WaitFor([&] { return Count(Read(tshark.log), "\t14\n") > 0; }, std::chrono::seconds(1));
  })) << Read(tshark.log);

  // Ten concurrent first queries: one DISCOVER, ten answers.
  std::vector<std::string> answers;
  EXPECT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    WaitGroup wg;
    for (int i = 0; i < 10; i++) {
      wg.Add();
      Spawn([](dns::ClientPtr c, std::vector<std::string>* out, WaitGroup* wg) -> awaitable<void> {
        auto r = co_await c->ExchangeContext(WithTimeout(Context(), 70s).first, dns::Msg::Query("dhcp.test.", dns::msg::TypeA));
        out->push_back(!r ? "error: " + r.error().Message() : r->answer.empty() ? "empty" : dns::msg::RRAddress(r->answer[0]).String());
        wg->Done();
      }(client.c, &answers, &wg));
    }
    co_await wg.Wait();
  }));
  EXPECT_EQ(answers, std::vector<std::string>(10, "192.0.2.7"));
  EXPECT_EQ(client.c->Address(), "udp://10.77.0.1:53");
  // One DISCOVER (type 1) and one OFFER (type 2); tshark may print them a moment later.
  auto typed = [&](const char* t) { return Count("\n" + Read(tshark.log), std::string("\n") + t + "\t"); };
  EXPECT_TRUE(WaitFor([&] { return typed("1") > 0 && typed("2") > 0; })) << Read(tshark.log);
  tshark.Stop(SIGINT);
  const std::string seen = Read(tshark.log);
  EXPECT_EQ(Count("\n" + seen, "\n1\t"), 1u) << seen;
  EXPECT_EQ(Count("\n" + seen, "\n2\t"), 1u) << seen;
  EXPECT_EQ(Count(Read(dnsmasq.log), "DHCPDISCOVER("), 1u) << Read(dnsmasq.log);

  // A new address: seen at the next look, which starts a discovery; the servers answer meanwhile.
  Shell("ip addr flush dev " + s.iface + " && ip addr add 10.77.0.3/24 dev " + s.iface);
  EXPECT_EQ(Ask(client.c), "192.0.2.7");  // within 20 s of the last look: nothing changes
  EXPECT_EQ(Count(Read(dnsmasq.log), "DHCPDISCOVER("), 1u);
  client.now += 21s;
  EXPECT_EQ(Ask(client.c), "192.0.2.7");
  EXPECT_TRUE(WaitFor([&] { return Count(Read(dnsmasq.log), "DHCPDISCOVER(") == 2; })) << Read(dnsmasq.log);

  // The interface goes: the next look fails every exchange with the table's error.
  Shell("ip link del " + s.iface);
  client.now += 21s;
  EXPECT_EQ(Ask(client.c), "error: interface not found");
  // Back with the same address (and dnsmasq restarted on the new peer end): answered at the
  // next look, at most 20 s later, by the servers found before.
  dnsmasq.Stop();
  Shell("ip link add " + s.iface + " type veth peer name " + s.peer_iface + " netns " + s.server_ns);
  Shell("ip addr add 10.77.0.3/24 dev " + s.iface + " && ip link set " + s.iface + " up");
  Shell("ip -n " + s.server_ns + " addr add 10.77.0.1/24 dev " + s.peer_iface + " && ip -n " + s.server_ns + " link set " +
      s.peer_iface + " up");
  ASSERT_TRUE(StartDnsmasq(s, dnsmasq)) << Read(s.tmp + "/dnsmasq.log");
  EXPECT_EQ(Ask(client.c), "error: interface not found");
  client.now += 20s;
  EXPECT_EQ(Ask(client.c), "192.0.2.7");

  // No DHCP server: a fresh client's discovery ends at its deadline.
  dnsmasq.Stop();
  Client silent(s, 3s);
  EXPECT_EQ(Ask(silent.c), "error: DHCP not responding");
  EXPECT_EQ(silent.c->Address(), "");
}

}  // namespace
}  // namespace engine::component::dhcp
