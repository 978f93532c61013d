// The HTTP/1.1 round tripper: one request at a time per connection, streamed request bodies
// in chunks, responses streamed as they arrive (by length, in chunks, or to the close), and
// connections kept for the next request once both bodies are done.

#include <algorithm>
#include <charconv>
#include <deque>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/transport.h"

namespace engine::transport::xhttp {

namespace {

// RoundTrip takes a connection from the idle pool or dials one, writes the request, parses the
// response head and returns a body that reads straight from that connection. A streamed upload is
// sent by PumpChunks in a spawned task, so the response can be read while the upload still runs.
// The connection record is shared by the reader, the pump and the cancellation callback, which
// mark it broken when it cannot be reused. It returns to the pool only from the body's Finish, so
// a caller must read a body to its end before closing it if the connection is to be kept.
constexpr size_t kMaxHead = 64 * 1024;

struct h1Conn {
  ConnPtr c;
  std::vector<uint8_t> buf = std::vector<uint8_t>(16 * 1024);
  // Unread bytes lie in [off, len). They stay with the connection between head, body and next
  // request, so bytes read ahead are not lost.
  size_t off = 0, len = 0;
  // Once set, PutIdle closes the connection instead of pooling it.
  bool broken = false;
  SteadyTime idleSince{};

  // Buffered bytes, refilling once when empty.
  awaitable<Result<size_t>> Fill() {
    // Returns the count without consuming anything; the caller advances off by what it takes.
    if (off < len) co_return len - off;
    off = len = 0;
    Result<size_t> n = co_await c->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) co_return n.error();
    len = *n;
    co_return len;
  }
  // One line without its CRLF.
  awaitable<Result<std::string>> Line() {
    std::string out;
    // A line may span several reads: "HTTP/1.1 2" followed by "00 OK\r\n" is joined in out before
    // it is returned.
    for (;;) {
      Result<size_t> n = co_await Fill();
      if (!n) co_return n.error();
      auto* b = buf.data() + off;
      auto* e = buf.data() + len;
      auto* nl = std::find(b, e, uint8_t('\n'));
      out.append(reinterpret_cast<const char*>(b), nl - b);
      off += (nl - b);
      if (nl != e) {
        off++;
        // Stripped from the joined text, so a CR and LF that arrive in separate reads are still
        // handled.
        if (!out.empty() && out.back() == '\r') out.pop_back();
        co_return out;
      }
      // Tested after each piece without a newline, so an endless line holds at most the limit plus
      // one buffer.
      if (out.size() > kMaxHead) co_return NewError("xhttp: response head too large");
    }
  }
  awaitable<Result<void>> WriteAll(std::span<const uint8_t> b) {
    Result<size_t> n = co_await c->Write(b);
    if (!n) co_return n.error();
    co_return Ok();
  }
};
using h1ConnPtr = std::shared_ptr<h1Conn>;

class h1RoundTripper;

// A response body; when it ended cleanly and the upload is done, the connection goes back
// to the idle pool.
class h1Body final : public ReadCloser {
 public:
  enum class Framing { kLength, kChunked, kClose };
  h1Body(std::weak_ptr<h1RoundTripper> owner, h1ConnPtr c, Framing f, int64_t length,
         std::shared_ptr<bool> uploadDone)
      : owner_(std::move(owner)), c_(std::move(c)), framing_(f), left_(length), uploadDone_(std::move(uploadDone)) {}
  ~h1Body() override {
    // A body dropped before its end leaves unread bytes on the wire, so its connection cannot
    // serve another request.
    if (!done_ && c_) (void)c_->c->Close();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  Result<void> Close() override;
  void Abort() {
    if (c_ && !done_) {
      c_->broken = true;
      (void)c_->c->Close();
    }
  }

 private:
  void Finish();
  // Weak, so an unread body does not keep the round tripper alive; if it is gone, Finish closes
  // the connection.
  std::weak_ptr<h1RoundTripper> owner_;
  h1ConnPtr c_;
  Framing framing_;
  // Bytes left in the whole body for kLength, or in the current chunk for kChunked, where 0 means
  // a size line is due. Unused for kClose.
  int64_t left_;
  // chunkEnd_ is set from the first chunk on: the CRLF after a chunk's data must then be consumed
  // before the next size line.
  bool done_ = false, closed_ = false, chunkEnd_ = false;
  std::shared_ptr<bool> uploadDone_;
};

class h1RoundTripper final : public RoundTripper,
                             public common::httputils::TransportCloser,
                             public std::enable_shared_from_this<h1RoundTripper> {
 public:
  h1RoundTripper(DialRawFunc dialRaw, WrapTLSFunc wrapTLS) : dialRaw_(std::move(dialRaw)), wrapTLS_(std::move(wrapTLS)) {}
  awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                        std::shared_ptr<ReadCloser> upload) override;
  // Closes the pooled connections only. Those in use are closed when their body finishes, because
  // PutIdle checks closed_.
  void Close() override {
    closed_ = true;
    for (auto& c : idle_) (void)c->c->Close();
    idle_.clear();
  }
  void PutIdle(h1ConnPtr c) {
    if (closed_ || c->broken) {
      (void)c->c->Close();
      return;
    }
    c->idleSince = SteadyClock::now();
    idle_.push_back(std::move(c));
  }

