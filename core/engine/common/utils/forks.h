#pragma once
// Forks of this process so far, for pools of random bytes or keys that a child copied from its
// parent must not go on using.

#include <cstdint>

namespace engine::common::utils {

// How many forks made this process: 0 in the first process, one more in each child than in
// its parent at the fork. Reading it is one relaxed load, cheaper than asking for the process
// id (a system call) at every use; a pool keeps the figure it was filled under and fills
// itself again when the figure moves.
uint64_t ForkGeneration();

}  // namespace engine::common::utils
