/*
 * Tests the two helpers that peer tests start from: finding a program and picking a port. The
 * lookup is fed names and paths that must either resolve or come back empty. The port picker is
 * called twenty times, and a real loopback bind proves each pick usable.
 */
#include "tests/interop/dialer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace zup::interop::dialer {
namespace {

TEST(Peer, ProgramPathTakesNamesAndPaths) {
  const std::string sh = ProgramPath("sh");
  ASSERT_FALSE(sh.empty());
  const char* tmp = getenv("TMPDIR");
  std::string plain = std::string(tmp ? tmp : "/tmp") + "/zup-peer-plain-" + std::to_string(getpid());
  if (FILE* f = fopen(plain.c_str(), "w")) fclose(f);
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {sh, sh},                                // an absolute path is used as it is
      {"/nonexistent/zup-no-such-program", ""},
      {"zup-no-such-program", ""},
      {plain, ""},                             // exists, not executable
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramPath(c.name), c.want) << c.name;
  unlink(plain.c_str());
  EXPECT_TRUE(HaveProgram(sh));
}

// The socket is closed at once, so the port is free again for the next check. A failed socket()
// gives -1, on which bind fails too, so the result is false.
bool Binds(uint16_t port, int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(Peer, FreePortsAreFreeForBothProtocolsAndOutsideTheEphemeralRange) {
  unsigned lo = 32768, hi = 60999;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // Only lo is used below, so a failed parse needs to reset that bound alone.
    if (fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    fclose(f);
  }
  std::set<uint16_t> seen;
  for (int i = 0; i < 20; i++) {
    uint16_t p = FreePort();
    ASSERT_NE(p, 0);
    EXPECT_LT(p, lo);
    EXPECT_TRUE(Binds(p, SOCK_STREAM)) << p;
    EXPECT_TRUE(Binds(p, SOCK_DGRAM)) << p;
    seen.insert(p);
  }
  // Successive picks spread out, so parallel tests rarely meet on one port.
  EXPECT_GT(seen.size(), 15u);
}

}  // namespace
}  // namespace zup::interop::dialer
