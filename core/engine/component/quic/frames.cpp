// Frame reading and writing.

#include "core/engine/component/quic/frames.h"

#include <cstring>

#include "core/engine/component/quic/errors.h"

namespace engine::component::quic {

namespace {
// Reads QUIC frames out of a packet payload and writes them into a caller's fixed buffer.
// ParseFrame takes the type, then the fields that type calls for, and reports a bad field through
// this helper, which puts the frame's type in the error. It does not consult FrameAllowed, so
// whether the packet type permits the frame is a separate question for the caller. On the writing
// side the methods share the cursor at_: they work out a frame's size, test it with Fits and then
// write through V, which has no bounds check of its own.
Error Malformed(uint64_t type) { return FrameError(Sprintf("malformed %s frame", FrameName(type)), type); }
}  // namespace

uint64_t AckFrame::Smallest() const {
  uint64_t lo = largest;
  // Ranges come from the largest down, so the last lo stored is the smallest. With largest 12,
  // first_range 2 and one pair (gap 1, length 2) the calls give lo 10, then 5. The walk does not
  // check the pairs again; it relies on ParseFrame having done so.
  ForEachRange([&](uint64_t s, uint64_t) { lo = s; });
  return lo;
}

std::string_view FrameName(uint64_t t) {
  // The low three bits of a STREAM type are flags, so 0x08 to 0x0f all reduce to 0x08 here.
  if ((t & ~uint64_t(7)) == frame::kStream) return "STREAM";
  switch (t) {
    case frame::kPadding: return "PADDING";
    case frame::kPing: return "PING";
    case frame::kAck:
    case frame::kAckECN: return "ACK";
    case frame::kResetStream: return "RESET_STREAM";
    case frame::kStopSending: return "STOP_SENDING";
    case frame::kCrypto: return "CRYPTO";
    case frame::kNewToken: return "NEW_TOKEN";
    case frame::kMaxData: return "MAX_DATA";
    case frame::kMaxStreamData: return "MAX_STREAM_DATA";
    case frame::kMaxStreamsBidi:
    case frame::kMaxStreamsUni: return "MAX_STREAMS";
    case frame::kDataBlocked: return "DATA_BLOCKED";
    case frame::kStreamDataBlocked: return "STREAM_DATA_BLOCKED";
    case frame::kStreamsBlockedBidi:
    case frame::kStreamsBlockedUni: return "STREAMS_BLOCKED";
    case frame::kNewConnectionID: return "NEW_CONNECTION_ID";
    case frame::kRetireConnectionID: return "RETIRE_CONNECTION_ID";
    case frame::kPathChallenge: return "PATH_CHALLENGE";
    case frame::kPathResponse: return "PATH_RESPONSE";
    case frame::kConnectionClose:
    case frame::kConnectionCloseApp: return "CONNECTION_CLOSE";
    case frame::kDatagram:
    case frame::kDatagramLen: return "DATAGRAM";
    case frame::kHandshakeDone: return "HANDSHAKE_DONE";
    default: return "unknown";
  }
}

bool AckEliciting(uint64_t t) {
  return t != frame::kPadding && t != frame::kAck && t != frame::kAckECN && t != frame::kConnectionClose &&
         t != frame::kConnectionCloseApp;
}

// Initial and Handshake packets use a list of what is permitted, 0-RTT a list of what is not. An
// unknown type therefore passes here for 0-RTT and 1-RTT, and is refused by ParseFrame's default
// case.
bool FrameAllowed(uint64_t t, PacketType p) {
  switch (p) {
    case PacketType::kInitial:
    case PacketType::kHandshake:
      return t == frame::kPadding || t == frame::kPing || t == frame::kAck || t == frame::kAckECN ||
             t == frame::kCrypto || t == frame::kConnectionClose;
    case PacketType::kZeroRTT:
      return t != frame::kAck && t != frame::kAckECN && t != frame::kCrypto && t != frame::kNewToken &&
             t != frame::kHandshakeDone && t != frame::kPathResponse && t != frame::kRetireConnectionID;
    case PacketType::kOneRTT: return true;
    default: return false;
  }
}

// After an error the reader stays wherever the failing field left it, so parsing cannot resume
// from there.
Result<Frame> ParseFrame(WireReader& r) {
  Frame f;
  const size_t start = r.Offset();
  if (!r.Varint(&f.type)) return FrameError("truncated frame type");
  // A varint can be written longer than needed: type 0x01 sent as the two bytes 0x40 0x01 moves
  // the offset by 2, while VarintLen gives 1.
  if (r.Offset() - start != VarintLen(f.type)) {
    return NewTransportError(code::kProtocolViolation, false, "frame type not minimally encoded", f.type);
  }
  const uint64_t t = f.type;
  if (f.IsStream()) {
    uint64_t len = 0;
    if (!r.Varint(&f.stream_id)) return Malformed(t);
    // Without the OFF bit the offset keeps its default of 0.
    if ((t & 0x04) && !r.Varint(&f.offset)) return Malformed(t);
    if (t & 0x02) {
      if (!r.Varint(&len) || len > r.Left()) return Malformed(t);
    } else {
      // With no length field the data takes all that is left, so no other frame can follow in the
      // packet.
      len = r.Left();
    }
    // The stream's last byte must still have an offset that a varint can hold. The sum cannot wrap
    // in 64 bits, as offset is below 2^62 and len is at most the bytes left.
    if (f.offset + len > kMaxVarint) return Malformed(t);
    r.Bytes(size_t(len), &f.data);
    f.fin = t & 0x01;
    return f;
  }
  switch (t) {
    case frame::kPadding:
      while (!r.Empty() && r.Rest()[0] == 0) r.Skip(1);
      return f;
    case frame::kPing:
    case frame::kHandshakeDone:
      return f;
    case frame::kAck:
    case frame::kAckECN: {
      AckFrame& a = f.ack;
      if (!r.Varint(&a.largest) || !r.Varint(&a.delay) || !r.Varint(&a.range_count) || !r.Varint(&a.first_range) ||
          a.first_range > a.largest) {
        return Malformed(t);
      }
      // Remembers where the pairs begin, so that their extent can be measured once the loop has
      // walked over them.
      const auto pairs = r.Rest();
      uint64_t lo = a.largest - a.first_range;
      // range_count is the peer's number, but a pass reads at least two bytes or fails, so the
      // packet's size bounds the loop.
      for (uint64_t i = 0; i < a.range_count; i++) {
        uint64_t gap = 0, len = 0;
        if (!r.Varint(&gap) || !r.Varint(&len)) return Malformed(t);
        // A gap of 0 stands for one missing packet, hence the 2: with lo 10 and gap 0 the next
        // range ends at 8 and packet 9 is unacknowledged. This test and the one on len keep the
        // subtractions from going below zero, here and later in ForEachRange.
        if (lo < gap + 2) return Malformed(t);
        const uint64_t hi = lo - gap - 2;
        if (len > hi) return Malformed(t);
        lo = hi - len;
      }
      // Must be cut before the ECN counts are read, since those would otherwise be counted as
      // range bytes.
      a.ranges = pairs.first(pairs.size() - r.Left());
      if (t == frame::kAckECN) {
        a.ecn = true;
        if (!r.Varint(&a.ect0) || !r.Varint(&a.ect1) || !r.Varint(&a.ce)) return Malformed(t);
      }
      return f;
    }
    case frame::kResetStream:
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.error_code) || !r.Varint(&f.offset)) return Malformed(t);
      return f;
    case frame::kStopSending:
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.error_code)) return Malformed(t);
      return f;
    case frame::kCrypto: {
      uint64_t len = 0;
      if (!r.Varint(&f.offset) || !r.Varint(&len) || len > r.Left() || f.offset + len > kMaxVarint) return Malformed(t);
      r.Bytes(size_t(len), &f.data);
      return f;
    }
    case frame::kNewToken: {
      uint64_t len = 0;
      // A token of length zero is malformed; NewToken refuses to write one as well.
      if (!r.Varint(&len) || len == 0 || len > r.Left()) return Malformed(t);
      r.Bytes(size_t(len), &f.data);
      return f;
    }
    case frame::kMaxData:
    case frame::kDataBlocked:
      if (!r.Varint(&f.offset)) return Malformed(t);
      return f;
    case frame::kMaxStreamsBidi:
    case frame::kMaxStreamsUni:
    case frame::kStreamsBlockedBidi:
    case frame::kStreamsBlockedUni:
      // The limit itself, 2^60, is accepted. Stream IDs have 62 bits and two of them give the
      // stream's kind, so no more streams can be numbered.
      if (!r.Varint(&f.offset) || f.offset > kMaxStreams) return Malformed(t);
      return f;
    case frame::kMaxStreamData:
    case frame::kStreamDataBlocked:
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.offset)) return Malformed(t);
      return f;
    case frame::kNewConnectionID: {
      uint8_t len = 0;
      std::span<const uint8_t> cid, token;
      // A frame may not retire IDs beyond its own sequence number. The ID's length is a plain
      // byte, not a varint, and must be from 1 to kMaxConnectionIDLen.
      if (!r.Varint(&f.offset) || !r.Varint(&f.extra) || f.extra > f.offset || !r.U8(&len) || len == 0 ||
          len > kMaxConnectionIDLen || !r.Bytes(len, &cid) || !r.Bytes(16, &token)) {
        return Malformed(t);
      }
      f.cid = ConnectionID(cid);
      std::memcpy(f.reset_token.data(), token.data(), 16);
      return f;
    }
    case frame::kRetireConnectionID:
      if (!r.Varint(&f.offset)) return Malformed(t);
      return f;
    case frame::kPathChallenge:
    case frame::kPathResponse:
      if (!r.Bytes(8, &f.data)) return Malformed(t);
      return f;
    case frame::kConnectionClose:
    case frame::kConnectionCloseApp: {
      uint64_t len = 0;
      // The frame type field exists in the transport form alone; for an application close extra
      // stays 0.
      if (!r.Varint(&f.error_code) || (t == frame::kConnectionClose && !r.Varint(&f.extra)) || !r.Varint(&len) ||
          len > r.Left()) {
        return Malformed(t);
      }
      r.Bytes(size_t(len), &f.data);
      return f;
    }
    case frame::kDatagram:
      r.Bytes(r.Left(), &f.data);
      return f;
    case frame::kDatagramLen: {
      uint64_t len = 0;
      if (!r.Varint(&len) || len > r.Left()) return Malformed(t);
      r.Bytes(size_t(len), &f.data);
      return f;
    }
    default:
      // An unknown frame has no known length, so it cannot be skipped to reach the next one.
      return FrameError(Sprintf("unknown frame type 0x%x", t), t);
  }
}

