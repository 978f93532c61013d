/*
 * Serves tunnels over HTTP: requests are sorted by method, session id, sequence number and mode,
 * and their bodies and responses become the two directions of a byte stream. For a session,
 * uploads push into an UploadQueue and the download's GET wraps that queue together with its own
 * response in a Conn for the connection handler; a stream-one request supplies both directions
 * itself. Closing runs the other way: closing the download's Conn deletes the session, which
 * closes the queue, which closes a stream-up body and lets that upload's handler return. The
 * response writer is borrowed from the server, so each streaming handler stays suspended until its
 * stream is closed and then waits for the write in flight.
 */
#include "core/engine/transport/xhttp/server.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/httputils/httputils.h"
#include "core/engine/common/net/conn.h"

namespace engine::transport::xhttp {

namespace {

using namespace std::chrono_literals;

// Counted from the session's creation: posts that arrive meanwhile do not extend it.
constexpr Duration kSessionWait = 30s;

// The server side of one exchange as a stream: reads the request body, writes (and flushes)
// the response. Writes are serialised (the tunnel's and the keep-alive padding), and the
// handler waits for a write in flight before it returns, since the response writer ends
// with it.
class httpServerConn final : public ReadCloser, public WriteCloser {
 public:
  // The done context is derived from a blank one, not from the request's, so it ends on Close or
  // destruction; the padding task sleeps on it.
  httpServerConn(httpserver::ResponseWriter* w, httpserver::BodyPtr body) : w_(w), reader_(std::move(body)) {
    std::tie(doneCtx_, cancel_) = WithCancel(Context());
  }
  ~httpServerConn() override { cancel_(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!reader_) co_return ErrEOF;
    auto body = reader_;
    co_return co_await body->Read(b);
  }

  // The lock comes before the closed check, so a writer that queued behind another one still sees
  // a close made meanwhile and leaves w_ alone. Nothing suspends between that check and setting
  // writing_, which lets Drain rely on the flag.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto guard = co_await mu_.Lock();
    if (closed_) co_return ErrClosedPipe;
    writing_ = true;
    w_->Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    Result<void> r = co_await w_->Flush();
    writing_ = false;
    idle_.NotifyAll();
    if (!r) co_return r.error();
    co_return b.size();
  }

  // One override serves both base classes. It wakes WaitDone and ends the padding task's sleep but
  // does not wait for a write in flight; that is Drain's part. A stream-one Conn uses this object
  // as writer and reader and so closes it twice, hence the guard.
  Result<void> Close() override {
    if (!closed_) {
      closed_ = true;
      cancel_();
      done_.NotifyAll();
    }
    if (reader_) reader_->Close();
    return Ok();
  }

  bool Closed() const { return closed_; }
  const Context& DoneCtx() const { return doneCtx_; }

  // Until closed or ctx ends.
  static awaitable<void> WaitDone(std::shared_ptr<httpServerConn> self, Context ctx) {
    while (!self->closed_) {
      Result<void> r = co_await self->done_.Wait(ctx);
      if (!r) break;
    }
  }
  // Until no write is in flight (a flush ends within the server's write limit).
  static awaitable<void> Drain(std::shared_ptr<httpServerConn> self) {
    while (self->writing_) (void)co_await self->idle_.Wait();
  }

