#pragma once
// QUIC frames: one parser that checks every field against RFC 9000's bounds (a malformed
// frame is a FRAME_ENCODING_ERROR, a frame the packet type does not allow a
// PROTOCOL_VIOLATION) and writers into a packet's room. Parsed frames point into the
// decrypted packet; nothing is copied.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/quic/wire.h"

namespace engine::component::quic {

namespace frame {
inline constexpr uint64_t kPadding = 0x00;
inline constexpr uint64_t kPing = 0x01;
inline constexpr uint64_t kAck = 0x02;
inline constexpr uint64_t kAckECN = 0x03;
inline constexpr uint64_t kResetStream = 0x04;
inline constexpr uint64_t kStopSending = 0x05;
inline constexpr uint64_t kCrypto = 0x06;
inline constexpr uint64_t kNewToken = 0x07;
inline constexpr uint64_t kStream = 0x08;  // to 0x0f: OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr uint64_t kMaxData = 0x10;
inline constexpr uint64_t kMaxStreamData = 0x11;
inline constexpr uint64_t kMaxStreamsBidi = 0x12;
inline constexpr uint64_t kMaxStreamsUni = 0x13;
inline constexpr uint64_t kDataBlocked = 0x14;
inline constexpr uint64_t kStreamDataBlocked = 0x15;
inline constexpr uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr uint64_t kStreamsBlockedUni = 0x17;
inline constexpr uint64_t kNewConnectionID = 0x18;
inline constexpr uint64_t kRetireConnectionID = 0x19;
inline constexpr uint64_t kPathChallenge = 0x1a;
inline constexpr uint64_t kPathResponse = 0x1b;
inline constexpr uint64_t kConnectionClose = 0x1c;
inline constexpr uint64_t kConnectionCloseApp = 0x1d;
inline constexpr uint64_t kHandshakeDone = 0x1e;
inline constexpr uint64_t kDatagram = 0x30;     // running to the packet's end
inline constexpr uint64_t kDatagramLen = 0x31;  // with a length
}  // namespace frame

inline constexpr uint64_t kMaxStreams = uint64_t(1) << 60;

struct AckFrame {
  uint64_t largest = 0;
  uint64_t delay = 0;  // still scaled by the peer's ack_delay_exponent
  uint64_t first_range = 0;
  uint64_t range_count = 0;
  std::span<const uint8_t> ranges;  // the Gap/Range pairs, checked by the parser
  bool ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  // Calls f(smallest, largest) for each acknowledged range, from the largest down.
  template <class F>
  void ForEachRange(F&& f) const {
    uint64_t hi = largest, lo = largest - first_range;
    f(lo, hi);
    WireReader r(ranges);
    for (uint64_t i = 0; i < range_count; i++) {
      uint64_t gap = 0, len = 0;
      r.Varint(&gap);
      r.Varint(&len);
      hi = lo - gap - 2;
      lo = hi - len;
      f(lo, hi);
    }
  }
  uint64_t Smallest() const;
};

struct Frame {
  uint64_t type = 0;
  AckFrame ack;
  // STREAM, RESET_STREAM, STOP_SENDING, MAX_STREAM_DATA, STREAM_DATA_BLOCKED
  uint64_t stream_id = 0;
  // STREAM and CRYPTO: offset; RESET_STREAM: final size; MAX_*, *_BLOCKED: the value;
  // NEW_CONNECTION_ID and RETIRE_CONNECTION_ID: the sequence number
  uint64_t offset = 0;
  // RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE: the error code
  uint64_t error_code = 0;
  // CONNECTION_CLOSE: the frame type; NEW_CONNECTION_ID: retire prior to
  uint64_t extra = 0;
  bool fin = false;
  // STREAM and CRYPTO data, NEW_TOKEN's token, CONNECTION_CLOSE's reason, PATH_* data,
  // DATAGRAM's payload
  std::span<const uint8_t> data;
  ConnectionID cid;
  std::array<uint8_t, 16> reset_token{};
  bool IsStream() const { return (type & ~uint64_t(7)) == frame::kStream; }
};

// Reads one frame. PADDING runs are read as one frame.
Result<Frame> ParseFrame(WireReader& r);
// Whether a frame of this type may come in a packet of this type.
bool FrameAllowed(uint64_t type, PacketType packet);
// Frames other than ACK, PADDING and CONNECTION_CLOSE ask for an acknowledgement.
bool AckEliciting(uint64_t type);
std::string_view FrameName(uint64_t type);

// A packet payload being filled. Each Put checks the room first and writes nothing when the
// frame does not fit (false).
class FrameWriter {
 public:
  FrameWriter(uint8_t* p, size_t room) : p_(p), room_(room) {}
  size_t Size() const { return at_; }
  size_t Room() const { return room_ - at_; }
  uint8_t* Data() { return p_; }

