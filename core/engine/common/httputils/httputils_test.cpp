/*
 * Checks that a transport is closed through each interface it offers and no others, and that
 * request addresses are parsed or left unset. Small fakes record the calls they get, and a table
 * feeds remote address texts through SetAddrFromRequest.
 */
#include "core/engine/common/httputils/httputils.h"

#include <gtest/gtest.h>

namespace engine::common::httputils {
namespace {

// Each override appends its own word, so one string comparison checks both which closers ran and
// their order.
struct All final : RoundTripper, IdleConnectionsCloser, H2ConnectionsCloser, TransportCloser {
  std::string calls;
  void CloseIdleConnections() override { calls += "idle "; }
  void CloseH2Connections() override { calls += "h2 "; }
  void Close() override { calls += "close"; }
};
struct IdleOnly final : RoundTripper, IdleConnectionsCloser {
  int n = 0;
  void CloseIdleConnections() override { n++; }
};

TEST(HttpUtils, CloseTransport) {
  All a;
  CloseTransport(&a);
  EXPECT_EQ(a.calls, "idle h2 close");
  IdleOnly i;
  CloseTransport(&i);
  EXPECT_EQ(i.n, 1);
  RoundTripper none;
  CloseTransport(&none);  // offers nothing: nothing happens
  CloseTransport(nullptr);
}

TEST(HttpUtils, SetAddrFromRequest) {
  struct Case {
    std::string remote;
    std::string want;
  };
  // The first row shows an IPv4-mapped address reduced to plain IPv4. Host names are not resolved,
  // so example.com:80 leaves the address unset, just as malformed or empty text does.
  for (const auto& c : {Case{"[::ffff:10.0.0.1]:8080", "10.0.0.1:8080"}, Case{"[2001:db8::1]:443", "[2001:db8::1]:443"},
                        Case{"1.2.3.4:1", "1.2.3.4:1"}, Case{"example.com:80", "<nil>"}, Case{"junk", "<nil>"},
                        Case{"", "<nil>"}}) {
    NetAddr t;
    IncomingRequest r{c.remote, engine::NetAddr()};
    SetAddrFromRequest(t, r);
    EXPECT_EQ(t.RemoteAddr().String(), c.want) << c.remote;
    EXPECT_FALSE(static_cast<bool>(t.LocalAddr()));
  }
  NetAddr t;
  // An empty remote text must not keep the local address from being copied.
  IncomingRequest r{"", engine::NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 7890))};
  SetAddrFromRequest(t, r);
  EXPECT_EQ(t.LocalAddr().String(), "127.0.0.1:7890");
}

}  // namespace
}  // namespace engine::common::httputils
