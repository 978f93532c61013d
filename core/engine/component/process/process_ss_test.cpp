// The owner lookup against `ss -tanp` as the oracle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/engine/component/process/process.h"
#include "tests/interop/dialer/peer.h"

namespace engine::component::process {
namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string Shell(const std::string& cmd) { return zup::interop::dialer::CommandOutput(cmd); }

TEST(ProcessInterop, AgreesWithSS) {
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&lo), sizeof(lo)), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  sockaddr_in to = lo;
  to.sin_port = htons(LocalPort(ln));
  int cl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const uint16_t port = LocalPort(cl);

  // The established row for our client port names this process.
  auto out = Shell("ss -tanpH state established '( sport = :" + std::to_string(port) + " )'");
  ASSERT_NE(out.find("pid=" + std::to_string(getpid()) + ","), std::string::npos) << out;
  auto owner = FindProcessName("tcp", IP::MustParse("127.0.0.1"), port);
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  // ss shows the process name (comm, cut to 15 bytes) in quotes.
  const auto name = BaseName(owner->path).substr(0, 15);
  EXPECT_NE(out.find("(\"" + name + "\",pid=" + std::to_string(getpid()) + ","), std::string::npos)
      << out << " vs " << name;
  close(cl);
  close(ln);
}

}  // namespace
}  // namespace engine::component::process
