// The user-space stacks ("gvisor", "mixed", "mips") against curl, nginx, socat, iperf3, ping,
// dig, tshark and a UDP peer in network namespaces made by ipstack_netns_test.sh (root only;
// skipped with the reason where the machine refuses).

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::tun::ipstack::netns {
namespace {

using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::SourcePath;

TEST(IpstackNetns, StacksAgainstRealPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!std::filesystem::exists("/proc/self/ns/net")) GTEST_SKIP() << "this kernel has no network namespaces";
  ZUP_NEED_PROGRAMS("ip", "nginx", "curl", "dig", "ping", "iperf3", "socat", "tshark", "python3", "truncate");
  std::string helper =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ipstack_netns_helper").string();
  std::string dir = SourcePath("core/engine/listener/tun/ipstack/interop");
  int status = 0;
  std::string out = CommandOutput("sh " + dir + "/ipstack_netns_test.sh " + helper + " " + dir + " 2>&1", &status);
  if (status == 77) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string line;
  int ok = 0, cases = -1;
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ")) ok++;
    else if (line.starts_with("cases ")) cases = std::stoi(line.substr(6));
    else if (line.starts_with("fail ")) ADD_FAILURE() << line;
  }
  // Four runs: gvisor at MTU 1500 and 9000 with the whole set (23 cases, a close, two NAT
  // cases), mixed likewise without our SYN-ACK's options (22), mips with reno with the short
  // set (14 and a close).
  EXPECT_EQ(cases, 2 * (23 + 1 + 2) + (22 + 1 + 2) + 15) << out;
  EXPECT_EQ(ok, cases) << out;
}

}  // namespace
}  // namespace engine::listener::tun::ipstack::netns
