/*
 * Holds IP addresses, address-port pairs, prefixes and network addresses as values, and converts
 * them to and from text and socket structures. An IP keeps 16 bytes in network order plus a kind
 * (4, 6 or 0 for invalid), and an IPv4 address sits in the last four bytes behind the mapped
 * prefix. AddrPort, Prefix and NetAddr parse and print through IP, so its strict text rules apply
 * to them too. The state shared between values is a process-wide table of zone names, guarded by a
 * mutex; an IP stores an index into it. The IP and Prefix operations report bad input with an
 * empty optional or an invalid value, while NetAddr::Parse and SplitHostPort return an error with
 * a reason.
 */
#include "core/engine/common/netip/netip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <vector>

namespace engine {
namespace {

// Zones are interned so that an IP stays a small trivially copyable value.
struct ZoneTable {
  std::mutex mu;
  // Index 0 is the empty name and means no zone. Names are never removed or changed, because IP
  // values hold only the index.
  std::deque<std::string> names{""};
  // Gives equal names the same index by a linear search, so one zone always maps to one number
  // within the process.
  uint16_t Intern(std::string_view z) {
    if (z.empty()) return 0;
    std::lock_guard lock(mu);
    for (size_t i = 1; i < names.size(); i++)
      if (names[i] == z) return static_cast<uint16_t>(i);
    // When the table is full a new zone becomes 0, so the address is kept but loses its zone.
    if (names.size() >= 0xFFFF) return 0;
    names.emplace_back(z);
    return static_cast<uint16_t>(names.size() - 1);
  }
  std::string_view Name(uint16_t i) {
    if (i == 0) return {};
    // The lock is needed even to read, since a concurrent emplace_back may rearrange the deque's
    // internal index. The returned view stays valid after unlocking because the string itself does
    // not move.
    std::lock_guard lock(mu);
    return names[i];  // deque keeps elements in place
  }
};
// Built on first use, so static initialisers elsewhere may already parse addresses with zones.
ZoneTable& Zones() {
  static ZoneTable t;
  return t;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Accepts exactly four decimal fields of 0 to 255 and nothing after them. On failure out may be
// partly written.
bool ParseV4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits stops before v can overflow.
      if (v > 255) return false;
      i++;
    }
    // "0" passes, while "04" has two digits with a leading zero and is refused.
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.kind_ = 4;
  std::memcpy(ip.b_.data(), kMappedPrefix, 12);
  ip.b_[12] = a, ip.b_[13] = b, ip.b_[14] = c, ip.b_[15] = d;
  return ip;
}

IP IP::From4(std::span<const uint8_t, 4> b) { return V4(b[0], b[1], b[2], b[3]); }

IP IP::From16(std::span<const uint8_t, 16> b) {
  IP ip;
  ip.kind_ = 6;
  std::memcpy(ip.b_.data(), b.data(), 16);
  return ip;
}

// The length picks the family; a length other than 4 or 16 gives an invalid IP. Sixteen bytes in
// mapped form stay IPv6 until Unmap is called.
IP IP::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4(std::span<const uint8_t, 4>(b.data(), 4));
  if (b.size() == 16) return From16(std::span<const uint8_t, 16>(b.data(), 16));
  return IP();
}

IP IP::IPv6Unspecified() {
  uint8_t z[16] = {};
  return From16(z);
}
IP IP::IPv6Loopback() {
  uint8_t z[16] = {};
  z[15] = 1;
  return From16(z);
}

std::optional<IP> IP::Parse(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Text without a colon can only be IPv4, and ParseV4 rejects '%', so IPv4 never carries a zone.
  if (s.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!ParseV4(s, b)) return std::nullopt;
    return V4(b[0], b[1], b[2], b[3]);
  }
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  // 45 characters is the longest IPv6 text form. The limit also keeps the copy below inside buf,
  // which is there because inet_pton needs a terminating zero that a string_view does not promise.
  if (s.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  uint8_t b[16];
  if (inet_pton(AF_INET6, buf, b) != 1) return std::nullopt;
  // An embedded IPv4 part follows the same no-leading-zero rule.
  if (auto dot = s.rfind(':'); s.find('.') != std::string_view::npos) {
    uint8_t v4[4];
    if (!ParseV4(s.substr(dot + 1), v4)) return std::nullopt;
  }
  IP ip = From16(b);
  ip.zone_ = Zones().Intern(zone);
  return ip;
}

