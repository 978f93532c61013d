// Who is on the other end of a loopback TCP connection, and who listens on a loopback
// port, from the kernel's socket tables (/proc/net/tcp, /proc/<pid>/fd).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace engine::peer {

struct LoopbackPeer {
  unsigned long inode = 0;  // the peer socket's inode
  uid_t uid = 0;            // the owner of the peer socket
};

// The socket bound to 127.0.0.1:peerPort and connected to 127.0.0.1:localPort, or none.
std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t localPort, std::uint16_t peerPort);

// The socket listening on 127.0.0.1:port (or on every IPv4 address at that port), or none.
std::optional<LoopbackPeer> findLoopbackListener(std::uint16_t port);

// Whether the process holds the socket of that inode among its open files.
bool processHoldsSocket(pid_t pid, unsigned long inode);

// Tests read another table than the system's: the text of a /proc/net/tcp file.
std::optional<LoopbackPeer> findLoopbackPeerIn(const std::string& table, std::uint16_t localPort,
                                               std::uint16_t peerPort);
std::optional<LoopbackPeer> findLoopbackListenerIn(const std::string& table, std::uint16_t port);

}  // namespace engine::peer
