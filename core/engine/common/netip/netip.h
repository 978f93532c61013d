#pragma once
// IP address, address-and-port and prefix values (with IPv6 zones), and the network address
// object that connections report. All are small values; an unset IP is "invalid".

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/common/errors/errors.h"

struct sockaddr;
struct sockaddr_storage;

namespace engine {

class IP {
 public:
  constexpr IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP From4(std::span<const uint8_t, 4> b);
  static IP From16(std::span<const uint8_t, 16> b);
  // 4 or 16 bytes; anything else gives an unset IP.
  static IP FromBytes(std::span<const uint8_t> b);
  // Dotted quad without leading zeros, or IPv6 text with an optional "%zone".
  static std::optional<IP> Parse(std::string_view s);
  static IP MustParse(std::string_view s);  // for constants in code and tests
  static IP IPv4Unspecified() { return V4(0, 0, 0, 0); }
  static IP IPv6Unspecified();
  static IP IPv6Loopback();

  bool IsValid() const { return kind_ != 0; }
  bool Is4() const { return kind_ == 4; }
  bool Is6() const { return kind_ == 6; }
  bool Is4In6() const;
  // An IPv4-mapped IPv6 address as plain IPv4; every other address unchanged.
  IP Unmap() const;
  int BitLen() const { return kind_ == 4 ? 32 : kind_ == 6 ? 128 : 0; }
  std::array<uint8_t, 4> As4() const;    // the IPv4 bytes (of a mapped address too)
  std::array<uint8_t, 16> As16() const;  // IPv4 as mapped IPv6
  std::span<const uint8_t> Bytes() const;  // 4 or 16 bytes, empty when unset
  std::string_view Zone() const;
  IP WithZone(std::string_view zone) const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsGlobalUnicast() const;
  IP Next() const;  // unset after the last address
  IP Prev() const;

  // Compressed text ("::1", "::ffff:1.2.3.4", "fe80::1%eth0"); "invalid IP" when unset.
  std::string String() const;
  // Full text of every IPv6 group ("0000:...:0001").
  std::string StringExpanded() const;

  friend bool operator==(const IP& a, const IP& b) = default;
  friend std::strong_ordering operator<=>(const IP& a, const IP& b);
  size_t Hash() const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t kind_ = 0;
  uint16_t zone_ = 0;  // index into the process-wide zone table; 0 = no zone
};

class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(IP ip, uint16_t port) : ip_(ip), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80" (a zone inside the brackets).
  static std::optional<AddrPort> Parse(std::string_view s);
  static AddrPort FromSockaddr(const sockaddr* sa);
  // Fills `out` and returns the length to pass to the socket call; 0 when unset.
  unsigned ToSockaddr(sockaddr_storage* out) const;

  const IP& Addr() const { return ip_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  std::string String() const;  // "invalid AddrPort" when unset

  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);
  size_t Hash() const;

 private:
  IP ip_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  constexpr Prefix() = default;
  Prefix(IP ip, int bits) : ip_(ip), bits_(static_cast<int16_t>(bits)) {}
  static std::optional<Prefix> Parse(std::string_view s);  // "10.0.0.0/8", "::/0"
  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }
  bool Contains(const IP& ip) const;  // same family only, zones ignored
  bool Overlaps(const Prefix& o) const;
  Prefix Masked() const;
  std::string String() const;  // "invalid Prefix" when unset
  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  IP ip_;
  int16_t bits_ = -1;
};

// A network endpoint as a connection reports it: a network name ("tcp", "udp", ...) and
// either an IP-and-port pair or a host name with a port. A default NetAddr is absent.
class NetAddr {
 public:
  NetAddr() = default;
  NetAddr(std::string network, AddrPort ap) : network_(std::move(network)), ap_(ap), port_(ap.Port()) {}
  static NetAddr Host(std::string network, std::string host, uint16_t port);
  // From "host:port": an IP literal becomes an IP address, anything else a host name.
  static Result<NetAddr> Parse(std::string network, std::string_view hostport);

  explicit operator bool() const { return !network_.empty() || ap_.IsValid() || !host_.empty(); }
  const std::string& Network() const { return network_; }
  bool IsIP() const { return ap_.IsValid(); }
  bool IsHost() const { return !host_.empty(); }
  const AddrPort& AddrPortValue() const { return ap_; }
  const IP& IPValue() const { return ap_.Addr(); }
  const std::string& HostName() const { return host_; }
  uint16_t Port() const { return port_; }
  // The host part: the host name or the IP text.
  std::string HostText() const;
  std::string String() const;  // "1.2.3.4:80", "[::1]:80", "example.com:443"; "<nil>" when absent

  // The address exactly as an inner layer saw it, for wrappers that report another one.
  const std::shared_ptr<const NetAddr>& Raw() const { return raw_; }
  NetAddr WithRaw(NetAddr raw) const;

  friend bool operator==(const NetAddr& a, const NetAddr& b) {
    return a.network_ == b.network_ && a.ap_ == b.ap_ && a.host_ == b.host_ && a.port_ == b.port_;
  }

 private:
  std::string network_;
  AddrPort ap_;
  std::string host_;
  uint16_t port_ = 0;
  std::shared_ptr<const NetAddr> raw_;
};

// "host:port" split and joined (IPv6 hosts in brackets), with the engine's error texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// Test output (GoogleTest finds these) shows the text forms.
void PrintTo(const IP& v, std::ostream* os);
void PrintTo(const AddrPort& v, std::ostream* os);
void PrintTo(const Prefix& v, std::ostream* os);
void PrintTo(const NetAddr& v, std::ostream* os);

}  // namespace engine

template <>
struct std::hash<engine::IP> {
  size_t operator()(const engine::IP& ip) const { return ip.Hash(); }
};
template <>
struct std::hash<engine::AddrPort> {
  size_t operator()(const engine::AddrPort& a) const { return a.Hash(); }
};
