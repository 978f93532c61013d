#pragma once
// Helpers of the benchmarks that measure a peer program beside our own code: a free loopback
// UDP port for the peer, the peer started with its output discarded, CPU times in seconds.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zup::bench {

inline double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// A UDP port on 127.0.0.1 that was free a moment ago (the peer may still lose it to another
// program; the QUIC peers' port checks tell).
inline uint16_t FreeUDPPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Starts the program found on PATH with its standard output and error discarded; -1 when it
// cannot be started.
inline pid_t SpawnQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A fresh folder under /tmp named after the pattern ("/tmp/name-XXXXXX") holding key.pem and
// cert.pem (P-256, for localhost) and an empty htdocs folder, the QUIC peers' server files;
// nothing (after saying why) when openssl cannot make them.
inline std::optional<std::string> CertificateFolder(std::string pattern) {
  const char* dir = mkdtemp(pattern.data());
  if (!dir) return std::nullopt;
  const std::string d = dir;
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                          "/key.pem -out " + d + "/cert.pem -subj /CN=localhost -days 2 >/dev/null 2>&1 && mkdir " + d +
                          "/htdocs";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make the certificate\n");
    return std::nullopt;
  }
  return d;
}

}  // namespace zup::bench