// Bad text gives an invalid IP, not an exception or abort, so callers must check IsValid where the
// text may be wrong.
IP IP::MustParse(std::string_view s) {
  auto ip = Parse(s);
  return ip ? *ip : IP();
}

bool IP::Is4In6() const { return kind_ == 6 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0; }

// The result is built afresh by V4, so a zone on the mapped address is dropped.
IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

// Meaningful for IPv4 and mapped addresses; for other IPv6 addresses these are just the last four
// bytes.
std::array<uint8_t, 4> IP::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
std::array<uint8_t, 16> IP::As16() const { return b_; }
// The span points into this object, so it must not outlive the IP. It is empty for an invalid
// address.
std::span<const uint8_t> IP::Bytes() const {
  if (kind_ == 4) return {b_.data() + 12, 4};
  if (kind_ == 6) return {b_.data(), 16};
  return {};
}
std::string_view IP::Zone() const { return Zones().Name(zone_); }
IP IP::WithZone(std::string_view zone) const {
  IP ip = *this;
  // IPv4 and invalid addresses are returned unchanged. An empty zone removes the present one.
  if (kind_ == 6) ip.zone_ = Zones().Intern(zone);
  return ip;
}

bool IP::IsUnspecified() const {
  if (kind_ == 4) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (kind_ == 6) return *this == IPv6Unspecified();
  return false;
}
bool IP::IsLoopback() const {
  if (kind_ == 4) return b_[12] == 127;
  if (kind_ == 6) {
    static const uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b_.data(), lo, 16) == 0;
  }
  return false;
}
bool IP::IsPrivate() const {
  if (kind_ == 4) {
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return kind_ == 6 && (b_[0] & 0xfe) == 0xfc;
}
bool IP::IsMulticast() const {
  if (kind_ == 4) return (b_[12] & 0xf0) == 0xe0;
  return kind_ == 6 && b_[0] == 0xff;
}
bool IP::IsLinkLocalUnicast() const {
  if (kind_ == 4) return b_[12] == 169 && b_[13] == 254;
  // The top two bits of the second byte complete fe80::/10, so febf:: still matches and fec0::
  // does not.
  return kind_ == 6 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}
bool IP::IsLinkLocalMulticast() const {
  if (kind_ == 4) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // Only the low four bits, the scope, are compared; the flag bits above them may vary, so ff12::
  // matches as ff02:: does.
  return kind_ == 6 && b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}
// Private addresses count as global here; use IsPrivate to tell them apart.
bool IP::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (kind_ == 4 && As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

IP IP::Next() const {
  if (!IsValid()) return IP();
  IP ip = *this;
  // The carry must stop at byte 12 for IPv4, or it would run into the mapped prefix.
  int start = kind_ == 4 ? 12 : 0;
  for (int i = 15; i >= start; i--) {
    if (++ip.b_[i] != 0) return ip;
  }
  return IP();
}
IP IP::Prev() const {
  if (!IsValid()) return IP();
  IP ip = *this;
  int start = kind_ == 4 ? 12 : 0;
  for (int i = 15; i >= start; i--) {
    if (ip.b_[i]-- != 0) return ip;
  }
  return IP();
}

std::string IP::String() const {
  if (kind_ == 0) return "invalid IP";
  char buf[INET6_ADDRSTRLEN + 1];
  if (kind_ == 4) {
    // Dotted decimal by hand: this runs for every dial and log line, and inet_ntop formats
    // through printf.
    char* p = buf;
    for (int i = 12; i < 16; i++) {
      unsigned v = b_[i];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      // The test is on v, not on the digit, so the middle zero of 105 is still written.
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      if (i < 15) *p++ = '.';
    }
    return std::string(buf, p);
  }
  inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  std::string s = buf;
  if (zone_) {
    s += '%';
    s += Zone();
  }
  return s;
}

// Writes all eight groups with four digits each, so ::1 ends in ":0001" and nothing is shortened.
// Other kinds use their usual text.
std::string IP::StringExpanded() const {
  if (kind_ != 6) return String();
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; i++) {
    if (i && i % 2 == 0) s += ':';
    s += hex[b_[i] >> 4];
    s += hex[b_[i] & 15];
  }
  if (zone_) {
    s += '%';
    s += Zone();
  }
  return s;
}

std::strong_ordering operator<=>(const IP& a, const IP& b) {
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  // The bytes are in network order, so memcmp gives numeric order.
  if (auto c = std::memcmp(a.b_.data(), b.b_.data(), 16) <=> 0; c != 0) return c;
  // Zones are compared by name because their indices depend on which was interned first.
  return a.Zone() <=> b.Zone();
}

// The zone index may go into the hash since equal names share an index, but it can differ between
// runs, so hashes must not be stored.
size_t IP::Hash() const {
  uint64_t hi, lo;
  std::memcpy(&hi, b_.data(), 8);
  std::memcpy(&lo, b_.data() + 8, 8);
  uint64_t h = hi * 0x9E3779B97F4A7C15ull ^ (lo + 0x632BE59BD9B4E019ull + (hi << 6) + (hi >> 2));
  h ^= (static_cast<uint64_t>(kind_) << 56) ^ zone_;
  return static_cast<size_t>(h * 0xff51afd7ed558ccdull);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  bool v6 = false;
  if (!host.empty() && host.front() == '[') {
    // A lone "[" also fails here, which keeps the size - 2 below from wrapping.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    v6 = true;
  }
  if (port.empty()) return std::nullopt;
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  auto ip = IP::Parse(host);
  // Brackets are required for IPv6 and refused for IPv4. "::1:80" splits into "::1" and "80", then
  // fails here because the brackets are absent.
  if (!ip || (v6 != ip->Is6())) return std::nullopt;
  return AddrPort(*ip, static_cast<uint16_t>(p));
}

AddrPort AddrPort::FromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return AddrPort(IP::From4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4)),
                    ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IP ip = IP::From16(std::span<const uint8_t, 16>(in6->sin6_addr.s6_addr, 16));
    // The numeric scope becomes a decimal zone name, which ToSockaddr reads back as the same
    // number.
    if (in6->sin6_scope_id) ip = ip.WithZone(std::to_string(in6->sin6_scope_id));
    return AddrPort(ip, ntohs(in6->sin6_port));
  }
  return {};
}

