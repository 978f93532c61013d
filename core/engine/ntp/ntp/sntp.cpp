/*
 * Performs one SNTP exchange and turns its four timestamps into a clock offset. Query gets a
 * socket and a target from the dialer, sends a request stamped with the local time, and reads
 * datagrams under one deadline. Those from another address or with another origin stamp are
 * skipped; any other reply, or a read error, ends the exchange. ParseReply vets the packet and
 * yields the server's two times, which ClockOffset combines with the local send and receive times.
 */
#include "core/engine/ntp/ntp/sntp.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "core/engine/common/socket/tcp.h"

namespace engine::ntp::ntp {
namespace {

constexpr uint64_t kUnixToNTP = 2208988800ULL;  // seconds from 1900 to 1970
// Query compares against this value to tell an unrelated datagram, which it skips, from a reply
// that ends the exchange.
const Error kOriginMismatch = NewError("invalid origin time in response");

// Reads big-endian and checks no bounds: at + 8 must not exceed the size. ParseReply ensures this
// by its length check, as its last field ends at 40 + 8 = 48.
uint64_t Load64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | b[at + i];
  return v;
}

// Blocks during the lookup and uses only the first address found. The lookup is given no service,
// so the port is added at the end.
Result<AddrPort> ResolveUDP(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, std::string(gai_strerror(rc)));
  AddrPort out = AddrPort::FromSockaddr(res->ai_addr);
  freeaddrinfo(res);
  if (!out.IsValid()) return Errorf("lookup %s: no address", host);
  return AddrPort(out.Addr(), port);
}

}  // namespace

uint64_t ToNTPTime(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac_ns = ns % 1000000000;
  // Times before 1970 leave a negative remainder; borrowing a second keeps the fraction positive.
  if (frac_ns < 0) {
    frac_ns += 1000000000;
    sec--;
  }
  uint64_t ntp_sec = static_cast<uint64_t>(sec) + kUnixToNTP;
  // Scales nanoseconds to units of 2^-32 s: 500000000 becomes 0x80000000. The value is below 2^30,
  // so the shift cannot overflow 64 bits.
  uint64_t frac = (static_cast<uint64_t>(frac_ns) << 32) / 1000000000;
  // The shift drops the seconds above 32 bits, so the count wraps in 2036; FromNTPTime undoes
  // this.
  return (ntp_sec << 32) | (frac & 0xffffffff);
}

SystemTime FromNTPTime(uint64_t v) {
  uint64_t sec = v >> 32;
  uint64_t frac = v & 0xffffffff;
  int64_t unix_sec = static_cast<int64_t>(sec) - static_cast<int64_t>(kUnixToNTP);
  // Second 0 therefore means 4294967296 - 2208988800 = 2085978496 in Unix time, in February 2036.
  // Counts with the top bit set stay in the first era, from 1968 on.
  if ((sec & 0x80000000) == 0) unix_sec += int64_t(1) << 32;  // era 1: from 2036
  int64_t ns = static_cast<int64_t>((frac * 1000000000) >> 32);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(unix_sec) +
                                                                     std::chrono::nanoseconds(ns)));
}

Packet MakeRequest(uint64_t transmit) {
  Packet p{};
  // Leap indicator, version and mode share the first byte: 192 + 32 + 3 = 227.
  p[0] = (3 << 6) | (4 << 3) | 3;
  for (int i = 0; i < 8; i++) p[40 + i] = static_cast<uint8_t>(transmit >> (56 - 8 * i));
  return p;
}

Result<Reply> ParseReply(std::span<const uint8_t> b, uint64_t our_transmit) {
  if (b.size() < kPacketSize) return Errorf("invalid response length %d", static_cast<int>(b.size()));
  int leap = b[0] >> 6, mode = b[0] & 7, stratum = b[1];
  if (mode != 4) return Errorf("invalid mode in response: %d", mode);
  if (stratum == 0) return NewError("kiss of death received");
  if (stratum > 15) return Errorf("invalid stratum in response: %d", stratum);
  if (leap == 3) return NewError("invalid leap second");
  if (Load64(b, 24) != our_transmit) return kOriginMismatch;
  uint64_t xmt = Load64(b, 40);
  if (xmt == 0) return NewError("invalid transmit time in response");
  return Reply{FromNTPTime(Load64(b, 32)), FromNTPTime(xmt)};
}

