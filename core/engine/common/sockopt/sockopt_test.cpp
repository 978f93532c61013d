/*
 * Checks the address filter, the error table and the reuse option of the socket helpers. The first
 * two run as plain tables without a socket. The last opens a real UDP socket on loopback with port
 * 0, so the system picks a free port, and reads the option back from the kernel.
 */
#include "core/engine/common/sockopt/sockopt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/engine/common/socket/tcp.h"

namespace engine::common::sockopt {
namespace {

TEST(SockOpt, BindApplies) {
  struct Case {
    const char* address;
    bool want;
  };
  for (const auto& c : {Case{"127.0.0.1:80", false}, Case{"[fe80::1]:80", false}, Case{"[::]:0", false},
                        Case{"0.0.0.0:53", false}, Case{"224.0.0.1:5", false}, Case{"8.8.8.8:53", true},
                        Case{"[2001:db8::1]:443", true}, Case{"[::ffff:127.0.0.1]:1", false}, Case{"", true},
                        Case{"example.com:80", true}}) {
    EXPECT_EQ(BindApplies(c.address), c.want) << c.address;
  }
}

TEST(SockOpt, BindDecisionTable) {
  Error e4 = NewError("bind4: refused"), e6 = NewError("bind6: refused");
  IP v4 = IP::MustParse("8.8.8.8"), v6 = IP::MustParse("2001:db8::1"), mapped = IP::MustParse("::ffff:8.8.8.8");
  struct Case {
    const char* network;
    bool unset;
    IP remote;
    Error b4, b6;
    std::string want;  // empty: no error
  };
  // Rows often pass an error for the family that must be ignored, so a wrong pick shows up as a
  // wrong message.
  const Case cases[] = {
      {"tcp4", false, v4, e4, Error(), "bind4: refused"},
      {"udp4", false, v4, Error(), e6, ""},
      {"ip6", false, v6, e4, e6, "bind6: refused"},
      {"tcp6", false, v6, Error(), Error(), ""},
      // A wildcard UDP socket for an IPv4 destination on an interface without IPv6.
      {"udp6", true, v4, Error(), e6, ""},
      {"udp6", true, mapped, Error(), e6, ""},
      {"udp6", true, v4, e4, e6, "bind6: refused (bind4: refused)"},
      {"udp6", false, v4, Error(), e6, "bind6: refused"},
      {"udp6", true, v6, Error(), e6, "bind6: refused"},
      {"unix", false, v4, e4, e6, ""},
  };
  for (const auto& c : cases) {
    Error got = BindDecision(c.network, c.unset, c.remote, c.b4, c.b6);
    EXPECT_EQ(got ? got.Message() : "", c.want) << c.network << " " << c.remote.String();
  }
}

TEST(SockOpt, Reuseaddr) {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u.has_value());
  int fd = (*u)->NativeHandle();
  int off = 0;
  // Clears the option first, so the 1 read back below has to come from UDPReuseaddr.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
  ASSERT_TRUE(UDPReuseaddr(**u).has_value());
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_EQ(v, 1);
  // A hook that fails wins over the option; a closed socket reports it.
  RawConn failing = [](const std::function<Result<void>(int)>&) -> Result<void> { return NewError("hook failed"); };
  // This hook never runs the function it is given, so the message can only be the hook's own.
  EXPECT_EQ(RawConnReuseaddr(failing).error().Message(), "hook failed");
  EXPECT_EQ(RawConnMark(failing, 7).error().Message(), "hook failed");
  EXPECT_TRUE(RawConnMark(RawConnOf(fd), 7).has_value());
  // RawConnOf(-1) returns its closing error before setsockopt is reached.
  EXPECT_FALSE(RawConnReuseaddr(RawConnOf(-1)).has_value());
}

}  // namespace
}  // namespace engine::common::sockopt
