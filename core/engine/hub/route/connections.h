#pragma once
// Pieces of the connection and DNS routes that their tests reach directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/dns/msg/msg.h"

namespace engine::hub::route {

// The shortest period of a connection stream; `interval` 0 or below gets it.
inline constexpr int64_t kMinStreamIntervalMs = 100;
// The period of a connection stream from `interval` (milliseconds; empty: 1000); none for a
// text that is not a decimal integer, which ends the stream.
std::optional<Duration> StreamInterval(std::string_view text);

// A record type by its mnemonic exactly as the codec writes it ("AAAA"; "aaaa" is none).
std::optional<uint16_t> TypeFromMnemonic(std::string_view text);
// A record's data in presentation form, without owner, TTL, class and type.
std::string RecordData(const dns::msg::RR& rr);
// The GET /dns/query object, keys in byte order.
std::string QueryAnswerJSON(const dns::msg::Msg& m);

}  // namespace engine::hub::route
