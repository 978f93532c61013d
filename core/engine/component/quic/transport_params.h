#pragma once
// Transport parameters (the quic_transport_parameters TLS extension): ours, encoded for the
// ClientHello or EncryptedExtensions, and the peer's, read with every bound checked.
// A malformed, repeated or out-of-range parameter is a TRANSPORT_PARAMETER_ERROR.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/quic/wire.h"

namespace engine::component::quic {

inline constexpr uint16_t kTransportParametersExt = 57;

namespace param {
inline constexpr uint64_t kOriginalDestinationConnectionID = 0x00;
inline constexpr uint64_t kMaxIdleTimeout = 0x01;
inline constexpr uint64_t kStatelessResetToken = 0x02;
inline constexpr uint64_t kMaxUDPPayloadSize = 0x03;
inline constexpr uint64_t kInitialMaxData = 0x04;
inline constexpr uint64_t kInitialMaxStreamDataBidiLocal = 0x05;
inline constexpr uint64_t kInitialMaxStreamDataBidiRemote = 0x06;
inline constexpr uint64_t kInitialMaxStreamDataUni = 0x07;
inline constexpr uint64_t kInitialMaxStreamsBidi = 0x08;
inline constexpr uint64_t kInitialMaxStreamsUni = 0x09;
inline constexpr uint64_t kAckDelayExponent = 0x0a;
inline constexpr uint64_t kMaxAckDelay = 0x0b;
inline constexpr uint64_t kDisableActiveMigration = 0x0c;
inline constexpr uint64_t kPreferredAddress = 0x0d;
inline constexpr uint64_t kActiveConnectionIDLimit = 0x0e;
inline constexpr uint64_t kInitialSourceConnectionID = 0x0f;
inline constexpr uint64_t kRetrySourceConnectionID = 0x10;
inline constexpr uint64_t kVersionInformation = 0x11;  // RFC 9368
inline constexpr uint64_t kMaxDatagramFrameSize = 0x20;  // RFC 9221
}  // namespace param

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionID cid;
  std::array<uint8_t, 16> reset_token{};
};

// The version an endpoint chose for the connection and the versions it has.
struct VersionInformation {
  uint32_t chosen = 0;
  std::vector<uint32_t> available;
};

struct TransportParameters {
  std::optional<ConnectionID> original_destination_connection_id;
  uint64_t max_idle_timeout_ms = 0;
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionID> initial_source_connection_id;
  std::optional<ConnectionID> retry_source_connection_id;
  // The largest DATAGRAM frame taken; 0: none.
  uint64_t max_datagram_frame_size = 0;
  std::optional<VersionInformation> version_information;
};

// The client's parameters; the server-only ones are never written.
std::vector<uint8_t> EncodeClientParameters(const TransportParameters& p);
// The server's: the client's set and the server-only ones (original_destination_connection_id,
// stateless_reset_token, retry_source_connection_id) that are present.
std::vector<uint8_t> EncodeServerParameters(const TransportParameters& p);
// The server's parameters as its EncryptedExtensions carried them. Unknown ids are skipped.
Result<TransportParameters> ParseServerParameters(std::span<const uint8_t> data);
// The client's, from its ClientHello: a server-only parameter in it is an error too.
Result<TransportParameters> ParseClientParameters(std::span<const uint8_t> data);
// After accepted 0-RTT: the server must not lower a limit that 0-RTT was sent under (the ones
// remembered with the ticket, RFC 9000 7.4.1); one lowered is a PROTOCOL_VIOLATION.
Result<void> CheckRememberedParameters(const TransportParameters& remembered, const TransportParameters& now);

}  // namespace engine::component::quic
