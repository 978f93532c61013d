#pragma once
// HTTP/3 framing (RFC 9114): frame and stream types, error codes, SETTINGS, and a reader that
// splits a control stream or a response stream into frames as its bytes come, refusing the
// frames that do not belong there. QPACK field sections go through libnghttp3's encoder and
// decoder with the static table only (no dynamic table, nothing blocked).
//
//   FrameReader r(FrameReader::kResponse);
//   std::span<const uint8_t> in = bytes;
//   while (!in.empty()) {
//     auto ev = r.Next(in);                 // consumes from in
//     if (!ev) fail(ev.error());            // an H3Error detail with the code to close with
//     if (ev->type == FrameReader::Event::kData) body(ev->payload);
//   }

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

typedef struct nghttp3_qpack_encoder nghttp3_qpack_encoder;
typedef struct nghttp3_qpack_decoder nghttp3_qpack_decoder;

namespace engine::transport::http3 {

namespace frame {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kCancelPush = 0x03;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kPushPromise = 0x05;
inline constexpr uint64_t kGoaway = 0x07;
inline constexpr uint64_t kMaxPushID = 0x0d;
}  // namespace frame

namespace stream_type {
inline constexpr uint64_t kControl = 0x00;
inline constexpr uint64_t kPush = 0x01;
inline constexpr uint64_t kQpackEncoder = 0x02;
inline constexpr uint64_t kQpackDecoder = 0x03;
}  // namespace stream_type

namespace setting {
inline constexpr uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kQpackBlockedStreams = 0x07;
}  // namespace setting

namespace code {
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kExcessiveLoad = 0x107;
inline constexpr uint64_t kIDError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestRejected = 0x10b;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;
inline constexpr uint64_t kMessageError = 0x10e;
inline constexpr uint64_t kConnectError = 0x10f;
inline constexpr uint64_t kVersionFallback = 0x110;
inline constexpr uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr uint64_t kQpackDecoderStreamError = 0x202;
}  // namespace code

// "H3_FRAME_UNEXPECTED"; "unknown" outside the table.
std::string_view ErrorCodeName(uint64_t c);

// The detail of an HTTP/3 protocol error: the code the connection (or, for a request's own
// faults, the stream) is closed with.
struct H3Error {
  uint64_t code = 0;
  std::string reason;
};
// "http3: H3_FRAME_UNEXPECTED: DATA on the control stream".
Error NewH3Error(uint64_t code, std::string reason);

// Response heads above this many bytes (names, values and 32 per field, as RFC 9114
// section 4.2.2 counts them; also the encoded section) are refused.
inline constexpr size_t kMaxHeaderSection = 64 * 1024;
// The largest SETTINGS payload we read.
inline constexpr size_t kMaxSettingsPayload = 16 * 1024;

struct Setting {
  uint64_t id = 0, value = 0;
};

// Frame header and frame.
void AppendFrameHeader(std::vector<uint8_t>& out, uint64_t type, uint64_t length);
void AppendSettingsFrame(std::vector<uint8_t>& out, std::span<const Setting> settings);
// The settings of a SETTINGS payload: a duplicate identifier or an HTTP/2 one (0x02 to
// 0x05) is H3_SETTINGS_ERROR, a cut one H3_FRAME_ERROR.
Result<std::vector<Setting>> ParseSettings(std::span<const uint8_t> payload);
// True for the frame types that only HTTP/2 has (PRIORITY, PING, WINDOW_UPDATE, CONTINUATION).
bool IsHTTP2OnlyFrame(uint64_t type);

// Splits one stream's bytes into frames, as they come in pieces of any size.
class FrameReader {
 public:
  enum StreamKind { kControl, kResponse };
  struct Event {
    enum Type { kNone, kData, kHeaders, kSettings, kGoaway } type = kNone;
    // kData: a piece of a DATA payload (it points into the input). kHeaders: the whole field
    // section. kSettings: the payload (already checked).
    std::span<const uint8_t> payload;
    // kHeaders: the section follows the body (trailers).
    bool trailers = false;
    // kGoaway: the stream or push ID.
    uint64_t id = 0;
  };
  explicit FrameReader(StreamKind kind) : kind_(kind) {}
  // Consumes bytes from in up to the next event (kNone when in was used up without one).
  Result<Event> Next(std::span<const uint8_t>& in);
  // The stream ended: Ok unless it ended inside a frame.
  Result<void> Finish() const;
  // The last HEADERS was an interim (1xx) head: the final one is still to come.
  void InterimHeaders() { phase_ = kBeforeHeaders; }
  bool InsideFrame() const { return state_ != kHeader || !head_.empty(); }

 private:
  enum State { kHeader, kPayload, kSkip, kDataPayload };
  enum Phase { kBeforeHeaders, kBody, kAfterTrailers };
  Result<void> Begin(uint64_t type, uint64_t length);
  Result<Event> Complete();

  StreamKind kind_;
  State state_ = kHeader;
  Phase phase_ = kBeforeHeaders;
  bool settings_seen_ = false;
  uint64_t type_ = 0;
  uint64_t left_ = 0;
  std::vector<uint8_t> head_;     // bytes of a frame header not complete yet
  std::vector<uint8_t> payload_;  // a collected frame payload
};

struct Field {
  std::string name, value;  // names in lower case
};

// QPACK without a dynamic table: what we announce (capacity 0, no blocked streams).
class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;
  // The field section of a HEADERS frame (prefix and field lines), Huffman-coded where shorter.
  Result<std::vector<uint8_t>> Encode(int64_t stream_id, std::span<const Field> fields);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class QpackDecoder {
 public:
  QpackDecoder();
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;
  // One whole field section. QPACK_DECOMPRESSION_FAILED for a bad one (also one that needs a
  // dynamic table), H3_EXCESSIVE_LOAD above kMaxHeaderSection.
  Result<std::vector<Field>> Decode(int64_t stream_id, std::span<const uint8_t> section);
  // Bytes of the peer's QPACK encoder stream: with a table capacity of 0 nothing but a
  // capacity of 0 may come; anything else fails the connection.
  Result<void> ReadEncoderStream(std::span<const uint8_t> b);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
};

}  // namespace engine::transport::http3
