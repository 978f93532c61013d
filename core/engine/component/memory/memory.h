#pragma once
// The memory figures of a process: resident size and private committed size.

#include <cstdint>
#include <string>

#include "core/engine/common/errors/errors.h"

namespace engine::component::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // "rss": bytes resident (the working set)
  uint64_t VMS = 0;  // "vms": bytes of private committed memory
  std::string MarshalJSON() const;  // {"rss":...,"vms":...}
};

// From /proc on Linux: RSS is VmRSS; VMS is the private writable memory the process has
// committed (VmData plus VmStk), the counterpart of Windows' page-file usage.
Result<MemoryInfoStat> GetMemoryInfo(uint32_t pid);

}  // namespace engine::component::memory