 private:
  // Borrowed, and valid until the request handler returns. This object can outlive that, held by a
  // tunnel or the padding task, so w_ may be touched only while closed_ is false or writing_ holds
  // the handler back.
  httpserver::ResponseWriter* w_;
  httpserver::BodyPtr reader_;
  AsyncMutex mu_;
  bool closed_ = false;
  bool writing_ = false;
  WaitQueue done_, idle_;
  Context doneCtx_;
  CancelFunc cancel_;
};

// A length set earlier would not match this body, so it is dropped whatever its letter case. Other
// headers already set stay. Must run before the response has been started, since it sets the
// status.
void ErrorReply(httpserver::ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  std::erase_if(h, [](const auto& kv) {
    std::string n = kv.first;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "content-length";
  });
  httpserver::HeaderReplace(h, "Content-Type", "text/plain; charset=utf-8");
  httpserver::HeaderReplace(h, "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

constexpr std::string_view kNotFound = "404 page not found";

bool In(const std::string& v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Decimal digits alone, no sign or space. The test before the multiplication stops overflow: for
// 18446744073709551616 the last step has v = 1844674407370955161 and d = 6, the bound is
// 1844674407370955160, so it is refused, while the same number ending in 5 passes.
std::optional<uint64_t> ParseSeq(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// host:port split as the request's authority has it; none when the text has no port form.
std::optional<std::string> HostPart(std::string_view s) {
  // "[::1]:443" gives "::1", without the brackets; "[::1]" has no port and gives none.
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    if (s.find_first_of("[]", end + 1) != std::string_view::npos) return std::nullopt;
    return std::string(s.substr(1, end - 1));
  }
  // "example.com:443" gives "example.com". A second colon, as in a bare "::1", means an IPv6
  // address and not a port, so it gives none.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::string(s.substr(0, colon));
}

struct Addrs {
  NetAddr local, remote;
};
Addrs AddrsOf(const httpserver::Request& req) {
  common::httputils::NetAddr a;
  common::httputils::SetAddrFromRequest(a, {req.remote ? req.remote.String() : std::string(), req.local});
  return {a.localAddr, a.remoteAddr};
}

}  // namespace

bool equalHost(std::string_view requestHost, std::string_view configuredHost) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Text without a port form is compared whole, so "Example.com:8443" matches "example.com".
  std::string a = lower(requestHost), b = lower(configuredHost);
  std::string ha = HostPart(a).value_or(a), hb = HostPart(b).value_or(b);
  return ha == hb;
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  // The local copy keeps the reader alive while the read is suspended, even if this Conn is
  // destroyed meanwhile; Write does the same with the writer.
  auto r = reader_;
  co_return co_await r->Read(b);
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  auto w = writer_;
  co_return co_await w->Write(b);
}

// All three steps run even when one fails, and the first error is returned. The tunnel's user and
// the request handler may both close, so the close action has to bear being run twice.
Result<void> Conn::Close() {
  auto a = writer_->Close();
  auto b = reader_->Close();
  if (onClose_) onClose_();
  return a ? b : a;
}

// A stream-up body is taken at once and makes every later push fail. A numbered payload may
// suspend here, which holds back the response to its post.
awaitable<Result<void>> UploadQueue::Push(Packet p, Context ctx) {
  if (closed_) co_return ErrClosedPipe;
  if (reader_) co_return NewError(std::string(kReaderExists));
  if (p.Reader) {
    reader_ = std::move(p.Reader);
    pushed_.NotifyAll();
    co_return Ok();
  }
  if (p.Seq < nextSeq_) co_return Ok();
  // The test is "more than", so one above the limit can be held: with a limit of 2, a third
  // payload is stored and a fourth waits. After each wake the state is checked again, because the
  // queue may have closed or this number may have been delivered meanwhile.
  while (static_cast<int64_t>(packets_.size()) > maxPackets_) {
    Result<void> r = co_await popped_.Wait(ctx);
    if (!r) co_return r.error();
    if (closed_) co_return ErrClosedPipe;
    if (p.Seq < nextSeq_) co_return Ok();
  }
  // A number still waiting to be read is overwritten by a repeat, so duplicates take no extra
  // room.
  packets_[p.Seq] = std::move(p.Payload);
  pushed_.NotifyAll();
  co_return Ok();
}

// The order of the steps is the rule: leftover bytes, then the next payload in order, then the
// stream-up body, and only then the end of stream. That is how payloads already in order survive a
// Close.
awaitable<Result<size_t>> UploadQueue::Read(std::span<uint8_t> b) {
  for (;;) {
    // A payload larger than b is handed out in pieces: 10 bytes read with a 4-byte buffer come as
    // 4, 4 and 2, and the last piece resets the buffer.
    if (bufOff_ < buf_.size()) {
      size_t n = std::min(b.size(), buf_.size() - bufOff_);
      std::memcpy(b.data(), buf_.data() + bufOff_, n);
      bufOff_ += n;
      if (bufOff_ == buf_.size()) {
        buf_.clear();
        bufOff_ = 0;
      }
      co_return n;
    }
    if (auto it = packets_.find(nextSeq_); it != packets_.end()) {
      buf_ = std::move(it->second);
      bufOff_ = 0;
      packets_.erase(it);
      nextSeq_++;
      popped_.NotifyAll();
      // Looping instead of returning lets an empty payload pass: its number is used up and the
      // next one is tried, so the caller does not get a read of 0 bytes.
      continue;
    }
    if (reader_) {
      auto r = reader_;
      co_return co_await r->Read(b);
    }
    if (closed_) co_return ErrEOF;
    // Here the next number is missing. With a limit of 2, holding 1, 2 and 3 while 0 is awaited
    // fails the read instead of waiting on.
    if (static_cast<int64_t>(packets_.size()) > maxPackets_) co_return NewError(std::string(kQueueTooLarge));
    (void)co_await pushed_.Wait();
  }
}

// Both queues are woken: a waiting Read finds the end of stream and a waiting Push fails with a
// closed pipe. reader_ stays set, so later reads still go to the closed body.
Result<void> UploadQueue::Close() {
  Result<void> r = Ok();
  if (reader_) r = reader_->Close();
  closed_ = true;
  pushed_.NotifyAll();
  popped_.NotifyAll();
  return r;
}

// The ranges are worked out once, so a bad setting fails here and not during a request. They must
// be read before settings is moved into the handler.
Result<std::shared_ptr<ServerHandler>> NewServerHandler(Config settings, ConnHandler connHandler,
                                                        httpserver::Handler httpHandler, ServerOptions opts) {
  auto xpb = settings.GetNormalizedXPaddingBytes();
  if (!xpb) return xpb.error();
  auto post = settings.GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  auto secs = settings.GetNormalizedScStreamUpServerSecs();
  if (!secs) return secs.error();
  auto buffered = settings.GetNormalizedScMaxBufferedPosts();
  if (!buffered) return buffered.error();
  auto h = std::make_shared<ServerHandler>();
  h->config_ = std::move(settings);
  h->connHandler_ = std::move(connHandler);
  h->httpHandler_ = std::move(httpHandler);
  h->xPaddingBytes_ = *xpb;
  h->scMaxEachPostBytes_ = *post;
  h->scStreamUpServerSecs_ = *secs;
  h->scMaxBufferedPosts_ = *buffered;
  h->sleep_ = opts.sleep ? std::move(opts.sleep) : SleepFunc([](Context ctx, Duration d) { return Sleep(ctx, d); });
  return h;
}

// The returned function shares ownership, so the handler lives at least as long as the server
// keeps the function.
httpserver::Handler AsHTTPHandler(std::shared_ptr<ServerHandler> h) {
  return [h](httpserver::Request& req, httpserver::ResponseWriter& w) { return ServerHandler::ServeHTTP(h, req, w); };
}

// Nothing suspends between the lookup and the insertion, so requests that name the same id share
// one session whichever comes first.
std::shared_ptr<ServerHandler::httpSession> ServerHandler::upsertSession(const std::string& id) {
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  auto s = std::make_shared<httpSession>();
  s->uploadQueue = std::make_shared<UploadQueue>(scMaxBufferedPosts_.Max);
  std::tie(s->waitCtx, s->connected) = WithCancel(Context());
  sessions_[id] = s;
  // The session goes when its download has not come within the wait; the download's
  // arrival cancels the wait's context, which ends the task and its timer.
  Spawn([](std::shared_ptr<ServerHandler> self, std::string id,
                       std::shared_ptr<httpSession> s) -> awaitable<void> {
    // The task owns the handler and the session through its parameters, so both stay alive until
    // the sleep ends.
    Context wait = s->waitCtx;
    Result<void> r = co_await self->sleep_(wait, kSessionWait);
    // The flag as well as the context: a download that came just as the time ran out keeps
    // its session.
    if (r && !s->isConnected) self->deleteSession(id, s);
  }(shared_from_this(), id, s));
  return s;
}

// An id may have been used again since the caller got its session; the comparison with only keeps
// a late timer or a second close from removing the newer one. A repeated call finds nothing and
// returns.
void ServerHandler::deleteSession(const std::string& id, const std::shared_ptr<httpSession>& only) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || (only && it->second != only)) return;
  auto s = it->second;
  // Out of the map first: closing the queue closes a stream-up body's connection.
  sessions_.erase(it);
  (void)s->uploadQueue->Close();
}

