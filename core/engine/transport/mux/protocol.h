#pragma once
// The multiplexing protocol's own messages, shared by the client and a server half: the
// session preface a carrier starts with, the per-stream request and the server's status,
// the UDP framing of packet streams, the Brutal rate exchange and the padding layer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::mux {

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };

// "smux", "yamux" or "h2mux"; empty means "h2mux"; anything else "unknown protocol: <text>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

inline constexpr uint8_t kVersion0 = 0, kVersion1 = 1;

// The destination every carrier is dialled to; servers know it as "this is a mux carrier".
inline constexpr std::string_view kCarrierHost = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kCarrierPort = 444;
NetAddr CarrierDestination();
// The stream destination that carries the Brutal rate exchange instead of a connection.
inline constexpr std::string_view kBrutalExchangeHost = "_BrutalBandwidthExchange.arpa";

struct Preface {
  uint8_t version = kVersion0;
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
};
inline constexpr size_t kMaxPrefaceLen = 2 + 1 + 2 + 767;
// Writes the preface at out (kMaxPrefaceLen bytes); with padding, version 1 and
// `padding_len` filler bytes. The length written.
size_t PutPreface(uint8_t* out, Preface p, uint16_t padding_len);
// The filler length the client draws: 256 to 767 bytes.
uint16_t RandomPaddingLen();
awaitable<Result<Preface>> ReadPreface(Conn& c);

inline constexpr uint16_t kFlagUDP = 1, kFlagAddr = 2;
inline constexpr uint8_t kStatusSuccess = 0, kStatusError = 1;

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;  // each datagram carries its own address
  NetAddr destination;
};
inline constexpr size_t kMaxStreamRequestLen = 2 + 1 + 1 + 255 + 2;
// At out (kMaxStreamRequestLen bytes); the length, or the address's error.
Result<size_t> PutStreamRequest(uint8_t* out, const StreamRequest& req);
awaitable<Result<StreamRequest>> ReadStreamRequest(Conn& c);

// The server's answer to a stream request: success, or an error with its text, which
// ReadStreamStatus gives back as "remote error: <text>".
awaitable<Result<void>> WriteStreamStatus(Conn& c, const Error& err);
awaitable<Result<void>> ReadStreamStatus(Conn& c);

// A varint length (7 bits a byte, low first) then the bytes; texts over 64 KiB are refused.
awaitable<Result<std::string>> ReadVString(Conn& c);
size_t PutVString(uint8_t* out, std::string_view s);  // out needs 10 + s.size() bytes

// Datagrams of a packet stream: [SOCKS address][length u16 BE][payload] with packet
// addresses, else [length u16 BE][payload]. A datagram longer than b is cut, as a socket does;
// without an address the datagram's is absent.
awaitable<Result<Datagram>> ReadStreamDatagram(Conn& c, std::span<uint8_t> b, bool with_addr);

// The Brutal exchange over a stream whose request names kBrutalExchangeHost: the client
// sends its receive rate, the server answers with status and its own receive rate.
awaitable<Result<void>> WriteBrutalRequest(Conn& c, uint64_t receive_bps);
awaitable<Result<uint64_t>> ReadBrutalRequest(Conn& c);
awaitable<Result<void>> WriteBrutalResponse(Conn& c, uint64_t receive_bps, const Error& err);
awaitable<Result<uint64_t>> ReadBrutalResponse(Conn& c);

// The rate we may send at: the peer's receive rate never raises it above our own `up`.
uint64_t BrutalSendRate(uint64_t up, uint64_t peer_receive);

// The padding layer: the first 16 writes and the first 16 reads of each direction are
// framed as [data length u16][padding length u16][data][padding]; later ones pass plain.
inline constexpr int kFirstPaddings = 16;
ConnPtr NewPaddingConn(ConnPtr inner);

}  // namespace engine::transport::mux
