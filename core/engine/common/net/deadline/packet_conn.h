#pragma once
// Read deadlines for packet connections of proxy protocols, with the same background-read
// design as the stream wrapper. The forms keep every reading form of the wrapped connection
// (ReadFrom, WaitReadFrom, ReadPacket, the packet read waiter); all forms over one record
// share one deadline and one result slot, and a result always goes to a reader of its own
// form. A reader that meets another form's result waits until that result is taken (or its
// deadline passes) instead of polling for it.

#include <memory>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/net/packet/packet.h"

namespace engine::common::net::deadline {

// The packet connection with read deadlines, in the form the wrapped connection allows:
// an enhanced and buffer packet connection, an enhanced one, a buffer one, or a plain one.
PacketConnPtr NewNetPacketConn(PacketConnPtr pc);
// The enhanced form over an enhanced packet connection.
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc);

}  // namespace engine::common::net::deadline