 private:
  awaitable<Result<h1ConnPtr>> GetConn(Context ctx) {
    auto now = SteadyClock::now();
    // Connections are pushed in order of idleSince, so the back is the freshest. If it is too old,
    // so are the rest, and the loop closes them all before dialling.
    while (!idle_.empty()) {
      h1ConnPtr c = idle_.back();
      idle_.pop_back();
      if (now - c->idleSince < kTransportIdleTimeout) co_return c;
      (void)c->c->Close();
    }
    Result<ConnPtr> raw = co_await dialRaw_(ctx);
    if (!raw) co_return raw.error();
    ConnPtr c = *raw;
    if (wrapTLS_) {
      Result<ConnPtr> w = co_await wrapTLS_(ctx, c, false);
      if (!w) {
        (void)c->Close();
        co_return w.error();
      }
      c = *w;
    }
    auto hc = std::make_shared<h1Conn>();
    hc->c = c;
    co_return hc;
  }

  DialRawFunc dialRaw_;
  WrapTLSFunc wrapTLS_;
  std::vector<h1ConnPtr> idle_;
  bool closed_ = false;
};

void h1Body::Finish() {
  done_ = true;
  // Close may have run while a Read was suspended; it has then already dealt with the connection.
  if (!c_) return;
  auto c = std::exchange(c_, nullptr);
  auto owner = owner_.lock();
  if (owner && *uploadDone_ && !closed_) {
    owner->PutIdle(c);
  } else {
    (void)c->c->Close();
  }
}

awaitable<Result<size_t>> h1Body::Read(std::span<uint8_t> b) {
  if (closed_) co_return ErrClosedPipe;
  if (done_) co_return ErrEOF;
  if (b.empty()) co_return size_t{0};
  // The local copy keeps the connection alive if Close clears c_ during one of the awaits below.
  h1ConnPtr c = c_;
  if (framing_ == Framing::kChunked && left_ == 0) {
    if (chunkEnd_) {
      Result<std::string> crlf = co_await c->Line();
      if (!crlf) co_return crlf.error();
    }
    Result<std::string> size = co_await c->Line();
    if (!size) co_return size.error();
    std::string_view s = *size;
    // Drops chunk extensions: "1a;x=y" becomes "1a", a chunk of 26 bytes.
    s = s.substr(0, s.find(';'));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 16);
    if (ec != std::errc() || s.empty()) {
      c->broken = true;
      co_return NewError("xhttp: bad chunk size in response");
    }
    if (n == 0) {
      // The trailers are discarded but must be read, or the next response on this connection would
      // start in the middle of them.
      for (;;) {  // trailer fields up to the empty line
        Result<std::string> t = co_await c->Line();
        if (!t) co_return t.error();
        if (t->empty()) break;
      }
      Finish();
      co_return ErrEOF;
    }
    left_ = static_cast<int64_t>(n);
    chunkEnd_ = true;
  }
  // Reached for an empty body, such as "Content-Length: 0": the connection is released by the
  // first Read, not by RoundTrip.
  if (framing_ == Framing::kLength && left_ == 0) {
    Finish();
    co_return ErrEOF;
  }
  Result<size_t> avail = co_await c->Fill();
  if (!avail) {
    // With no length and no chunks, the peer's close is the normal end of the body. Under the
    // other framings it means a truncated body, reported below as ErrUnexpectedEOF.
    if (framing_ == Framing::kClose && avail.error() == ErrEOF) {
      c->broken = true;
      Finish();
      co_return ErrEOF;
    }
    c->broken = true;
    if (avail.error() == ErrEOF) co_return ErrUnexpectedEOF;
    co_return avail.error();
  }
  size_t n = std::min(b.size(), *avail);
  // Keeps bytes past the chunk or body in the buffer: with 5 left and 8 buffered, 5 are copied and
  // 3 stay for the next Line or Fill.
  if (framing_ != Framing::kClose) n = std::min<size_t>(n, static_cast<size_t>(left_));
  std::copy_n(c->buf.data() + c->off, n, b.data());
  c->off += n;
  if (framing_ != Framing::kClose) left_ -= static_cast<int64_t>(n);
  // Releases the connection along with the last bytes. A chunked body needs one more Read, which
  // consumes the closing zero chunk.
  if (framing_ == Framing::kLength && left_ == 0) Finish();
  co_return n;
}

