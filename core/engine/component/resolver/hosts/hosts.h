#pragma once
// The computer's own hosts file, read through a small cache keyed by the file's
// modification time and size and kept at least 5 seconds.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine::component::resolver::hosts {

using SystemTime = std::chrono::system_clock::time_point;
using Clock = std::function<SystemTime()>;

class File {
 public:
  explicit File(std::string path, Clock clock = {});
  // The file's addresses for the name (any letter case), as a copy; empty when unlisted.
  std::vector<std::string> Lookup(std::string_view host);
  void SetPath(std::string path);

 private:
  void RefreshLocked();

  std::mutex mu_;
  std::string path_;
  Clock clock_;
  std::string read_path_;
  std::map<std::string, std::vector<std::string>, std::less<>> names_;
  SystemTime expire_{};
  int64_t mtime_ns_ = 0;
  int64_t size_ = 0;
};

// "/etc/hosts" here.
std::string DefaultPath();
// The process-wide file; tests point it at a file of their own.
File& System();
std::vector<std::string> LookupStaticHost(std::string_view host);

}  // namespace engine::component::resolver::hosts
