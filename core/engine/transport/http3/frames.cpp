/*
 * Turns the bytes of HTTP/3 streams into checked frame events, and header lists into QPACK field
 * sections and back. FrameReader is a state machine kept across calls: Next gathers a frame
 * header, Begin judges its type against the stream kind and the phase of the response, and the
 * payload is then collected for Complete, passed on in pieces or dropped. One reader therefore
 * serves one stream, fed in order. The QPACK classes wrap nghttp3 contexts created with a table
 * capacity of 0. Protocol failures come back as errors with an H3Error detail that holds the code
 * to close with.
 */
#include "core/engine/transport/http3/frames.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>

#include "core/engine/component/quic/wire.h"

namespace engine::transport::http3 {

using component::quic::WireReader;
using component::quic::WireWriter;

std::string_view ErrorCodeName(uint64_t c) {
  switch (c) {
    case code::kNoError: return "H3_NO_ERROR";
    case code::kGeneralProtocolError: return "H3_GENERAL_PROTOCOL_ERROR";
    case code::kInternalError: return "H3_INTERNAL_ERROR";
    case code::kStreamCreationError: return "H3_STREAM_CREATION_ERROR";
    case code::kClosedCriticalStream: return "H3_CLOSED_CRITICAL_STREAM";
    case code::kFrameUnexpected: return "H3_FRAME_UNEXPECTED";
    case code::kFrameError: return "H3_FRAME_ERROR";
    case code::kExcessiveLoad: return "H3_EXCESSIVE_LOAD";
    case code::kIDError: return "H3_ID_ERROR";
    case code::kSettingsError: return "H3_SETTINGS_ERROR";
    case code::kMissingSettings: return "H3_MISSING_SETTINGS";
    case code::kRequestRejected: return "H3_REQUEST_REJECTED";
    case code::kRequestCancelled: return "H3_REQUEST_CANCELLED";
    case code::kRequestIncomplete: return "H3_REQUEST_INCOMPLETE";
    case code::kMessageError: return "H3_MESSAGE_ERROR";
    case code::kConnectError: return "H3_CONNECT_ERROR";
    case code::kVersionFallback: return "H3_VERSION_FALLBACK";
    case code::kQpackDecompressionFailed: return "QPACK_DECOMPRESSION_FAILED";
    case code::kQpackEncoderStreamError: return "QPACK_ENCODER_STREAM_ERROR";
    case code::kQpackDecoderStreamError: return "QPACK_DECODER_STREAM_ERROR";
  }
  return "unknown";
}

Error NewH3Error(uint64_t c, std::string reason) {
  std::string text = "http3: " + std::string(ErrorCodeName(c));
  // The text takes its copy of the reason here, before the next line moves the string into the
  // detail.
  if (!reason.empty()) text += ": " + reason;
  return WithDetail(std::move(text), H3Error{c, std::move(reason)});
}

void AppendFrameHeader(std::vector<uint8_t>& out, uint64_t type, uint64_t length) {
  WireWriter w(out);
  w.Varint(type);
  w.Varint(length);
}

// The payload is built in its own buffer because its length goes in front of it as a varint of
// varying size. Settings 0x01=0 and 0x07=0 give 04 04 01 00 07 00.
void AppendSettingsFrame(std::vector<uint8_t>& out, std::span<const Setting> settings) {
  std::vector<uint8_t> payload;
  WireWriter w(payload);
  for (const auto& s : settings) {
    w.Varint(s.id);
    w.Varint(s.value);
  }
  AppendFrameHeader(out, frame::kSettings, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<std::vector<Setting>> ParseSettings(std::span<const uint8_t> payload) {
  std::vector<Setting> out;
  WireReader r(payload);
  while (!r.Empty()) {
    Setting s;
    if (!r.Varint(&s.id) || !r.Varint(&s.value)) return NewH3Error(code::kFrameError, "SETTINGS cut inside a setting");
    if (s.id >= 0x02 && s.id <= 0x05)
      return NewH3Error(code::kSettingsError, Sprintf("HTTP/2 setting 0x%x", s.id));
    // Each setting is compared with all earlier ones. The cap below keeps this quadratic scan
    // small: 256 distinct settings pass and the next one is refused.
    if (std::any_of(out.begin(), out.end(), [&](const Setting& o) { return o.id == s.id; }))
      return NewH3Error(code::kSettingsError, Sprintf("setting 0x%x sent twice", s.id));
    if (out.size() >= 256) return NewH3Error(code::kExcessiveLoad, "too many settings");
    out.push_back(s);
  }
  return out;
}

bool IsHTTP2OnlyFrame(uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

namespace {
std::string FrameName(uint64_t type) {
  switch (type) {
    case frame::kData: return "DATA";
    case frame::kHeaders: return "HEADERS";
    case frame::kCancelPush: return "CANCEL_PUSH";
    case frame::kSettings: return "SETTINGS";
    case frame::kPushPromise: return "PUSH_PROMISE";
    case frame::kGoaway: return "GOAWAY";
    case frame::kMaxPushID: return "MAX_PUSH_ID";
  }
  return Sprintf("frame 0x%x", type);
}
}  // namespace

// Decides what a frame of this type does on this stream, once its header is read.
Result<void> FrameReader::Begin(uint64_t type, uint64_t length) {
  type_ = type;
  left_ = length;
  const char* where = kind_ == kControl ? "the control stream" : "a request stream";
  auto unexpected = [&] { return NewH3Error(code::kFrameUnexpected, FrameName(type) + " on " + where); };
  // This comes before the control stream's own rules, so a first frame of type 0x06 there gives
  // H3_FRAME_UNEXPECTED and not H3_MISSING_SETTINGS.
  if (IsHTTP2OnlyFrame(type)) return unexpected();
  if (kind_ == kControl) {
    // Holds for unknown types too: a frame that would later be skipped is still an error while
    // SETTINGS has not come.
    if (!settings_seen_ && type != frame::kSettings)
      return NewH3Error(code::kMissingSettings, FrameName(type) + " before SETTINGS");
    switch (type) {
      case frame::kSettings:
        if (settings_seen_) return NewH3Error(code::kFrameUnexpected, "a second SETTINGS");
        settings_seen_ = true;
        // The length is refused from the header alone, before any of the payload is buffered. The
        // HEADERS limit below works the same way.
        if (length > kMaxSettingsPayload) return NewH3Error(code::kExcessiveLoad, "SETTINGS too large");
        state_ = kPayload;
        break;
      case frame::kGoaway:
        // The payload is a single varint, which takes 1 to 8 bytes. Complete checks that it fills
        // the length exactly.
        if (length == 0 || length > 8) return NewH3Error(code::kFrameError, "GOAWAY of a wrong length");
        state_ = kPayload;
        break;
      case frame::kData:
      case frame::kHeaders:
      case frame::kPushPromise:
      case frame::kMaxPushID:  // only clients send it
        return unexpected();
      default:  // CANCEL_PUSH (we allow no push), reserved and unknown types
        state_ = kSkip;
    }
  } else {
    switch (type) {
      case frame::kHeaders:
        // The phase moves on with each complete HEADERS, not with DATA, so two HEADERS in a row
        // are a head and its trailers, and a third one fails here.
        if (phase_ == kAfterTrailers) return NewH3Error(code::kFrameUnexpected, "HEADERS after the trailers");
        if (length > kMaxHeaderSection) return NewH3Error(code::kExcessiveLoad, "header section above 64 KiB");
        state_ = kPayload;
        break;
      case frame::kData:
        if (phase_ == kBeforeHeaders) return NewH3Error(code::kFrameUnexpected, "DATA before HEADERS");
        if (phase_ == kAfterTrailers) return NewH3Error(code::kFrameUnexpected, "DATA after the trailers");
        state_ = kDataPayload;
        break;
      case frame::kPushPromise:  // we never sent MAX_PUSH_ID
        return NewH3Error(code::kIDError, "PUSH_PROMISE without MAX_PUSH_ID");
      case frame::kSettings:
      case frame::kGoaway:
      case frame::kCancelPush:
      case frame::kMaxPushID:
        return unexpected();
      // Unknown types are skipped in any phase and leave phase_ as it was.
      default:
        state_ = kSkip;
    }
  }
  // Cleared when a frame begins and not when one completes, because the event from Complete points
  // into payload_. That view holds until a later Next begins another frame, so the caller must use
  // or copy it first.
  payload_.clear();
  return Ok();
}

// Called once the whole payload is in payload_. The state goes back to kHeader first, so the
// following Next starts on a new frame.
Result<FrameReader::Event> FrameReader::Complete() {
  Event ev;
  state_ = kHeader;
  switch (type_) {
    case frame::kSettings: {
      // Parsed here only to reject a bad payload; the event carries the raw bytes, and a receiver
      // parses them again for the values.
      auto s = ParseSettings(payload_);
      if (!s) return s.error();
      ev.type = Event::kSettings;
      ev.payload = payload_;
      return ev;
    }
    case frame::kGoaway: {
      WireReader r(payload_);
      // The varint must use up the payload: 00 00 reads as ID 0 with one byte left over and is
      // refused.
      if (!r.Varint(&ev.id) || !r.Empty()) return NewH3Error(code::kFrameError, "malformed GOAWAY");
      ev.type = Event::kGoaway;
      return ev;
    }
    case frame::kHeaders:
      ev.type = Event::kHeaders;
      ev.payload = payload_;
      // Must be set before phase_ changes. The first HEADERS gives false and moves to kBody, the
      // second gives true and moves to kAfterTrailers. InterimHeaders sets the phase back after a
      // 1xx head, so that the final head is not taken for trailers.
      ev.trailers = phase_ == kBody;
      phase_ = phase_ == kBeforeHeaders ? kBody : kAfterTrailers;
      return ev;
  }
  return ev;
}

Result<FrameReader::Event> FrameReader::Next(std::span<const uint8_t>& in) {
  while (!in.empty()) {
    switch (state_) {
      case kHeader: {
        // A frame header is two varints, at most 16 bytes; the partial one waits in head_.
        const size_t take = std::min<size_t>(in.size(), 16 - head_.size());
        // Bytes held from earlier calls are no longer part of in. With 00 held and 05 plus payload
        // arriving, the header ends at offset 2, so only 2 - 1 = 1 byte is taken from in, although
        // up to 15 were copied to head_.
        const size_t had = head_.size();
        head_.insert(head_.end(), in.begin(), in.begin() + take);
        WireReader r(head_);
        uint64_t type = 0, length = 0;
        // Sixteen bytes are enough for any two varints, so a failure means that head_ is still
        // shorter and has taken all of in.
        if (!r.Varint(&type) || !r.Varint(&length)) {
          in = in.subspan(take);
          continue;
        }
        in = in.subspan(r.Offset() - had);
        head_.clear();
        if (auto b = Begin(type, length); !b) return b.error();
        // No payload byte will come to finish an empty frame, so it ends here. An empty HEADERS or
        // SETTINGS still gives its event, while an empty DATA gives none.
        if (left_ == 0) {
          if (state_ == kPayload) {
            auto ev = Complete();
            if (!ev || ev->type != Event::kNone) return ev;
          }
          state_ = kHeader;
        }
        break;
      }
      case kSkip: {
        // The minimum is taken in 64 bits, since a varint length can reach 2^62 - 1; the result
        // fits size_t because it is at most in.size().
        const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
        in = in.subspan(n);
        if ((left_ -= n) == 0) state_ = kHeader;
        break;
      }
      case kDataPayload: {
        const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
        // DATA is not buffered: a 10-byte frame arriving as 4 and 6 bytes gives two events. Each
        // points into the caller's input, which must outlive its use.
        Event ev{Event::kData, in.first(n)};
        in = in.subspan(n);
        if ((left_ -= n) == 0) state_ = kHeader;
        return ev;
      }
      case kPayload: {
        const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
        payload_.insert(payload_.end(), in.begin(), in.begin() + n);
        in = in.subspan(n);
        if ((left_ -= n) == 0) {
          auto ev = Complete();
          if (!ev || ev->type != Event::kNone) return ev;
        }
        break;
      }
    }
  }
  return Event{};
}

Result<void> FrameReader::Finish() const {
  // A partial header counts as well as a missing payload: a stream that ends after a lone type
  // byte fails.
  if (InsideFrame()) return NewH3Error(code::kFrameError, "stream ended inside a frame");
  return Ok();
}

// A constructor cannot return the failure, so enc_ staying null marks it, and Encode tests for
// that.
QpackEncoder::QpackEncoder() { nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default()); }
QpackEncoder::~QpackEncoder() {
  if (enc_) nghttp3_qpack_encoder_del(enc_);
}

Result<std::vector<uint8_t>> QpackEncoder::Encode(int64_t stream_id, std::span<const Field> fields) {
  if (!enc_) return NewH3Error(code::kInternalError, "no QPACK encoder");
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    // The entries only borrow the strings of fields, which have to stay alive until the encode
    // call returns.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  // The output comes in three parts: pbuf gets the section prefix, rbuf the field lines and ebuf
  // instructions for the QPACK encoder stream. The section is prefix first, then lines.
  int rv = nghttp3_qpack_encoder_encode(enc_, &pbuf, &rbuf, &ebuf, stream_id, nva.data(), nva.size());
  std::vector<uint8_t> out;
  if (rv == 0) {
    out.insert(out.end(), pbuf.pos, pbuf.last);
    out.insert(out.end(), rbuf.pos, rbuf.last);
  }
  // Read before the buffers are freed. Both error returns wait until after the frees, so no path
  // leaks them.
  const bool encoder_stream = nghttp3_buf_len(&ebuf) != 0;
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0) return NewH3Error(code::kInternalError, Sprintf("QPACK encoding failed: %s", nghttp3_strerror(rv)));
  // A section that depends on table instructions could not be decoded without them, so it is
  // refused and not sent alone.
  if (encoder_stream) return NewH3Error(code::kInternalError, "QPACK encoder wanted its dynamic table");
  return out;
}

QpackDecoder::QpackDecoder() { nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()); }
QpackDecoder::~QpackDecoder() {
  if (dec_) nghttp3_qpack_decoder_del(dec_);
}

Result<std::vector<Field>> QpackDecoder::Decode(int64_t stream_id, std::span<const uint8_t> section) {
  if (!dec_) return NewH3Error(code::kInternalError, "no QPACK decoder");
  // Bounds the encoded size only. The loop bounds the decoded size separately, because one byte
  // can name a whole static table entry.
  if (section.size() > kMaxHeaderSection) return NewH3Error(code::kExcessiveLoad, "header section above 64 KiB");
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, stream_id, mem) != 0)
    return NewH3Error(code::kInternalError, "out of memory");
  std::vector<Field> out;
  size_t total = 0;
  Error err;
  bool final = false;
  const uint8_t* p = section.data();
  size_t left = section.size();
  while (!final) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // The last argument says that the input is complete. A call emits at most one field, so the
    // loop goes on from where the previous call stopped.
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      err = NewH3Error(code::kQpackDecompressionFailed, nghttp3_strerror(int(n)));
      break;
    }
    p += n;
    left -= size_t(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name), value = nghttp3_rcbuf_get_buf(nv.value);
      // A ":method: GET" line counts 7 + 3 + 32 = 42 bytes though it is encoded in one. The limit
      // of 65536 admits 1560 of them (65520), and the next one fails.
      total += name.len + value.len + 32;
      if (total <= kMaxHeaderSection)
        out.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len)});
      // An emitted field comes with a reference to its name and value. They are released after the
      // copy and before the limit check, so the break there leaks nothing.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      if (total > kMaxHeaderSection) {
        err = NewH3Error(code::kExcessiveLoad, "header section above 64 KiB");
        break;
      }
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) final = true;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      err = NewH3Error(code::kQpackDecompressionFailed, "field section refers to the dynamic table");
      break;
    }
    // No input used, no field and no end means that the section stops short; without this check
    // the loop would spin forever.
    if (!final && n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      err = NewH3Error(code::kQpackDecompressionFailed, "field section cut");
      break;
    }
  }
  if (!err && left != 0) err = NewH3Error(code::kQpackDecompressionFailed, "bytes after the field section");
  // Failures inside the loop break and do not return, so the stream context is freed here on every
  // path.
  nghttp3_qpack_stream_context_del(sctx);
  if (err) return err;
  return out;
}

Result<void> QpackDecoder::ReadEncoderStream(std::span<const uint8_t> b) {
  if (!dec_) return NewH3Error(code::kInternalError, "no QPACK decoder");
  // The decoder keeps its place between calls, so an instruction may be split across reads, but
  // the bytes must be passed in stream order. The single byte 0x20 sets a capacity of 0 and is
  // accepted.
  nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(dec_, b.data(), b.size());
  if (n < 0) return NewH3Error(code::kQpackEncoderStreamError, nghttp3_strerror(int(n)));
  return Ok();
}

}  // namespace engine::transport::http3