std::chrono::nanoseconds ClockOffset(SystemTime t1, SystemTime t2, SystemTime t3, SystemTime t4) {
  using std::chrono::nanoseconds;
  // Equal delays both ways cancel out. With the server 10 s ahead, 40 ms each way and 10 ms of
  // server time, a is 10.04 s, b is 10.05 - 0.09 = 9.96 s, and the offset is 10 s.
  auto a = std::chrono::duration_cast<nanoseconds>(t2 - t1);
  auto b = std::chrono::duration_cast<nanoseconds>(t3 - t4);
  return (a + b) / 2;
}

DatagramDialer DirectDialer() {
  return [](Context ctx, NetAddr server) -> awaitable<Result<DatagramLink>> {
    (void)ctx;
    AddrPort target = server.AddrPortValue();
    if (!server.IsIP()) {
      std::string host = server.HostName();
      uint16_t port = server.Port();
      auto lookup = [host, port] { return ResolveUDP(host, port); };
      // The lookup blocks, so it runs off the loop; the lambda holds its own copies of host and
      // port.
      auto r = co_await RunBlocking(std::move(lookup));
      if (!r) co_return r.error();
      target = *r;
    }
    auto conn = ListenUDP(AddrPort());
    if (!conn) co_return conn.error();
    co_return DatagramLink{*conn, NetAddr("udp", target)};
  };
}

awaitable<Result<QueryResult>> Query(Context ctx, DatagramDialer dialer, NetAddr server, Duration timeout) {
  auto link = co_await dialer(ctx, server);
  if (!link) co_return link.error();
  PacketConnPtr conn = link->conn;
  // Closing the socket is how a cancel reaches the pending read.
  auto on_cancel = ctx.AfterFunc([conn] { Post([conn] { (void)conn->Close(); }); });
  (void)conn->SetDeadline(SteadyClock::now() + timeout);

  auto t1 = std::chrono::system_clock::now();
  auto s1 = SteadyClock::now();
  // Sent in the request and expected back as the origin, so it also identifies this exchange.
  uint64_t xmt = ToNTPTime(t1);
  Packet req = MakeRequest(xmt);
  auto w = co_await conn->WriteTo(req, link->target);
  if (!w) {
    (void)conn->Close();
    co_return w.error();
  }
  std::array<uint8_t, 512> buf;
  // The deadline is set once before the loop, so skipped datagrams do not extend the wait.
  for (;;) {
    auto d = co_await conn->ReadFrom(buf);
    if (!d) {
      (void)conn->Close();
      // A cancel closes the socket and shows up as a read error; the context's own error tells the
      // caller the real cause.
      if (ctx.Done()) co_return ctx.Err();
      co_return d.error();
    }
    // Local receive time on the same clock as T1, free of steps in between.
    auto t4 = t1 + std::chrono::duration_cast<SystemTime::duration>(SteadyClock::now() - s1);
    // A datagram from elsewhere, or an old reply, is not the answer: keep waiting.
    if (link->target.IsIP() && d->addr.IsIP() &&
        d->addr.AddrPortValue().Addr().Unmap() != link->target.AddrPortValue().Addr().Unmap()) {
      continue;
    }
    auto reply = ParseReply(std::span<const uint8_t>(buf.data(), d->n), xmt);
    if (!reply && reply.error() == kOriginMismatch) continue;
    (void)conn->Close();
    if (!reply) co_return reply.error();
    co_return QueryResult{ClockOffset(t1, reply->receive, reply->transmit, t4), reply->transmit};
  }
}

}  // namespace engine::ntp::ntp