// Returns the length to pass to socket calls, or 0 with the storage zeroed when the address is
// invalid.
unsigned AddrPort::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (ip_.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    auto b = ip_.As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (ip_.Is6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port_);
    auto b = ip_.As16();
    std::memcpy(in6->sin6_addr.s6_addr, b.data(), 16);
    if (auto z = ip_.Zone(); !z.empty()) {
      unsigned id = 0;
      auto r = std::from_chars(z.data(), z.data() + z.size(), id);
      // A zone that is not wholly a number is looked up as an interface name; an unknown name
      // gives scope 0.
      if (r.ec != std::errc() || r.ptr != z.data() + z.size()) id = if_nametoindex(std::string(z).c_str());
      in6->sin6_scope_id = id;
    }
    return sizeof(sockaddr_in6);
  }
  return 0;
}

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  if (ip_.Is6()) return "[" + ip_.String() + "]:" + std::to_string(port_);
  return ip_.String() + ":" + std::to_string(port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
  return a.port_ <=> b.port_;
}

size_t AddrPort::Hash() const { return ip_.Hash() ^ (static_cast<size_t>(port_) * 0x9E3779B97F4A7C15ull); }

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(s.substr(0, slash));
  // A prefix covers addresses whatever their zone, so text with a zone is refused. Bits beyond the
  // length are kept as written; Masked clears them.
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  int n = 0;
  auto r = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (bits.empty() || r.ec != std::errc() || r.ptr != bits.data() + bits.size() || n < 0 || n > ip->BitLen())
    return std::nullopt;
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  return Prefix(*ip, n);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto b = ip_.As16();
  int total = ip_.Is4() ? 96 + bits_ : bits_;
  for (int i = 0; i < 16; i++) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  IP ip = ip_.Is4() ? IP::V4(b[12], b[13], b[14], b[15]) : IP::From16(b);
  return Prefix(ip, bits_);
}

