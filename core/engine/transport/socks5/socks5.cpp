/*
 * Converts addresses between text, address objects and the SOCKS wire form, and runs both ends of
 * the SOCKS5 handshake over a Conn. The wire form is a type byte, the address and a two-byte port;
 * a domain name also has a length byte in front. Both handshakes read such addresses through
 * ReadAddr, which takes no byte beyond the address, so the stream is left where the next protocol
 * starts. The UDP functions put the same form behind a three-byte header.
 */
#include "core/engine/transport/socks5/socks5.h"

#include <charconv>
#include <cstring>

namespace engine::transport::socks5 {
namespace {

// Drops the count that Write returns and keeps only its failure, so callers test a single
// Result<void>.
awaitable<Result<void>> WriteAll(Conn& c, std::span<const uint8_t> b) {
  auto r = co_await c.Write(b);
  if (!r) co_return r.error();
  co_return Ok();
}

// The length of the address whose type is t and whose domain length byte (type 3) is l.
size_t AddrLen(uint8_t t, uint8_t l) {
  switch (t) {
    case kAtypIPv4: return 7;
    // The 4 covers the type byte, the length byte and two port bytes: a name of 11 bytes gives 15.
    case kAtypDomainName: return size_t(l) + 4;
    case kAtypIPv6: return 19;
  }
  // No real address has length 0, so it marks an unknown type, which DecodeUDPPacket reports as a
  // header error.
  return 0;
}

// Appends the port high byte first: 443 becomes 1, 187.
void PutPort(Addr& a, uint16_t port) {
  a.push_back(static_cast<uint8_t>(port >> 8));
  a.push_back(static_cast<uint8_t>(port));
}

}  // namespace

// The code travels as a ReplyCode detail besides the text, so SocksErrorCode can recover it
// without parsing the message.
Error SocksError(uint8_t code) { return WithDetail(Sprintf("SOCKS error: %d", code), ReplyCode{code}); }

std::optional<uint8_t> SocksErrorCode(const Error& err) {
  if (auto* rc = As<ReplyCode>(err)) return rc->code;
  return std::nullopt;
}

std::string AddrString(AddrView a) {
  if (a.empty()) return ":";
  std::string host;
  size_t n = a.size();
  switch (a[0]) {
    case kAtypIPv4:
      if (n < 7) return ":";
      host = IP::V4(a[1], a[2], a[3], a[4]).String();
      break;
    case kAtypDomainName:
      // The test for two bytes comes first, so that a[1] exists before its value sets the required
      // length.
      if (n < 2 || n < size_t(a[1]) + 4) return ":";
      host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      break;
    case kAtypIPv6:
      if (n < 19) return ":";
      host = IP::From16(std::span<const uint8_t, 16>(a.data() + 1, 16)).Unmap().String();
      break;
    default:
      return ":";
  }
  // The port is taken from the last two bytes, which relies on the view ending exactly where its
  // address ends.
  uint16_t port = static_cast<uint16_t>(a[n - 2] << 8 | a[n - 1]);
  return JoinHostPort(host, port);
}

// Yields a value only for an IP type whose view has exactly the matching size, 7 or 19 bytes. A
// domain name gives nullopt, since nothing is resolved here. A mapped IPv6 address is passed on
// without Unmap, unlike in AddrString.
std::optional<AddrPort> AddrUDPAddr(AddrView a) {
  if (a.empty()) return std::nullopt;
  size_t n = a.size();
  uint16_t port = n >= 2 ? static_cast<uint16_t>(a[n - 2] << 8 | a[n - 1]) : 0;
  if (a[0] == kAtypIPv4 && n == 7) return AddrPort(IP::V4(a[1], a[2], a[3], a[4]), port);
  if (a[0] == kAtypIPv6 && n == 19) return AddrPort(IP::From16(std::span<const uint8_t, 16>(a.data() + 1, 16)), port);
  return std::nullopt;
}

awaitable<Result<AddrView>> ReadAddr(Conn& r, std::span<uint8_t> buf) {
  // Demanded before the type is known, so that even the largest form, 1 + 1 + 255 + 2 = 259 bytes,
  // fits.
  if (buf.size() < kMaxAddrLen) co_return ErrShortBuffer;
  // Read alone because the type decides how many bytes follow; reading more could swallow data
  // that belongs to the next protocol step.
  auto t = co_await ReadFull(r, buf.subspan(0, 1));
  if (!t) co_return t.error();
  switch (buf[0]) {
    case kAtypIPv4: {
      auto x = co_await ReadFull(r, buf.subspan(1, 6));
      if (!x) co_return x.error();
      co_return AddrView(buf.data(), 7);
    }
    case kAtypDomainName: {
      auto l = co_await ReadFull(r, buf.subspan(1, 1));
      if (!l) co_return l.error();
      size_t len = buf[1];
      // Takes the name and the port together. With a length of 0 it still reads the two port
      // bytes, and the result has 4 bytes.
      auto x = co_await ReadFull(r, buf.subspan(2, len + 2));
      if (!x) co_return x.error();
      co_return AddrView(buf.data(), len + 4);
    }
    case kAtypIPv6: {
      auto x = co_await ReadFull(r, buf.subspan(1, 18));
      if (!x) co_return x.error();
      co_return AddrView(buf.data(), 19);
    }
  }
  // RFC 1928's code for an unsupported address type. Only the type byte has been consumed, as the
  // length of the rest is unknown.
  co_return SocksError(8);
}

awaitable<Result<Addr>> ReadAddr0(Conn& r) {
  uint8_t buf[kMaxAddrLen];
  auto a = co_await ReadAddr(r, buf);
  if (!a) co_return a.error();
  // The view points into buf, which ends with this coroutine, so the bytes are copied out.
  co_return Addr(a->begin(), a->end());
}

Result<size_t> PutAddr(uint8_t* out, const NetAddr& addr, AddrTypes types) {
  static const Error kTooLong = NewError("host too long");
  static const Error kBad = NewError("invalid socks address");
  size_t n = 0;
  if (addr.IsIP()) {
    // A mapped IPv4 address is written in the IPv4 form and takes 7 bytes instead of 19.
    IP ip = addr.IPValue().Unmap();
    if (ip.Is4()) {
      out[n++] = types.ipv4;
      auto b = ip.As4();
      std::memcpy(out + n, b.data(), 4);
      n += 4;
    } else {
      out[n++] = types.ipv6;
      auto b = ip.As16();
      std::memcpy(out + n, b.data(), 16);
      n += 16;
    }
  } else if (addr.IsHost()) {
    const std::string& h = addr.HostName();
    // The length has to fit in one byte. Nothing has been written to out yet when a host is
    // refused.
    if (h.size() > 255) return kTooLong;
    out[n++] = types.domain;
    out[n++] = uint8_t(h.size());
    std::memcpy(out + n, h.data(), h.size());
    n += h.size();
  } else {
    return kBad;
  }
  out[n++] = uint8_t(addr.Port() >> 8);
  out[n++] = uint8_t(addr.Port());
  return n;
}

Addr ParseAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return {};
  const std::string& ps = hp->second;
  unsigned port = 0;
  auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // from_chars stops at the first non-digit, so the end pointer test rejects trailing text. An
  // unsigned target accepts no sign, and the last test rejects 65536 and above.
  if (ps.empty() || r.ec != std::errc() || r.ptr != ps.data() + ps.size() || port > 65535) return {};
  Addr a;
  if (auto ip = IP::Parse(hp->first)) {
    IP u = ip->Unmap();
    a.push_back(u.Is4() ? kAtypIPv4 : kAtypIPv6);
    auto b = u.Bytes();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    const std::string& host = hp->first;
    // Text that is not an IP address becomes a domain name, whose length must fit in one byte.
    if (host.size() > 255) return {};
    a.push_back(kAtypDomainName);
    a.push_back(static_cast<uint8_t>(host.size()));
    a.insert(a.end(), host.begin(), host.end());
  }
  PutPort(a, static_cast<uint16_t>(port));
  return a;
}

