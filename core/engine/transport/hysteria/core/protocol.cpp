/*
 * Turns control-stream hellos, stream requests and responses, and UDP messages into bytes and
 * back, and cuts and rejoins UDP packets that are too large for one datagram. The Append functions
 * build a whole record in a vector, which the client's Write functions then send in one write. The
 * readers take a fixed header first, because its last two bytes give the length of the text behind
 * it. On the datagram side fragUDPMessage yields messages ready for Pack, while the result of
 * Unpack goes into Feed together with the buffer its Data points into.
 */
#include "core/engine/transport/hysteria/core/protocol.h"

#include <cstring>

namespace engine::transport::hysteria::core {

namespace {

void Put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  // The counter has to be signed: it steps 24, 16, 8, 0 and ends the loop at -8, which an unsigned
  // one would never reach.
  for (int s = 24; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}
void Put64(std::vector<uint8_t>& o, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each high byte is widened before its shift, since 0x80 or more shifted left by 24 does not fit a
// signed int.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

// One write of what an encoder made.
awaitable<Result<void>> WriteEncoded(Conn& w, const std::vector<uint8_t>& b) {
  auto wr = co_await w.Write(b);
  if (!wr) co_return wr.error();
  co_return Ok();
}

// The message text after a header: exactly n bytes.
awaitable<Result<void>> ReadMessage(Conn& r, uint16_t n, std::string& out) {
  out.resize(n);
  if (n == 0) co_return Ok();
  co_return co_await ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
}

}  // namespace

Result<void> AppendClientHello(std::vector<uint8_t>& out, uint64_t sendBPS, uint64_t recvBPS,
                               std::span<const uint8_t> auth) {
  // Checked before the first push, so a refusal leaves out as it was and the 16-bit length written
  // below cannot truncate.
  if (auth.size() > 0xffff) return NewError("hysteria: auth longer than 65535 bytes");
  out.push_back(kProtocolVersion);
  Put64(out, sendBPS);
  Put64(out, recvBPS);
  Put16(out, uint16_t(auth.size()));
  out.insert(out.end(), auth.begin(), auth.end());
  return Ok();
}

Result<void> AppendClientRequest(std::vector<uint8_t>& out, bool udp, std::string_view host, uint16_t port) {
  if (host.size() > 0xffff) return NewError("hysteria: host longer than 65535 bytes");
  out.push_back(udp ? 1 : 0);
  Put16(out, uint16_t(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  Put16(out, port);
  return Ok();
}

void AppendServerHello(std::vector<uint8_t>& out, const ServerHello& h) {
  out.push_back(h.OK ? 1 : 0);
  Put64(out, h.SendBPS);
  Put64(out, h.RecvBPS);
  Put16(out, uint16_t(h.Message.size()));
  out.insert(out.end(), h.Message.begin(), h.Message.end());
}

void AppendServerResponse(std::vector<uint8_t>& out, const ServerResponse& r) {
  out.push_back(r.OK ? 1 : 0);
  Put32(out, r.UDPSessionID);
  Put16(out, uint16_t(r.Message.size()));
  out.insert(out.end(), r.Message.begin(), r.Message.end());
}

awaitable<Result<void>> WriteClientHello(Conn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const uint8_t> auth) {
  std::vector<uint8_t> b;
  if (auto r = AppendClientHello(b, sendBPS, recvBPS, auth); !r) co_return r.error();
  co_return co_await WriteEncoded(w, b);
}

awaitable<Result<ServerHello>> ReadServerHello(Conn& r) {
  uint8_t h[kServerHelloHeader];
  if (auto rr = co_await ReadFull(r, h); !rr) co_return rr.error();
  ServerHello out;
  // Only the value 1 accepts; 0 and 2 alike read as a refusal.
  out.OK = h[0] == 1;
  out.SendBPS = Get64(h + 1);
  out.RecvBPS = Get64(h + 9);
  // The text length sits at offset 17, behind 1 + 8 + 8 bytes, and being 16 bits wide it bounds
  // the read to 65535 bytes.
  if (auto rr = co_await ReadMessage(r, Get16(h + 17), out.Message); !rr) co_return rr.error();
  co_return out;
}

awaitable<Result<void>> WriteClientRequest(Conn& w, bool udp, std::string_view host, uint16_t port) {
  std::vector<uint8_t> b;
  if (auto r = AppendClientRequest(b, udp, host, port); !r) co_return r.error();
  co_return co_await WriteEncoded(w, b);
}

awaitable<Result<ServerResponse>> ReadServerResponse(Conn& r) {
  uint8_t h[kServerResponseHeader];
  if (auto rr = co_await ReadFull(r, h); !rr) co_return rr.error();
  ServerResponse out;
  out.OK = h[0] == 1;
  out.UDPSessionID = Get32(h + 1);
  if (auto rr = co_await ReadMessage(r, Get16(h + 5), out.Message); !rr) co_return rr.error();
  co_return out;
}

Result<size_t> Pack(const udpMessage& m, std::span<uint8_t> out) {
  if (m.Host.size() > 0xffff || m.Data.size() > 0xffff) return NewError("hysteria: UDP message too long");
  const size_t n = m.Size();
  if (out.size() < n) return ErrShortBuffer;
  uint8_t* p = out.data();
  p[0] = uint8_t(m.SessionID >> 24);
  p[1] = uint8_t(m.SessionID >> 16);
  p[2] = uint8_t(m.SessionID >> 8);
  p[3] = uint8_t(m.SessionID);
  p[4] = uint8_t(m.Host.size() >> 8);
  p[5] = uint8_t(m.Host.size());
  p += 6;
  if (!m.Host.empty()) std::memcpy(p, m.Host.data(), m.Host.size());
  p += m.Host.size();
  p[0] = uint8_t(m.Port >> 8);
  p[1] = uint8_t(m.Port);
  p[2] = uint8_t(m.MsgID >> 8);
  p[3] = uint8_t(m.MsgID);
  p[4] = m.FragID;
  p[5] = m.FragCount;
  p[6] = uint8_t(m.Data.size() >> 8);
  p[7] = uint8_t(m.Data.size());
  p += 8;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!m.Data.empty()) std::memcpy(p, m.Data.data(), m.Data.size());
  return n;
}

// Failure shows as an empty vector, which cannot be mistaken for a message, as the header alone
// takes 14 bytes.
std::vector<uint8_t> Pack(const udpMessage& m) {
  std::vector<uint8_t> out(m.Size());
  auto r = Pack(m, out);
  if (!r) out.clear();
  return out;
}

Result<udpMessage> Unpack(std::span<const uint8_t> b) {
  // Six bytes cover the session id and the host length; only once that length is known can the
  // full header be checked.
  if (b.size() < 6) return NewError("invalid message");
  udpMessage m;
  m.SessionID = Get32(b.data());
  const size_t h = Get16(b.data() + 4);
  if (b.size() < kUDPMessageHeader + h) return NewError("invalid message");
  m.Host.assign(reinterpret_cast<const char*>(b.data() + 6), h);
  const uint8_t* p = b.data() + 6 + h;
  m.Port = Get16(p);
  m.MsgID = Get16(p + 2);
  m.FragID = p[4];
  m.FragCount = p[5];
  const size_t d = Get16(p + 6);
  // Cannot wrap below zero, because the size was checked against header plus host above.
  const size_t rest = b.size() - kUDPMessageHeader - h;
  if (d != rest) return NewError("invalid data length");
  m.Data = b.subspan(kUDPMessageHeader + h, d);
  return m;
}

Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return std::vector<udpMessage>{m};
  // Keeps the subtraction below from wrapping and the division from having a zero divisor: a
  // 9-byte host at maxSize 23 leaves no room.
  if (maxSize <= kUDPMessageHeader + m.Host.size())
    return Errorf("hysteria: no room for data in a %d-byte datagram with host %s", maxSize, m.Host);
  const size_t room = maxSize - kUDPMessageHeader - m.Host.size();
  // Rounds up: 3000 bytes with room for 1177 give 4176 / 1177 = 3. The data is larger than room
  // here, so count is at least 2.
  const size_t count = (m.Data.size() + room - 1) / room;
  if (count > 255) return Errorf("hysteria: a %d-byte packet needs %d fragments, more than 255", m.Data.size(), count);
  std::vector<udpMessage> out;
  out.reserve(count);
  size_t off = 0;
  for (size_t i = 0; i < count; i++) {
    udpMessage f = m;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    const size_t n = std::min(room, m.Data.size() - off);
    f.Data = m.Data.subspan(off, n);
    off += n;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<heldMessage> defragger::Feed(heldMessage m) {
  // Returned by move, which keeps the vector's buffer in place, so Data still points into storage.
  // A plain copy would leave Data pointing into the old buffer.
  if (m.msg.FragCount <= 1) return m;
  // Comes before the id check so that a bad index cannot throw away the collection in progress.
  if (m.msg.FragID >= m.msg.FragCount) return std::nullopt;
  if (m.msg.MsgID != msgID_) {
    msgID_ = m.msg.MsgID;
    frags_.clear();
    frags_.resize(m.msg.FragCount);
    const uint8_t id = m.msg.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // The table was sized by the first fragment's count, so a later one claiming more can pass its
  // own check and still lie outside: index 3 of 5 against two slots.
  if (m.msg.FragID >= frags_.size() || frags_[m.msg.FragID]) return std::nullopt;
  const uint8_t id = m.msg.FragID;
  frags_[id] = std::move(m);
  // Each slot is counted once, so the 8-bit counter reaches at most 255, the largest table.
  count_++;
  if (count_ != frags_.size()) return std::nullopt;
  size_t total = 0;
  for (const auto& f : frags_) total += f->msg.Data.size();
  heldMessage out;
  out.storage.resize(total);
  size_t off = 0;
  for (const auto& f : frags_) {
    if (!f->msg.Data.empty()) std::memcpy(out.storage.data() + off, f->msg.Data.data(), f->msg.Data.size());
    off += f->msg.Data.size();
  }
  // Session, host and port come from the fragment that arrived last; its Data is replaced at once
  // by the joined bytes.
  out.msg = frags_[id]->msg;
  out.msg.Data = std::span<const uint8_t>(out.storage.data(), total);
  out.msg.FragID = 0;
  out.msg.FragCount = 1;
  return out;
}

}  // namespace engine::transport::hysteria::core
