#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/engine/component/memory/memory.h"

namespace engine::component::memory {

std::string MemoryInfoStat::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["rss"] = RSS;
  j["vms"] = VMS;
  return j.dump();
}

Result<MemoryInfoStat> GetMemoryInfo(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return SysError("open " + path, std::error_code(errno, std::generic_category()));
  MemoryInfoStat m;
  bool rss = false;
  uint64_t data = 0, stack = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
      m.RSS = kb * 1024;
      rss = true;
    } else if (std::sscanf(line, "VmData: %llu kB", &kb) == 1) {
      data = kb * 1024;
    } else if (std::sscanf(line, "VmStk: %llu kB", &kb) == 1) {
      stack = kb * 1024;
    }
  }
  std::fclose(f);
  // A zombie has no memory lines left.
  if (!rss) return Errorf("read %s: no memory figures", path);
  m.VMS = data + stack;
  return m;
}

}  // namespace engine::component::memory
