#pragma once
// Loopback UDP ports of the QUIC peers: whether a port is held, and by whom. Shared by the
// interop tests and the benchmark.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace engine::component::quic::udpport {

// Whether somebody holds the UDP port on 127.0.0.1 (a server is up once it is bound).
inline bool Bound(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return bound;
}

// Whether the process holds a UDP socket bound to the port (any address): another program
// that took the port between our pick and the peer's bind makes Bound true for the wrong one.
inline bool HeldBy(pid_t pid, uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    (void)std::fgets(line, sizeof line, f);  // the heading
    while (std::fgets(line, sizeof line, f)) {
      // "  sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
      char local[80] = {}, inode[32] = {};
      if (std::sscanf(line, "%*s %79s %*s %*s %*s %*s %*s %*s %*s %31s", local, inode) != 2) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon && std::strtoul(colon + 1, nullptr, 16) == port) inodes.push_back(inode);
    }
    std::fclose(f);
  }
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool held = false;
  while (dirent* e = readdir(d)) {
    char target[128] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    for (const auto& i : inodes) held = held || std::string(target) == "socket:[" + i + "]";
  }
  closedir(d);
  return held;
}

}  // namespace engine::component::quic::udpport
