/*
 * Prints one line to stderr and then aborts, so a caller that has found misuse can rely on control
 * not coming back.
 */
#include "core/engine/common/deque/deque.h"

#include <cstdio>
#include <cstdlib>

namespace engine::common::deque::internal {

void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

void IndexOutOfRange(int64_t index, int64_t length) {
  std::fprintf(stderr, "deque: index out of range %lld with length %lld\n", static_cast<long long>(index),
               static_cast<long long>(length));
  std::abort();
}

}  // namespace engine::common::deque::internal
