/*
 * Encodes and decodes the version 5 commands and derives the authentication token. Reading goes in
 * two steps: ReadCommandHead takes the version and type bytes, then the reader for that type
 * checks the type and takes the body from the same Reader, so a caller can choose by type in
 * between. A failed read returns its error at once, and nothing here rewinds the Reader. The
 * writers append without clearing, so a caller that reuses a buffer clears it first.
 */
#include "core/engine/transport/tuic/v5/protocol.h"

#include <algorithm>

namespace engine::transport::tuic::v5 {

std::string CommandTypeName(uint8_t t) {
  switch (t) {
    case AuthenticateType: return "Authenticate";
    case ConnectType: return "Connect";
    case PacketType: return "Packet";
    case DissociateType: return "Dissociate";
    case HeartbeatType: return "Heartbeat";
    default: return Sprintf("UnknowCommand: %#x", t);
  }
}

Error CommandTypeError(uint8_t type) { return Errorf("error command type: %s", CommandTypeName(type)); }

Result<CommandHead> ReadCommandHead(Reader& r) {
  CommandHead h;
  auto v = r.Byte();
  if (!v) return v.error();
  auto t = r.Byte();
  if (!t) return t.error();
  // Both bytes are kept as read. The body readers compare only TYPE, so a caller that cares about
  // the version looks at VER itself.
  h.VER = *v;
  h.TYPE = *t;
  return h;
}

Result<Authenticate> ReadAuthenticateWithHead(CommandHead h, Reader& r) {
  // Checked before the body is touched, so a wrong type is reported as such even when no bytes
  // follow the head.
  if (h.TYPE != AuthenticateType) return CommandTypeError(h.TYPE);
  Authenticate a;
  auto u = r.Take(16);
  if (!u) return u.error();
  auto t = r.Take(32);
  if (!t) return t.error();
  std::copy(u->begin(), u->end(), a.UUID.begin());
  std::copy(t->begin(), t->end(), a.TOKEN.begin());
  return a;
}

Result<Connect> ReadConnectWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != ConnectType) return CommandTypeError(h.TYPE);
  auto a = types::ReadAddress(r, true);
  if (!a) return a.error();
  return Connect{std::move(*a)};
}

Result<Connect> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return h.error();
  return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacketWithHead(CommandHead h, Reader& r) {
  if (h.TYPE != PacketType) return CommandTypeError(h.TYPE);
  Packet p;
  auto assoc = r.U16();
  if (!assoc) return assoc.error();
  auto pkt = r.U16();
  if (!pkt) return pkt.error();
  auto total = r.Byte();
  if (!total) return total.error();
  auto id = r.Byte();
  if (!id) return id.error();
  auto size = r.U16();
  if (!size) return size.error();
  // The flag lets type 0xff stand alone without a port, as in fragments after the first. Otherwise
  // the first two bytes of their data would be taken for a port.
  auto addr = types::ReadAddress(r, true);
  if (!addr) return addr.error();
  // Takes SIZE bytes and no more, leaving whatever follows in the Reader.
  auto data = r.Take(*size);
  if (!data) return data.error();
  p.ASSOC_ID = *assoc;
  p.PKT_ID = *pkt;
  p.FRAG_TOTAL = *total;
  p.FRAG_ID = *id;
  p.SIZE = *size;
  p.ADDR = std::move(*addr);
  // Still a view of the Reader's bytes, with storage empty. To keep the packet longer, copy the
  // bytes into storage and point DATA at it.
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
  auto assoc = r.U16();
  if (!assoc) return assoc.error();
  return Dissociate{*assoc};
}

void WriteAuthenticate(std::vector<uint8_t>& out, const Authenticate& a) {
  out.push_back(VER);
  out.push_back(AuthenticateType);
  out.insert(out.end(), a.UUID.begin(), a.UUID.end());
  out.insert(out.end(), a.TOKEN.begin(), a.TOKEN.end());
}

void WriteConnect(std::vector<uint8_t>& out, const Address& addr) {
  out.push_back(VER);
  out.push_back(ConnectType);
  addr.WriteTo(out);
}

void WritePacket(std::vector<uint8_t>& out, uint16_t assocId, uint16_t pktId, uint8_t fragTotal, uint8_t fragId,
                 const Address& addr, std::span<const uint8_t> data) {
  out.push_back(VER);
  out.push_back(PacketType);
  types::PutU16(out, assocId);
  types::PutU16(out, pktId);
  out.push_back(fragTotal);
  out.push_back(fragId);
  // SIZE counts the payload alone, not the address that is written between the two. It holds at
  // most 65535, the bound CheckSize applies.
  types::PutU16(out, uint16_t(data.size()));
  addr.WriteTo(out);
  out.insert(out.end(), data.begin(), data.end());
}

void WriteDissociate(std::vector<uint8_t>& out, uint16_t assocId) {
  out.push_back(VER);
  out.push_back(DissociateType);
  types::PutU16(out, assocId);
}

void WriteHeartbeat(std::vector<uint8_t>& out) {
  out.push_back(VER);
  out.push_back(HeartbeatType);
}

Result<std::array<uint8_t, 32>> GenToken(const component::tls::utls::ConnectionState& state,
                                        const std::array<uint8_t, 16>& uuid, std::string_view password) {
  if (!state.export_keying_material) return NewError("tuic: the connection has no keying material exporter");
  // The explicit length keeps zero bytes in the UUID from ending the label early.
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto k = state.export_keying_material(
      label, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()), 32);
  if (!k) return k.error();
  // The copy below fills a fixed array, so any length but 32 is an error.
  if (k->size() != 32) return NewError("tuic: keying material of the wrong length");
  std::array<uint8_t, 32> out{};
  std::copy(k->begin(), k->end(), out.begin());
  return out;
}

}  // namespace engine::transport::tuic::v5
