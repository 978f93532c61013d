/*
 * Small blocking file helpers that Fetcher uses for its local copy.
 */
#include "core/engine/adapter/provider/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>


namespace engine::adapter::provider::detail {

// The time is split for timespec: 1500000000 ns becomes 1 s and 500000000 ns.
void Touch(const std::string& path, SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  (void)utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
  auto got = ReadWholeFile(path);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// An empty path never exists; a directory does.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace engine::adapter::provider::detail
