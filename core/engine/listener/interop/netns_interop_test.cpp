// The redirect and TPROXY listeners behind real iptables rules, in network namespaces made by
// netns_test.sh (root only; skipped with the reason where the machine refuses).

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::netns {
namespace {

using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::SourcePath;

// Why this kernel cannot TPROXY ("" when it can): the target is registered, or built in or
// as a module in the kernel's own configuration.
std::string TproxyAbsent() {
  std::ifstream targets("/proc/net/ip_tables_targets");
  for (std::string t; std::getline(targets, t);) {
    if (t == "TPROXY") return {};
  }
  int status = -1;
  std::string config = CommandOutput("zcat /proc/config.gz 2>/dev/null | grep '^CONFIG_NETFILTER_XT_TARGET_TPROXY='", &status);
  if (config.find("=y") != std::string::npos || config.find("=m") != std::string::npos) return {};
  if (std::filesystem::exists("/proc/config.gz")) return "the kernel is built without the TPROXY target";
  // No configuration to read: a module not loaded yet is not listed, so load it and look again.
  CommandOutput("modprobe -q xt_TPROXY 2>/dev/null");
  std::ifstream again("/proc/net/ip_tables_targets");
  for (std::string t; std::getline(again, t);) {
    if (t == "TPROXY") return {};
  }
  return "the kernel lists no TPROXY target, and no xt_TPROXY module loads";
}

TEST(ListenersNetns, RedirectAndTProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!std::filesystem::exists("/proc/self/ns/net")) GTEST_SKIP() << "this kernel has no network namespaces";
  ZUP_NEED_PROGRAMS("ip", "iptables");
  std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "inbound_netns_helper").string();
  std::string script = SourcePath("core/engine/listener/interop/netns_test.sh");
  // Whether the kernel has the TPROXY target is asked of the kernel, before any rule is set:
  // where it has it, refused rules are a failure, not a reason to run fewer cases.
  const std::string no_tproxy = TproxyAbsent();
  int status = 0;
  std::string out = CommandOutput("ZUP_NETNS_TPROXY=" + std::string(no_tproxy.empty() ? "1" : "0") + " sh " + script +
                                      " " + helper + " 2>&1",
                                  &status);
  if (status == 77) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string line;
  // Four cases, each with the listeners and with the `listeners` entry kinds; the TPROXY half
  // only where the kernel has the target.
  int ok = 0;
  const int want = no_tproxy.empty() ? 8 : 4;
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ")) {
      ok++;
    } else if (!line.starts_with("skip ")) {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(ok, want) << out;
  if (!no_tproxy.empty()) GTEST_SKIP() << "the TPROXY cases did not run: " << no_tproxy;
}

}  // namespace
}  // namespace engine::listener::netns