Addr ParseAddrToSocksAddr(const NetAddr& addr) {
  if (!addr) return {};
  // IP addresses on tcp and udp networks are encoded directly. The others go through their text
  // form and ParseAddr, which is how a host name gets the domain type.
  if (addr.IsIP() && (addr.Network().starts_with("tcp") || addr.Network().starts_with("udp"))) {
    IP u = addr.IPValue().Unmap();
    Addr a;
    a.push_back(u.Is4() ? kAtypIPv4 : kAtypIPv6);
    auto b = u.Bytes();
    a.insert(a.end(), b.begin(), b.end());
    PutPort(a, addr.Port());
    return a;
  }
  return ParseAddr(addr.String());
}

Addr AddrFromStdAddrPort(const AddrPort& ap) {
  Addr a;
  // There is no Unmap here, so a mapped address keeps its 16-byte form, unlike in
  // ParseAddrToSocksAddr.
  if (ap.Addr().Is4()) {
    a.push_back(kAtypIPv4);
    auto b = ap.Addr().As4();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    a.push_back(kAtypIPv6);
    std::array<uint8_t, 16> b{};
    // An invalid address leaves b all zero, so an empty AddrPort still encodes to 19 bytes.
    if (ap.Addr().IsValid()) b = ap.Addr().As16();
    a.insert(a.end(), b.begin(), b.end());
  }
  PutPort(a, ap.Port());
  return a;
}

