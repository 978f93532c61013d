#pragma once
// What a protocol sniffer offers the dispatcher: the kinds, the one-shot sniffer that reads
// the first bytes of a stream or one datagram, and the sniffer that follows a UDP session's
// first datagrams through a wrapped packet sender.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/constant/adapters.h"

namespace engine::constant::sniffer {

enum class Type : uint8_t { TLS = 0, HTTP = 1, QUIC = 2 };
// Every walk over kinds uses this order.
inline constexpr std::array<Type, 3> List = {Type::TLS, Type::HTTP, Type::QUIC};
// "TLS", "HTTP", "QUIC"; "Unknown" for any other value.
std::string_view ToString(Type t);

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host the first bytes ask for; the error says why not (or how much more is needed).
  virtual Result<std::string> SniffData(std::span<const uint8_t> data) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<const Sniffer>;

// Writes a sniffed host into a session's metadata (or refuses it).
using ReplaceDomain = std::function<void(constant::Metadata& metadata, const std::string& host)>;

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

}  // namespace engine::constant::sniffer
