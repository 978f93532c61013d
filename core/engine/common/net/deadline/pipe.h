#pragma once
// An in-memory stream pair. What one end writes, the other reads, with no buffer between: a
// write completes only when the peer has read all of it, and the reader copies straight out
// of the writer's bytes. Closing either end ends both directions. Each end keeps its own read
// and write deadlines.

#include <memory>
#include <utility>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"

namespace engine::common::net::deadline {

// Both ends' address: network "pipe", text "pipe".
NetAddr PipeAddr();

std::pair<buf::ExtendedConnPtr, buf::ExtendedConnPtr> Pipe();

// True when the connection is an end made by Pipe.
bool IsPipe(const ::engine::Conn* c);
inline bool IsPipe(const ConnPtr& c) { return IsPipe(c.get()); }

}  // namespace engine::common::net::deadline
