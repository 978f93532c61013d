#pragma once
// One query over an open connection, as the transports share it.

#include <span>
#include <string>

#include "core/engine/common/socket/conn.h"
#include "core/engine/dns/msg/msg.h"

namespace engine::dns {

using msg::Msg;

extern const Error ErrQuestionMismatch;  // "dns: question mismatch"

// The read size for a query: its EDNS0 payload size when at least 512, else 4096.
size_t ReceiveSize(const Msg& q);
// True when the reply answers the query's question (names compared without letter case).
bool QuestionMatches(const Msg& q, const Msg& reply);
// Writes the query and reads its reply within 5 s for each direction, counted from now.
// Over a datagram socket, replies with another id or another question (late answers to
// earlier queries, or forged ones) are skipped until the time-out; over a stream each
// message has a 2-byte length and a mismatch is an error.
awaitable<Result<Msg>> ExchangeConn(Conn& conn, const Msg& q, bool stream);
// Server bytes for an error text: escaped and cut to at most max bytes.
std::string EscapeCut(std::span<const uint8_t> bytes, size_t max = 64);

}  // namespace engine::dns
