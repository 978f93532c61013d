/*
 * Turns the bytes of one HTTP/2 connection into hub requests and the hub's replies into bytes,
 * with nghttp2 doing the framing. Receive drives the callbacks, which gather each request in a
 * Stream; the frame that ends the request calls Respond, which runs the hub and queues the
 * response. Send then drains the queue, pulling reply bodies through ReadBody. The hub runs inside
 * Receive, so a slow request holds up every stream of the connection.
 */
#include "helper/src/service/hub/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <string_view>

namespace zup::helper {

// One request and its reply, from the first header until nghttp2 closes the stream. nghttp2 keeps
// a plain pointer to it while the body is being sent, so its address must stay fixed; the map
// holds it by unique_ptr.
struct Http2Session::Stream {
  std::string method, path;
  std::optional<std::string> content_type, origin;
  std::string body;
  size_t header_bytes = 0;
  bool body_too_large = false;
  Reply reply;
  std::string status_text, length_text;
  // Bytes of reply.body already handed to nghttp2; never more than its size.
  size_t sent = 0;
};

struct Http2Callbacks {
  static Http2Session& Self(void* p) { return *static_cast<Http2Session*>(p); }

  static Http2Session::Stream* Find(Http2Session& s, int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    // Trailers arrive as HEADERS of another category. Without this test they would replace the
    // Stream and lose the request gathered so far.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Self(p).streams_[frame->hd.stream_id] = std::make_unique<Http2Session::Stream>();
    }
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    auto& self = Self(p);
    auto* s = Find(self, frame->hd.stream_id);
    if (!s) return 0;
    // Counted as HTTP/2 counts a header list's size; over the limit the stream is reset.
    s->header_bytes += namelen + valuelen + 32;
    // An "origin" header with a 20-byte value counts 6 + 20 + 32 = 58 towards the limit. This
    // return value gives up the one stream and leaves the connection running.
    if (s->header_bytes > self.limits_.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == "content-type" && !s->content_type) {
      s->content_type = std::string(v);
    } else if (n == "origin" && !s->origin) {
      s->origin = std::string(v);
    }
    return 0;
  }

  static int DataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto& self = Self(p);
    auto* s = Find(self, id);
    if (!s || s->body_too_large) return 0;
    // With the default limit of 65536, a body of exactly that size passes, while 60000 bytes held
    // plus a chunk of 6000 does not. The memory is released and later chunks are dropped, but the
    // stream stays open so that Respond can answer 413.
    if (s->body.size() + len > self.limits_.max_body_bytes) {
      s->body_too_large = true;
      s->body.clear();
      s->body.shrink_to_fit();
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto& self = Self(p);
    // A request without a body ends on its HEADERS frame, one with a body on its last DATA frame
    // or on trailers, so both types are checked.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto* s = Find(self, frame->hd.stream_id)) self.Respond(frame->hd.stream_id, *s);
    }
    return 0;
  }

  static int StreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    Self(p).streams_.erase(id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void*) {
    auto* s = static_cast<Http2Session::Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // A 20000-byte body read with length 16384 goes out as 16384 and then 3616 bytes, the second
    // with the EOF flag. An empty body returns 0 with EOF at once.
    size_t n = std::min(length, s->reply.body.size() - s->sent);
    std::memcpy(buf, s->reply.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(Hub& hub, HttpLimits limits) : hub_(hub), limits_(limits) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Http2Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Http2Callbacks::Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Http2Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Http2Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Http2Callbacks::StreamClose);
  // The session copies the callback table, so the table can be freed right after. It also keeps
  // this object's address for the callbacks, so the object must not move.
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.max_header_bytes)},
  };
  // Only queued here; the settings leave with the first Send, which is therefore due even before a
  // request has come in.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

// Runs before the members are destroyed, so the Streams that nghttp2 points to outlive its
// session.
Http2Session::~Http2Session() { nghttp2_session_del(session_); }

bool Http2Session::Receive(const uint8_t* data, size_t size) {
  return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

bool Http2Session::Send(std::string& out) {
  for (;;) {
    const uint8_t* data;
    // Each call hands out one piece, valid only until the next call, hence the copy and the loop.
    // On a fault, out keeps the pieces appended before it.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

bool Http2Session::Alive() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

void Http2Session::Respond(int32_t id, Stream& s) {
  if (s.body_too_large) {
    s.reply = Reply{413, kTextPlainUtf8, "Request body too large"};
  } else {
    // No body read error is passed, since this point is reached only once the peer has ended the
    // stream.
    Request req{s.method, s.path, s.content_type, s.body, std::nullopt, s.origin};
    s.reply = hub_.Handle(req);
  }
  s.status_text = std::to_string(s.reply.status);
  s.length_text = std::to_string(s.reply.body.size());
  // Without the no-copy flags nghttp2 copies names and values during the submit; the casts only
  // satisfy its non-const fields. The body is not copied and is read later from s.reply.
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      nv(":status", s.status_text),
      nv("content-type", s.reply.content_type),
      nv("content-length", s.length_text),
  };
  nghttp2_session_set_stream_user_data(session_, id, &s);
  nghttp2_data_provider provider{};
  provider.read_callback = Http2Callbacks::ReadBody;
  // A reply to HEAD carries the length of its body but not the body.
  nghttp2_submit_response(session_, id, headers, std::size(headers), s.method == "HEAD" ? nullptr : &provider);
}

}  // namespace zup::helper
