/*
 * Finds the inode and owner of a loopback TCP socket in a table laid out like /proc/net/tcp, and
 * tells whether a process has a given socket inode open. The lookups differ only in where the text
 * comes from and in the predicate they hand to FindRow, which stops at the first match. An inode
 * they return is what processHoldsSocket takes. Nothing is cached, so an answer is a snapshot and
 * the socket may be gone by the next call.
 */
#include "core/engine/common/peer/peer.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace engine::peer {

namespace {

struct TableRow {
  std::uint32_t localAddr = 0, remoteAddr = 0;
  std::uint16_t localPort = 0, remotePort = 0;
  unsigned state = 0;
  LoopbackPeer socket;
};

constexpr unsigned kStateListen = 0x0A;

// An endpoint as /proc/net/tcp writes it: the address in host byte order, a colon, the
// port, both in hexadecimal.
bool ParseEndpoint(const std::string& text, std::uint32_t* addr, std::uint16_t* port) {
  unsigned a = 0, p = 0;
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

// The socket of the first row that match accepts.
std::optional<LoopbackPeer> FindRow(std::istream& in, const std::function<bool(const TableRow&)>& match) {
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    // The queue pair and the timer pair are one colon-joined token each, which makes the inode the
    // tenth field. A short or malformed row is skipped and the scan goes on.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    TableRow row;
    if (!ParseEndpoint(local, &row.localAddr, &row.localPort) ||
        !ParseEndpoint(remote, &row.remoteAddr, &row.remotePort)) {
      continue;
    }
    unsigned st = 0;
    if (std::sscanf(state.c_str(), "%2X", &st) != 1) continue;
    row.state = st;
    row.socket = LoopbackPeer{inode, static_cast<uid_t>(uid)};
    // Inode 0 means that no open socket file stands behind the row, as in TIME_WAIT.
    if (inode != 0 && match(row)) return row.socket;
  }
  return std::nullopt;
}

// The row is seen from the peer's end, so the ports cross: localPort 0xB84E with peerPort 0xD431
// matches local D431, remote B84E.
bool PeerMatch(const TableRow& r, std::uint16_t localPort, std::uint16_t peerPort) {
  return r.localPort == peerPort && r.remotePort == localPort && IsLoopback(r.localAddr) && IsLoopback(r.remoteAddr);
}

bool ListenerMatch(const TableRow& r, std::uint16_t port) {
  return r.state == kStateListen && r.localPort == port && (IsLoopback(r.localAddr) || r.localAddr == 0);
}

}  // namespace

std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t localPort, std::uint16_t peerPort) {
  std::ifstream in("/proc/net/tcp");
  return FindRow(in, [&](const TableRow& r) { return PeerMatch(r, localPort, peerPort); });
}

std::optional<LoopbackPeer> findLoopbackListener(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  return FindRow(in, [&](const TableRow& r) { return ListenerMatch(r, port); });
}

std::optional<LoopbackPeer> findLoopbackPeerIn(const std::string& table, std::uint16_t localPort,
                                               std::uint16_t peerPort) {
  std::istringstream in(table);
  return FindRow(in, [&](const TableRow& r) { return PeerMatch(r, localPort, peerPort); });
}

std::optional<LoopbackPeer> findLoopbackListenerIn(const std::string& table, std::uint16_t port) {
  std::istringstream in(table);
  return FindRow(in, [&](const TableRow& r) { return ListenerMatch(r, port); });
}

bool processHoldsSocket(pid_t pid, unsigned long inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // False also covers a process that has gone or whose descriptors may not be listed.
  if (d == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[128];
    // readlinkat writes no terminator, so one byte is kept for it. A descriptor closed since the
    // listing fails here and is skipped.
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

}  // namespace engine::peer