// Flushing sends the headers before there is any data, so the client sees the stream open at once.
// The status is fixed from here on, so errors must be answered earlier.
awaitable<void> ServerHandler::StartStream(httpserver::ResponseWriter& w, bool sse) {
  auto& h = w.Header();
  // Asks a proxy such as nginx to pass the response on as it comes instead of collecting it.
  httpserver::HeaderReplace(h, "X-Accel-Buffering", "no");
  httpserver::HeaderReplace(h, "Cache-Control", "no-store");
  if (sse && !config_.NoSSEHeader) httpserver::HeaderReplace(h, "Content-Type", "text/event-stream");
  w.WriteHeader(200);
  (void)co_await w.Flush();
}

// Static, with the handler as a parameter: the coroutine frame then owns it, and the member
// coroutines awaited below can rely on this for the whole request.
awaitable<void> ServerHandler::ServeHTTP(std::shared_ptr<ServerHandler> self, httpserver::Request& req,
                                         httpserver::ResponseWriter& w) {
  const Config& cfg = self->config_;
  const std::string prefix = cfg.NormalizedPath();
  const bool inside = req.path.starts_with(prefix);
  // Paths outside the prefix go to the fallback before the host is looked at; a wrong host inside
  // the prefix gets the 404 below even when a fallback is set.
  if (self->httpHandler_ && !inside) {
    co_await self->httpHandler_(req, w);
    co_return;
  }
  if ((!cfg.Host.empty() && !equalHost(req.host, cfg.Host)) || !inside) {
    ErrorReply(w, 404, kNotFound);
    co_return;
  }
  {
    // Set before the checks that follow, so the 400 and the later 404 carry these headers and the
    // response padding too.
    Header h(std::move(w.Header()));
    cfg.WriteResponseHeader(h, req.method, req);
    cfg.ApplyResponsePadding(h, self->xPaddingBytes_.Rand());
    w.Header() = std::move(h.fields());
  }
  // Answered ahead of the padding check and the session lookup, so it creates no session.
  if (req.method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  std::string padding = cfg.ExtractXPaddingFromRequest(req, cfg.XPaddingObfsMode);
  if (!cfg.IsPaddingValid(padding, self->xPaddingBytes_.Min, self->xPaddingBytes_.Max, cfg.XPaddingMethod)) {
    ErrorReply(w, 400, "invalid xpadding");
    co_return;
  }
  auto [id, seq] = cfg.ExtractRaduFromRequest(req, prefix);
  std::shared_ptr<httpSession> session;
  if (!id.empty()) session = self->upsertSession(id);
  const std::string mode = cfg.EffectiveMode();
  const bool get = req.method == "GET";
  // The method, the id and the sequence number pick the route, and the mode must allow it. A POST
  // with an id and number 7 goes to Post under "packet-up" but gets 404 under "stream-up"; a GET
  // without an id gets 404 in every mode.
  if (!get && session && seq.empty() && In(mode, {"auto", "stream-up"})) {
    co_await self->StreamUp(req, w, session, std::move(padding));
  } else if (!get && session && !seq.empty() && In(mode, {"auto", "packet-up"})) {
    co_await self->Post(req, w, session, seq);
  } else if (get && session && seq.empty() && In(mode, {"auto", "packet-up", "stream-up"})) {
    co_await self->Download(req, w, session, id);
  } else if (!get && id.empty() && seq.empty() && In(mode, {"auto", "stream-up", "stream-one"})) {
    co_await self->StreamOne(req, w);
  } else {
    ErrorReply(w, 404, kNotFound);
  }
}

awaitable<void> ServerHandler::StreamUp(httpserver::Request& req, httpserver::ResponseWriter& w,
                                        std::shared_ptr<httpSession> s, std::string padding) {
  auto conn = std::make_shared<httpServerConn>(&w, req.stream);
  Packet reader{0, {}, conn};
  // Fails when the queue is closed or already has a body. That must be known before StartStream,
  // while a 409 can still be sent.
  Result<void> r = co_await s->uploadQueue->Push(std::move(reader));
  if (!r) {
    ErrorReply(w, 409, r.error().Message());
    co_return;
  }
  co_await StartStream(w, true);
  const bool keepAlive = (!req.Header("Referer").empty() || (config_.XPaddingObfsMode && !padding.empty())) &&
                         scStreamUpServerSecs_.Max > 0;
  if (keepAlive) {
    // Padding written now and then keeps intermediaries from timing the upload out while
    // its response carries nothing.
    Spawn([](std::shared_ptr<ServerHandler> self, std::shared_ptr<httpServerConn> c) -> awaitable<void> {
      // Writes first and sleeps after, so the first padding goes out at once. Closing the
      // connection ends the task either through the sleep's context or through the failing write.
      for (;;) {
        // The floor of 0 matters because a negative draw would turn into a huge size_t.
        std::string pad(static_cast<size_t>(std::max<int64_t>(self->xPaddingBytes_.Rand(), 0)), 'X');
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pad.data()), pad.size());
        Result<size_t> w = co_await c->Write(bytes);
        if (!w) co_return;
        Duration secs = std::chrono::seconds(self->scStreamUpServerSecs_.Rand());
        Context done = c->DoneCtx();
        Result<void> slept = co_await self->sleep_(done, secs);
        // The sleep can run out normally just as the connection closes, so the flag is checked as
        // well.
        if (!slept || c->Closed()) co_return;
      }
    }(shared_from_this(), conn));
  }
  // Ends when the session's queue closes this connection or when the request's context ends.
  co_await httpServerConn::WaitDone(conn, req.ctx);
  (void)conn->Close();
  // Comes after Close, when no new write can begin, so at most the one in flight is waited for.
  // Without it that write could use w after the handler returned.
  co_await httpServerConn::Drain(conn);
}

