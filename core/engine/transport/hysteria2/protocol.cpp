/*
 * Encodes and decodes the proxy's TCP stream headers and UDP datagrams, and settles the send rate.
 * The append functions write a whole TCP header at once, while the two readers take it in pieces
 * of whatever size arrives and keep their place between calls. On the UDP side, FragUDP splits a
 * message that is too large, PackUDP and UnpackUDP convert each piece to and from bytes, and
 * Defragger joins the pieces again. Message data is passed as views, so the buffer behind it must
 * outlive them; only Defragger copies fragments, since they arrive in separate calls.
 */
#include "core/engine/transport/hysteria2/protocol.h"

#include <charconv>
#include <cstring>

#include <sodium.h>

#include "core/engine/component/quic/wire.h"

namespace engine::transport::hysteria2 {

namespace quic = component::quic;

namespace {

size_t VarLen(uint64_t v) { return quic::VarintLen(v); }

void PutVar(std::vector<uint8_t>& out, uint64_t v) { quic::WireWriter(out).Varint(v); }

// Takes bytes of a varint from in[*i...] into buf; true with *v once it is whole.
bool TakeVarint(std::vector<uint8_t>& buf, std::span<const uint8_t> in, size_t* i, uint64_t* v) {
  while (*i < in.size()) {
    buf.push_back(in[(*i)++]);
    // The top two bits of the first byte give the varint's length: 1, 2, 4 or 8 bytes. The frame
    // type 0x401 travels as 44 01; 0x44 >> 6 is 1, so two bytes are needed.
    const size_t need = size_t(1) << (buf[0] >> 6);
    if (buf.size() == need) {
      quic::WireReader r(buf);
      r.Varint(v);
      // The buffer must be empty for the next varint, whose first byte is looked up at buf[0].
      buf.clear();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string RandomPaddingText(size_t min, size_t max) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // randombytes_uniform excludes its upper bound, hence the + 1 that makes max reachable. min must
  // not be above max, or the subtraction wraps.
  const size_t n = min + randombytes_uniform(uint32_t(max - min + 1));
  std::string s(n, 'a');
  // sizeof counts the terminating zero, so 1 is taken off to draw from the 62 letters and digits
  // only.
  for (auto& c : s) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return s;
}

std::vector<uint8_t> RandomPadding(size_t min, size_t max) {
  std::vector<uint8_t> b(min + randombytes_uniform(uint32_t(max - min + 1)));
  randombytes_buf(b.data(), b.size());
  return b;
}

Result<void> AppendTCPRequest(std::vector<uint8_t>& out, std::string_view address, std::span<const uint8_t> padding) {
  // Both lengths are checked before anything is appended, so out is unchanged on an error.
  if (address.empty() || address.size() > kMaxAddressLength) return NewError("hysteria2: invalid address length");
  if (padding.size() > kMaxPaddingLength) return NewError("hysteria2: invalid padding length");
  PutVar(out, kFrameTypeTCPRequest);
  PutVar(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  PutVar(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return Ok();
}

Result<void> AppendTCPResponse(std::vector<uint8_t>& out, bool ok, std::string_view message,
                               std::span<const uint8_t> padding) {
  // An empty message is allowed here, unlike an empty address in the request.
  if (message.size() > kMaxMessageLength) return NewError("hysteria2: invalid message length");
  if (padding.size() > kMaxPaddingLength) return NewError("hysteria2: invalid padding length");
  out.push_back(ok ? 0x00 : 0x01);
  PutVar(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  PutVar(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return Ok();
}

// Stages: 0 frame type, 1 address length, 2 address, 3 padding length, 4 padding, 5 done.
Result<bool> TCPRequestReader::Feed(std::span<const uint8_t> in) {
  // i counts within this call only, while stage_, head_ and paddingLeft_ carry over to the next.
  // Bytes of an unfinished varint are kept in head_ and count as consumed, so the caller must not
  // feed them again.
  size_t i = 0;
  uint64_t v = 0;
  while (stage_ < 5) {
    switch (stage_) {
      case 0:
        if (!TakeVarint(head_, in, &i, &v)) goto more;
        if (v != kFrameTypeTCPRequest) return Errorf("hysteria2: unexpected frame type 0x%x", v);
        stage_ = 1;
        break;
      case 1:
        if (!TakeVarint(head_, in, &i, &v)) goto more;
        if (v == 0 || v > kMaxAddressLength) return NewError("hysteria2: invalid address length");
        paddingLeft_ = v;  // the address's length, for stage 2
        stage_ = 2;
        break;
      case 2: {
        // An 11-byte address arriving as 4 and then 7 bytes takes paddingLeft_ from 11 to 7 to 0,
        // and only then does the stage change.
        const size_t n = std::min<size_t>(paddingLeft_, in.size() - i);
        address_.append(reinterpret_cast<const char*>(in.data() + i), n);
        i += n;
        paddingLeft_ -= n;
        if (paddingLeft_ > 0) goto more;
        stage_ = 3;
        break;
      }
      case 3:
        if (!TakeVarint(head_, in, &i, &v)) goto more;
        if (v > kMaxPaddingLength) return NewError("hysteria2: invalid padding length");
        paddingLeft_ = v;
        stage_ = 4;
        break;
      case 4: {
        // Padding is counted off but not stored. A padding length of 0 passes through here without
        // waiting for more input.
        const size_t n = std::min<size_t>(paddingLeft_, in.size() - i);
        i += n;
        paddingLeft_ -= n;
        if (paddingLeft_ > 0) goto more;
        stage_ = 5;
        break;
      }
    }
  }
  // Bytes of in from this index on lie after the header and are left for the caller.
  consumed_ = i;
  return true;
more:
  consumed_ = i;
  return false;
}

// Stages: 0 status, 1 message length, 2 message, 3 padding length, 4 padding, 5 done.
Result<bool> TCPResponseReader::Feed(std::span<const uint8_t> in) {
  size_t i = 0;
  uint64_t v = 0;
  while (stage_ < 5) {
    switch (stage_) {
      case 0:
        if (i == in.size()) goto more;
        // Any status byte other than 0 counts as a refusal.
        resp_.ok = in[i++] == 0x00;
        stage_ = 1;
        break;
      case 1:
        if (!TakeVarint(head_, in, &i, &v)) goto more;
        if (v > kMaxMessageLength) return NewError("hysteria2: invalid message length");
        // paddingLeft_ counts down the message first and is set again for the padding in stage 3.
        paddingLeft_ = v;
        stage_ = v ? 2 : 3;
        break;
      case 2: {
        const size_t n = std::min<size_t>(paddingLeft_, in.size() - i);
        resp_.message.append(reinterpret_cast<const char*>(in.data() + i), n);
        i += n;
        paddingLeft_ -= n;
        if (paddingLeft_ > 0) goto more;
        stage_ = 3;
        break;
      }
      case 3:
        if (!TakeVarint(head_, in, &i, &v)) goto more;
        if (v > kMaxPaddingLength) return NewError("hysteria2: invalid padding length");
        paddingLeft_ = v;
        stage_ = 4;
        break;
      case 4: {
        const size_t n = std::min<size_t>(paddingLeft_, in.size() - i);
        i += n;
        paddingLeft_ -= n;
        if (paddingLeft_ > 0) goto more;
        stage_ = 5;
        break;
      }
    }
  }
  consumed_ = i;
  return true;
more:
  consumed_ = i;
  return false;
}

// The fixed fields take 8 bytes: session 4, packet 2, fragment index 1 and count 1. With the
// 14-byte address example.com:53 the header is 8 + 1 + 14 = 23 bytes; from 64 bytes on, the
// address length itself needs a 2-byte varint.
size_t UDPMessage::HeaderSize() const { return 4 + 2 + 1 + 1 + VarLen(Addr.size()) + Addr.size(); }

Result<size_t> PackUDP(const UDPMessage& m, std::span<uint8_t> out) {
  if (m.Addr.empty() || m.Addr.size() > kMaxAddressLength) return NewError("hysteria2: invalid address length");
  const size_t n = m.Size();
  // This check is what keeps the unchecked pointer writes below inside out.
  if (out.size() < n) return ErrShortBuffer;
  uint8_t* p = out.data();
  p[0] = uint8_t(m.SessionID >> 24);
  p[1] = uint8_t(m.SessionID >> 16);
  p[2] = uint8_t(m.SessionID >> 8);
  p[3] = uint8_t(m.SessionID);
  p[4] = uint8_t(m.PacketID >> 8);
  p[5] = uint8_t(m.PacketID);
  p[6] = m.FragID;
  p[7] = m.FragCount;
  p = quic::PutVarint(p + 8, m.Addr.size());
  std::memcpy(p, m.Addr.data(), m.Addr.size());
  p += m.Addr.size();
  if (!m.Data.empty()) std::memcpy(p, m.Data.data(), m.Data.size());
  return n;
}

std::vector<uint8_t> PackUDP(const UDPMessage& m) {
  std::vector<uint8_t> out(m.Size());
  // An empty result means failure; a packed message is never empty.
  if (!PackUDP(m, out)) out.clear();
  return out;
}

Result<UDPMessage> UnpackUDP(std::span<const uint8_t> b) {
  quic::WireReader r(b);
  UDPMessage m;
  uint64_t alen = 0;
  std::span<const uint8_t> addr;
  if (!r.U32(&m.SessionID) || !r.U16(&m.PacketID) || !r.U8(&m.FragID) || !r.U8(&m.FragCount) || !r.Varint(&alen))
    return NewError("hysteria2: invalid message");
  if (alen == 0 || alen > kMaxAddressLength || !r.Bytes(size_t(alen), &addr))
    return NewError("hysteria2: invalid address length");
  if (r.Empty()) return NewError("hysteria2: empty payload");
  m.Addr.assign(addr.begin(), addr.end());
  m.Data = r.Rest();
  return m;
}

Result<std::vector<UDPMessage>> FragUDP(const UDPMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return std::vector<UDPMessage>{m};
  const size_t header = m.HeaderSize();
  if (maxSize <= header) return NewError("hysteria2: no room for data in a fragment");
  // Each fragment repeats the address and its other header fields have fixed widths, so one header
  // size holds for all. With maxSize 1200 and a 23-byte header, room is 1177, and 3000 bytes of
  // data give three fragments of 1177, 1177 and 646.
  const size_t room = maxSize - header;
  const size_t count = (m.Data.size() + room - 1) / room;
  // FragCount is a single byte on the wire.
  if (count > 255) return NewError("hysteria2: too many fragments");
  std::vector<UDPMessage> out;
  size_t off = 0;
  for (size_t i = 0; i < count; i++) {
    // The copy keeps m's PacketID, which is what Defragger groups fragments by, so the caller must
    // give packets of one session different ids.
    UDPMessage f = m;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    const size_t n = std::min(room, m.Data.size() - off);
    f.Data = m.Data.subspan(off, n);
    off += n;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<Defragger::Whole> Defragger::Feed(const UDPMessage& m) {
  // A count of 0 is treated like 1. The data is not copied here, so the result still refers to the
  // caller's buffer.
  if (m.FragCount <= 1) return Whole{m, {}};
  if (m.FragID >= m.FragCount) return std::nullopt;
  auto& q = sessions_[m.SessionID];
  Packet* p = nullptr;
  for (auto& x : q)
    if (x.id == m.PacketID) p = &x;
  if (!p) {
    q.push_back(Packet{m.PacketID, m.FragCount, 0, m.Addr, std::vector<std::vector<uint8_t>>(m.FragCount),
                       std::vector<bool>(m.FragCount)});
    // Only the newest few packet ids of a session are collected.
    while (q.size() > kPacketsPerSession) q.pop_front();
    p = &q.back();
  }
  // The count is compared first: once it matches, the FragID check above also keeps the index into
  // got in range. A repeated fragment is dropped, so have counts distinct ones.
  if (m.FragCount != p->count || p->got[m.FragID]) return std::nullopt;
  p->got[m.FragID] = true;
  p->frags[m.FragID].assign(m.Data.begin(), m.Data.end());
  if (++p->have < p->count) return std::nullopt;
  Whole w;
  // Joined by index, not arrival: fragments coming as 2, 0, 1 still give 0, 1, 2.
  for (const auto& f : p->frags) w.storage.insert(w.storage.end(), f.begin(), f.end());
  w.msg = m;
  w.msg.Addr = p->addr;
  w.msg.FragID = 0;
  w.msg.FragCount = 1;
  // Data points into w's own storage. Moving a Whole keeps that valid, but a copy's Data would
  // still refer to the original's storage.
  w.msg.Data = w.storage;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (&*it == p) {
      // Erasing ends the life of *p, so this comes after its address and fragments have been used.
      // The session's entry stays in the map, even when empty, until Forget is called.
      q.erase(it);
      break;
    }
  }
  return w;
}

size_t Defragger::Collecting(uint32_t session) const {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? 0 : it->second.size();
}

std::optional<uint64_t> NegotiatedRate(uint64_t ownUpload, std::string_view serverRx, bool ignoreClientBandwidth) {
  if (ignoreClientBandwidth || ownUpload == 0 || serverRx == "auto" || serverRx.empty()) return std::nullopt;
  uint64_t rx = 0;
  auto [end, ec] = std::from_chars(serverRx.data(), serverRx.data() + serverRx.size(), rx);
  // The whole string must be a number: "100x" or a value too large for 64 bits gives no rate. With
  // an own rate of 5000000, "2000000" gives 2000000.
  if (ec != std::errc() || end != serverRx.data() + serverRx.size()) return std::nullopt;
  const uint64_t rate = std::min(ownUpload, rx);
  if (rate == 0) return std::nullopt;
  return rate;
}

}  // namespace engine::transport::hysteria2
