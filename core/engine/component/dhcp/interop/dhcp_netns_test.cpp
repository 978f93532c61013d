// The DHCP upstream against dnsmasq: two network namespaces joined by a veth pair, the client
// side running dhcp_netns_helper (root only; the kernel's namespaces and veth are needed).

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::dhcp {
namespace {

using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::TempDir;

// The process id keeps names of parallel runs apart and is cut to five digits to keep them short:
// pid 1234567 gives zdh34567a, 9 characters, within the 15 that Linux allows an interface name.
struct Namespaces {
  std::string tag = "zdh" + std::to_string(::getpid() % 100000);
  std::string client = tag + "c", server = tag + "s", iface = tag + "a", peer_iface = tag + "b";
  // Deleting the namespaces takes the veth pair with them. The commands are joined by a semicolon,
  // so the second still runs when the first fails, as it does after an Up that stopped early.
  ~Namespaces() {
    (void)CommandOutput("ip netns del " + client + " 2>&1; ip netns del " + server + " 2>&1");
  }
  // Runs the steps in order and stops at the first failure, returning that command with its
  // output; an empty string means success. The namespaces must exist before the link, and the link
  // before its addresses.
  std::string Up() {
    const std::string steps[] = {
        "ip netns add " + client,
        "ip netns add " + server,
        "ip -n " + client + " link add " + iface + " type veth peer name " + peer_iface + " netns " + server,
        "ip -n " + client + " addr add 10.77.0.2/24 dev " + iface,
        "ip -n " + server + " addr add 10.77.0.1/24 dev " + peer_iface,
        "ip -n " + client + " link set lo up",
        "ip -n " + server + " link set lo up",
        "ip -n " + client + " link set " + iface + " up",
        "ip -n " + server + " link set " + peer_iface + " up",
    };
    for (const auto& s : steps) {
      int status = 0;
      std::string out = CommandOutput(s + " 2>&1", &status);
      if (status != 0) return s + ": " + out;
    }
    return "";
  }
};

TEST(DHCPNetns, AgainstDnsmasq) {
  ASSERT_EQ(::geteuid(), 0) << "the namespaces of this test need root";
  ASSERT_TRUE(std::filesystem::exists("/proc/self/ns/net")) << "this kernel has no network namespaces";
  ZUP_NEED_PROGRAMS("ip", "dnsmasq", "tshark");
  const std::string helper =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dhcp_netns_helper").string();
  TempDir tmp;
  // Declared after tmp, so the namespaces are deleted before the directory goes.
  Namespaces ns;
  const std::string failed = ns.Up();
  ASSERT_EQ(failed, "");
  int status = 0;
  const std::string out = CommandOutput("ip netns exec " + ns.client + " env ZUP_DHCP_IFACE=" + ns.iface +
                                            " ZUP_DHCP_PEER_IFACE=" + ns.peer_iface + " ZUP_DHCP_SERVER_NS=" + ns.server +
                                            " ZUP_DHCP_TMP=" + tmp.path() + " " + helper + " 2>&1",
                                        &status);
  // What the helper started and did not end (it crashed, or an assertion left early).
  for (const char* name : {"dnsmasq", "tshark"}) {
    // No pid file means the helper did not get as far as starting that program.
    std::ifstream f(tmp.path() + "/" + name + ".pid");
    int pid = 0;
    if (!(f >> pid) || pid <= 0) continue;
    // Only while the number still names that program.
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    if (comm == name) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << name << " was left running";
    }
  }
  EXPECT_EQ(status, 0) << out;
  // The exit status alone is not enough: a gtest run in which no test was selected also ends with
  // 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace engine::component::dhcp