DecodedPacket DecodeUDPPacket(std::span<const uint8_t> p) {
  static const Error kShort = NewError("insufficient length of packet");
  static const Error kReserved = NewError("reserved fields should be zero");
  static const Error kFrag = NewError("discarding fragmented payload");
  static const Error kHeader = NewError("failed to read UDP header");
  DecodedPacket d;
  // Three header bytes plus p[3] and p[4], which AddrLen is given below.
  if (p.size() < 5) {
    d.err = kShort;
    return d;
  }
  if (p[0] != 0 || p[1] != 0) {
    d.err = kReserved;
    return d;
  }
  // Byte 2 is the fragment number. Only 0, a datagram sent whole, is accepted, since nothing here
  // reassembles fragments.
  if (p[2] != 0) {
    d.err = kFrag;
    return d;
  }
  size_t len = AddrLen(p[3], p[4]);
  // An IPv4 address has length 7, so such a packet needs at least 10 bytes; exactly 10 means an
  // empty payload.
  if (len == 0 || p.size() < 3 + len) {
    d.err = kHeader;
    // Everything after the header is handed out along with the error, while addr stays empty.
    d.payload = p.subspan(3);
    return d;
  }
  d.addr = p.subspan(3, len);
  d.payload = p.subspan(3 + len);
  return d;
}