// ---- writing ---------------------------------------------------------------------------------

bool FrameWriter::TypeValue(uint64_t type, uint64_t v) {
  // Both sizes are tested together, so a failure leaves no type without its value.
  if (!Fits(VarintLen(type) + VarintLen(v))) return false;
  V(type);
  V(v);
  return true;
}

bool FrameWriter::Padding(size_t n) {
  if (!Fits(n)) return false;
  // PADDING is type 0x00 with no fields, so n zero bytes are n frames; ParseFrame reads such a run
  // back as one.
  std::memset(p_ + at_, 0, n);
  at_ += n;
  return true;
}

bool FrameWriter::Ping() {
  if (!Fits(1)) return false;
  // Types below 0x40 are their own one-byte varint, so the byte can be stored directly.
  p_[at_++] = uint8_t(frame::kPing);
  return true;
}

// Works in two passes: the first counts the ranges that fit, the second writes them, because the
// count goes ahead of the pairs. The delay is written as given, so any scaling must already be
// done.
bool FrameWriter::Ack(std::span<const std::pair<uint64_t, uint64_t>> ranges, uint64_t delay, size_t* written) {
  if (ranges.empty()) return false;
  const uint64_t largest = ranges[0].second;
  const uint64_t first = ranges[0].second - ranges[0].first;
  // The count is at most 2 bytes here (ranges beyond 16383 are not sent).
  size_t need = 1 + VarintLen(largest) + VarintLen(delay) + 2 + VarintLen(first);
  if (!Fits(need)) return false;
  size_t count = 0;
  uint64_t lo = ranges[0].first;
  for (size_t i = 1; i < ranges.size() && count < 16383; i++) {
    // For [10,12] then [5,7] the gap is 10 - 7 - 2 = 1 and the length 2. Adjacent or overlapping
    // ranges would make this wrap.
    const uint64_t gap = lo - ranges[i].second - 2;
    const uint64_t len = ranges[i].second - ranges[i].first;
    const size_t n = VarintLen(gap) + VarintLen(len);
    if (!Fits(need + n)) break;
    need += n;
    count++;
    lo = ranges[i].first;
  }
  V(frame::kAck);
  V(largest);
  V(delay);
  V(count);
  V(first);
  lo = ranges[0].first;
  // Repeats the first pass's arithmetic from the same starting lo, so the bytes match what was
  // added to need.
  for (size_t i = 1; i <= count; i++) {
    V(lo - ranges[i].second - 2);
    V(ranges[i].second - ranges[i].first);
    lo = ranges[i].first;
  }
  // The first range is not part of count, hence the 1. On a false return written is left
  // untouched.
  if (written) *written = count + 1;
  return true;
}