  bool Padding(size_t n);
  bool Ping();
  // ranges: acknowledged [smallest, largest] pairs from the largest down, disjoint and not
  // adjacent. Takes as many ranges as fit; false when not even the first does.
  bool Ack(std::span<const std::pair<uint64_t, uint64_t>> ranges, uint64_t delay, size_t* ranges_written = nullptr);
  bool ResetStream(uint64_t id, uint64_t code, uint64_t final_size);
  bool StopSending(uint64_t id, uint64_t code);
  // Writes as much of data as fits (at least one byte unless data is empty); the count.
  size_t Crypto(uint64_t offset, std::span<const uint8_t> data);
  bool NewToken(std::span<const uint8_t> token);
  // A STREAM frame with an explicit length (or, with last, running to the packet's end);
  // writes as much of data as fits, the count, or -1 when not even the header fits. A FIN
  // is written only when all of data went.
  ptrdiff_t Stream(uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin, bool last = false);
  // The STREAM header for n bytes that the caller copies in right after (no length field
  // when last): the header's size, or 0 when it does not fit with n bytes.
  size_t StreamHeader(uint64_t id, uint64_t offset, size_t n, bool fin, bool last);
  void Advance(size_t n) { at_ += n; }
  bool MaxData(uint64_t v) { return TypeValue(frame::kMaxData, v); }
  bool MaxStreamData(uint64_t id, uint64_t v);
  bool MaxStreams(bool bidi, uint64_t v) { return TypeValue(bidi ? frame::kMaxStreamsBidi : frame::kMaxStreamsUni, v); }
  bool DataBlocked(uint64_t v) { return TypeValue(frame::kDataBlocked, v); }
  bool StreamDataBlocked(uint64_t id, uint64_t v);
  bool StreamsBlocked(bool bidi, uint64_t v) {
    return TypeValue(bidi ? frame::kStreamsBlockedBidi : frame::kStreamsBlockedUni, v);
  }
  bool NewConnectionID(uint64_t seq, uint64_t retire_prior_to, const ConnectionID& cid,
                       std::span<const uint8_t, 16> reset_token);
  bool RetireConnectionID(uint64_t seq) { return TypeValue(frame::kRetireConnectionID, seq); }
  bool PathChallenge(std::span<const uint8_t, 8> data);
  bool PathResponse(std::span<const uint8_t, 8> data);
  // A transport close (with the offending frame type) or an application close; the reason
  // is cut to what fits.
  bool ConnectionClose(bool application, uint64_t code, uint64_t frame_type, std::string_view reason);
  bool HandshakeDone();
  // A DATAGRAM frame with its length; false when it does not fit whole.
  bool Datagram(std::span<const uint8_t> data);

 private:
  bool TypeValue(uint64_t type, uint64_t v);
  bool Fits(size_t n) const { return n <= room_ - at_; }
  void V(uint64_t v) { at_ = size_t(PutVarint(p_ + at_, v) - p_); }
  uint8_t* p_;
  size_t room_;
  size_t at_ = 0;
};

}  // namespace engine::component::quic
