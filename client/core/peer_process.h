// Who is on the other end of a loopback TCP connection, from the kernel's socket tables.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zup::core {

struct LoopbackPeer {
  unsigned long inode = 0;  // the peer socket's inode
  uid_t uid = 0;            // the owner of the peer socket
};

// The socket bound to 127.0.0.1:peerPort and connected to 127.0.0.1:localPort, or none.
std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t localPort, std::uint16_t peerPort);

// Whether the process holds the socket of that inode among its open files.
bool processHoldsSocket(pid_t pid, unsigned long inode);

}  // namespace zup::core