bool FrameWriter::ResetStream(uint64_t id, uint64_t c, uint64_t final_size) {
  if (!Fits(1 + VarintLen(id) + VarintLen(c) + VarintLen(final_size))) return false;
  V(frame::kResetStream);
  V(id);
  V(c);
  V(final_size);
  return true;
}

bool FrameWriter::StopSending(uint64_t id, uint64_t c) {
  if (!Fits(1 + VarintLen(id) + VarintLen(c))) return false;
  V(frame::kStopSending);
  V(id);
  V(c);
  return true;
}

size_t FrameWriter::Crypto(uint64_t offset, std::span<const uint8_t> data) {
  const size_t head = 1 + VarintLen(offset);
  if (!Fits(head + 2)) return 0;
  size_t n = std::min(data.size(), Room() - head - VarintLen(data.size()));
  n = std::min(n, Room() - head - VarintLen(n));
  // A result of 0 means nothing was written if there was data; for empty data it also follows a
  // written, empty frame.
  if (n == 0 && !data.empty()) return 0;
  V(frame::kCrypto);
  V(offset);
  V(n);
  if (n) std::memcpy(p_ + at_, data.data(), n);
  at_ += n;
  return n;
}

bool FrameWriter::NewToken(std::span<const uint8_t> token) {
  if (token.empty() || !Fits(1 + VarintLen(token.size()) + token.size())) return false;
  V(frame::kNewToken);
  V(token.size());
  std::memcpy(p_ + at_, token.data(), token.size());
  at_ += token.size();
  return true;
}

