/*
 * Ties a loopback TCP connection to a process through /proc. findLoopbackPeer takes the two ports
 * and finds the other end's row in the IPv4 TCP table, which yields an inode and a uid;
 * processHoldsSocket looks for such an inode among one process's open descriptors. Nothing is kept
 * between the calls, so each result is a snapshot.
 */
#include "client/core/peer_process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace zup::core {

namespace {

// 127.0.0.1 as /proc/net/tcp writes it (the address in host byte order on little-endian).
bool ParseEndpoint(const std::string& text, std::uint32_t* addr, std::uint16_t* port) {
  unsigned a = 0, p = 0;
  // Both numbers are hexadecimal: "0100007F:1F90" gives port 8080 and, on a little-endian machine,
  // the address bytes 127, 0, 0, 1.
  if (std::sscanf(text.c_str(), "%8X:%4X", &a, &p) != 2) return false;
  *addr = a;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

bool IsLoopback(std::uint32_t procAddr) {
  // The table holds the address's bytes in network order read as a native integer.
  const auto* b = reinterpret_cast<const unsigned char*>(&procAddr);
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

}  // namespace

std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t localPort, std::uint16_t peerPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!ParseEndpoint(local, &la, &lp) || !ParseEndpoint(remote, &ra, &rp)) continue;
    // The row wanted is the peer's own, with its port as the local one and ours as the remote; the
    // row of our end has them swapped. Inode 0 marks a row with no open socket file behind it,
    // such as one in TIME_WAIT.
    if (lp == peerPort && rp == localPort && IsLoopback(la) && IsLoopback(ra) && inode != 0) {
      return LoopbackPeer{inode, static_cast<uid_t>(uid)};
    }
  }
  return std::nullopt;
}

bool processHoldsSocket(pid_t pid, unsigned long inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that is gone and one whose descriptors may not be listed both give false.
  if (d == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[128];
    // readlinkat writes no terminator, so one byte is held back for it.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (want == target) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace zup::core
