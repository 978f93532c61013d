#pragma once
// The GOST relay protocol, client side: the request that names the target (features in the
// order user authentication, address, network), the response the server answers with, and the
// length-prefixed datagrams of a UDP association.
//
//   request:  1 | command | features length (2) | features: type (1), length (2), data
//   response: 1 | status  | features length (2) | features (skipped)
//   datagram: length (2) | payload
//
// Numbers are big-endian.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::gost {

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdUDP = 0x80;
inline constexpr uint8_t kFeatureUserAuth = 1, kFeatureAddr = 2, kFeatureNetwork = 4;
inline constexpr uint16_t kNetworkTCP = 0, kNetworkUDP = 1;
inline constexpr uint8_t kAddrIPv4 = 1, kAddrDomain = 3, kAddrIPv6 = 4;

// One encoded feature.
Result<std::vector<uint8_t>> encodeRelayFeature(uint8_t type, std::span<const uint8_t> data);
// The data of an address feature for "host:port".
Result<std::vector<uint8_t>> encodeRelayAddr(std::string_view addr);
// The whole request; target empty names none (forward mode). The user limits are checked
// before anything is built.
Result<std::vector<uint8_t>> relayRequest(uint8_t cmd, std::string_view target, uint16_t network,
                                          std::string_view username, std::string_view password);
// Writes the request in one write.
awaitable<Result<void>> writeRelayRequest(Conn& c, uint8_t cmd, std::string target, uint16_t network,
                                          std::string username, std::string password);
// Reads the response; a status other than 0 is an error naming it.
awaitable<Result<void>> readRelayConnectResponse(Conn& c);
// The name of a response status in the errors.
std::string_view relayStatusName(uint8_t status);

inline constexpr size_t kMaxDatagram = 65535;

// A UDP association over a relay stream, bound to one target.
class relayPacketConn final : public PacketConn {
 public:
  relayPacketConn(ConnPtr conn, NetAddr raddr) : conn_(std::move(conn)), raddr_(std::move(raddr)) {}

  // A datagram longer than b gives its first b.size() bytes and ErrShortBuffer; the rest of it
  // is read past, so the next read starts at the next datagram.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // addr empty means the bound target; another address is refused. An IPv4 address and its
  // IPv4-mapped form are the same target, names compare by text.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  const NetAddr& Target() const { return raddr_; }

 private:
  ConnPtr conn_;
  NetAddr raddr_;
  AsyncMutex wmu_;
  std::vector<uint8_t> wbuf_;
};

// The same target by value: IPv4-mapped equals IPv4, names by text, ports equal.
bool SameRelayTarget(const NetAddr& a, const NetAddr& b);

}  // namespace engine::transport::gost
