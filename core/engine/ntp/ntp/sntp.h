#pragma once
// One SNTP exchange as a client (version 4, client mode) over a datagram connection that the
// caller opens, and the packet rules it relies on.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine::ntp::ntp {

inline constexpr size_t kPacketSize = 48;
using Packet = std::array<uint8_t, kPacketSize>;

// What a datagram dialer gives: the socket and the address to send to (the server's IP for a
// direct socket; a proxy's socket may take the host name as it is).
struct DatagramLink {
  PacketConnPtr conn;
  NetAddr target;
};
// Opens the socket a query travels over, for the server's address.
using DatagramDialer = std::function<awaitable<Result<DatagramLink>>(Context ctx, NetAddr server)>;
// A plain UDP socket; host names are resolved on the blocking pool.
DatagramDialer DirectDialer();

// Seconds since 1900 and a binary fraction; the era of 2036 on is read from the top bit.
uint64_t ToNTPTime(SystemTime t);
SystemTime FromNTPTime(uint64_t v);

// The request: leap indicator 3 (unsynchronised), version 4, client mode, our transmit time.
Packet MakeRequest(uint64_t transmit);

struct Reply {
  SystemTime receive;   // T2
  SystemTime transmit;  // T3
};
// Accepts only a server reply (mode 4) with stratum 1 to 15, a leap indicator other than 3,
// a transmit time, and our own transmit time echoed as its origin, so neither a stray, a
// kiss-of-death nor a forged datagram moves the clock.
Result<Reply> ParseReply(std::span<const uint8_t> b, uint64_t our_transmit);

struct QueryResult {
  std::chrono::nanoseconds offset;  // θ = ((T2 − T1) + (T3 − T4)) / 2
  SystemTime time;                  // T3
};
// θ from the four times.
std::chrono::nanoseconds ClockOffset(SystemTime t1, SystemTime t2, SystemTime t3, SystemTime t4);

// One exchange under a deadline of `timeout` (5 s for the service).
awaitable<Result<QueryResult>> Query(Context ctx, DatagramDialer dialer, NetAddr server,
                                     Duration timeout = std::chrono::seconds(5));

}  // namespace engine::ntp::ntp
