/*
 * Turns version 4 commands into bytes and back. Reading is split in two so that a receiver can
 * read the head, choose by type and pass the same Reader to the matching WithHead function;
 * ReadConnect, ReadPacket and ReadResponse do both steps for callers that expect one command.
 * Readers stop at the first error and return it, and writers append to the caller's buffer without
 * clearing it.
 */
#include "core/engine/transport/tuic/v4/protocol.h"

#include <algorithm>

#include "core/engine/transport/shadowsocks/blake3/blake3.h"

namespace engine::transport::tuic::v4 {

std::string CommandTypeName(uint8_t t) {
  switch (t) {
    case AuthenticateType: return "Authenticate";
    case ConnectType: return "Connect";
    case PacketType: return "Packet";
    case DissociateType: return "Dissociate";
    case HeartbeatType: return "Heartbeat";
    case ResponseType: return "Response";
    // An unlisted type still gets a name for the error text: 0x09 becomes "UnknowCommand: 0x9".
    // The tests compare this spelling.
    default: return Sprintf("UnknowCommand: %#x", t);
  }
}

Error CommandTypeError(uint8_t type) { return Errorf("error command type: %s", CommandTypeName(type)); }

// Consumes two bytes. The type is not judged here, so that callers can skip commands they do not
// handle.
Result<CommandHead> ReadCommandHead(Reader& r) {
  auto v = r.Byte();
  if (!v) return v.error();
  auto t = r.Byte();
  if (!t) return t.error();
  return CommandHead{*v, *t};
}

Result<Authenticate> ReadAuthenticateWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != AuthenticateType) return CommandTypeError(h.TYPE);
  auto t = r.Take(32);
  if (!t) return t.error();
  Authenticate a;
  // Copied out of the input, so an Authenticate, unlike a Packet, does not depend on the buffer it
  // was read from.
  std::copy(t->begin(), t->end(), a.TKN.begin());
  return a;
}

Result<Connect> ReadConnectWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != ConnectType) return CommandTypeError(h.TYPE);
  auto a = types::ReadAddress(r, false);
  if (!a) return a.error();
  return Connect{std::move(*a)};
}

Result<Connect> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadConnectWithHead(*h, r);
}

// Fields are taken in wire order, with LEN ahead of the address but used after it. In 04 02
// 01020304 0002 01 0a000001 0035 6869, LEN is 2, the address takes the next 7 bytes, and Take(2)
// then yields "hi".
Result<Packet> ReadPacketWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != PacketType) return CommandTypeError(h.TYPE);
  auto assoc = r.U32();
  if (!assoc) return assoc.error();
  auto len = r.U16();
  if (!len) return len.error();
  auto addr = types::ReadAddress(r, false);
  if (!addr) return addr.error();
  auto data = r.Take(*len);
  if (!data) return data.error();
  Packet p;
  p.ASSOC_ID = *assoc;
  p.LEN = *len;
  p.ADDR = std::move(*addr);
  // Only a view: the caller must keep the Reader's bytes alive, or move them into storage as the
  // session and the server do.
  p.DATA = *data;
  return p;
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadPacketWithHead(*h, r);
}

Result<Dissociate> ReadDissociateWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != DissociateType) return CommandTypeError(h.TYPE);
  auto assoc = r.U32();
  if (!assoc) return assoc.error();
  return Dissociate{*assoc};
}

Result<Response> ReadResponseWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != ResponseType) return CommandTypeError(h.TYPE);
  auto rep = r.Byte();
  if (!rep) return rep.error();
  // REP is kept raw and an unlisted value is no parse error; IsSucceed then decides, and takes
  // 0x01 as success.
  return Response{*rep};
}

Result<Response> ReadResponse(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadResponseWithHead(*h, r);
}

void WriteAuthenticate(std::vector<uint8_t>& out, const Authenticate& a) {
  out.push_back(VER);
  out.push_back(AuthenticateType);
  out.insert(out.end(), a.TKN.begin(), a.TKN.end());
}

void WriteConnect(std::vector<uint8_t>& out, const Address& addr) {
  out.push_back(VER);
  out.push_back(ConnectType);
  addr.WriteTo(out);
}

void WritePacket(std::vector<uint8_t>& out, uint32_t assocId, const Address& addr, std::span<const uint8_t> data) {
  out.push_back(VER);
  out.push_back(PacketType);
  types::PutU32(out, assocId);
  // LEN counts the data only. For "hi" to an IPv4 target it is 2, although 9 more bytes follow it.
  // The cast drops higher bits, so the caller has to check the size first.
  types::PutU16(out, uint16_t(data.size()));
  addr.WriteTo(out);
  out.insert(out.end(), data.begin(), data.end());
}

void WriteDissociate(std::vector<uint8_t>& out, uint32_t assocId) {
  out.push_back(VER);
  out.push_back(DissociateType);
  types::PutU32(out, assocId);
}

void WriteHeartbeat(std::vector<uint8_t>& out) {
  out.push_back(VER);
  out.push_back(HeartbeatType);
}

void WriteResponse(std::vector<uint8_t>& out, uint8_t rep) {
  out.push_back(VER);
  out.push_back(ResponseType);
  out.push_back(rep);
}

// A plain hash with no salt and nothing from the connection, so client and server reach the same
// 32 bytes from the same text, and the value can be computed once and kept in the options.
std::array<uint8_t, 32> GenTKN(std::string_view token) {
  std::array<uint8_t, 32> out{};
  shadowsocks::blake3::Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()), out);
  return out;
}

}  // namespace engine::transport::tuic::v4
