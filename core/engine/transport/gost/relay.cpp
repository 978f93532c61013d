/*
 * Encodes relay requests, reads the responses and frames UDP datagrams on a relay stream.
 * relayRequest builds the features first, since their total length stands ahead of them, and
 * writeRelayRequest sends the result. readRelayConnectResponse then consumes the whole success
 * response, so that the next byte on the stream belongs to the target. After that a
 * relayPacketConn may take over the stream, with a two-byte length before each payload.
 */
#include "core/engine/transport/gost/relay.h"

#include <charconv>

#include "core/engine/common/netip/netip.h"

namespace engine::transport::gost {

namespace {

// High byte first: 300 becomes 1, 44. Bits above the lower 16 are dropped, so callers check the
// range beforehand.
void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

Result<std::vector<uint8_t>> encodeRelayFeature(uint8_t type, std::span<const uint8_t> data) {
  if (data.size() > 65535) return NewError("gost relay feature payload too large");
  std::vector<uint8_t> out;
  out.reserve(3 + data.size());
  out.push_back(type);
  Put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<uint8_t>> encodeRelayAddr(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Errorf("invalid relay target address %q: %w", addr, hp.error());
  const std::string& host = hp->first;
  const std::string& portText = hp->second;
  unsigned port = 0;
  // from_chars stops at the first character that is not a digit and reports success for what came
  // before, so "80x" is caught only by comparing end. It accepts no sign for an unsigned value,
  // and 70000 parses but fails the limit.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return Errorf("invalid relay target port in %q", addr);
  std::vector<uint8_t> out;
  if (auto ip = IP::Parse(host)) {
    if (ip->Is4() || ip->Is4In6()) {
      out.push_back(kAddrIPv4);
      auto a = ip->As4();
      out.insert(out.end(), a.begin(), a.end());
    } else {
      out.push_back(kAddrIPv6);
      auto a = ip->As16();
      out.insert(out.end(), a.begin(), a.end());
    }
  } else {
    // The length of a name has a single byte, which holds at most 255.
    if (host.size() >= 256) return NewError("relay target host too long");
    out.push_back(kAddrDomain);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  Put16(out, port);
  return out;
}

Result<std::vector<uint8_t>> relayRequest(uint8_t cmd, std::string_view target, uint16_t network,
                                          std::string_view username, std::string_view password) {
  std::vector<uint8_t> features;
  // Either value alone is enough to send the feature; the empty one goes as a zero length, so user
  // "u" without a password gives 1, 'u', 0.
  if (!username.empty() || !password.empty()) {
    if (username.size() > 255 || password.size() > 255) return NewError("gost relay username or password too long");
    std::vector<uint8_t> auth;
    auth.push_back(uint8_t(username.size()));
    auth.insert(auth.end(), username.begin(), username.end());
    auth.push_back(uint8_t(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    auto f = encodeRelayFeature(kFeatureUserAuth, auth);
    if (!f) return f.error();
    features.insert(features.end(), f->begin(), f->end());
  }
  if (!target.empty()) {
    auto a = encodeRelayAddr(target);
    if (!a) return a.error();
    auto f = encodeRelayFeature(kFeatureAddr, *a);
    if (!f) return f.error();
    features.insert(features.end(), f->begin(), f->end());
  }
  // Sent in every request, also when neither a user nor a target is given.
  const uint8_t net[2] = {uint8_t(network >> 8), uint8_t(network)};
  auto f = encodeRelayFeature(kFeatureNetwork, net);
  if (!f) return f.error();
  features.insert(features.end(), f->begin(), f->end());
  if (features.size() > 65535) return NewError("gost relay feature list too large");
  std::vector<uint8_t> out{kRelayVersion, cmd};
  Put16(out, features.size());
  out.insert(out.end(), features.begin(), features.end());
  return out;
}

// The strings are taken by value so that the coroutine owns them, and req stays in its frame until
// the write has finished.
awaitable<Result<void>> writeRelayRequest(Conn& c, uint8_t cmd, std::string target, uint16_t network,
                                          std::string username, std::string password) {
  auto req = relayRequest(cmd, target, network, username, password);
  if (!req) co_return req.error();
  auto w = co_await c.Write(*req);
  if (!w) co_return w.error();
  co_return Ok();
}

std::string_view relayStatusName(uint8_t status) {
  static constexpr std::string_view kNames[] = {"success",
                                                "bad request",
                                                "unauthorized",
                                                "forbidden",
                                                "timeout",
                                                "service unavailable",
                                                "host unreachable",
                                                "network unreachable",
                                                "internal server error"};
  // The status is the index into the table: 6 gives "host unreachable", 9 and above give
  // "unknown".
  return status < std::size(kNames) ? kNames[status] : "unknown";
}

awaitable<Result<void>> readRelayConnectResponse(Conn& c) {
  uint8_t h[4];
  if (auto r = co_await ReadFull(c, h); !r) co_return r.error();
  if (h[0] != kRelayVersion) co_return Errorf("gost relay bad version: %d", int(h[0]));
  // The features of a refusal stay unread, so the stream cannot be used after this error; the
  // dialer closes it.
  if (h[1] != 0) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", h[1]);
    co_return Errorf("gost relay connect failed with status 0x%s (%s)", hex, relayStatusName(h[1]));
  }
  // The shift binds tighter than the bitwise or, so bytes 1 and 44 give 256 + 44 = 300.
  size_t n = size_t(h[2]) << 8 | h[3];
  uint8_t scratch[512];
  while (n > 0) {
    // Features are discarded in pieces of at most 512 bytes, so 1000 of them take reads of 512 and
    // 488.
    const size_t k = std::min(n, sizeof scratch);
    if (auto r = co_await ReadFull(c, std::span(scratch, k)); !r) co_return r.error();
    n -= k;
  }
  co_return Ok();
}

// Length and payload are taken in separate reads without a lock, so there must be one reader at a
// time.
awaitable<Result<Datagram>> relayPacketConn::ReadFrom(std::span<uint8_t> b) {
  uint8_t l[2];
  if (auto r = co_await ReadFull(*conn_, l); !r) co_return r.error();
  const size_t n = size_t(l[0]) << 8 | l[1];
  if (b.size() >= n) {
    if (auto r = co_await ReadFull(*conn_, b.first(n)); !r) co_return r.error();
    co_return Datagram{n, raddr_};
  }
  if (auto r = co_await ReadFull(*conn_, b); !r) co_return r.error();
  uint8_t scratch[512];
  // With 1000 bytes announced and room for 100, the remaining 900 are dropped as 512 and 388.
  for (size_t rest = n - b.size(); rest > 0;) {
    const size_t k = std::min(rest, sizeof scratch);
    if (auto r = co_await ReadFull(*conn_, std::span(scratch, k)); !r) co_return r.error();
    rest -= k;
  }
  co_return ErrShortBuffer;
}

bool SameRelayTarget(const NetAddr& a, const NetAddr& b) {
  if (a.Port() != b.Port()) return false;
  if (a.IsIP() && b.IsIP()) return a.IPValue().Unmap() == b.IPValue().Unmap();
  return a.HostText() == b.HostText();
}

awaitable<Result<size_t>> relayPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // The limit is the largest value the two-byte length can carry.
  if (b.size() > kMaxDatagram) co_return Errorf("gost relay udp packet too large: %d", b.size());
  if (addr && !SameRelayTarget(addr, raddr_))
    co_return Errorf("gost relay udp association is bound to %s, got %s", raddr_.String(), addr.String());
  // Held until the coroutine ends, because wbuf_ is shared by all writers and must not change
  // while the write is using it.
  auto g = co_await wmu_.Lock();
  // Length and payload leave in one write, so they stay adjacent without holding the lock
  // across two.
  wbuf_.clear();
  Put16(wbuf_, b.size());
  wbuf_.insert(wbuf_.end(), b.begin(), b.end());
  auto w = co_await conn_->Write(wbuf_);
  if (!w) co_return w.error();
  // Counts the payload only, without the two bytes of length.
  co_return b.size();
}

}  // namespace engine::transport::gost