Result<void> h1Body::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (!done_) Abort();
  done_ = true;
  c_ = nullptr;
  return Ok();
}

// A response body with the registration that closes its connection when the request's
// context ends.
struct heldBody final : ReadCloser {
  std::shared_ptr<h1Body> b;
  std::shared_ptr<Registration> r;
  awaitable<Result<size_t>> Read(std::span<uint8_t> p) override {
    // Keeps the body alive through the await even if this holder is released meanwhile.
    auto bb = b;
    Result<size_t> n = co_await bb->Read(p);
    co_return n;
  }
  Result<void> Close() override {
    // Without this, a context ending later could close a connection that already serves another
    // request.
    r->Stop();
    return b->Close();
  }
};

// Sends the streamed upload in chunks; the connection is broken when it fails.
awaitable<void> PumpChunks(std::shared_ptr<ReadCloser> upload, h1ConnPtr c, std::shared_ptr<bool> done) {
  // Data is read in at offset kHead, leaving room for the size line before it and CRLF after it,
  // so each chunk goes out in one write.
  std::vector<uint8_t> buf(32 * 1024 + 16);
  constexpr size_t kHead = 10;  // room for the hex size and CRLF
  for (;;) {
    Result<size_t> n = co_await upload->Read(std::span<uint8_t>(buf.data() + kHead, buf.size() - kHead - 2));
    if (!n) {
      if (n.error() == ErrEOF) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        Result<void> w = co_await c->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLast.data()), kLast.size()));
        // Set only after the last chunk is written, since Finish takes it as leave to reuse the
        // connection.
        if (w) {
          *done = true;
          co_return;
        }
      }
      // No last chunk is sent after a failed upload; closing the connection lets the server see
      // that the body is incomplete.
      c->broken = true;
      (void)c->c->Close();
      co_return;
    }
    // A chunk of size zero would end the body early.
    if (*n == 0) continue;
    char hex[16];
    auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), *n, 16);
    size_t hl = static_cast<size_t>(end - hex);
    // Right-aligns the size against the data. For 300 bytes the hex is "12c", so hl is 3 and start
    // is 5: digits at 5 to 7, CRLF at 8 and 9, data from 10, and 307 bytes are written.
    size_t start = kHead - hl - 2;
    std::copy_n(hex, hl, buf.data() + start);
    buf[kHead - 2] = '\r';
    buf[kHead - 1] = '\n';
    buf[kHead + *n] = '\r';
    buf[kHead + *n + 1] = '\n';
    Result<void> w = co_await c->WriteAll(std::span<const uint8_t>(buf.data() + start, kHead - start + *n + 2));
    if (!w) {
      c->broken = true;
      (void)upload->Close();
      co_return;
    }
  }
}

