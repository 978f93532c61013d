/*
 * Turns requests, UDP control records, extension results and rate frames into bytes and back, and
 * converts version names and addresses. The encoders build whole messages in memory; most writers
 * send such a buffer through WriteAll, and the readers take exact lengths through ReadExact, so a
 * short transfer becomes an error and not a partial value. A reader that fails midway has already
 * consumed bytes, so the stream is no longer at a record boundary. No state is kept between calls:
 * callers must read and write the parts of an exchange in wire order.
 */
#include "core/engine/transport/shadowquic/protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/engine/common/utils/strings.h"
#include "core/engine/component/quic/wire.h"

namespace engine::transport::shadowquic {

const Error ErrInvalidAddress = NewError("shadowquic: invalid address");
const Error ErrInvalidDatagram = NewError("shadowquic: invalid datagram");
const Error ErrPacketTooLarge = NewError("shadowquic: packet too large");
const Error ErrTooManyUDPContexts = NewError("shadowquic: too many udp contexts");
const Error ErrBrutalVersion = NewError("shadowquic: unsupported brutal negotiation version");
const Error ErrBrutalInvalid = NewError("shadowquic: invalid brutal negotiation");
const Error ErrBrutalFailed = NewError("shadowquic: brutal negotiation failed");
const Error ErrDialFunctionNil = NewError("shadowquic: dial function is nil");

namespace {

// The rate fills the first 8 bytes of a body, hence the minimum; the maximum is also the size of
// the buffer that the frame reader fills.
constexpr size_t kBrutalMinBody = 8, kBrutalMaxBody = 64;

// Shifts give big-endian bytes whatever the host's order: port 443 becomes 01 BB.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// A write that took fewer bytes than asked is turned into ErrShortWrite, so callers need to test
// only the result and not a count.
awaitable<Result<void>> WriteAll(Conn& w, std::span<const uint8_t> b) {
  auto r = co_await w.Write(b);
  if (!r) co_return r.error();
  if (*r != b.size()) co_return ErrShortWrite;
  co_return Ok();
}

awaitable<Result<void>> ReadExact(Conn& r, std::span<uint8_t> b) {
  auto res = co_await ReadFull(r, b);
  if (!res) co_return res.error();
  co_return Ok();
}

Error InvalidAddressText(std::string_view text) { return Errorf("%w: %s", ErrInvalidAddress, std::string(text)); }

}  // namespace

// ---- encoders ---------------------------------------------------------------------------

std::vector<uint8_t> EncodeRequest(uint8_t command, AddrView addr) {
  // The address is appended whatever the command is, unlike in WriteRequest, so for an extension
  // request the caller passes an empty one.
  std::vector<uint8_t> out;
  out.reserve(1 + addr.size());
  out.push_back(command);
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

void AppendUDPControl(std::vector<uint8_t>& out, AddrView addr, uint16_t id) {
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(uint8_t(id >> 8));
  out.push_back(uint8_t(id));
}

std::array<uint8_t, kConnStatsResultSize> EncodeConnStatsResult(uint64_t packetsLost, uint64_t packetsSent,
                                                               uint16_t mtu, double rttMilliseconds) {
  std::array<uint8_t, kConnStatsResultSize> b{};
  b[0] = kResultOK;
  // The length of what follows the 5-byte head: 8 + 8 + 8 + 2 = 26, which makes 31 bytes in all. A
  // new field must change this number and kConnStatsResultSize together.
  PutU32(&b[1], 26);
  PutU64(&b[5], packetsLost);
  PutU64(&b[13], packetsSent);
  // The bits of the double are sent as an integer, so 1.0 goes out as 3F F0 and six zero bytes.
  // The MTU comes last on the wire, though it precedes the round-trip time in the parameters.
  PutU64(&b[21], std::bit_cast<uint64_t>(rttMilliseconds));
  PutU16(&b[29], mtu);
  return b;
}

std::vector<uint8_t> EncodeErrorResult(uint8_t status, std::string_view text) {
  std::vector<uint8_t> out = {kResultError, status};
  // Other statuses are two bytes long and their text is dropped. With 0xFF and the text "no" the
  // result is 01 FF 00 00 00 02 6E 6F; the resize makes room for the length at bytes 2 to 5.
  if (status == 0xFF) {
    out.resize(6);
    PutU32(&out[2], uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

std::array<uint8_t, kBrutalRequestSize> EncodeBrutalRequest(uint64_t rate) {
  std::array<uint8_t, kBrutalRequestSize> b{};
  b[0] = kCmdExtension;
  std::copy(kOpBrutal.begin(), kOpBrutal.end(), b.begin() + 1);
  // From here on the layout is that of a response: version, flags (0 in a request), body length 8,
  // rate. The same frame reader therefore serves both, once the command byte and the 8-byte opcode
  // before it have been read.
  b[9] = kBrutalVersion;
  b[10] = 0;
  PutU16(&b[11], 8);
  PutU64(&b[13], rate);
  return b;
}

std::array<uint8_t, kBrutalResponseSize> EncodeBrutalResponse(uint64_t rate, uint8_t flags) {
  std::array<uint8_t, kBrutalResponseSize> b{};
  b[0] = kBrutalVersion;
  b[1] = flags;
  PutU16(&b[2], 8);
  PutU64(&b[4], rate);
  return b;
}

// ---- writers and readers ----------------------------------------------------------------

awaitable<Result<void>> WriteRequest(Conn& w, uint8_t command, AddrView addr) {
  const uint8_t cmd[1] = {command};
  if (auto r = co_await WriteAll(w, cmd); !r) co_return r;
  // An extension request has no address: one passed by mistake is ignored, and the opcode must be
  // the next thing written.
  if (command == kCmdExtension || addr.empty()) co_return Ok();
  co_return co_await WriteAll(w, addr);
}

awaitable<Result<void>> WriteUDPControl(Conn& w, AddrView addr, uint16_t id) {
  // One write: a record is never split between two writers' bytes.
  std::array<uint8_t, socks5::kMaxAddrLen + 2> b{};
  // Tested before the copy, which would otherwise run past the fixed buffer. Only the used part is
  // sent: a 7-byte IPv4 address and the id make 9 bytes.
  if (addr.size() > socks5::kMaxAddrLen) co_return ErrInvalidAddress;
  std::copy(addr.begin(), addr.end(), b.begin());
  PutU16(&b[addr.size()], id);
  co_return co_await WriteAll(w, std::span<const uint8_t>(b.data(), addr.size() + 2));
}

awaitable<Result<std::pair<Addr, uint16_t>>> ReadUDPControl(Conn& r) {
  auto a = co_await socks5::ReadAddr0(r);
  if (!a) co_return a.error();
  auto id = co_await ReadUint16(r);
  if (!id) co_return id.error();
  co_return std::pair<Addr, uint16_t>{std::move(*a), *id};
}

awaitable<Result<void>> WritePacketStreamPayload(Conn& w, std::span<const uint8_t> payload) {
  // The length field has 16 bits, so 65536 would be written as 0 and the reader would take the
  // payload for further records.
  if (payload.size() > 0xFFFF) co_return ErrPacketTooLarge;
  uint8_t len[2];
  PutU16(len, uint16_t(payload.size()));
  if (auto r = co_await WriteAll(w, len); !r) co_return r;
  // An empty payload is a valid record of just 00 00. Length and payload are separate writes, so a
  // stream needs a single writer at a time here.
  if (payload.empty()) co_return Ok();
  co_return co_await WriteAll(w, payload);
}

awaitable<Result<uint16_t>> ReadUint16(Conn& r) {
  uint8_t b[2];
  if (auto res = co_await ReadExact(r, b); !res) co_return res.error();
  co_return uint16_t(b[0] << 8 | b[1]);
}

awaitable<Result<Opcode>> ReadExtensionOpcode(Conn& r) {
  Opcode op{};
  if (auto res = co_await ReadExact(r, op); !res) co_return res.error();
  co_return op;
}

awaitable<Result<uint8_t>> readExtensionSubcommand(Conn& r) {
  uint8_t b[1];
  if (auto res = co_await ReadExact(r, b); !res) co_return res.error();
  co_return b[0];
}

awaitable<Result<void>> WriteExtensionConnStatsResult(Conn& w, uint64_t packetsLost, uint64_t packetsSent,
                                                      uint16_t mtu, double rttMilliseconds) {
  // WriteAll takes only a view, so the buffer is a local kept in this coroutine's frame until the
  // write is done.
  auto b = EncodeConnStatsResult(packetsLost, packetsSent, mtu, rttMilliseconds);
  co_return co_await WriteAll(w, b);
}

awaitable<Result<void>> WriteExtensionErrorResult(Conn& w, uint8_t status, std::string text) {
  auto b = EncodeErrorResult(status, text);
  co_return co_await WriteAll(w, b);
}

awaitable<Result<void>> WriteBrutalNegotiationRequest(Conn& w, uint64_t rate) {
  auto b = EncodeBrutalRequest(rate);
  co_return co_await WriteAll(w, b);
}

awaitable<Result<void>> WriteBrutalNegotiationResponse(Conn& w, uint64_t rate, uint8_t flags) {
  auto b = EncodeBrutalResponse(rate, flags);
  co_return co_await WriteAll(w, b);
}

awaitable<Result<BrutalFrame>> readBrutalNegotiationFrame(Conn& r) {
  uint8_t h[4];
  if (auto res = co_await ReadExact(r, h); !res) co_return res.error();
  if (h[0] != kBrutalVersion) co_return ErrBrutalVersion;
  const size_t len = size_t(h[2]) << 8 | h[3];
  // The length comes from the peer and must be bounded before the read into the 64-byte array. A
  // head of 01 01 00 0C gives flags 1 and a 12-byte body: all 12 are read, so the stream stands at
  // the end of the frame, and the first 8 are the rate.
  if (len < kBrutalMinBody || len > kBrutalMaxBody) co_return ErrBrutalInvalid;
  std::array<uint8_t, kBrutalMaxBody> body{};
  if (auto res = co_await ReadExact(r, std::span(body.data(), len)); !res) co_return res.error();
  co_return BrutalFrame{GetU64(body.data()), h[1]};
}

awaitable<Result<std::pair<uint64_t, bool>>> ReadBrutalNegotiationResponse(Conn& r) {
  auto f = co_await readBrutalNegotiationFrame(r);
  if (!f) co_return f.error();
  // Only this bit is looked at; other flags a peer sets have no effect.
  co_return std::pair<uint64_t, bool>{f->rate, (f->flags & kBrutalFlagNoBrutal) != 0};
}

// ---- QUIC versions ----------------------------------------------------------------------

Result<uint32_t> ParseQUICVersion(std::string_view text) {
  // Works on a copy, so the error below quotes the text as it was given. " RFC_9000 " becomes
  // "rfc-9000" and gives version 1.
  std::string v(common::utils::TrimSpace(text));
  for (auto& c : v) {
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  if (v == "1" || v == "v1" || v == "rfc9000" || v == "rfc-9000") return component::quic::kVersion1;
  if (v == "2" || v == "v2" || v == "rfc9369" || v == "rfc-9369") return component::quic::kVersion2;
  return Errorf("unsupported QUIC version %q (supported: v1, v2)", std::string(text));
}

Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& names) {
  std::vector<uint32_t> out;
  for (const auto& n : names) {
    auto v = ParseQUICVersion(n);
    if (!v) return v.error();
    // Repeats are found by number and not by name: "v1", "rfc9000", "v2" give two entries. An
    // empty list gives an empty result, and the choice of a default is left to the caller.
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

// ---- addresses --------------------------------------------------------------------------

Result<Addr> MetadataAddr(const constant::Metadata& metadata) {
  const std::string text = metadata.RemoteAddress();
  Addr a = socks5::ParseAddr(text);
  if (a.empty()) return InvalidAddressText(text);
  return a;
}

Addr UnspecifiedAddr() { return Addr{socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0}; }

Result<Addr> AddrFromNetAddr(const NetAddr& address) {
  if (!address) return ErrInvalidAddress;
  // An IP address is converted directly; if that yields nothing, or the address is a host name,
  // its text form is parsed instead.
  if (address.IsIP()) {
    Addr a = socks5::AddrFromStdAddrPort(address.AddrPortValue());
    if (!a.empty()) return a;
  }
  const std::string text = address.String();
  Addr a = socks5::ParseAddr(text);
  if (a.empty()) return InvalidAddressText(text);
  return a;
}

NetAddr AddrToNetAddr(AddrView addr) {
  if (!addr.empty() && (addr[0] == socks5::kAtypIPv4 || addr[0] == socks5::kAtypIPv6)) {
    if (auto ap = socks5::AddrUDPAddr(addr)) return NetAddr("udp", *ap);
  }
  // The 4 bytes besides the name are the type, its length and the port. For "a.io" and port 443
  // the address is 03 04 61 2E 69 6F 01 BB, 4 + 4 = 8 bytes. The minimum size is tested before
  // addr[1] is read, and a missing or extra byte leads to the empty address below.
  if (addr.size() >= 4 && addr[0] == socks5::kAtypDomainName && addr.size() == size_t(addr[1]) + 4) {
    const uint16_t port = uint16_t(addr[addr.size() - 2] << 8 | addr.back());
    return NetAddr::Host("udp", std::string(reinterpret_cast<const char*>(addr.data() + 2), addr[1]), port);
  }
  return NetAddr();
}

}  // namespace engine::transport::shadowquic
