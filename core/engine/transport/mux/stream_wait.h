#pragma once
// Waiting on a queue until a stream deadline, shared by the session kinds.

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::transport::mux::detail {

// Ok when woken; ErrDeadlineExceeded once the deadline has passed.
awaitable<Result<void>> WaitUntil(WaitQueue& q, SteadyTime deadline);

}  // namespace engine::transport::mux::detail