// Moves the cursor past the header alone, though it checks room for the n bytes too. The caller
// has to copy them in and then call Advance(n), or the next frame overwrites them.
size_t FrameWriter::StreamHeader(uint64_t id, uint64_t offset, size_t n, bool fin, bool last) {
  uint64_t type = frame::kStream;
  size_t head = 1 + VarintLen(id);
  if (offset) {
    type |= 0x04;
    head += VarintLen(offset);
  }
  if (!last) {
    type |= 0x02;
    head += VarintLen(n);
  }
  if (fin) type |= 0x01;
  if (!Fits(head + n)) return 0;
  V(type);
  V(id);
  if (offset) V(offset);
  if (!last) V(n);
  return head;
}

ptrdiff_t FrameWriter::Stream(uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin, bool last) {
  size_t head = 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0);
  if (!Fits(head + (last ? 0 : 1) + (data.empty() ? 0 : 1))) return -1;
  size_t room = Room() - head;
  size_t n = data.size();
  if (last) {
    n = std::min(n, room);
  } else {
    // The length field's own size depends on n, so n is settled in two steps. With 100 bytes of
    // data and room 64, the first gives 64 - 2 = 62; the second allows 64 - 1 = 63, so n stays 62.
    n = std::min(n, room - VarintLen(std::min(n, room)));
    n = std::min(n, room - VarintLen(n));
  }
  if (n == 0 && !data.empty()) return -1;
  const bool all = n == data.size();
  if (StreamHeader(id, offset, n, fin && all, last && all) == 0) return -1;
  if (n) std::memcpy(p_ + at_, data.data(), n);
  at_ += n;
  return ptrdiff_t(n);
}

