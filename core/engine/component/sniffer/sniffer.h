#pragma once
// The protocol sniffers: each reads the first bytes of a connection (or one datagram) and
// returns the host name it asks for, or says how many bytes it needs before it can decide,
// or gives up. The parsers are pure functions of the bytes given and never read past them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/utils/ranges.h"
#include "core/engine/constant/sniffer/sniffer.h"

namespace engine::component::sniffer {

using constant::sniffer::Type;
using PortRanges = common::utils::IntRanges<uint16_t>;

extern const Error ErrNoClue;               // "not enough information for making a decision"
extern const Error ErrorUnsupportedSniffer;  // "unsupported sniffer"
extern const Error ErrorSniffFailed;         // "all sniffer failed"
extern const Error ErrNotTLS;                // "not TLS header"
extern const Error ErrNotClientHello;        // "not client hello"
extern const Error ErrNotHTTP;               // "not an HTTP"
extern const Error ErrHostIsIP;              // "host is ip"

// The bytes so far are a valid beginning: ask again once `length` bytes (counted from the
// first byte given) are there. The error wraps ErrNoClue.
Error errNeedAtLeastData(size_t length);
// The length an errNeedAtLeastData asks for; none for any other error.
std::optional<size_t> NeedLength(const Error& err);

// What every protocol sniffer shares: its ports (empty means all) and its network.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network) : ports_(std::move(ports)), supportNetworkType_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) const override;  // "TODO"
  constant::NetWork SupportNetwork() const override { return supportNetworkType_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  PortRanges ports_;
  constant::NetWork supportNetworkType_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports);  // 443 when empty
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) const override;
};

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports);  // 80 when empty
  std::string Protocol() const override { return "http"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) const override;
};

// Sniffs a UDP session through WrapperSender; SniffData on one datagram is refused.
class QUICSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QUICSniffer(PortRanges ports);  // 443 when empty
  std::string Protocol() const override { return "quic"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) const override;
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) const override;
};

// The sniffer of a kind; the override flag belongs to the dispatcher and is not used here.
Result<constant::sniffer::SnifferPtr> NewSniffer(Type kind, bool override_dest, PortRanges ports);

// TLS records to the ClientHello's server name (read across records).
Result<std::string> SniffTLS(std::span<const uint8_t> data);
// One ClientHello handshake message to its server name, exactly as sent.
Result<std::string> ReadClientHello(std::span<const uint8_t> data);

namespace internal {
Result<std::string> sniffHTTP1(std::span<const uint8_t> data);
// Data that begins with the HTTP/2 client preface.
Result<std::string> sniffHTTP2(std::span<const uint8_t> data);
Result<std::string> parseHeaderHostH1(std::span<const uint8_t> data);
Result<std::string> parseHost(std::string_view host);
bool isHTTPMethod(std::string_view token);
bool isHTTPMethodPrefix(std::string_view prefix);
}  // namespace internal

}  // namespace engine::component::sniffer
