/*
 * Carries a byte stream over ordinary HTTP requests. A dial first authorizes with a GET to get the
 * session's URLs, then builds a queuedConn with two background loops: one issues GETs and fills
 * the read queue, the other drains the write queue into numbered POSTs. Read and Write work on
 * those queues and wake the loops through shared events. Poll mode frames data as base64 lines,
 * while the stream loops move raw bytes. Closing the write side flushes and then sends a FIN
 * request; a full close cancels both loops and sends a close request.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

#include "core/engine/transport/sudoku/obfs/httpmask/ws.h"

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/transport/sudoku/obfs/httpmask/text.h"

namespace engine::transport::sudoku::httpmask {

using namespace text;

namespace base64 = common::encoding::base64;
using common::net::deadline::PipeDeadline;
using common::net::deadline::WaitAny;
using namespace std::chrono_literals;

namespace {

// Most raw bytes put on one base64 line; a full piece of 16384 bytes encodes to 21848 characters.
constexpr size_t kPollPiece = 16384;
constexpr size_t kPollMaxRaw = 65536;
// Tiny writes reach this cap before kPollMaxRaw: a one-byte write costs four characters and a
// newline, so 26214 of them fill the body.
constexpr size_t kPollMaxBody = 131072;
constexpr size_t kStreamFlush = 262144;
constexpr size_t kPullBuf = 32768;
constexpr size_t kMaxPollLine = 65535;
// How long a small write may sit in the buffer so that later writes can share its POST.
constexpr Duration kFlushDelay = 5ms;
constexpr Duration kUploadTimeout = 20s;
constexpr Duration kControlBudget = 5s;
constexpr size_t kDrainLimit = 4096;

// Reads at most limit bytes of a body and closes it.
awaitable<Result<std::string>> drainBody(std::shared_ptr<httpBody> b, size_t limit) {
  std::string out;
  uint8_t buf[1024];
  while (out.size() < limit) {
    // The read is cut to the room left, so out never grows past limit.
    auto n = co_await b->Read(std::span<uint8_t>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) {
      // End of body before the limit is success; another error drops what was read so far.
      if (Is(n.error(), ErrEOF)) break;
      b->Close();
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  b->Close();
  co_return out;
}

httpRequest tunnelRequest(std::string method, std::string url, const std::string& headerHost, std::string_view mode) {
  httpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.host = headerHost;
  applyTunnelHeaders(&r.headers, headerHost, mode);
  return r;
}

// Fires its event when ctx is done.
struct ctxSignal {
  Signal sig = std::make_shared<Event>();
  Registration reg;
  explicit ctxSignal(const Context& ctx) {
    // The callback keeps its own reference to the event, so firing it stays valid even if this
    // object has already gone.
    Signal s = sig;
    reg = ctx.AfterFunc([s] { Dispatch([s] { s->Fire(); }); });
  }
};

}  // namespace

// ---- session set-up ----

awaitable<Result<sessionDialInfo>> dialSessionWithClient(Context ctx, tunnelHTTPClientPtr client, int preconnect,
                                                         std::string mode, TunnelDialOptions opts) {
  const httpDialTarget& t = client->target();
  const std::string headerHost = canonicalHeaderHost(t.urlHost, t.scheme);
  std::string url = authorizeURL(t.scheme, t.urlHost, opts.PathRoot);
  // The early handshake payload travels in the query of the authorize request, which saves a round
  // trip on the finished tunnel.
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    auto u = setEarlyDataQuery(url, opts.EarlyHandshake->RequestPayload);
    if (!u) co_return u.error();
    url = *u;
  }
  CancelFunc stopPreconnect = preconnect > 0 ? client->preconnect(ctx, preconnect) : CancelFunc();
  // Stops preconnecting on every way out, including the early error returns. The function is empty
  // when preconnect is zero or less, hence the test.
  struct guard {
    CancelFunc f;
    ~guard() {
      if (f) f();
    }
  } g{stopPreconnect};
  Result<httpResponse> resp = NewError("no attempt");
  // Up to three tries, with waits of 50 ms and 100 ms between them. Only retryable transport
  // errors are repeated; a response with a bad status ends the loop and is judged below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Built afresh on each pass because Do() is given the request by move.
    httpRequest req = tunnelRequest("GET", url, headerHost, mode);
    resp = co_await client->Do(ctx, std::move(req));
    if (resp) break;
    if (attempt == 2 || !isRetryableHTTPTransportError(resp.error())) co_return resp.error();
    client->closeIdleConnections();
    const Duration wait = attempt == 0 ? 50ms : 100ms;
    if (auto s = co_await Sleep(ctx, wait); !s) co_return s.error();
  }
  auto body = co_await drainBody(resp->body, 4096);
  if (!body) co_return body.error();
  if (resp->status != 200)
    co_return Errorf("%s authorize bad status: %s (%s)", mode, resp->statusText, Trim(*body));
  auto parsed = parseAuthorizeResponse(*body);
  if (!parsed) co_return Errorf("%s authorize failed: %w", mode, parsed.error());
  // The handler runs before the session is handed back, so a failed handshake fails the dial. Only
  // earlyPayload is moved out of parsed; the token is still needed below.
  if (!parsed->earlyPayload.empty() && opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse) {
    auto h = co_await opts.EarlyHandshake->HandleResponse(std::move(parsed->earlyPayload));
    if (!h) co_return h.error();
  }
  const sessionURLs u = buildSessionURLs(t.scheme, t.urlHost, opts.PathRoot, parsed->token);
  sessionDialInfo info;
  info.client = client;
  info.pushURL = u.push;
  info.pullURL = u.pull;
  info.finURL = u.fin;
  info.closeURL = u.close;
  info.headerHost = headerHost;
  co_return info;
}

// Makes a client for this one session. It is closed here if the dial fails; on success it is
// stored as owner, which tells closeWithError() to close it after the close request.
awaitable<Result<sessionDialInfo>> dialSession(Context ctx, std::string serverAddress, std::string mode,
                                               TunnelDialOptions opts) {
  auto c = newHTTPClient(serverAddress, opts.TLSEnabled, opts.HostOverride, opts.DialContext, 32);
  if (!c) co_return c.error();
  auto client = c->client;
  auto s = co_await dialSessionWithClient(ctx, client, 0, mode, std::move(opts));
  if (!s) {
    client->close();
    co_return s.error();
  }
  s->owner = client;
  co_return s;
}

// Sends the FIN or close request as an empty POST. It runs on a background context because a close
// request is sent after the connection's own context has been cancelled. The five-second budget
// covers all three attempts and the waits between them.
awaitable<Result<void>> sendSessionControl(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                                           std::string mode, const Clock* clock) {
  (void)clock;
  if (!client) co_return NewError("session control client is nil");
  if (url.empty() || headerHost.empty()) co_return NewError("session control endpoint is empty");
  auto [bctx, cancel] = WithTimeout(Context::Background(), kControlBudget);
  struct guard {
    CancelFunc f;
    ~guard() { f(); }
  } g{cancel};
  for (int attempt = 0; attempt < 3; ++attempt) {
    const bool last = attempt == 2;
    // Sleeping at the top of the loop covers both kinds of retry below, a transport error and a
    // retryable status.
    if (attempt > 0)
      if (auto s = co_await Sleep(bctx, attempt == 1 ? 50ms : 100ms); !s) co_return s.error();
    httpRequest req = tunnelRequest("POST", url, headerHost, mode);
    auto resp = co_await client->Do(bctx, std::move(req));
    if (!resp) {
      const Error& e = resp.error();
      // Timeouts of a single request are retried too, but not once the overall budget has run out.
      if (!last && !bctx.Done() && (isDialError(e) || isRetryableHTTPTransportError(e) || IsTimeout(e))) continue;
      co_return e;
    }
    (void)co_await drainBody(resp->body, kDrainLimit);
    const int code = resp->status;
    // 403, 404 and 410 count as done, so a session the server no longer knows is not reported as a
    // failure.
    if (code == 200 || code == 403 || code == 404 || code == 410) co_return Ok();
    if (isRetryableStatusCode(code) && !last) continue;
    co_return httpStatusError(code, resp->statusText);
  }
  co_return NewError("session control failed");
}

// ---- the queued connection ----

queuedConn::queuedConn(sessionDialInfo s, std::string mode, const Clock* clock)
    : s_(std::move(s)), mode_(std::move(mode)), clock_(clock ? clock : &SystemClock()) {
  // The loops outlive the dial's context: they run under one of the connection's own.
  auto [c, cancel] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

queuedConn::~queuedConn() {
  if (cancel_) cancel_();
}

// The object must already be held by a shared_ptr, because shared_from_this() throws otherwise;
// that rules out calling this from the constructor. Any mode other than "poll" gets the stream
// loops.
void queuedConn::start() {
  auto self = shared_from_this();
  if (mode_ == "poll") {
    Spawn(ctx_, self->pollPullLoop());
    Spawn(ctx_, self->pollUploadLoop());
  } else {
    Spawn(ctx_, self->streamPullLoop());
    Spawn(ctx_, self->streamUploadLoop());
  }
}

NetAddr queuedConn::LocalAddr() const { return NetAddr("tcp", AddrPort()); }
NetAddr queuedConn::RemoteAddr() const { return NetAddr("tcp", AddrPort()); }

// Serves bytes from the current chunk and takes the next one from the queue when it is used up. A
// large chunk is spread over several calls: 32768 bytes read through a 1000-byte buffer take 33
// calls, the last returning 768.
awaitable<Result<size_t>> queuedConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  // A loop and not a single test, since an empty chunk leaves nothing to read and must be skipped.
  while (readOff_ >= readBuf_.size()) {
    // The queue is checked before the closed and EOF events, so data that arrived earlier is still
    // delivered before the error or the end.
    if (!rxc_.empty()) {
      readBuf_ = std::move(rxc_.front());
      rxc_.pop_front();
      readOff_ = 0;
      // A slot is free again, so wake a pull loop waiting for room.
      rxChanged_.Notify();
      continue;
    }
    if (closed_->Fired()) co_return closedErr();
    if (readEOF_->Fired()) co_return ErrEOF;
    int w = co_await WaitAny(&rxChanged_, closed_.get(), readEOF_.get());
    if (w < 0) co_return ErrCanceled;
  }
  const size_t n = std::min(b.size(), readBuf_.size() - readOff_);
  std::memcpy(b.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  co_return n;
}

// Queues a copy of the bytes and returns. Success means accepted, not sent: a later upload failure
// closes the connection and is reported by CloseWriteAndWait().
awaitable<Result<size_t>> queuedConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (b.empty()) co_return size_t{0};
  if (closed_->Fired()) co_return closedErr();
  if (writeClosing_ || writeClosed_->Fired()) co_return ErrClosedPipe;
  // Copied because the caller's buffer need not outlive this call, while the upload happens later.
  std::vector<uint8_t> chunk(b.begin(), b.end());
  // Counts writers that have passed the closing check but not yet queued their data. writeClosed_
  // must not fire while it is above zero, or the upload loop could send FIN ahead of that data.
  ++enqueuing_;
  while (writeCh_.size() >= kQueueSlots && !closed_->Fired()) {
    int w = co_await WaitAny(&writeChanged_, closed_.get());
    if (w < 0) break;
  }
  --enqueuing_;
  // A write already waiting when the upstream was closed is still taken: only writes
  // that begin after the close fail.
  if (closed_->Fired()) {
    // The last waiting writer finishes the close that CloseWrite() had to leave pending.
    if (writeClosing_ && enqueuing_ == 0) writeClosed_->Fire();
    co_return closedErr();
  }
  writeCh_.push_back(std::move(chunk));
  // Tells the upload loop that there is work. The same event wakes writers when the loop frees a
  // slot, which is why they test the queue size again.
  writeChanged_.Notify();
  if (writeClosing_ && enqueuing_ == 0) writeClosed_->Fire();
  co_return b.size();
}

// Refuses new writes at once but does not wait for the upload. The result is the final one if the
// upload loop has already ended, otherwise only what is known now.
Result<void> queuedConn::CloseWrite() {
  if (!writeClosing_) {
    writeClosing_ = true;
    // With writers still waiting for room, the last of them fires the event instead.
    if (enqueuing_ == 0) writeClosed_->Fire();
  }
  if (writeDone_->Fired()) return writeErr_ ? Result<void>(writeErr_) : Ok();
  if (closed_->Fired()) return closedErr();
  return Ok();
}

// Returns once the upload loop has flushed the queue and sent FIN, or has failed. If the
// connection closes first, the result is the reason for the close.
awaitable<Result<void>> queuedConn::CloseWriteAndWait() {
  auto self = shared_from_this();
  (void)CloseWrite();
  if (!writeDone_->Fired()) {
    co_await WaitAny(writeDone_.get(), closed_.get());
    if (!writeDone_->Fired()) co_return closedErr();
  }
  if (writeErr_) co_return writeErr_;
  co_return Ok();
}

// Called by an upload loop on its way out. The error is stored before the event fires, so a woken
// waiter sees it; the first error is kept.
void queuedConn::completeWrite(Error e) {
  if (e && !writeErr_) writeErr_ = e;
  writeDone_->Fire();
}

// Only the first call has an effect, so the first reason is kept and one close request is sent.
void queuedConn::closeWithError(Error e) {
  if (closed_->Fired()) return;
  // Set before closed_ fires so that whoever wakes finds the reason. A null error becomes
  // ErrClosedPipe.
  closeErr_ = e ? e : ErrClosedPipe;
  closed_->Fire();
  rxChanged_.Notify();
  writeChanged_.Notify();
  // Cancelled after closed_ has fired: the requests this breaks off then find the connection
  // closed, and their loops end quietly instead of retrying.
  if (cancel_) cancel_();
  // The close request goes out on its own budget; the one-off client goes with it.
  Spawn([](tunnelHTTPClientPtr client, tunnelHTTPClientPtr owner, std::string url, std::string host,
           std::string mode) -> awaitable<void> {
    (void)co_await sendSessionControl(client, url, host, mode);
    // owner is null when the client is shared between sessions, and such a client stays open.
    if (owner) owner->close();
  }(s_.client, s_.owner, s_.closeURL, s_.headerHost, mode_));
}

// Waits for proof that both directions work: a pull answered with 200 and a successful upload.
// flush() skips empty buffers, so the second part needs some data to have been written.
awaitable<Result<void>> queuedConn::waitReady(Context ctx) {
  auto self = shared_from_this();
  ctxSignal done(ctx);
  for (const Signal& sig : {pullReady_, pushReady_}) {
    // Tested again after each wake-up, since the wait also ends when the connection closes or ctx
    // is done.
    while (!sig->Fired()) {
      if (ctx.Done()) co_return ctx.Err();
      if (closed_->Fired()) co_return closedErr();
      co_await WaitAny(sig.get(), closed_.get(), done.sig.get());
    }
  }
  co_return Ok();
}

// Makes one attempt at a POST. The 20-second limit applies to this attempt alone, and the context
// descends from ctx_, so closing the connection breaks it off. Only status 200 counts as
// delivered.
awaitable<Result<void>> queuedConn::uploadOnce(std::string url, std::span<const uint8_t> body) {
  auto [rctx, cancel] = WithTimeout(ctx_, kUploadTimeout);
  struct guard {
    CancelFunc f;
    ~guard() { f(); }
  } g{cancel};
  httpRequest req = tunnelRequest("POST", std::move(url), s_.headerHost, mode_);
  req.headers.emplace_back("Content-Type", mode_ == "poll" ? "text/plain" : "application/octet-stream");
  req.body = body;
  auto resp = co_await s_.client->Do(rctx, std::move(req));
  if (!resp) {
    // Drops pooled connections so that the next attempt does not pick up another one that may be
    // just as dead.
    s_.client->closeIdleConnections();
    co_return resp.error();
  }
  (void)co_await drainBody(resp->body, kDrainLimit);
  if (resp->status == 200) co_return Ok();
  if (isRetryableStatusCode(resp->status)) s_.client->closeIdleConnections();
  co_return httpStatusError(resp->status, resp->statusText);
}

// Sends the whole buffer as one numbered POST and retries it until it succeeds, fails for good or
// the connection closes. The buffer is emptied only on success.
awaitable<Result<void>> queuedConn::flush(std::vector<uint8_t>* buf) {
  if (buf->empty()) co_return Ok();
  // Taken once per batch, outside the retries, so each repeat carries the same number. An empty
  // buffer uses up no number.
  const uint64_t seq = ++uploadSeq_;
  auto url = uploadURL(s_.pushURL, seq);
  if (!url) co_return url.error();
  auto self = shared_from_this();
  const std::string u = *url;
  // A view into the caller's buffer, which must not change until the retries are over. The upload
  // loops keep to this by awaiting flush() before they append again.
  const std::span<const uint8_t> body(*buf);
  std::function<Error()> closedErr = [self] { return self->closedErr(); };
  std::function<awaitable<Result<void>>()> op = [self, u, body]() -> awaitable<Result<void>> {
    co_return co_await self->uploadOnce(u, body);
  };
  auto r = co_await retryPersistent(clock(), closed_, closedErr, 10ms, 250ms, op);
  if (!r) co_return r.error();
  buf->clear();
  pushReady_->Fire();
  co_return Ok();
}

// Each pass checks for close first, then queued data, then the end of writing, then the flush
// timer, and sleeps only when none applies. Because the queue comes before writeClosed_, FIN
// cannot overtake data already queued.
awaitable<void> queuedConn::pollUploadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> text;
  // Raw bytes held in text in encoded form. flush() does not know about it, so it is reset here
  // after a successful flush.
  size_t pending = 0;
  std::string line;
  Error e;
  PipeDeadline timer;
  bool armed = false;
  auto append = [&](std::span<const uint8_t> chunk) -> awaitable<Result<void>> {
    while (!chunk.empty()) {
      const auto piece = chunk.first(std::min(chunk.size(), kPollPiece));
      chunk = chunk.subspan(piece.size());
      // Padded base64 length: 5 bytes give (5 + 2) / 3 * 4 = 8 characters. The extra one in the
      // test below is for the newline.
      const size_t L = (piece.size() + 2) / 3 * 4;
      // Flushes before adding a piece that would break either cap, so a piece is never split
      // between two bodies.
      if (pending + piece.size() > kPollMaxRaw || L + text.size() + 1 > kPollMaxBody) {
        auto f = co_await flush(&text);
        if (!f) co_return f.error();
        pending = 0;
      }
      line = base64::StdEncoding.EncodeToString(piece);
      text.insert(text.end(), line.begin(), line.end());
      text.push_back('\n');
      pending += piece.size();
    }
    co_return Ok();
  };
  for (;;) {
    if (closed_->Fired()) {
      e = closedErr();
      break;
    }
    if (!writeCh_.empty()) {
      std::vector<uint8_t> chunk = std::move(writeCh_.front());
      writeCh_.pop_front();
      writeChanged_.Notify();
      if (chunk.empty()) continue;
      auto a = co_await append(chunk);
      if (a && pending >= kPollMaxRaw) {
        a = co_await flush(&text);
        if (a) pending = 0;
      }
      if (!a) {
        // A failed flush closes the whole connection, not just its write side.
        e = Errorf("poll push flush failed: %w", a.error());
        closeWithError(e);
        break;
      }
      // The timer starts with the first unsent data and later writes do not push it back. It stays
      // armed after a flush caused by size; if it then finds an empty buffer, flush() does
      // nothing.
      if (!text.empty() && !armed) {
        timer.Set(SteadyClock::now() + kFlushDelay);
        armed = true;
      }
      continue;
    }
    if (writeClosed_->Fired()) {
      auto f = co_await flush(&text);
      if (!f) {
        e = Errorf("poll push flush failed: %w", f.error());
        closeWithError(e);
        break;
      }
      // Sent only after the last flush has succeeded, so the server has the data before it learns
      // of the end.
      auto fin = co_await sendSessionControl(s_.client, s_.finURL, s_.headerHost, mode_);
      if (!fin) {
        e = Errorf("poll FIN failed: %w", fin.error());
        closeWithError(e);
      }
      break;
    }
    Signal t = timer.Wait();
    if (armed && t->Fired()) {
      armed = false;
      timer.Set(kNoDeadline);
      auto f = co_await flush(&text);
      if (!f) {
        e = Errorf("poll push flush failed: %w", f.error());
        closeWithError(e);
        break;
      }
      pending = 0;
      continue;
    }
    // The timer joins the wait only while armed; otherwise the loop sleeps until a write, the end
    // of writing or a close.
    int w = co_await WaitAny(closed_.get(), &writeChanged_, writeClosed_.get(), armed ? t.get() : nullptr);
    if (w < 0) {
      e = ErrCanceled;
      break;
    }
  }
  // Every way out of the loop passes here, so CloseWriteAndWait() gets an answer. A null error
  // means that FIN was accepted.
  completeWrite(e);
}

// Follows the same order of checks as pollUploadLoop(), but gathers raw bytes without framing or
// encoding.
awaitable<void> queuedConn::streamUploadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf;
  Error e;
  PipeDeadline timer;
  bool armed = false;
  auto failed = [&](Error cause) {
    e = Errorf("stream push flush failed: %w", cause);
    closeWithError(e);
  };
  for (;;) {
    if (closed_->Fired()) {
      e = closedErr();
      break;
    }
    if (!writeCh_.empty()) {
      std::vector<uint8_t> chunk = std::move(writeCh_.front());
      writeCh_.pop_front();
      writeChanged_.Notify();
      if (chunk.empty()) continue;
      // Keeps a batch under the limit where it can: with 200000 bytes held, a chunk of 100000
      // would make 300000, so the 200000 go out first.
      if (!buf.empty() && buf.size() + chunk.size() > kStreamFlush) {
        if (auto f = co_await flush(&buf); !f) {
          failed(f.error());
          break;
        }
      }
      if (buf.empty()) {
        // Taking over the chunk saves a copy. A chunk that is over the limit by itself is not
        // split and goes out at once as one POST.
        buf = std::move(chunk);
      } else {
        buf.insert(buf.end(), chunk.begin(), chunk.end());
      }
      if (buf.size() >= kStreamFlush) {
        if (auto f = co_await flush(&buf); !f) {
          failed(f.error());
          break;
        }
      }
      if (!buf.empty() && !armed) {
        timer.Set(SteadyClock::now() + kFlushDelay);
        armed = true;
      }
      continue;
    }
    if (writeClosed_->Fired()) {
      if (auto f = co_await flush(&buf); !f) {
        failed(f.error());
        break;
      }
      auto fin = co_await sendSessionControl(s_.client, s_.finURL, s_.headerHost, mode_);
      if (!fin) {
        e = Errorf("stream FIN failed: %w", fin.error());
        closeWithError(e);
      }
      break;
    }
    Signal t = timer.Wait();
    if (armed && t->Fired()) {
      armed = false;
      timer.Set(kNoDeadline);
      if (auto f = co_await flush(&buf); !f) {
        failed(f.error());
        break;
      }
      continue;
    }
    int w = co_await WaitAny(closed_.get(), &writeChanged_, writeClosed_.get(), armed ? t.get() : nullptr);
    if (w < 0) {
      e = ErrCanceled;
      break;
    }
  }
  completeWrite(e);
}

// Puts a received chunk on the read queue, waiting for room; false once closed.
#define HTTPMASK_ENQUEUE(chunk)                                                  \
  do {                                                                          \
    while (rxc_.size() >= kQueueSlots && !closed_->Fired()) {                   \
      if (co_await WaitAny(&rxChanged_, closed_.get()) < 0) break;              \
    }                                                                           \
    if (closed_->Fired()) {                                                     \
      resp->body->Close();                                                      \
      co_return;                                                                \
    }                                                                           \
    rxc_.push_back(std::move(chunk));                                           \
    rxChanged_.Notify();                                                        \
  } while (0)

// Repeats GETs on the pull URL, each answered with base64 lines, and queues every decoded line as
// one chunk. A full queue stops the reading, which slows the sender down.
awaitable<void> queuedConn::pollPullLoop() {
  auto self = shared_from_this();
  Duration d = 10ms;
  // Time of the last 200 response, or of the start. Failures are tolerated until kGiveUpAfter has
  // passed since then, however many there are.
  SteadyTime since = clock().now();
  std::vector<uint8_t> buf(kPullBuf);
  std::string line;
  Error last;
  for (;;) {
    if (closed_->Fired()) co_return;
    bool retry = false;
    {
      httpRequest req = tunnelRequest("GET", s_.pullURL, s_.headerHost, mode_);
      auto resp = co_await s_.client->Do(ctx_, std::move(req));
      if (!resp) {
        // Closing the connection cancels the request, so the error is then expected and needs no
        // handling.
        if (closed_->Fired()) co_return;
        if (!isDialError(resp.error()) && !isRetryableHTTPTransportError(resp.error())) {
          closeWithError(Errorf("poll pull request failed: %w", resp.error()));
          co_return;
        }
        last = resp.error();
        retry = true;
      } else if (resp->status == 200) {
        since = clock().now();
        pullReady_->Fire();
        line.clear();
        Error readErr;
        for (;;) {
          auto n = co_await resp->body->Read(buf);
          if (!n) {
            readErr = n.error();
            break;
          }
          std::string_view data(reinterpret_cast<const char*>(buf.data()), *n);
          while (!data.empty()) {
            const size_t nl = data.find('\n');
            // Lines may span reads: "QUJD\nRE" followed by "VG\n" gives the lines "QUJD" and
            // "REVG", that is, "ABC" and "DEF". Without a newline, substr takes the rest and the
            // loop goes back for more.
            line.append(data.substr(0, nl));
            if (nl == std::string_view::npos) break;
            data = data.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) {
              auto dec = base64::StdEncoding.DecodeString(line);
              if (!dec) {
                resp->body->Close();
                closeWithError(Errorf("poll pull decode failed: %w", dec.error()));
                co_return;
              }
              HTTPMASK_ENQUEUE(*dec);
            }
            line.clear();
          }
          // Bounds the unfinished line carried over between reads, so a body without newlines
          // cannot use up memory.
          if (line.size() > kMaxPollLine) {
            resp->body->Close();
            closeWithError(Errorf("poll pull scan failed: %w", NewError("token too long")));
            co_return;
          }
        }
        const bool eof = Is(readErr, ErrEOF);
        // Read after the body loop, because HTTP trailers arrive behind the body.
        const std::string trailer = resp->body->Trailer("X-Sudoku-Stream-EOF");
        resp->body->Close();
        if (eof) {
          // Only this trailer ends the stream. A body that ends without it just finishes one poll,
          // and the next GET follows at once with the backoff reset.
          if (trailer == "1") {
            markReadEOF();
            co_return;
          }
          d = 10ms;
          continue;
        }
        if (closed_->Fired()) co_return;
        if (!isRetryableHTTPTransportError(readErr)) {
          closeWithError(Errorf("poll pull scan failed: %w", readErr));
          co_return;
        }
        last = readErr;
        retry = true;
      } else if (isRetryableStatusCode(resp->status)) {
        (void)co_await drainBody(resp->body, kDrainLimit);
        last = httpStatusError(resp->status, resp->statusText);
        retry = true;
      } else {
        resp->body->Close();
        closeWithError(Errorf("poll pull bad status: %s", resp->statusText));
        co_return;
      }
    }
    if (!retry) continue;
    s_.client->closeIdleConnections();
    // Measured from the last good response, so an outage has to be continuous to end the
    // connection.
    if (clock().now() - since >= kGiveUpAfter) {
      closeWithError(last);
      co_return;
    }
    if (auto w = co_await waitRetry(clock(), closed_, nullptr, d); !w) co_return;
    d = nextBackoff(d);
  }
}

// Reads raw body bytes from a GET and opens the next one when it ends. Unlike the poll version, it
// reports errors that cannot be retried as plain ErrClosedPipe.
awaitable<void> queuedConn::streamPullLoop() {
  auto self = shared_from_this();
  Duration d = 10ms;
  SteadyTime since = clock().now();
  Error last;
  for (;;) {
    if (closed_->Fired()) co_return;
    Duration wait{};
    bool retry = false;
    {
      // One context per request, cancelled at the end of this block, so nothing of the old request
      // is left running during the wait below.
      auto [rctx, rcancel] = WithCancel(ctx_);
      struct guard {
        CancelFunc f;
        ~guard() { f(); }
      } g{rcancel};
      httpRequest req = tunnelRequest("GET", s_.pullURL, s_.headerHost, mode_);
      auto resp = co_await s_.client->Do(rctx, std::move(req));
      if (!resp) {
        if (closed_->Fired()) co_return;
        if (!isDialError(resp.error()) && !isRetryableHTTPTransportError(resp.error())) {
          closeWithError(ErrClosedPipe);
          co_return;
        }
        last = resp.error();
        retry = true;
        // Uses the current delay and only then raises it for the next failure.
        wait = d;
        d = nextBackoff(d);
      } else if (resp->status == 200) {
        since = clock().now();
        pullReady_->Fire();
        bool data = false;
        Error readErr;
        for (;;) {
          // A new buffer for each read, since the queue takes it over by move.
          std::vector<uint8_t> chunk(kPullBuf);
          auto n = co_await resp->body->Read(chunk);
          if (!n) {
            readErr = n.error();
            break;
          }
          chunk.resize(*n);
          data = true;
          HTTPMASK_ENQUEUE(chunk);
        }
        const std::string trailer = resp->body->Trailer("X-Sudoku-Stream-EOF");
        resp->body->Close();
        if (Is(readErr, ErrEOF)) {
          if (trailer == "1") {
            markReadEOF();
            co_return;
          }
          d = 10ms;
          // A response that carried data is followed by the next GET at once. An empty one waits
          // 25 ms, so that a server answering with empty bodies is not asked in a tight loop.
          if (data) continue;
          wait = 25ms;
        } else {
          if (closed_->Fired()) co_return;
          if (!isRetryableHTTPTransportError(readErr)) {
            closeWithError(ErrClosedPipe);
            co_return;
          }
          last = readErr;
          retry = true;
          wait = 10ms;
          d = 20ms;
        }
      } else if (isRetryableStatusCode(resp->status)) {
        (void)co_await drainBody(resp->body, kDrainLimit);
        last = httpStatusError(resp->status, resp->statusText);
        retry = true;
        wait = 10ms;
        d = 20ms;
      } else {
        resp->body->Close();
        closeWithError(ErrClosedPipe);
        co_return;
      }
    }
    // An empty response waits as well but is no failure, so it neither drops pooled connections
    // nor counts towards giving up.
    if (retry) {
      s_.client->closeIdleConnections();
      if (clock().now() - since >= kGiveUpAfter) {
        closeWithError(last);
        co_return;
      }
    }
    if (auto w = co_await waitRetry(clock(), closed_, nullptr, wait); !w) co_return;
  }
}

#undef HTTPMASK_ENQUEUE

// ---- dialing ----

awaitable<Result<void>> WaitTunnelReady(Context ctx, ConnPtr c) {
  // The tunnel connection is usually some layers down (the Sudoku codec and records over it).
  for (int depth = 0; c && depth < 64; depth++) {
    // The first layer of this type answers for the chain. If none is found within 64 layers, there
    // is nothing to wait for and the result is success.
    if (auto* r = dynamic_cast<readyTunnelConn*>(c.get())) co_return co_await r->waitHTTPMaskReady(ctx);
    c = c->Upstream();
  }
  co_return Ok();
}

// The early handshake wins if it has a wrapper and is ready, or has no readiness test; otherwise
// Upgrade runs, if set. With neither, the connection is returned unchanged.
awaitable<Result<ConnPtr>> applyEarlyHandshakeOrUpgrade(ConnPtr c, const TunnelDialOptions& opts) {
  const auto& eh = opts.EarlyHandshake;
  if (eh && eh->WrapConn && (!eh->Ready || eh->Ready())) {
    auto w = eh->WrapConn(c);
    if (!w) co_return w.error();
    // A wrapper may return null to mean that the connection stays as it is.
    co_return *w ? *w : c;
  }
  if (opts.Upgrade) {
    auto w = co_await opts.Upgrade(c);
    if (!w) co_return w.error();
    co_return *w ? *w : c;
  }
  co_return c;
}

namespace {

// The loops must be running before the upgrade, because an upgrade that talks to the peer needs
// its bytes moved.
awaitable<Result<ConnPtr>> newTunnelConn(sessionDialInfo s, std::string mode, TunnelDialOptions opts) {
  auto q = std::make_shared<queuedConn>(std::move(s), mode, opts.clock);
  q->start();
  auto up = co_await applyEarlyHandshakeOrUpgrade(q, opts);
  if (!up) {
    // Ends the loops and tells the server to close the session, which would otherwise live on
    // after the failed upgrade.
    q->closeWithError(ErrClosedPipe);
    co_return up.error();
  }
  co_return ConnPtr(std::make_shared<readyTunnelConn>(*up, q));
}

awaitable<Result<ConnPtr>> dialMode(Context ctx, std::string serverAddress, std::string mode, TunnelDialOptions opts) {
  auto s = co_await dialSession(ctx, serverAddress, mode, opts);
  if (!s) co_return s.error();
  co_return co_await newTunnelConn(std::move(*s), mode, std::move(opts));
}

// Dials on a shared client with three preconnects. No owner is set, so closing the tunnel leaves
// the client open for others.
awaitable<Result<ConnPtr>> dialModeWithClient(Context ctx, tunnelHTTPClientPtr client, std::string mode,
                                              TunnelDialOptions opts) {
  auto s = co_await dialSessionWithClient(ctx, client, 3, mode, opts);
  if (!s) co_return s.error();
  co_return co_await newTunnelConn(std::move(*s), mode, std::move(opts));
}

}  // namespace

// Limits the stream attempt of auto mode. A deadline set by the caller is used as it stands,
// paired with a cancel function that does nothing, so callers can always call it.
std::pair<Context, CancelFunc> autoProbeContext(const Context& ctx) {
  if (ctx.Deadline()) return {ctx, [] {}};
  return WithTimeout(ctx, kAutoProbeTimeout);
}

awaitable<Result<ConnPtr>> DialTunnel(Context ctx, std::string serverAddress, TunnelDialOptions opts) {
  const std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return NewError("legacy mode does not use http tunnel");
  if (mode == "ws") co_return co_await dialWS(ctx, std::move(serverAddress), std::move(opts));
  if (mode != "auto") co_return co_await dialMode(ctx, serverAddress, mode, std::move(opts));
  auto [pctx, pcancel] = autoProbeContext(ctx);
  // Gets a copy of opts, because the poll attempt still needs them if this one fails.
  auto st = co_await dialMode(pctx, serverAddress, "stream", opts);
  // Does not harm a connection just made: its loops run under a context of their own.
  pcancel();
  if (st) co_return st;
  auto po = co_await dialMode(ctx, serverAddress, "poll", std::move(opts));
  if (po) co_return po;
  // Both causes appear in the message, so a failed stream attempt is not hidden by the poll error.
  co_return Errorf("auto tunnel failed: stream: %v; poll: %w", st.error(), po.error());
}

Result<TunnelClientPtr> NewTunnelClient(std::string_view serverAddress, bool tls, std::string_view hostOverride,
                                        DialFunc dial, int idleLimit) {
  // An idle limit of zero or less means the default of 32, the same as for one-off clients.
  auto c = newHTTPClient(serverAddress, tls, hostOverride, std::move(dial), idleLimit <= 0 ? 32 : size_t(idleLimit));
  if (!c) return c.error();
  return std::make_shared<TunnelClient>(c->client, c->scheme, c->urlHost, c->headerHost);
}

// Same choice of mode as the free DialTunnel(), but over the shared client, which ws mode cannot
// use. In auto mode both attempts run on that client.
awaitable<Result<ConnPtr>> TunnelClient::DialTunnel(Context ctx, TunnelDialOptions opts) {
  if (!client_) co_return NewError("nil tunnel client");
  const std::string mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return NewError("legacy mode does not use http tunnel");
  if (mode == "ws") co_return NewError("ws mode does not support TunnelClient reuse");
  if (mode != "auto") co_return co_await dialModeWithClient(ctx, client_, mode, std::move(opts));
  auto [pctx, pcancel] = autoProbeContext(ctx);
  auto st = co_await dialModeWithClient(pctx, client_, "stream", opts);
  pcancel();
  if (st) co_return st;
  auto po = co_await dialModeWithClient(ctx, client_, "poll", std::move(opts));
  if (po) co_return po;
  co_return Errorf("auto tunnel failed: stream: %v; poll: %w", st.error(), po.error());
}

// Does nothing without a client, and neither does Close().
void TunnelClient::CloseIdleConnections() {
  if (client_) client_->clearIdle();
}

void TunnelClient::Close() {
  if (client_) client_->close();
}

}  // namespace engine::transport::sudoku::httpmask
