// Linux owner lookup: the socket's inode from /proc/net/{tcp,udp}{,6}, the process holding
// that inode from /proc/*/fd, and its path from /proc/PID/exe.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/engine/component/process/process.h"

namespace engine::component::process {
namespace {

struct SocketRow {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0100007F" or 32 hex digits: 32-bit words, each in host (little-endian) order.
std::optional<IP> ParseHexIP(std::string_view s) {
  if (s.size() != 8 && s.size() != 32) return std::nullopt;
  uint8_t b[16];
  for (size_t w = 0; w < s.size() / 8; w++) {
    for (size_t k = 0; k < 4; k++) {
      int hi = Hex(s[w * 8 + k * 2]), lo = Hex(s[w * 8 + k * 2 + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[w * 4 + (3 - k)] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return IP::FromBytes(std::span<const uint8_t>(b, s.size() / 2));
}

// The first row of one table for src:port; TCP rows must be established (state 01).
std::optional<SocketRow> SearchTable(const char* file, bool tcp, const IP& src, uint16_t port) {
  FILE* f = fopen(file, "re");
  if (f == nullptr) return std::nullopt;
  char line[512];
  std::optional<SocketRow> found;
  if (fgets(line, sizeof(line), f) == nullptr) {  // header
    fclose(f);
    return std::nullopt;
  }
  while (!found && fgets(line, sizeof(line), f) != nullptr) {
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    unsigned long long inode = 0;
    if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u %*d %llu", local, remote, &state, &uid, &inode) != 5) {
      continue;
    }
    if (tcp && state != 1) continue;
    char* colon = strchr(local, ':');
    if (colon == nullptr) continue;
    *colon = 0;
    if (static_cast<uint16_t>(strtoul(colon + 1, nullptr, 16)) != port) continue;
    auto ip = ParseHexIP(local);
    if (!ip) continue;
    IP addr = ip->Unmap();
    if (addr == src || (!tcp && addr.IsUnspecified())) found = SocketRow{inode, uid};
  }
  fclose(f);
  return found;
}

std::optional<int> FindPID(uint64_t inode) {
  char want[64];
  snprintf(want, sizeof(want), "socket:[%llu]", static_cast<unsigned long long>(inode));
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<int> pid;
  while (!pid) {
    dirent* e = readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char dir[300];
    snprintf(dir, sizeof(dir), "/proc/%s/fd", e->d_name);
    DIR* fds = opendir(dir);
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char link[600], target[128];
      snprintf(link, sizeof(link), "%s/%s", dir, fd->d_name);
      ssize_t n = readlink(link, target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (strcmp(target, want) == 0) {
        pid = atoi(e->d_name);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return pid;
}

// Inode to owner; inodes are not reused while the socket lives, and a stale entry only costs a
// wrong name for a socket that has gone.
struct Cache {
  std::mutex mu;
  std::unordered_map<uint64_t, ProcessOwner> by_inode;
};
Cache& TheCache() {
  static Cache c;
  return c;
}
constexpr size_t kCacheMax = 4096;

}  // namespace

Result<ProcessOwner> FindProcessName(std::string_view network, const IP& src, uint16_t src_port) {
  bool tcp;
  if (network == "tcp") tcp = true;
  else if (network == "udp") tcp = false;
  else return NewError("invalid network");
  const IP want = src.Unmap();
  const bool v6 = want.IsValid() && want.Is6();
  std::optional<SocketRow> row;
  // A dual-stack socket lists its IPv4 peers as mapped addresses in the IPv6 table.
  if (!v6) row = SearchTable(tcp ? "/proc/net/tcp" : "/proc/net/udp", tcp, want, src_port);
  if (!row) row = SearchTable(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", tcp, want, src_port);
  if (!row || row->inode == 0) return NewError("process not found");
  auto& cache = TheCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.by_inode.find(row->inode); it != cache.by_inode.end()) return it->second;
  }
  auto pid = FindPID(row->inode);
  if (!pid) return NewError("process not found");
  char exe[64], path[4096];
  snprintf(exe, sizeof(exe), "/proc/%d/exe", *pid);
  ssize_t n = readlink(exe, path, sizeof(path) - 1);
  if (n < 0) return SysError("readlink " + std::string(exe), std::error_code(errno, std::system_category()));
  ProcessOwner owner{row->uid, std::string(path, static_cast<size_t>(n))};
  std::lock_guard lock(cache.mu);
  if (cache.by_inode.size() >= kCacheMax) cache.by_inode.clear();
  cache.by_inode.emplace(row->inode, owner);
  return owner;
}

}  // namespace engine::component::process