// Puts two reserved bytes and fragment number 0 in front, the header that DecodeUDPPacket expects.
// Only an empty address is refused; other address bytes are copied as given.
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return NewError("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

awaitable<ServerHandshakeResult> ServerHandshake(Conn& rw, Verifier verify) {
  static const Error kAuthFailed = NewError("auth failed");
  static const uint8_t kAuthFail[] = {1, 1};
  ServerHandshakeResult res;
  uint8_t buf[kMaxAddrLen];
  // Returns res with whatever was filled in so far, so a failed handshake can still report a user,
  // command or address.
  auto fail = [&](Error e) {
    res.err = std::move(e);
    return std::move(res);
  };

  if (auto r = co_await ReadFull(rw, std::span(buf, 2)); !r) co_return fail(r.error());
  // One byte, so at most 255, and the method list fits in buf.
  size_t nmethods = buf[1];
  if (auto r = co_await ReadFull(rw, std::span(buf, nmethods)); !r) co_return fail(r.error());
  bool only_userpass = nmethods == 1 && buf[0] == 2;
  // A client that offers only user/password is admitted without an authenticator, but the
  // name it sends was verified by nothing, so it never becomes the inbound user.
  bool unverified = false;
  if (!verify && only_userpass) {
    // Lets the user/password exchange below run as usual for such a client; empty names and
    // passwords are still refused there.
    verify = [](std::string_view, std::string_view) { return true; };
    unverified = true;
  }
  if (verify) {
    static const uint8_t kUserPass[] = {5, 2};
    if (auto r = co_await WriteAll(rw, kUserPass); !r) co_return fail(r.error());
    if (auto r = co_await ReadFull(rw, std::span(buf, 2)); !r) co_return fail(r.error());
    size_t ulen = buf[1];
    if (ulen == 0) {
      // The result of this write is ignored because the handshake fails either way.
      co_await rw.Write(kAuthFail);
      co_return fail(kAuthFailed);
    }
    if (auto r = co_await ReadFull(rw, std::span(buf, ulen)); !r) co_return fail(r.error());
    // Copied, because the password is read over the same part of buf.
    std::string user(reinterpret_cast<char*>(buf), ulen);
    // Set before the password is checked, so a failed login still reports the name that was tried.
    if (!unverified) res.user = user;
    if (auto r = co_await ReadFull(rw, std::span(buf, 1)); !r) co_return fail(r.error());
    size_t plen = buf[0];
    if (plen == 0) {
      co_await rw.Write(kAuthFail);
      co_return fail(kAuthFailed);
    }
    if (auto r = co_await ReadFull(rw, std::span(buf, plen)); !r) co_return fail(r.error());
    std::string_view password(reinterpret_cast<char*>(buf), plen);
    if (!verify(user, password)) {
      co_await rw.Write(kAuthFail);
      co_return fail(kAuthFailed);
    }
    static const uint8_t kAuthOk[] = {1, 0};
    if (auto r = co_await WriteAll(rw, kAuthOk); !r) co_return fail(r.error());
  } else {
    static const uint8_t kNoAuth[] = {5, 0};
    if (auto r = co_await WriteAll(rw, kNoAuth); !r) co_return fail(r.error());
  }

  if (auto r = co_await ReadFull(rw, std::span(buf, 3)); !r) co_return fail(r.error());
  // Saved now, since ReadAddr writes over buf from its start.
  res.command = buf[1];
  auto addr = co_await ReadAddr(rw, buf);
  if (!addr) co_return fail(addr.error());
  res.addr.assign(addr->begin(), addr->end());
  if (res.command == kCmdConnect || res.command == kCmdUDPAssociate) {
    // The reply names this connection's own local address, for CONNECT and UDP ASSOCIATE alike.
    Addr local = ParseAddrToSocksAddr(rw.LocalAddr());
    if (local.empty()) co_return fail(SocksError(8));
    std::vector<uint8_t> reply = {5, 0, 0};
    reply.insert(reply.end(), local.begin(), local.end());
    if (auto r = co_await WriteAll(rw, reply); !r) co_return fail(r.error());
    co_return std::move(res);
  }
  // Other commands, BIND among them, end here with RFC 1928's code for an unsupported command;
  // command and addr are already set.
  co_return fail(SocksError(7));
}

awaitable<Result<Addr>> ClientHandshake(Conn& rw, AddrView destination, uint8_t command,
                                        std::optional<Credentials> credentials) {
  uint8_t buf[kMaxAddrLen];
  // Offers a single method: 2, user/password, when there are credentials, otherwise 0, no
  // authentication.
  const uint8_t hello[] = {5, 1, static_cast<uint8_t>(credentials ? 2 : 0)};
  if (auto r = co_await WriteAll(rw, hello); !r) co_return r.error();
  if (auto r = co_await ReadFull(rw, std::span(buf, 2)); !r) co_return r.error();
  if (buf[0] != 5) co_return NewError("SOCKS version error");
  if (buf[1] == 2) {
    if (!credentials) co_return NewError("auth failed");
    // Each length is sent as one byte, so a longer value could not be framed.
    if (credentials->user.size() > 255 || credentials->password.size() > 255)
      co_return NewError("username or password longer than 255 bytes");
    std::vector<uint8_t> req;
    req.push_back(1);
    req.push_back(static_cast<uint8_t>(credentials->user.size()));
    req.insert(req.end(), credentials->user.begin(), credentials->user.end());
    req.push_back(static_cast<uint8_t>(credentials->password.size()));
    req.insert(req.end(), credentials->password.begin(), credentials->password.end());
    if (auto r = co_await WriteAll(rw, req); !r) co_return r.error();
    if (auto r = co_await ReadFull(rw, std::span(buf, 2)); !r) co_return r.error();
    if (buf[1] != 0) co_return NewError("rejected username/password");
  } else if (buf[1] != 0) {
    // Covers every method but 0 and 2, such as 0xff, by which a server accepts none of those
    // offered.
    co_return NewError("SOCKS need auth");
  }
  std::vector<uint8_t> req = {5, command, 0};
  req.insert(req.end(), destination.begin(), destination.end());
  if (auto r = co_await WriteAll(rw, req); !r) co_return r.error();
  if (auto r = co_await ReadFull(rw, std::span(buf, 3)); !r) co_return r.error();
  // Checked before the address is read, because a refusing server may send nothing further.
  if (buf[1] != 0) co_return SocksError(buf[1]);
  co_return co_await ReadAddr0(rw);
}

}  // namespace engine::transport::socks5