awaitable<Result<Response>> h1RoundTripper::RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                                      std::shared_ptr<ReadCloser> upload) {
  // Keeps the round tripper alive while this coroutine is suspended.
  auto self = shared_from_this();
  if (self->closed_) co_return ErrNetClosing;
  Result<h1ConnPtr> got = co_await self->GetConn(ctx);
  if (!got) co_return got.error();
  h1ConnPtr c = *got;
  if (req->got_conn) req->got_conn(c->c->LocalAddr(), c->c->RemoteAddr());
  if (ctx.Done()) {
    (void)c->c->Close();
    co_return ctx.Err();
  }
  // Cancelling the request closes its connection.
  Registration reg = ctx.AfterFunc([weak = std::weak_ptr<h1Conn>(c)] {
    // The weak pointer lets the connection be freed before the context ends.
    if (auto c = weak.lock()) {
      c->broken = true;
      (void)c->c->Close();
    }
  });

  std::string target = req->url.String();
  size_t skip = req->url.scheme.size() + 3 + req->url.host.size();
  target = target.size() > skip ? target.substr(skip) : "/";
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  std::string head = req->method + " " + target + " HTTP/1.1\r\nHost: " + (req->host.empty() ? req->url.host : req->host) + "\r\n";
  for (const auto& [name, value] : req->header.fields()) {
    if (name.empty()) continue;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // These would clash with the Host and body framing fields that this function writes itself.
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
    head += name + ": " + value + "\r\n";
  }
  auto uploadDone = std::make_shared<bool>(upload == nullptr);
  if (upload) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!req->body.empty() || req->method == "POST" || req->method == "PUT") {
    // An empty POST or PUT still states a length of 0, while a GET without a body gets no length
    // field.
    head += "Content-Length: " + std::to_string(req->body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!upload) head += req->body;
  Result<void> w = co_await c->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!w) {
    (void)c->c->Close();
    co_return w.error();
  }
  // Started before the response is read, as the server may answer while the upload is still
  // running.
  if (upload) Spawn(PumpChunks(upload, c, uploadDone));

  Response resp;
  for (;;) {
    Result<std::string> status = co_await c->Line();
    if (!status) {
      (void)c->c->Close();
      // Cancellation closes the connection, which surfaces here as a read error; the context's own
      // error is returned instead.
      if (ctx.Done()) co_return ctx.Err();
      co_return status.error();
    }
    // "HTTP/1.1 200 OK"
    std::string_view s = *status;
    // 12 characters reach just past the code in "HTTP/1.1 200", so a missing reason phrase is
    // accepted.
    if (s.size() < 12 || s.substr(0, 5) != "HTTP/") {
      (void)c->c->Close();
      co_return NewError("xhttp: malformed HTTP response");
    }
    int code = 0;
    auto [p, ec] = std::from_chars(s.data() + 9, s.data() + 12, code);
    if (ec != std::errc() || code < 100) {
      (void)c->c->Close();
      co_return NewError("xhttp: malformed HTTP response");
    }
    Header h;
    size_t total = 0;
    for (;;) {
      Result<std::string> line = co_await c->Line();
      if (!line) {
        (void)c->c->Close();
        co_return line.error();
      }
      if (line->empty()) break;
      total += line->size();
      // Bounds the header lines together, where Line bounds only one; the count restarts after an
      // interim answer.
      if (total > kMaxHead) {
        (void)c->c->Close();
        co_return NewError("xhttp: response head too large");
      }
      size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      std::string value = line->substr(colon + 1);
      size_t a = value.find_first_not_of(" \t");
      size_t b = value.find_last_not_of(" \t");
      value = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
      h.Add(line->substr(0, colon), std::move(value));
    }
    if (code >= 100 && code < 200) continue;  // interim answers
    resp.status = code;
    resp.header = std::move(h);
    break;
  }
  h1Body::Framing framing = h1Body::Framing::kClose;
  int64_t length = 0;
  std::string te = resp.header.Get("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Chunked wins over Content-Length when both are present.
  if (te.find("chunked") != std::string::npos) {
    framing = h1Body::Framing::kChunked;
  } else if (resp.header.Has("Content-Length")) {
    std::string cl = resp.header.Get("Content-Length");
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || length < 0) {
      (void)c->c->Close();
      co_return NewError("xhttp: bad Content-Length in response");
    }
    framing = h1Body::Framing::kLength;
  } else if (resp.status == 204 || resp.status == 304 || req->method == "HEAD") {
    // length is still 0, so the first Read reports the end instead of waiting for the peer to
    // close.
    framing = h1Body::Framing::kLength;
  }
  if (framing == h1Body::Framing::kClose) c->broken = true;
  auto body = std::make_shared<h1Body>(self, c, framing, length, uploadDone);
  // The registration lives as long as the response body.
  auto holder = std::make_shared<Registration>(std::move(reg));
  auto hb = std::make_shared<heldBody>();
  hb->b = body;
  hb->r = holder;
  resp.body = hb;
  co_return resp;
}

}  // namespace

// A null wrapTLS leaves the dialled connection as it is. The object must be owned by a shared_ptr
// because RoundTrip calls shared_from_this.
RoundTripperPtr NewH1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS) {
  return std::make_shared<h1RoundTripper>(std::move(dialRaw), std::move(wrapTLS));
}

}  // namespace engine::transport::xhttp
