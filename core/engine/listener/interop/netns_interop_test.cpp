// The redirect and TPROXY listeners behind real iptables rules, in network namespaces made by
// netns_test.sh (root only; skipped with the reason where the machine refuses).

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "tests/interop/dialer/peer.h"

namespace engine::listener::netns {
namespace {

using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::SourcePath;

TEST(ListenersNetns, RedirectAndTProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!HaveProgram("ip") || !HaveProgram("iptables")) GTEST_SKIP() << "ip or iptables is not installed";
  std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "inbound_netns_helper").string();
  std::string script = SourcePath("core/engine/listener/interop/netns_test.sh");
  int status = 0;
  std::string out = CommandOutput("sh " + script + " " + helper + " 2>&1", &status);
  if (status == 77) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string line;
  // Four cases, each with the listeners and with the `listeners` entry kinds.
  int ok = 0, want = 8;
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ")) {
      ok++;
    } else if (line.starts_with("skip ")) {
      // The kernel refused the TPROXY rules: only the redirect cases run.
      want = 4;
      std::cout << line << "\n";
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(ok, want) << out;
}

}  // namespace
}  // namespace engine::listener::netns
