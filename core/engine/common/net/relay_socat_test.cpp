// Relay half-close against a real peer: socat feeds what the relay forwards into `wc -c`,
// which answers only after the end of its input, so the answer reaches the client only when
// the relay shuts down the write side (instead of closing) and keeps the other way open.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/testutil_test.h"
#include "tests/interop/dialer/peer_rule.h"

extern char** environ;

namespace engine::common::net {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;

// A child process, stopped in every path.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Peer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(RelayInterop, HalfCloseAgainstSocat) {
  ZUP_NEED_PROGRAMS("socat");
  for (bool cached_head : {false, true}) {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(ln);
    std::string target = "TCP:127.0.0.1:" + std::to_string((*ln)->Addr().Port());
    Peer socat({"socat", "-t", "10", target, "SYSTEM:wc -c"});
    ASSERT_TRUE(socat.Started());
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto right = co_await (*ln)->Accept();  // socat dials in once it runs
      EXPECT_TRUE(right);
      if (!right) co_return;
      auto [client, left] = co_await testutil::TCPPair();
      EXPECT_TRUE(client && left);
      if (!client) co_return;
      ConnPtr l = left, r = *right;
      if (cached_head) l = std::make_shared<CachedConn>(buf::ToExtended(left), std::vector<uint8_t>{'!'});
      bool relayed = false;
      Spawn([](ConnPtr l, ConnPtr r, bool* done) -> awaitable<void> {
        co_await Relay(l, r);
        *done = true;
      }(l, r, &relayed));
      std::string payload(1 << 20, 'p');
      EXPECT_TRUE(co_await client->Write(Bytes(payload)));
      EXPECT_TRUE(client->CloseWrite());
      // The reply travels right to left; the cached byte of the CachedConn went left to right.
      std::string answer = co_await testutil::ReadAll(client);
      size_t want = payload.size() + (cached_head ? 1 : 0);
      EXPECT_EQ(answer, std::to_string(want) + "\n") << cached_head;
      while (!relayed) co_await Yield();
    })) << cached_head;
  }
}

}  // namespace
}  // namespace engine::common::net
