/*
 * Derives the limit on threads that help copy a resizing map from the processors available, and
 * aborts on fatal errors.
 */
#include "core/engine/common/xsync/map.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace engine::common::xsync::internal {

int Parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned usable = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) usable = static_cast<unsigned>(CPU_COUNT(&set));
  unsigned logical = std::thread::hardware_concurrency();
  if (usable == 0) usable = logical;
  if (logical == 0) logical = usable;
  unsigned p = std::min(usable, logical);
  return p == 0 ? 1 : static_cast<int>(p);
}

// Helpers are counted in the low five bits of resize_ctl_, so 32 would carry into kResizeBit;
// Transfer divides by this limit, so one processor gives 1, not 0.
int MaxResizeHelpersFor(int parallelism) { return std::clamp(parallelism - 1, 1, 31); }

int MaxResizeHelpers() {
  static const int n = MaxResizeHelpersFor(Parallelism());
  return n;
}

void Fatal(const char* message, long value) {
  // `message` is the format itself, so its conversion must fit a long, as %ld does.
  std::fprintf(stderr, message, value);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace engine::common::xsync::internal