// Gathers one numbered payload from headers, cookies, the body, or all three, and pushes it into
// the session's queue, where the download's tunnel reads it in order.
awaitable<void> ServerHandler::Post(httpserver::Request& req, httpserver::ResponseWriter& w,
                                    std::shared_ptr<httpSession> s, std::string seqText) {
  const int64_t max = scMaxEachPostBytes_.Max;
  const std::string& key = config_.UplinkDataKey;
  const std::string placement = config_.EffectiveUplinkDataPlacement();
  const auto& b64 = common::encoding::base64::RawURLEncoding;
  std::string fromHeaders, fromCookies, fromBody;
  if (placement == "auto" || placement == "header") {
    std::string joined;
    // Chunks count up from 0 and the first missing or empty one ends the list: with 0, 1 and 3
    // present, 0 and 1 are used.
    for (size_t i = 0;; i++) {
      std::string v = req.Header(key + "-" + std::to_string(i));
      if (v.empty()) break;
      joined += v;
    }
    // The joined text is decoded as a whole, so a chunk may end in the middle of a base64 group.
    auto d = b64.DecodeString(joined);
    if (!d) {
      ErrorReply(w, 400, "invalid base64 in header's payload");
      co_return;
    }
    fromHeaders.assign(d->begin(), d->end());
  }
  if (placement == "auto" || placement == "cookie") {
    auto cookies = ReadCookies(req.header);
    std::string joined;
    for (size_t i = 0;; i++) {
      const std::string name = key + "_" + std::to_string(i);
      auto it = std::find_if(cookies.begin(), cookies.end(), [&](const auto& kv) { return kv.first == name; });
      if (it == cookies.end()) break;
      joined += it->second;
    }
    auto d = b64.DecodeString(joined);
    if (!d) {
      ErrorReply(w, 400, "invalid base64 in cookies' payload");
      co_return;
    }
    fromCookies.assign(d->begin(), d->end());
  }
  if (placement == "auto" || placement == "body") {
    std::string declared = req.Header("Content-Length");
    // Refuses a declared excess before reading. A missing or unreadable length passes on to the
    // bounded read below.
    if (auto n = ParseSeq(declared); n && *n > static_cast<uint64_t>(max)) {
      ErrorReply(w, 413, "body too large");
      co_return;
    }
    if (req.stream) {
      // One byte above the maximum is enough to notice an excess without holding it all: with a
      // maximum of 1000, a body of 5000 is read up to 1001 bytes and then refused by the size
      // check further down.
      const size_t limit = static_cast<size_t>(max) + 1;
      std::vector<uint8_t> buf(std::min<size_t>(limit, 64 * 1024));
      while (fromBody.size() < limit) {
        size_t want = std::min(buf.size(), limit - fromBody.size());
        std::span<uint8_t> into(buf.data(), want);
        Result<size_t> n = co_await req.stream->Read(into);
        if (!n) {
          if (Is(n.error(), ErrEOF)) break;
          ErrorReply(w, 400, "failed to read body");
          co_return;
        }
        fromBody.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    } else {
      fromBody = req.body.substr(0, static_cast<size_t>(max) + 1);
    }
  }
  std::string payload;
  if (placement == "auto") {
    // The sender has to split its payload in this same order, since nothing in the parts marks
    // their place.
    payload = fromHeaders + fromCookies + fromBody;
  } else if (placement == "header") {
    payload = std::move(fromHeaders);
  } else if (placement == "cookie") {
    payload = std::move(fromCookies);
  } else if (placement == "body") {
    payload = std::move(fromBody);
  }
  // Checked on the final payload, as parts that each fit can exceed the maximum together.
  if (static_cast<int64_t>(payload.size()) > max) {
    ErrorReply(w, 413, "body too large");
    co_return;
  }
  auto seq = ParseSeq(seqText);
  if (!seq) {
    ErrorReply(w, 400, "invalid xhttp seq");
    co_return;
  }
  // Noted now because the payload is moved into the packet next.
  const bool empty = payload.empty();
  Packet packet{*seq, std::move(payload), nullptr};
  Context ctx = req.ctx;
  // Waits while the queue is too full, until a read makes room or the request's context ends,
  // which gives the 500. A repeat of a delivered number counts as success and gets 200, so a
  // retrying intermediary stops.
  Result<void> pushed = co_await s->uploadQueue->Push(std::move(packet), ctx);
  if (!pushed) {
    ErrorReply(w, 500, pushed.error().Message());
    co_return;
  }
  if (empty) httpserver::HeaderReplace(w.Header(), "Cache-Control", "no-store");
  w.WriteHeader(200);
}

awaitable<void> ServerHandler::Download(httpserver::Request& req, httpserver::ResponseWriter& w,
                                        std::shared_ptr<httpSession> s, std::string id) {
  // Done before anything suspends, so the session's timer cannot remove it while the response is
  // being started.
  s->markConnected();
  co_await StartStream(w, true);
  auto sc = std::make_shared<httpServerConn>(&w, req.stream);
  Addrs a = AddrsOf(req);
  std::weak_ptr<ServerHandler> weak = weak_from_this();
  // The download's response is the writer and the session's queue the reader. The close action
  // holds the handler weakly, so a tunnel still open does not keep the handler alive.
  auto conn = std::make_shared<Conn>(sc, s->uploadQueue,
                                     [weak, id, s] {
                                       if (auto self = weak.lock()) self->deleteSession(id, s);
                                     },
                                     a.local, a.remote);
  ConnPtr tunnel = common::net::NewDeadlineConn(conn);
  // Handler and tunnel are passed as arguments, not captured: parameters are copied into the
  // coroutine's frame, while captures would be gone with the temporary lambda once this statement
  // ends.
  Spawn([](ConnHandler h, ConnPtr c) -> awaitable<void> { co_await h(std::move(c)); }(connHandler_, tunnel));
  // Returns when the tunnel's user closes it or the client's request ends. The Close that follows
  // covers the second case and deletes the session; after the first it finds nothing left to
  // delete.
  co_await httpServerConn::WaitDone(sc, req.ctx);
  (void)conn->Close();
  co_await httpServerConn::Drain(sc);
}

// One request carries both directions, so there is no session and no close action, and the
// response is not labelled as an event stream.
awaitable<void> ServerHandler::StreamOne(httpserver::Request& req, httpserver::ResponseWriter& w) {
  co_await StartStream(w, false);
  auto sc = std::make_shared<httpServerConn>(&w, req.stream);
  Addrs a = AddrsOf(req);
  auto conn = std::make_shared<Conn>(sc, sc, nullptr, a.local, a.remote);
  ConnPtr tunnel = common::net::NewDeadlineConn(conn);
  Spawn([](ConnHandler h, ConnPtr c) -> awaitable<void> { co_await h(std::move(c)); }(connHandler_, tunnel));
  co_await httpServerConn::WaitDone(sc, req.ctx);
  (void)conn->Close();
  co_await httpServerConn::Drain(sc);
}

}  // namespace engine::transport::xhttp
