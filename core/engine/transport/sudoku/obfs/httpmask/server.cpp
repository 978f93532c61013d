/*
 * Accepts connections, picks out HTTP requests that carry tunnel traffic, and turns them into
 * plain byte streams; other traffic is handed back with the bytes already read put in front.
 * HandleConn reads one request head, routes it by mode, header and path, and passes it to the
 * websocket, stream or poll handlers. A tunnel is either one long request with a body each way, or
 * a session: an authorize request creates a token, numbered uploads push bytes in, and downloads
 * pull bytes out. Sessions live in sessions_, each holding one end of an in-memory pipe whose
 * other end is returned as the tunnel. Methods suspend at each co_await, so they look the session
 * up again afterwards instead of trusting an earlier lookup.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/transport/sudoku/obfs/httpmask/text.h"

namespace engine::transport::sudoku::httpmask {

using namespace text;

namespace base64 = common::encoding::base64;
using common::net::BufReader;
using common::net::deadline::WaitAny;

namespace {

// One absolute deadline set at the start of HandleConn, covering both the first four bytes and the
// whole header, so a slow sender cannot extend it by trickling bytes.
constexpr Duration kHeadTimeout = std::chrono::seconds(15);
constexpr size_t kMaxLine = 4096;
constexpr size_t kPullChunk = 32768;
constexpr Duration kUploadWriteTimeout = std::chrono::seconds(30);
constexpr Duration kMinReapDelay = std::chrono::milliseconds(50);

constexpr std::string_view kAllowedBasePaths[] = {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report",
                                                 "/feed/update",   "/v2/events", "/v1/telemetry", "/session",
                                                 "/stream",        "/ws"};

// One shared error object, so that the push handlers can tell a gap from other failures with Is: a
// gap leaves the session alive, other write errors end it.
const Error& ErrUploadSequenceGap() {
  static const Error e = NewError("upload sequence gap");
  return e;
}

// Matches the whole path exactly, after the root has been stripped: "/session" passes, "/session/"
// and "/session/x" do not.
bool isAllowedBasePath(std::string_view p) {
  return std::find(std::begin(kAllowedBasePaths), std::end(kAllowedBasePaths), p) != std::end(kAllowedBasePaths);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "";
}

// One line up to and including LF, at most the reader's buffer long. On failure nothing is
// consumed, so the line's bytes stay buffered for a replay.
awaitable<Result<std::span<const uint8_t>>> peekLine(BufReader* r) {
  for (size_t want = 1;;) {
    auto have = r->BufferedBytes();
    auto nl = std::find(have.begin(), have.end(), uint8_t('\n'));
    if (nl != have.end()) co_return have.first(size_t(nl - have.begin()) + 1);
    if (have.size() >= r->Size()) co_return common::net::ErrBufferFull;
    // Asking for one byte more than is buffered forces the reader to fetch from the connection:
    // with "GET" buffered, Peek(4) waits for a fourth byte. The span taken before is stale after
    // that, so the loop fetches and scans it afresh.
    want = have.size() + 1;
    auto p = co_await r->Peek(want);
    if (!p) co_return p.error();
  }
}

std::string_view chopLine(std::span<const uint8_t> line) {
  std::string_view s(reinterpret_cast<const char*>(line.data()), line.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---- request bodies ----

class lengthBody final : public bodyReader {
 public:
  lengthBody(std::shared_ptr<BufReader> r, int64_t n) : r_(std::move(r)), left_(n) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (left_ <= 0) co_return ErrEOF;
    // Trims the caller's buffer so that bytes after the body are not taken: with 10 bytes left and
    // a 16384-byte buffer, at most 10 are requested.
    if (b.size() > size_t(left_)) b = b.first(size_t(left_));
    auto n = co_await r_->Read(b);
    // The connection ended while bytes were still owed, so a plain end of stream is turned into an
    // error; otherwise readBody would accept a truncated upload as complete.
    if (!n) co_return Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
    left_ -= int64_t(*n);
    co_return *n;
  }

 private:
  std::shared_ptr<BufReader> r_;
  int64_t left_;
};

// Body with neither a length nor chunked framing: it runs until the connection's read side ends,
// and that end of stream is the normal end of the body.
class eofBody final : public bodyReader {
 public:
  explicit eofBody(std::shared_ptr<BufReader> r) : r_(std::move(r)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await r_->Read(b); }

 private:
  std::shared_ptr<BufReader> r_;
};

class chunkedBody final : public bodyReader {
 public:
  explicit chunkedBody(std::shared_ptr<BufReader> r) : r_(std::move(r)) {}
  // Decodes chunked framing as a small state machine: left_ is what remains of the current chunk,
  // needCRLF_ says the line ending after its data is still due. The first failure or the end of
  // the body is kept in err_ and returned by later calls, so the reader is not touched again.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (err_) co_return err_;
    while (left_ == 0) {
      // The line ending after a chunk is read lazily, on the next call, so that the chunk's last
      // data bytes are delivered without waiting for more input.
      if (needCRLF_) {
        auto l = co_await line();
        if (!l) co_return fail(l.error());
        if (!l->empty()) co_return fail(NewError("http chunk: missing CRLF after data"));
        needCRLF_ = false;
      }
      auto l = co_await line();
      if (!l) co_return fail(l.error());
      std::string_view size = *l;
      // Chunk extensions are cut off before parsing: "1a;name=x" gives "1a", which is 26 bytes.
      if (auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
      size = common::utils::TrimSpace(size);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      // The whole field must be hexadecimal digits, so "1a zz" is refused, and sizes above 2^40
      // are refused as well.
      if (size.empty() || ec != std::errc() || p != size.data() + size.size() || n > (uint64_t(1) << 40))
        co_return fail(NewError("http chunk: invalid size line"));
      // A zero size ends the body. Trailer lines after it are read and dropped up to the blank
      // line, and only then is the end reported.
      if (n == 0) {
        for (;;) {
          auto t = co_await line();
          if (!t) co_return fail(t.error());
          if (t->empty()) co_return fail(ErrEOF);
        }
      }
      left_ = n;
      needCRLF_ = true;
    }
    if (b.size() > left_) b = b.first(size_t(left_));
    auto n = co_await r_->Read(b);
    if (!n) co_return fail(Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error());
    left_ -= *n;
    co_return *n;
  }

 private:
  Error fail(Error e) {
    err_ = e;
    return e;
  }
  // Reads one line and strips its ending. A connection that ends here ends inside the framing, so
  // end of stream becomes an unexpected end.
  awaitable<Result<std::string>> line() {
    auto l = co_await peekLine(r_.get());
    if (!l) co_return Is(l.error(), ErrEOF) ? ErrUnexpectedEOF : l.error();
    // The text is copied out before Discard, because the peeked span points into the reader's own
    // buffer.
    std::string out(chopLine(*l));
    (void)co_await r_->Discard(l->size());
    co_return out;
  }
  std::shared_ptr<BufReader> r_;
  uint64_t left_ = 0;
  bool needCRLF_ = false;
  Error err_;
};

// Reads up to max bytes of a body; *over is set when more follow.
awaitable<Result<std::vector<uint8_t>>> readBody(bodyReader* r, size_t max, bool* over) {
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    auto n = co_await r->Read(std::span<uint8_t>(buf, sizeof buf));
    if (!n) {
      if (Is(n.error(), ErrEOF)) co_return out;
      co_return n.error();
    }
    // With max at 10, 8 bytes held and 5 just read, 2 are kept and *over is set.
    if (out.size() + *n > max) {
      out.insert(out.end(), buf, buf + (max - out.size()));
      if (over) *over = true;
      co_return out;
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// Appends one chunk: size in hexadecimal, CRLF, data, CRLF. 26 bytes of data are preceded by "1a".
// Callers must not pass empty data, because a zero size would end the client's stream.
void appendChunk(std::vector<uint8_t>* out, std::span<const uint8_t> data) {
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  out->insert(out->end(), size, end);
  out->push_back('\r');
  out->push_back('\n');
  out->insert(out->end(), data.begin(), data.end());
  out->push_back('\r');
  out->push_back('\n');
}

// The connection of a single-request stream: the request body upstream, the chunked
// response downstream.
class bodyConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  bodyConn(ConnPtr raw, std::unique_ptr<bodyReader> r) : WrapperConn(std::move(raw)), reader_(std::move(r)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await reader_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (finished_) co_return ErrClosedPipe;
    // An empty write must send nothing: as a chunk it would read as the end of the response.
    if (b.empty()) co_return size_t{0};
    frame_.clear();
    // Size line, data and line ending go out as one buffer in one write. frame_ is a member so
    // that its capacity is reused by later writes.
    appendChunk(&frame_, b);
    auto w = co_await c_->Write(frame_);
    if (!w) co_return w.error();
    co_return b.size();
  }
  // The first call marks the stream finished, so that later writes fail, and sends the terminator
  // in the background. A later call goes straight to the connection's own half-close, where lack
  // of support counts as success.
  Result<void> CloseWrite() override {
    Result<void> first = Ok();
    if (!finished_) {
      finished_ = true;
      // Written without waiting: the terminating chunk and the blank line are tiny and the
      // half-close follows them on the same stream.
      auto raw = c_;
      // The connection is passed by value, so the spawned task holds its own reference and can
      // finish even after this bodyConn is gone.
      Spawn([](ConnPtr c) -> awaitable<void> {
        static constexpr std::string_view kEnd = "0\r\n\r\n";
        (void)co_await c->Write(Bytes(kEnd));
        (void)tryCloseWrite(c.get());
      }(raw));
      return first;
    }
    auto r = c_->CloseWrite();
    if (!r && Is(r.error(), ErrUnsupported)) return Ok();
    return r;
  }
  Result<void> CloseRead() override { return tryCloseRead(c_.get()); }
  Result<void> Close() override { return c_->Close(); }
  // The wrapped connection cannot stand in for this one in either direction: reads must go through
  // the body decoder and writes need chunk framing.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::unique_ptr<bodyReader> reader_;
  std::vector<uint8_t> frame_;
  bool finished_ = false;
};

// Takes 16 random bytes, which encode to 22 characters that can stand in a query string without
// escaping. A failed random source is an error, not a weaker token.
Result<std::string> newSessionToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return NewError("random source failed");
  return base64::RawURLEncoding.EncodeToString(std::span<const uint8_t>(b, sizeof b));
}

}  // namespace

// ---- sessions ----

struct sessionPullLease {
  Signal cancel = std::make_shared<Event>();
  Signal done = std::make_shared<Event>();
  ConnPtr rawConn;
  bool stopped = false;
  // Safe to repeat, since a takeover and a session close may both call it. Closing the client
  // connection also breaks off a write in progress, which the cancel signal alone would not.
  void stop() {
    if (stopped) return;
    stopped = true;
    cancel->Fire();
    if (rawConn) (void)rawConn->Close();
  }
};

// State of one session, held by shared pointer so that a suspended handler can finish with it
// after it has left the table. Being in sessions_ is what makes it live.
struct tunnelSession {
  ConnPtr conn;
  SteadyTime lastActive;
  // Each direction closes on its own: the uplink by a client's fin request, the downlink when the
  // pipe reports its end. The session is removed once both are set.
  bool uplinkClosed = false;
  bool downlinkClosed = false;
  Signal closed = std::make_shared<Event>();
  // Held across the pipe write, so that concurrent uploads cannot interleave their bytes or
  // advance nextUploadSeq out of turn.
  AsyncMutex uploadMu;
  uint64_t nextUploadSeq = 1;
  std::shared_ptr<sessionPullLease> pull;
  // Downlink bytes taken from the pipe but not yet written to a client. They outlive the download
  // that read them, so the next one can send them first.
  std::vector<uint8_t> pendingDownlink;
};

// ---- connections and answers ----

awaitable<Result<size_t>> preBufferedConn::Read(std::span<uint8_t> b) {
  // Recorded bytes are served before the connection is read again. One call returns from one
  // source or the other, so a read at the boundary may be short.
  if (off_ < recorded_->size()) {
    size_t n = std::min(b.size(), recorded_->size() - off_);
    std::memcpy(b.data(), recorded_->data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await c_->Read(b);
}

ConnPtr newPreBufferedConn(ConnPtr c, std::vector<uint8_t> b) {
  return std::make_shared<preBufferedConn>(std::move(c), std::move(b), false);
}
ConnPtr newRejectedPreBufferedConn(ConnPtr c, std::vector<uint8_t> b) {
  return std::make_shared<preBufferedConn>(std::move(c), std::move(b), true);
}
// True only for connections built by newRejectedPreBufferedConn. It lets the caller tell a refused
// tunnel request from traffic that was simply something else; a null pointer gives false.
bool IsHTTPMaskRejected(const Conn* c) {
  const auto* p = dynamic_cast<const preBufferedConn*>(c);
  return p && p->IsHTTPMaskRejected();
}

// An empty text falls back to the reason phrase. Trailing line breaks are removed before the
// length is counted, so Content-Length matches the body sent.
std::string simpleHTTPResponse(int status, std::string_view text) {
  std::string body(text.empty() ? ReasonPhrase(status) : text);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The body is made of lines: "token=...", then "ed=..." if the early handshake produced a payload,
// then "cap=upload-seq", which announces that uploads are numbered.
std::string tokenHTTPResponse(std::string_view token, std::span<const uint8_t> earlyPayload) {
  std::string body = "token=" + std::string(token);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  if (!earlyPayload.empty()) body += "\ned=" + base64::RawURLEncoding.EncodeToString(earlyPayload);
  body += "\ncap=upload-seq";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
         "no-cache\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string_view kTunnelResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nCache-Control: "
    "no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
const std::string_view kSessionPullResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nTrailer: "
    "X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n\r\n";

// Reads a request head line by line, keeping the exact bytes. consumed holds the lines taken and
// buffered what the reader had fetched beyond them, so the two joined reproduce the input, on
// failure too.
awaitable<readHeaderResult> readHTTPHeader(BufReader* r) {
  readHeaderResult out;
  httpRequestHeader h;
  bool first = true;
  for (;;) {
    auto line = co_await peekLine(r);
    if (!line) {
      out.err = line.error();
      break;
    }
    // Checked before the line is taken, so an oversized line is still in the reader and ends up in
    // buffered for the replay.
    if (out.consumed.size() + line->size() > kMaxHeaderBytes) {
      out.err = NewError("http header too large");
      break;
    }
    out.consumed.insert(out.consumed.end(), line->begin(), line->end());
    const std::string text(chopLine(*line));
    (void)co_await r->Discard(line->size());
    if (first) {
      first = false;
      std::vector<std::string_view> parts;
      std::string_view rest = text;
      // Splits at the first two spaces and leaves the rest whole. "GET /x HTTP/1.1" gives three
      // parts; a line with a single space gives two and is refused.
      while (parts.size() < 2) {
        const size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) break;
        parts.push_back(rest.substr(0, sp));
        rest = rest.substr(sp + 1);
      }
      parts.push_back(rest);
      if (parts.size() != 3) {
        out.err = NewError("invalid request line");
        break;
      }
      h.method = std::string(parts[0]);
      h.target = std::string(parts[1]);
      h.proto = std::string(parts[2]);
      continue;
    }
    if (text.empty()) {
      out.header = std::move(h);
      break;
    }
    const size_t colon = text.find(':');
    // Lines without a colon are skipped, not treated as errors. Names are lowercased, so lookups
    // must use lowercase, and for a repeated header the first value stands.
    if (colon == std::string::npos) continue;
    std::string name = Lower(Trim(std::string_view(text).substr(0, colon)));
    if (name.empty() || h.headers.count(name)) continue;
    h.headers.emplace(std::move(name), Trim(std::string_view(text).substr(colon + 1)));
  }
  auto rest = r->BufferedBytes();
  out.buffered.assign(rest.begin(), rest.end());
  co_return out;
}

// Chooses how the body is delimited: chunked encoding wins over Content-Length, and with neither
// the body runs to the end of the connection. The caller passes a connection that already has the
// bytes read past the header in front.
Result<std::unique_ptr<bodyReader>> newRequestBodyReader(ConnPtr c, const std::map<std::string, std::string>& headers) {
  auto r = std::make_shared<BufReader>(std::move(c), 32768);
  if (auto te = headers.find("transfer-encoding");
      te != headers.end() && Lower(te->second).find("chunked") != std::string::npos)
    return std::unique_ptr<bodyReader>(std::make_unique<chunkedBody>(r));
  if (auto cl = headers.find("content-length"); cl != headers.end() && !Trim(cl->second).empty()) {
    const std::string v = Trim(cl->second);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The full value must be a non-negative decimal number: "12a", "-1" and values beyond 64 bits
    // are refused. Zero is valid and gives an empty body.
    if (ec != std::errc() || p != v.data() + v.size() || n < 0) return NewError("invalid content-length");
    return std::unique_ptr<bodyReader>(std::make_unique<lengthBody>(r, n));
  }
  return std::unique_ptr<bodyReader>(std::make_unique<eofBody>(r));
}

// Sequence numbers start at 1, matching the initial nextUploadSeq, so 0 is refused along with
// missing, partial or overflowing numbers.
Result<uint64_t> parseUploadSequence(const QueryValues& q) {
  const std::string v = Trim(queryGet(q, "seq"));
  if (v.empty()) return NewError("missing upload sequence");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return NewError("invalid upload sequence");
  return n;
}

// ---- the front door ----

TunnelServer::TunnelServer(TunnelServerSettings s)
    : mode_(normalizeTunnelMode(s.mode)),
      pathRoot_(normalizePathRoot(s.pathRoot)),
      passThroughOnReject_(s.passThroughOnReject),
      auth_(newTunnelAuth(s.authKey, s.authSkew)),
      pullReadTimeout_(s.pullReadTimeout > Duration::zero() ? s.pullReadTimeout : std::chrono::seconds(10)),
      sessionTTL_(s.sessionTTL > Duration::zero() ? s.sessionTTL : std::chrono::seconds(120)),
      earlyHandshake_(std::move(s.earlyHandshake)),
      clock_(s.clock ? s.clock : &SystemClock()),
      maxSessions_(s.maxSessions ? s.maxSessions : kMaxSessions) {}

// The server must be owned by a shared_ptr, because its coroutines call shared_from_this to stay
// alive while suspended.
TunnelServerPtr NewTunnelServer(TunnelServerSettings s) { return std::make_shared<TunnelServer>(std::move(s)); }

// Classifies one connection. The outcome tells the caller what to do: consumed means it was
// answered or failed here, pass-through returns it with its bytes replayed, and tunnel returns a
// stream to serve.
awaitable<HandleResult> TunnelServer::HandleConn(ConnPtr c) {
  if (!c) co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, NewError("nil conn")};
  auto self = shared_from_this();
  (void)c->SetReadDeadline(SteadyClock::now() + kHeadTimeout);
  std::vector<uint8_t> prefix(4);
  size_t got = 0;
  while (got < 4) {
    auto n = co_await c->Read(std::span<uint8_t>(prefix.data() + got, 4 - got));
    if (!n) {
      (void)c->SetReadDeadline(kNoDeadline);
      // Nothing arrived, so there is nothing to replay and the error is returned. With one to
      // three bytes the connection is passed on, as another protocol may make sense of them.
      if (got == 0) co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, n.error()};
      prefix.resize(got);
      co_return HandleResult{HandleOutcome::OutcomePassThrough, newPreBufferedConn(c, std::move(prefix)), Error()};
    }
    got += *n;
  }
  if (!LooksLikeHTTPRequestStart(prefix)) {
    (void)c->SetReadDeadline(kNoDeadline);
    co_return HandleResult{HandleOutcome::OutcomePassThrough, newPreBufferedConn(c, std::move(prefix)), Error()};
  }
  BufReader r(newPreBufferedConn(c, prefix), BufReader::kDefaultSize);
  readHeaderResult h = co_await readHTTPHeader(&r);
  (void)c->SetReadDeadline(kNoDeadline);
  std::vector<uint8_t> replay = h.consumed;
  replay.insert(replay.end(), h.buffered.begin(), h.buffered.end());
  // Every byte read goes back in front of what follows; the prefix passed through the
  // reader, so it leads the replay unless the reader lost it.
  if (!h.header) {
    if (replay.size() < 4 || !std::equal(prefix.begin(), prefix.end(), replay.begin()))
      replay.insert(replay.begin(), prefix.begin(), prefix.end());
    co_return HandleResult{HandleOutcome::OutcomePassThrough, newPreBufferedConn(c, std::move(replay)), Error()};
  }
  Route route;
  route.raw = c;
  route.head = std::move(*h.header);
  route.consumed = std::move(h.consumed);
  route.buffered = std::move(h.buffered);
  const auto& hd = route.head.headers;
  auto header = [&](const char* name) -> std::string {
    auto it = hd.find(name);
    return it == hd.end() ? std::string() : it->second;
  };
  std::string word;
  // A websocket upgrade takes precedence over the tunnel header. Both the Upgrade and the
  // Connection header must agree, compared without regard to case.
  if (Lower(header("upgrade")).find("websocket") != std::string::npos &&
      Lower(header("connection")).find("upgrade") != std::string::npos) {
    word = "ws";
  } else {
    word = Lower(Trim(header("x-sudoku-tunnel")));
  }
  // An ordinary HTTP request without a tunnel marker is passed on unmarked, so IsHTTPMaskRejected
  // stays false for it.
  if (word.empty())
    co_return HandleResult{HandleOutcome::OutcomePassThrough, newPreBufferedConn(c, std::move(replay)), Error()};
  if (word == "ws") {
    if (mode_ == "ws" || mode_ == "auto") co_return co_await handleWS(std::move(route));
    co_return co_await rejectOrReply(route, 404, "not found");
  }
  const bool serves = (word == "poll" && (mode_ == "poll" || mode_ == "auto")) ||
                      (word == "stream" && (mode_ == "stream" || mode_ == "auto"));
  if (!serves) co_return co_await rejectOrReply(route, 404, "not found");

  // The request target, its root stripped, must be one of the base paths.
  std::string_view target = route.head.target;
  if (target.empty() || (target.front() != '/' && target.find("://") == std::string_view::npos))
    co_return co_await rejectOrReply(route, 400, "bad request");
  // Absolute form, as sent through a proxy: the path and query are taken out of the full URL. In
  // the usual form "/session?token=x" splits at the first question mark into "/session" and
  // "token=x".
  if (target.front() != '/') {
    auto u = parseTunnelURL(target);
    if (!u) co_return co_await rejectOrReply(route, 400, "bad request");
    route.path = u->path.empty() ? "/" : u->path;
    route.query = parseQuery(u->rawQuery);
  } else {
    const size_t q = target.find('?');
    route.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) route.query = parseQuery(target.substr(q + 1));
  }
  auto [stripped, ok] = stripPathRoot(pathRoot_, route.path);
  if (!ok || !isAllowedBasePath(stripped)) co_return co_await rejectOrReply(route, 404, "not found");
  route.path = stripped;
  route.token = queryGet(route.query, "token");
  route.close = queryGet(route.query, "close") == "1";
  route.fin = queryGet(route.query, "fin") == "1";
  route.method = route.head.method;
  for (char& ch : route.method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (word == "poll") co_return co_await handlePoll(std::move(route));
  co_return co_await handleStream(std::move(route));
}

awaitable<HandleResult> TunnelServer::reply(ConnPtr raw, int status, std::string_view text) {
  const std::string resp = simpleHTTPResponse(status, text);
  (void)co_await raw->Write(Bytes(resp));
  (void)raw->Close();
  co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, Error()};
}

// Refuses a request in one of two ways. With pass-through on, the connection goes back untouched
// and marked as rejected, so whatever answers next sees the full request; otherwise a short error
// reply is sent and the connection closed.
awaitable<HandleResult> TunnelServer::rejectOrReply(const Route& r, int status, std::string_view text) {
  if (passThroughOnReject_) {
    std::vector<uint8_t> replay = r.consumed;
    replay.insert(replay.end(), r.buffered.begin(), r.buffered.end());
    co_return HandleResult{HandleOutcome::OutcomePassThrough, newRejectedPreBufferedConn(r.raw, std::move(replay)),
                           Error()};
  }
  co_return co_await reply(r.raw, status, text);
}

// close ends the session at once and wins over fin, which ends only the uplink. The answer is 200
// even for an unknown token, so repeating the request does no harm.
awaitable<HandleResult> TunnelServer::controlRequest(Route r) {
  if (r.close) {
    sessionClose(r.token);
  } else {
    sessionHalfClose(r.token, true);
  }
  co_return co_await reply(r.raw, 200, "OK");
}

// Routes stream mode. A POST without a token, or to a path other than the upload path, becomes a
// single-request tunnel; with a token on the upload path it is a session upload or a close
// request. GET creates a session or downloads from one.
awaitable<HandleResult> TunnelServer::handleStream(Route r) {
  const bool upload = r.path == "/api/v1/upload";
  if (r.method == "POST" && (r.token.empty() || !upload)) co_return co_await singleRequestStream(std::move(r));
  if (r.method == "POST" && upload) {
    if (r.close || r.fin) co_return co_await controlRequest(std::move(r));
    // Unknown tokens must be caught here when pass-through is on: streamPush answers them itself
    // with 403, and by then the request can no longer be replayed.
    if (passThroughOnReject_ && !sessionHas(r.token)) co_return co_await rejectOrReply(r, 404, "not found");
    auto seq = parseUploadSequence(r.query);
    if (!seq) co_return co_await rejectOrReply(r, 400, "bad request");
    co_return co_await streamPush(std::move(r), *seq);
  }
  if (r.method == "GET" && r.token.empty()) {
    if (r.path != "/session") co_return co_await rejectOrReply(r, 400, "bad request");
    auto early = parseEarlyDataQuery(r.query);
    if (!early) co_return co_await rejectOrReply(r, 400, "bad request");
    co_return co_await sessionAuthorize(std::move(r), std::move(*early));
  }
  if (r.method == "GET" && r.path == "/stream") {
    if (!passThroughOnReject_ || sessionHas(r.token)) co_return co_await sessionPull(r.raw, r.token, false);
    co_return co_await rejectOrReply(r, 404, "not found");
  }
  co_return co_await rejectOrReply(r, 400, "bad request");
}

// Same layout as stream mode, but there is no single-request form: a POST needs a token, and
// uploads and downloads carry base64 lines instead of raw bytes.
awaitable<HandleResult> TunnelServer::handlePoll(Route r) {
  if (r.method == "GET" && r.token.empty() && r.path == "/session") {
    auto early = parseEarlyDataQuery(r.query);
    if (!early) co_return co_await rejectOrReply(r, 400, "bad request");
    co_return co_await sessionAuthorize(std::move(r), std::move(*early));
  }
  if (r.method == "GET" && r.path == "/stream") {
    if (!passThroughOnReject_ || sessionHas(r.token)) co_return co_await sessionPull(r.raw, r.token, true);
    co_return co_await rejectOrReply(r, 404, "not found");
  }
  if (r.method == "POST" && r.path == "/api/v1/upload") {
    if (r.token.empty()) co_return co_await rejectOrReply(r, 400, "missing token");
    if (r.close || r.fin) co_return co_await controlRequest(std::move(r));
    if (passThroughOnReject_ && !sessionHas(r.token)) co_return co_await rejectOrReply(r, 404, "not found");
    auto seq = parseUploadSequence(r.query);
    if (!seq) co_return co_await rejectOrReply(r, 400, "bad request");
    co_return co_await pollPush(std::move(r), *seq);
  }
  co_return co_await rejectOrReply(r, 400, "bad request");
}

awaitable<HandleResult> TunnelServer::singleRequestStream(Route r) {
  // The response header goes out before the request body is read, because the body lasts as long
  // as the tunnel and the client would otherwise wait for an answer. A bad body length found after
  // this can therefore only close the connection.
  auto w = co_await r.raw->Write(Bytes(kTunnelResponseHeader));
  if (!w) {
    (void)r.raw->Close();
    co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, w.error()};
  }
  auto body = newRequestBodyReader(newPreBufferedConn(r.raw, std::move(r.buffered)), r.head.headers);
  if (!body) {
    (void)r.raw->Close();
    co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, body.error()};
  }
  co_return HandleResult{HandleOutcome::OutcomeTunnel, std::make_shared<bodyConn>(r.raw, std::move(*body)), Error()};
}

// ---- session operations ----

std::shared_ptr<tunnelSession> TunnelServer::sessionGet(const std::string& token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second->lastActive = now();
  return it->second;
}

// Confirms after a suspension that the token still names this very session, comparing the pointer
// and not just the key, and refreshes its idle time if so.
bool TunnelServer::sessionTouch(const std::string& token, const std::shared_ptr<tunnelSession>& s) {
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second != s) return false;
  s->lastActive = now();
  return true;
}

void TunnelServer::sessionClose(const std::string& token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return;
  auto s = it->second;
  // Removed from the table before anything is signalled or closed, so handlers that wake up
  // because of it fail sessionTouch and stop. A second close for the same token finds nothing and
  // returns.
  sessions_.erase(it);
  s->closed->Fire();
  if (auto lease = s->pull) lease->stop();
  (void)s->conn->Close();
}

// Closes one direction. The first fin half-closes the pipe so that the tunnel side sees the end of
// its input while downloads go on; once both directions are closed the session is removed and its
// pipe closed.
void TunnelServer::sessionHalfClose(const std::string& token, bool upload) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return;
  auto s = it->second;
  s->lastActive = now();
  bool halfClose = false;
  if (upload) {
    // Repeated fin requests must not half-close the pipe again.
    if (!s->uplinkClosed) {
      s->uplinkClosed = true;
      halfClose = true;
    }
  } else {
    s->downlinkClosed = true;
  }
  if (s->uplinkClosed && s->downlinkClosed) {
    sessions_.erase(it);
    s->closed->Fire();
  }
  if (halfClose) (void)tryCloseWrite(s->conn.get());
  auto again = sessions_.find(token);
  if (again == sessions_.end() || again->second != s) (void)s->conn->Close();
}

awaitable<Result<void>> TunnelServer::writeSessionUpload(std::string token, std::shared_ptr<tunnelSession> s,
                                                          uint64_t seq, std::vector<uint8_t> payload) {
  auto guard = co_await s->uploadMu.Lock();
  // Checked after the lock is taken, since the session may have been closed while this upload
  // waited its turn.
  if (!sessionTouch(token, s)) co_return ErrNetClosing;
  // Uploads are applied once and in order. With nextUploadSeq at 3, a resent 2 is reported as
  // success without writing it again, 3 is written and moves the counter to 4, and 5 is refused as
  // a gap.
  if (seq < s->nextUploadSeq) co_return Ok();
  if (seq > s->nextUploadSeq) co_return ErrUploadSequenceGap();
  if (!payload.empty()) {
    (void)s->conn->SetWriteDeadline(SteadyClock::now() + kUploadWriteTimeout);
    auto w = co_await writeFull(s->conn.get(), payload);
    (void)s->conn->SetWriteDeadline(kNoDeadline);
    if (!w) co_return w.error();
  }
  // Advances only after the whole payload is in the pipe. An empty payload uses up its number too.
  // After a failed write the counter stays, and the callers end the session because part of the
  // payload may have gone through.
  s->nextUploadSeq++;
  co_return Ok();
}

awaitable<HandleResult> TunnelServer::sessionAuthorize(Route r, std::vector<uint8_t> early) {
  auto self = shared_from_this();
  auto token = newSessionToken();
  if (!token) co_return co_await reply(r.raw, 500, "internal error");
  if (sessions_.size() >= maxSessions_) co_return co_await rejectOrReply(r, 404, "not found");
  // The session keeps sessionEnd and the caller serves tunnelEnd: uploads written to one are read
  // from the other, and downloads run the opposite way.
  auto [tunnelEnd, sessionEnd] = newHalfPipe();
  std::vector<uint8_t> responsePayload;
  if (!early.empty() && earlyHandshake_ && earlyHandshake_->Prepare) {
    auto prepared = co_await earlyHandshake_->Prepare(std::move(early));
    if (!prepared) {
      (void)tunnelEnd->Close();
      (void)sessionEnd->Close();
      co_return co_await rejectOrReply(r, 404, "not found");
    }
    responsePayload = std::move(prepared->ResponsePayload);
    if (prepared->WrapConn) {
      auto wrapped = prepared->WrapConn(tunnelEnd);
      if (!wrapped) {
        (void)tunnelEnd->Close();
        (void)sessionEnd->Close();
        co_return co_await reply(r.raw, 500, "internal error");
      }
      // A successful wrap may still yield no connection, in which case the plain pipe end is kept.
      if (*wrapped) tunnelEnd = std::make_shared<earlyHandshakeConn>(*wrapped, prepared->UserHash);
    }
  }
  // The table may have filled while the early handshake ran.
  if (sessions_.size() >= maxSessions_) {
    (void)tunnelEnd->Close();
    (void)sessionEnd->Close();
    co_return co_await rejectOrReply(r, 404, "not found");
  }
  auto s = std::make_shared<tunnelSession>();
  s->conn = sessionEnd;
  s->lastActive = now();
  // Registered before the token is sent, so that the client's first upload or download finds the
  // session even if it arrives right after the reply.
  sessions_[*token] = s;
  Spawn(self->reapLater(*token));
  const std::string resp = tokenHTTPResponse(*token, responsePayload);
  auto w = co_await r.raw->Write(Bytes(resp));
  if (!w) {
    // The client never got its token, so nobody could use the session; it is removed now and not
    // left for the idle timer.
    sessionClose(*token);
    (void)r.raw->Close();
    (void)tunnelEnd->Close();
    co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, w.error()};
  }
  (void)r.raw->Close();
  co_return HandleResult{HandleOutcome::OutcomeTunnel, tunnelEnd, Error()};
}

// One such task runs per session. It sleeps until the session could first be idle long enough,
// then removes it or works out a new deadline; activity only updates lastActive and does not wake
// it.
awaitable<void> TunnelServer::reapLater(std::string token) {
  auto self = shared_from_this();
  if (sessionTTL_ <= Duration::zero()) co_return;
  SteadyTime deadline = now() + sessionTTL_;
  for (;;) {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) co_return;
    auto s = it->second;
    co_await clock_->sleepUntil(deadline, s->closed);
    if (s->closed->Fired()) co_return;
    const SteadyTime t = now();
    if (t < deadline) continue;
    auto again = sessions_.find(token);
    if (again == sessions_.end() || again->second != s) co_return;
    const Duration idle = t - s->lastActive;
    // A running download keeps the session alive however quiet it is, so the check is put off by a
    // full period.
    if (s->pull) {
      deadline = t + sessionTTL_;
      continue;
    }
    if (idle < sessionTTL_) {
      // With a period of 120 seconds and the last activity 100 seconds ago, it sleeps 20 more. The
      // minimum delay keeps a tiny remainder from causing a burst of wakeups.
      deadline = t + std::max<Duration>(sessionTTL_ - idle, kMinReapDelay);
      continue;
    }
    sessions_.erase(again);
    if (auto lease = s->pull) lease->stop();
    (void)s->conn->Close();
    co_return;
  }
}

awaitable<HandleResult> TunnelServer::streamPush(Route r, uint64_t seq) {
  auto self = shared_from_this();
  auto s = sessionGet(r.token);
  if (!s) co_return co_await reply(r.raw, 403, "forbidden");
  auto body = newRequestBodyReader(newPreBufferedConn(r.raw, std::move(r.buffered)), r.head.headers);
  if (!body) co_return co_await reply(r.raw, 400, "bad request");
  bool over = false;
  auto payload = co_await readBody(body->get(), kMaxUploadBody, &over);
  if (!payload) co_return co_await reply(r.raw, 400, "bad request");
  // An oversized upload is refused before anything is written, so the session and its sequence
  // counter are unchanged.
  if (over) co_return co_await reply(r.raw, 413, "too large");
  auto w = co_await writeSessionUpload(r.token, s, seq, std::move(*payload));
  if (!w) {
    const bool gap = Is(w.error(), ErrUploadSequenceGap());
    // A gap is answered with 409 and the session kept, so the missing number can still be sent.
    // Other errors may leave half a payload in the pipe, so the session is closed and the answer
    // is 410.
    if (!gap) sessionClose(r.token);
    co_return co_await reply(r.raw, gap ? 409 : 410, gap ? "sequence gap" : "gone");
  }
  co_return co_await reply(r.raw, 200, "OK");
}

awaitable<HandleResult> TunnelServer::pollPush(Route r, uint64_t seq) {
  auto self = shared_from_this();
  auto s = sessionGet(r.token);
  if (!s) co_return co_await reply(r.raw, 403, "forbidden");
  auto body = newRequestBodyReader(newPreBufferedConn(r.raw, std::move(r.buffered)), r.head.headers);
  if (!body) co_return co_await rejectOrReply(r, 400, "bad request");
  auto text = co_await readBody(body->get(), kMaxUploadBody, nullptr);
  if (!text) co_return co_await reply(r.raw, 400, "bad request");
  std::vector<uint8_t> payload;
  std::string_view rest(reinterpret_cast<const char*>(text->data()), text->size());
  // Each non-blank line is decoded by itself and the results are joined, so a payload may be split
  // over several lines. One bad line refuses the whole upload before any of it is written.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = common::utils::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto d = base64::StdEncoding.DecodeString(line);
    if (!d) co_return co_await reply(r.raw, 400, "bad request");
    payload.insert(payload.end(), d->begin(), d->end());
  }
  auto w = co_await writeSessionUpload(r.token, s, seq, std::move(payload));
  if (!w) {
    const bool gap = Is(w.error(), ErrUploadSequenceGap());
    if (!gap) sessionClose(r.token);
    co_return co_await reply(r.raw, gap ? 409 : 410, gap ? "sequence gap" : "gone");
  }
  co_return co_await reply(r.raw, 200, "OK");
}

awaitable<HandleResult> TunnelServer::sessionPull(ConnPtr raw, std::string token, bool poll) {
  auto self = shared_from_this();
  auto s = sessionGet(token);
  if (!s) co_return co_await reply(raw, 403, "forbidden");
  // Take the lease: a newer download always takes over from an older one, which ends at
  // once and leaves what it could not deliver pending.
  std::shared_ptr<sessionPullLease> lease;
  // A loop, because several downloads can wait for the same holder: after it ends, another may
  // have taken the slot first and must be stopped in turn. If the session goes away meanwhile, no
  // lease is obtained.
  while (sessionTouch(token, s)) {
    if (!s->pull) {
      lease = std::make_shared<sessionPullLease>();
      lease->rawConn = raw;
      s->pull = lease;
      break;
    }
    // Stopping closes the old client connection, and the immediate read deadline wakes the old
    // download if it is waiting on the pipe. Its done signal is copied, so the wait does not
    // depend on the slot.
    auto old = s->pull;
    old->stop();
    (void)s->conn->SetReadDeadline(SteadyClock::now());
    auto done = old->done;
    co_await WaitAny(done.get());
  }
  if (!lease) co_return co_await reply(raw, 403, "forbidden");

  bool eof = false;
  Error err;
  if (auto w = co_await raw->Write(Bytes(kSessionPullResponseHeader)); !w) {
    err = w.error();
    (void)raw->Close();
  } else {
    std::vector<uint8_t> buf(kPullChunk);
    std::vector<uint8_t> frame;
    // Room for a full poll frame: 32768 bytes become 43692 base64 characters, 43706 with both
    // chunks' framing, which fits in 65536.
    frame.reserve(kPullChunk * 2);
    std::string line;
    while (!lease->cancel->Fired()) {
      Error readErr;
      // Bytes left by an earlier download are sent before the pipe is read again, which keeps the
      // stream in order.
      if (s->pendingDownlink.empty()) {
        (void)s->conn->SetReadDeadline(SteadyClock::now() + pullReadTimeout_);
        auto n = co_await s->conn->Read(buf);
        if (n && *n > 0) {
          s->pendingDownlink.assign(buf.begin(), buf.begin() + *n);
        } else if (!n) {
          readErr = n.error();
        }
      }
      if (!s->pendingDownlink.empty()) {
        if (!sessionTouch(token, s)) break;
        // Nothing of these bytes left yet: a download that lost its connection before its
        // write leaves them pending for the next one.
        if (lease->cancel->Fired()) break;
        frame.clear();
        // Poll mode sends a base64 line, its newline in a chunk of its own; stream mode sends the
        // raw bytes as one chunk.
        if (poll) {
          line = base64::StdEncoding.EncodeToString(s->pendingDownlink);
          appendChunk(&frame, Bytes(line));
          appendChunk(&frame, Bytes("\n"));
        } else {
          appendChunk(&frame, s->pendingDownlink);
        }
        (void)raw->SetWriteDeadline(SteadyClock::now() + pullReadTimeout_);
        auto w = co_await raw->Write(frame);
        if (!w) {
          // Part of the chunk may have reached the client: sending it again would repeat
          // stream bytes, so the session ends instead.
          sessionClose(token);
          break;
        }
        (void)raw->SetWriteDeadline(kNoDeadline);
        // Cleared only after the write succeeded; until then the bytes remain available to a
        // successor.
        s->pendingDownlink.clear();
      }
      if (readErr) {
        // No data within the read timeout ends this response but not the session, and the client
        // is expected to ask again. A poll first receives a bare newline, unless a newer download
        // has taken over.
        if (IsTimeout(readErr)) {
          if (poll && s->pull == lease && !lease->cancel->Fired()) {
            frame.clear();
            appendChunk(&frame, Bytes("\n"));
            (void)co_await raw->Write(frame);
            sessionTouch(token, s);
          }
        } else if (Is(readErr, ErrEOF)) {
          // The tunnel side finished sending. The downlink is marked closed, and the trailer
          // written below lets the client tell this from a response that merely timed out.
          eof = true;
          sessionHalfClose(token, false);
        } else {
          sessionClose(token);
        }
        break;
      }
    }
    // The zero chunk, an optional trailer line and a blank line complete the response. After a
    // takeover the connection is already closed, so the result of this write is ignored.
    std::string end = "0\r\n";
    if (eof) end += "X-Sudoku-Stream-EOF: 1\r\n";
    end += "\r\n";
    (void)co_await raw->Write(Bytes(end));
    (void)raw->Close();
  }
  // The slot is released before done is fired, so that the waiting download finds it empty when it
  // wakes. This must be reached on each path after the lease is taken, or a successor would wait
  // forever.
  if (s->pull == lease) s->pull = nullptr;
  lease->done->Fire();
  co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, err};
}

}  // namespace engine::transport::sudoku::httpmask
