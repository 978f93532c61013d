#pragma once
// The client side of VLESS: the request header that opens every stream (sent with the first
// write), the short response header stripped before the first read, the stream Conn that
// does both, the UDP PacketConn (2-byte length per datagram, one fixed destination) and the
// request add-ons, a two-field protocol-buffer message encoded by hand.
//
// Request: version 0, 16-byte user id, add-ons length and add-ons, command (1 TCP, 2 UDP,
// 3 XUDP mux), then for commands 1 and 2 the port (big-endian), the address type (1 IPv4,
// 2 name, 3 IPv6) and the address. Response: version 0, add-ons length, add-ons (skipped).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/constant/adapters.h"

namespace engine::transport::vless {

inline constexpr std::string_view XRV = "xtls-rprx-vision";

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

using UUIDBytes = std::array<uint8_t, 16>;

struct Addons {
  std::string Flow;           // field 1
  std::vector<uint8_t> Seed;  // field 2
  friend bool operator==(const Addons&, const Addons&) = default;
};

// Protocol-buffer wire form; an empty message gives no bytes.
std::vector<uint8_t> EncodeAddons(const Addons& a);
// Unknown fields are skipped as the wire format allows; a cut or malformed message fails.
Result<Addons> DecodeAddons(std::span<const uint8_t> b);

struct Client {
  UUIDBytes uuid{};
  std::optional<Addons> addons;  // present only when the user has a flow
};

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  std::vector<uint8_t> Addr;  // IPv4: 4 bytes; IPv6: 16; domain: length byte then the name
  uint16_t Port = 0;
  bool Mux = false;
};

// The address form of a destination: a host name (or no valid IP) as a domain, an IPv4
// address as type 1, any other IP (IPv4-mapped IPv6 too) as type 3. "host too long" for a
// name over 255 bytes.
Result<DstAddr> MakeDstAddr(bool udp, bool mux, std::string_view host, const IP& ip, uint16_t port);

// The request header for dst (without payload), as the first write sends it.
Result<std::vector<uint8_t>> EncodeRequestHeader(const UUIDBytes& id, const std::optional<Addons>& addons,
                                                 const DstAddr& dst);

// "unexpected response version"
extern const Error ErrUnexpectedResponseVersion;
// "datagram too long" (over 65535 bytes, which the 16-bit length cannot carry)
extern const Error ErrDatagramTooLong;

class Conn final : public common::buf::WrapperConn<common::buf::ExtendedConn>, public common::buf::EarlyConn {
 public:
  Conn(common::buf::ExtendedConnPtr c, UUIDBytes id, std::optional<Addons> addons, DstAddr dst);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> ReadBuffer(common::buf::Buffer* b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;

  // The server says nothing before it has the request, so a read needs a write first.
  bool NeedHandshake() const override { return !sent_; }
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !received_; }

 private:
  awaitable<Result<void>> ReadResponse();
  awaitable<Result<void>> WriteRequest(std::span<const uint8_t> payload);

  DstAddr dst_;
  UUIDBytes id_;
  std::optional<Addons> addons_;
  bool received_ = false;
  bool sent_ = false;
};

// The stream connection for dst over conn; with the Vision flow, wrapped in Vision over conn.
Result<ConnPtr> NewConn(ConnPtr conn, const Client& client, const DstAddr& dst);

// UDP over a command-2 stream: each datagram a 2-byte big-endian length and its bytes.
class PacketConn final : public engine::PacketConn {
 public:
  PacketConn(ConnPtr c, NetAddr rAddr);

  // A datagram longer than b is read past whole and gives "short buffer", so the next
  // length is read from the right place.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // addr is ignored: the request fixed the destination. Over 65535 bytes fails and writes
  // nothing. Length and payload go in one write.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  // The datagram in a pooled buffer; release gives it back.
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom();

  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  const ConnPtr& Stream() const { return c_; }
  const NetAddr& RemoteAddr() const { return rAddr_; }

 private:
  ConnPtr c_;
  common::buf::ExtendedConnPtr writer_;  // c_ in its buffer form, made once
  NetAddr rAddr_;
};

}  // namespace engine::transport::vless