// Compares whole bytes first, then the leading bits of the next one. The prefix address need not
// be masked, and the zone of ip is ignored.
bool Prefix::Contains(const IP& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != ip_.Is4()) return false;
  auto a = ip_.As16(), b = ip.As16();
  int total = ip_.Is4() ? 96 + bits_ : bits_;
  int full = total / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rem = total % 8;
  // Besides saving work, this return stops a full-length prefix from reading a[16], one past the
  // end.
  if (rem == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (a[full] & mask) == (b[full] & mask);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || ip_.Is4() != o.ip_.Is4()) return false;
  // Two prefixes are either nested or disjoint, so it is enough to ask whether the shorter one
  // holds the longer one's address.
  const Prefix& shorter = bits_ <= o.bits_ ? *this : o;
  const Prefix& longer = bits_ <= o.bits_ ? o : *this;
  return shorter.Contains(longer.ip_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return ip_.String() + "/" + std::to_string(bits_);
}

// The name is kept as text and not resolved; ap_ stays invalid.
NetAddr NetAddr::Host(std::string network, std::string host, uint16_t port) {
  NetAddr a;
  a.network_ = std::move(network);
  a.host_ = std::move(host);
  a.port_ = port;
  return a;
}

Result<NetAddr> NetAddr::Parse(std::string network, std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  unsigned port = 0;
  const auto& ps = hp->second;
  auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || r.ec != std::errc() || r.ptr != ps.data() + ps.size() || port > 65535)
    return Errorf("address %s: invalid port", hostport);
  // An IP literal is stored as an address and other text as a host name. An empty host, as in
  // ":80", also takes the host path and prints back as ":80".
  if (auto ip = IP::Parse(hp->first)) return NetAddr(std::move(network), AddrPort(*ip, static_cast<uint16_t>(port)));
  return Host(std::move(network), hp->first, static_cast<uint16_t>(port));
}

std::string NetAddr::HostText() const {
  if (!host_.empty()) return host_;
  if (ap_.IsValid()) return ap_.Addr().String();
  return "";
}

std::string NetAddr::String() const {
  if (!*this) return "<nil>";
  if (!host_.empty()) return JoinHostPort(host_, port_);
  if (ap_.IsValid()) return ap_.String();
  return JoinHostPort("", port_);
}

NetAddr NetAddr::WithRaw(NetAddr raw) const {
  NetAddr a = *this;
  // The raw address is held as a shared constant, so copies of the result point to the same one.
  a.raw_ = std::make_shared<const NetAddr>(std::move(raw));
  return a;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", hp, why); };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the reads of hp[end + 1] below, which would otherwise pass the end.
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow ']'. "[::1]:80:90" has a later one and is refused.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // j and k step over the accepted brackets, so the searches below find only stray ones. For
    // "[::1]:80" they are 1 and 5.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port may be empty or not a number; checking it is left to the caller, as NetAddr::Parse
  // does.
  port = hp.substr(i + 1);
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  // A colon in the host marks an IPv6 literal, which needs brackets so that SplitHostPort can find
  // the port again. Pass the host without brackets, or they are doubled.
  if (host.find(':') != std::string_view::npos) {
    s = "[";
    s += host;
    s += "]:";
  } else {
    s = host;
    s += ':';
  }
  s += port;
  return s;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

// GoogleTest finds these overloads through the argument's namespace and uses them to print values
// in failed checks, so they must stay in engine.
void PrintTo(const IP& v, std::ostream* os) { *os << v.String(); }
void PrintTo(const AddrPort& v, std::ostream* os) { *os << v.String(); }
void PrintTo(const Prefix& v, std::ostream* os) { *os << v.String(); }
void PrintTo(const NetAddr& v, std::ostream* os) { *os << v.Network() << "/" << v.String(); }

}  // namespace engine