bool FrameWriter::MaxStreamData(uint64_t id, uint64_t v) {
  if (!Fits(1 + VarintLen(id) + VarintLen(v))) return false;
  V(frame::kMaxStreamData);
  V(id);
  V(v);
  return true;
}

bool FrameWriter::StreamDataBlocked(uint64_t id, uint64_t v) {
  if (!Fits(1 + VarintLen(id) + VarintLen(v))) return false;
  V(frame::kStreamDataBlocked);
  V(id);
  V(v);
  return true;
}

bool FrameWriter::NewConnectionID(uint64_t seq, uint64_t retire_prior_to, const ConnectionID& cid,
                                  std::span<const uint8_t, 16> token) {
  // The 1 after the two numbers is the ID's length byte, and 16 is the reset token, which has no
  // length prefix.
  if (!Fits(1 + VarintLen(seq) + VarintLen(retire_prior_to) + 1 + cid.len + 16)) return false;
  V(frame::kNewConnectionID);
  V(seq);
  V(retire_prior_to);
  p_[at_++] = cid.len;
  std::memcpy(p_ + at_, cid.bytes.data(), cid.len);
  at_ += cid.len;
  std::memcpy(p_ + at_, token.data(), 16);
  at_ += 16;
  return true;
}

bool FrameWriter::PathChallenge(std::span<const uint8_t, 8> data) {
  if (!Fits(9)) return false;
  p_[at_++] = uint8_t(frame::kPathChallenge);
  std::memcpy(p_ + at_, data.data(), 8);
  at_ += 8;
  return true;
}

bool FrameWriter::PathResponse(std::span<const uint8_t, 8> data) {
  if (!Fits(9)) return false;
  p_[at_++] = uint8_t(frame::kPathResponse);
  std::memcpy(p_ + at_, data.data(), 8);
  at_ += 8;
  return true;
}

bool FrameWriter::ConnectionClose(bool application, uint64_t c, uint64_t frame_type, std::string_view reason) {
  size_t head = 1 + VarintLen(c) + (application ? 0 : VarintLen(frame_type));
  if (!Fits(head + 1)) return false;
  const size_t room = Room() - head;
  // Keeps back one byte for the reason's length, or two when more than 64 remain. Room 64 allows
  // 63 bytes, the largest one-byte length; 16383 is the largest that two bytes can hold.
  const size_t n = std::min({reason.size(), room - (room > 64 ? 2 : 1), size_t(16383)});
  V(application ? frame::kConnectionCloseApp : frame::kConnectionClose);
  V(c);
  if (!application) V(frame_type);
  V(n);
  if (n) std::memcpy(p_ + at_, reason.data(), n);
  at_ += n;
  return true;
}

bool FrameWriter::HandshakeDone() {
  if (!Fits(1)) return false;
  p_[at_++] = uint8_t(frame::kHandshakeDone);
  return true;
}

bool FrameWriter::Datagram(std::span<const uint8_t> data) {
  // The payload is never split: the whole frame fits or nothing is written. An empty payload is
  // valid and gives two bytes, type and a zero length.
  if (!Fits(1 + VarintLen(data.size()) + data.size())) return false;
  V(frame::kDatagramLen);
  V(data.size());
  if (!data.empty()) std::memcpy(p_ + at_, data.data(), data.size());
  at_ += data.size();
  return true;
}

}  // namespace engine::component::quic
