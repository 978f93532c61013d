/*
 * Checks the socket lookups twice: against a fixed table, where rows that must be refused can be
 * written by hand, and against real sockets of the test process. The second test follows a
 * connection from both ends, finding the listener by its port, then the client by the port pair,
 * and uses each inode to ask which process holds the socket.
 */
#include "core/engine/common/peer/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace engine::peer {
namespace {

// Rows as the kernel writes them: 127.0.0.1 is 0100007F (its bytes read as a little-endian
// number), ports in hexadecimal, state 0A is a listener and 01 an established connection.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:B84E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 222 1 0\n"
    "   2: 0100007F:D431 0100007F:B84E 01 00000000:00000000 00:00000000 00000000  1001        0 333 1 0\n"
    "   3: 0100007F:B84E 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0\n"
    "   4: 0A00000A:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 555 1 0\n"
    "   5: 0100007F:0051 00000000:0000 0A 00000000:00000000 00:00000000 00000000     8        0 0 1 0\n"
    "   6: 0100007F:0052 0100007F:1000 06 00000000:00000000 00:00000000 00000000     9        0 666 1 0\n";

TEST(Peer, FindsOwnersInAHandWrittenTable) {
  struct Case {
    const char* what;
    bool listener;
    std::uint16_t local, peer;  // for a listener only local counts
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"loopback listener", true, 0xB84E, 0, 1000},
      {"listener on every address", true, 0x1F90, 0, 33},
      {"listener on another address only", true, 0x0050, 0, std::nullopt},
      {"row without an inode", true, 0x0051, 0, std::nullopt},
      {"a connection is no listener", true, 0xD431, 0, std::nullopt},
      {"a closed row is no listener", true, 0x0052, 0, std::nullopt},
      {"no row at all", true, 0x0053, 0, std::nullopt},
      // The client's side of a connection to the listener 0xB84E from port 0xD431.
      {"caller of the listener", false, 0xB84E, 0xD431, 1001},
      {"the listener's own side", false, 0xD431, 0xB84E, 1000},
      {"no such connection", false, 0xB84E, 0xD432, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.listener ? findLoopbackListenerIn(kTable, c.local) : findLoopbackPeerIn(kTable, c.local, c.peer);
    // Stops the test on a mismatch, so below a found row implies an expected uid and both can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.uid.has_value()) << c.what;
    if (got) EXPECT_EQ(got->uid, *c.uid) << c.what;
  }
}

// Binds with port 0, so the kernel picks a free port and parallel runs do not collide. The port is
// known only after bind, hence the getsockname call. On failure it returns -1 and leaves *port as
// it was.
int ListenLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

TEST(Peer, FindsThisProcessOnItsOwnSockets) {
  std::uint16_t port = 0;
  int listener = ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  auto owner = findLoopbackListener(port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, ::geteuid());
  EXPECT_TRUE(processHoldsSocket(::getpid(), owner->inode));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No accept is needed: the kernel completes the handshake into the listen backlog, so the
  // client's row exists once connect returns.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // connect gave the client a port of the kernel's choosing; this replaces the server's address in
  // sa with the client's own.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto caller = findLoopbackPeer(port, ntohs(sa.sin_port));
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->uid, ::geteuid());
  EXPECT_NE(caller->inode, owner->inode);
  EXPECT_TRUE(processHoldsSocket(::getpid(), caller->inode));
  // The parent did not inherit this socket, which was created here, so the same inode must not be
  // found there.
  EXPECT_FALSE(processHoldsSocket(::getppid(), caller->inode));

  ::close(client);
  ::close(listener);
  EXPECT_FALSE(findLoopbackListener(port));
}

}  // namespace
}  // namespace engine::peer
