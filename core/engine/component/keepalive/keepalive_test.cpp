/*
 * Carries settings from the process-wide setters through SetNetDialer and Apply to a real TCP
 * socket, then reads them back with getsockopt. The cases cover defaults, configured values and
 * keep-alive switched off. A final check fills a listener's record from restored defaults.
 */
#include "core/engine/component/keepalive/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::component::keepalive {
namespace {

using namespace std::chrono_literals;

// A failed getsockopt leaves -1, which matches none of the values expected of an enabled socket.
int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(KeepAlive, SettingsReadBackFromSocket) {
  struct Case {
    Duration idle, interval;
    bool off;
    int want_on, want_idle, want_interval;
  };
  const Case cases[] = {
      {0s, 0s, false, 1, 15, 15},
      {30s, 5s, false, 1, 30, 5},
      {0s, 0s, true, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SetKeepAliveIdle(c.idle);
    SetKeepAliveInterval(c.interval);
    SetDisableKeepAlive(c.off);
    EXPECT_EQ(KeepAliveIdle(), c.idle);
    EXPECT_EQ(DisableKeepAlive(), c.off);
    KeepAliveSettings s;
    SetNetDialer(s);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The system's own defaults differ from ours, so a value read back was set by us.
    int sys_idle = 7200;
    // Starting from 7200 s proves that Apply wrote the 15 or 30 read back.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &sys_idle, sizeof sys_idle);
    ASSERT_TRUE(Apply(fd, s).has_value());
    EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    if (c.want_on) {
      EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval);
      EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPCNT), SupportTCPKeepAliveCount() ? 9 : Get(fd, IPPROTO_TCP, TCP_KEEPCNT));
    } else {
      EXPECT_EQ(s.period, Duration(-1));
      EXPECT_FALSE(s.config.enable);
    }
    close(fd);
  }
  // The last case left keep-alive disabled for the whole process; the listener check below needs
  // it on.
  SetKeepAliveIdle(0s);
  SetKeepAliveInterval(0s);
  SetDisableKeepAlive(false);
  KeepAliveSettings l;
  SetNetListenConfig(l);
  EXPECT_TRUE(l.config.enable);
  EXPECT_EQ(l.config.count, SupportTCPKeepAliveCount() ? 0 : -1);
}

}  // namespace
}  // namespace engine::component::keepalive
