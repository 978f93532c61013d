// The TUN listener with the system stack against curl, dig, ping and iperf3 in network
// namespaces made by tun_netns_test.sh (root only; skipped with the reason where the machine
// refuses).

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::tun::netns {
namespace {

using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::SourcePath;

TEST(TunNetns, SystemStack) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!std::filesystem::exists("/proc/self/ns/net")) GTEST_SKIP() << "this kernel has no network namespaces";
  ZUP_NEED_PROGRAMS("ip", "nginx", "curl", "dig", "ping", "iperf3", "setpriv");
  std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tun_netns_helper").string();
  std::string script = SourcePath("core/engine/listener/tun/interop/tun_netns_test.sh");
  int status = 0;
  std::string out = CommandOutput("sh " + script + " " + helper + " 2>&1", &status);
  if (status == 77) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string line;
  int ok = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ")) ok++;
    else ADD_FAILURE() << line;
  }
  // routing, curl, uid-exclusion, dig (three), ping (two), iperf3 (two), cleanup
  EXPECT_EQ(ok, 11) << out;
}

}  // namespace
}  // namespace engine::listener::tun::netns
