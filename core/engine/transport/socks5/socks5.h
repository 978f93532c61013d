#pragma once
// The SOCKS address form that names destinations on the wire (RFC 1928), its readers and
// writers, the SOCKS5 server and client handshakes (with RFC 1929 user/password) and the
// SOCKS5 UDP datagram codec.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::socks5 {

inline constexpr uint8_t kAtypIPv4 = 1, kAtypDomainName = 3, kAtypIPv6 = 4;
inline constexpr uint8_t kCmdConnect = 1, kCmdBind = 2, kCmdUDPAssociate = 3;
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

using Addr = std::vector<uint8_t>;             // owning; empty means no address
using AddrView = std::span<const uint8_t>;     // a view into a caller's buffer

// A SOCKS reply code used as an error: "SOCKS error: 7".
struct ReplyCode {
  uint8_t code;
};
Error SocksError(uint8_t code);
// The reply code carried by err, if it is one.
std::optional<uint8_t> SocksErrorCode(const Error& err);

std::string AddrString(AddrView a);
std::optional<AddrPort> AddrUDPAddr(AddrView a);

// Reads one address into the start of buf (at least kMaxAddrLen bytes, else ErrShortBuffer
// before reading) and returns that part of buf; nothing is allocated.
awaitable<Result<AddrView>> ReadAddr(Conn& r, std::span<uint8_t> buf);
// Reads one address into a new Addr of exactly its size.
awaitable<Result<Addr>> ReadAddr0(Conn& r);

// The type bytes of the three address kinds; framings that reuse the form number them apart.
struct AddrTypes {
  uint8_t ipv4 = kAtypIPv4, domain = kAtypDomainName, ipv6 = kAtypIPv6;
};
// Writes addr in the SOCKS form at out (at least kMaxAddrLen bytes), allocating nothing; the
// length. A host name longer than 255 bytes or an empty address is refused.
Result<size_t> PutAddr(uint8_t* out, const NetAddr& addr, AddrTypes types = {});

Addr ParseAddr(std::string_view hostport);  // empty on any failure
Addr ParseAddrToSocksAddr(const NetAddr& addr);
Addr AddrFromStdAddrPort(const AddrPort& ap);

struct DecodedPacket {
  AddrView addr;
  std::span<const uint8_t> payload;
  Error err;
};
// Both results are parts of packet; nothing is copied.
DecodedPacket DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload);

// Checks a user and password; an empty function means no authentication.
using Verifier = std::function<bool(std::string_view user, std::string_view password)>;

struct ServerHandshakeResult {
  Addr addr;
  uint8_t command = 0;
  std::string user;  // of the RFC 1929 exchange; empty when none took place or nothing verified it
  Error err;
};
// On success the reply has been written; on error the caller closes the stream.
awaitable<ServerHandshakeResult> ServerHandshake(Conn& rw, Verifier verify);

struct Credentials {
  std::string user, password;
};
// Returns the server's bound address.
awaitable<Result<Addr>> ClientHandshake(Conn& rw, AddrView destination, uint8_t command,
                                        std::optional<Credentials> credentials);

}  // namespace engine::transport::socks5
