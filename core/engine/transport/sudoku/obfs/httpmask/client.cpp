/*
 * Runs HTTP requests over HTTP/1.1 or a shared HTTP/2 connection and hands back each response with
 * its body still to be read. A request enters at Do, which repeats roundTrip while that reports a
 * retry. roundTrip uses the shared HTTP/2 connection when it takes requests, else a kept
 * connection, a prepared one or a new dial. The body object then owns the exchange: reading it to
 * the end returns an HTTP/1.1 connection to the idle list, and closing it early closes that
 * connection or cancels the stream. The waits at the end serve callers that repeat whole
 * operations.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/client.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <cstring>

#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/sudoku/obfs/httpmask/text.h"

namespace engine::transport::sudoku::httpmask {

using namespace text;

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using common::net::deadline::PipeDeadline;
using common::net::deadline::WaitAny;

namespace {

constexpr size_t kReadBuf = 64 * 1024;
constexpr size_t kMaxResponseHead = 64 * 1024;

// One counter shared by the pools of all clients. It is a plain int with no lock, so code that
// touches a pool must not run on two threads at once.
int g_preconnectFree = int(kPreconnectSlots);

}  // namespace

int preconnectSlotsFree() { return g_preconnectFree; }

// ---- prepared connections ----

void preparedConnPool::notify() {
  // The new event is in place before the old one fires. A waiter that wakes and finds nothing for
  // it then waits on an event that has not fired yet, instead of spinning on the old one.
  Signal old = std::exchange(changed_, std::make_shared<Event>());
  old->Fire();
}

// Tops the pool up to target, counting what is ready and what is still dialling: with target 4,
// one ready and two pending, one dial starts. A slot is held from here until the connection is
// taken, expires, is cleared or fails to dial.
void preparedConnPool::fill(Context ctx, int target, std::function<awaitable<Result<ConnPtr>>(Context)> dial) {
  if (target <= 0 || !dial || closed_) return;
  const int needed = target - int(ready_.size()) - pending_;
  for (int i = 0; i < needed; ++i) {
    // The slots are never waited for: with all of them busy a preparation is skipped.
    if (g_preconnectFree <= 0) break;
    --g_preconnectFree;
    ++pending_;
    // The lambda captures nothing and gets its state as parameters. Parameters are copied into the
    // coroutine frame, while captures would live in a temporary closure that is gone when the
    // coroutine resumes.
    Spawn(ctx, [](preparedConnPool* self, Context ctx, std::function<awaitable<Result<ConnPtr>>(Context)> dial,
                  std::shared_ptr<bool> alive) -> awaitable<void> {
      auto c = co_await dial(ctx);
      // The pool may have been destroyed during the dial, so the shared flag is tested before self
      // is touched. In that case only the process-wide slot and the new connection are left to
      // tidy up.
      if (!*alive) {
        ++g_preconnectFree;
        if (c) (void)(*c)->Close();
        co_return;
      }
      --self->pending_;
      // A failed dial still notifies: a take waiting on this preparation must see pending_ drop,
      // or it would go on waiting for a connection that is not coming.
      if (!c || !*c || self->closed_) {
        ++g_preconnectFree;
        if (c && *c) (void)(*c)->Close();
        self->notify();
        co_return;
      }
      // The lifetime counts from the end of the dial, not from its start, so a slow dial does not
      // shorten the time the connection is on offer.
      const SteadyTime expires = SteadyClock::now() + kPreparedConnLifetime;
      ConnPtr conn = *c;
      self->ready_.push_back({conn, expires});
      self->notify();
      // Expiry: a connection still unused after its lifetime is closed and its slot freed.
      PipeDeadline d;
      d.Set(expires);
      auto sig = d.Wait();
      co_await WaitAny(sig.get());
      if (!*alive) co_return;
      // If the entry is gone, take or clearIdle has removed it and returned its slot, and a second
      // increment would corrupt the count. Comparing pointers is sound because the local conn
      // keeps the object alive, so its address cannot belong to a newer connection.
      auto it = std::find_if(self->ready_.begin(), self->ready_.end(), [&](const entry& e) { return e.conn == conn; });
      if (it == self->ready_.end()) co_return;
      self->ready_.erase(it);
      ++g_preconnectFree;
      (void)conn->Close();
      self->notify();
    }(this, ctx, dial, alive_));
  }
}

// Success with a null connection means that nothing is prepared and the caller should dial for
// itself; an error means that ctx ended. The loop looks at the pool afresh after every wake, since
// another waiter may have taken the connection that caused it.
awaitable<Result<ConnPtr>> preparedConnPool::take(Context ctx) {
  auto alive = alive_;
  for (;;) {
    if (!*alive) co_return ConnPtr();
    if (ready_.empty()) {
      if (pending_ == 0 || closed_) co_return ConnPtr();
      // The local copy keeps this event alive while it is waited on, as notify replaces changed_.
      Signal changed = changed_;
      if (ctx.Done()) co_return ctx.Err();
      auto ctxDone = std::make_shared<Event>();
      auto reg = ctx.AfterFunc([ctxDone] { Dispatch([ctxDone] { ctxDone->Fire(); }); });
      co_await WaitAny(changed.get(), ctxDone.get());
      reg.Stop();
      if (ctx.Done()) co_return ctx.Err();
      continue;
    }
    entry e = ready_.front();
    ready_.pop_front();
    ++g_preconnectFree;
    // Other waiters must look again: if this was the last ready connection and nothing is pending,
    // they should stop waiting and dial.
    notify();
    if (!e.conn) continue;
    // The expiry coroutine may not have run yet although the time is up, so the age is checked
    // here as well.
    if (SteadyClock::now() >= e.expiresAt) {
      (void)e.conn->Close();
      continue;
    }
    co_return e.conn;
  }
}

void preparedConnPool::clearIdle() {
  // The list is emptied before any connection is closed, so expiry coroutines that wake later find
  // no entry and do not free a slot twice. Preparations still dialling are left alone and may add
  // connections afterwards, unless the pool is closed.
  auto ready = std::move(ready_);
  ready_.clear();
  notify();
  for (auto& e : ready) {
    ++g_preconnectFree;
    if (e.conn) (void)e.conn->Close();
  }
}

void preparedConnPool::close() {
  if (closed_) return;
  closed_ = true;
  clearIdle();
}

preparedConnPool::~preparedConnPool() {
  *alive_ = false;
  for (auto& e : ready_) {
    ++g_preconnectFree;
    if (e.conn) (void)e.conn->Close();
  }
  // Preparations still dialling give their slots back when they end.
}

// ---- HTTP/1.1 exchanges ----

// Read bytes wait in buf[off, off + have); the parser takes them from the front and the free
// room is made only when a read needs it, so nothing is moved per parse.
struct tunnelHTTPClient::h1Conn {
  ConnPtr c;
  // Once a request is done, its buffer stays with the connection and is used again by the next
  // one.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kReadBuf);
  size_t off = 0;
  size_t have = 0;
  SteadyTime idleSince{};

  boost::asio::const_buffer pending() const { return boost::asio::buffer(buf.data() + off, have); }
  void consume(size_t n) {
    off += n;
    have -= n;
    if (have == 0) off = 0;
  }
  bool full() const { return have == buf.size(); }
  // The free room after the buffered bytes, moved to the front first when the tail is used up.
  std::span<uint8_t> room() {
    // With a 65536-byte buffer, off 65000 and have 536, the tail is used up: the 536 bytes move to
    // the front and 65000 become free. The result is empty only when full() holds, so callers test
    // that before reading.
    if (off + have == buf.size() && off > 0) {
      std::memmove(buf.data(), buf.data() + off, have);
      off = 0;
    }
    return std::span<uint8_t>(buf.data() + off + have, buf.size() - off - have);
  }
};

namespace {

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Streams one HTTP/1.1 body straight into the caller's buffer. It holds the connection until the
// body ends, fails or is closed; after that c_ is null, and done_ decides whether Read reports the
// end or a closed pipe. The owner is held weakly, so an unread body does not keep the client
// alive.
class h1Body final : public httpBody {
 public:
  h1Body(std::weak_ptr<tunnelHTTPClient> owner, std::shared_ptr<tunnelHTTPClient::h1Conn> c,
         std::unique_ptr<Parser> p, Registration reg)
      : owner_(std::move(owner)), c_(std::move(c)), p_(std::move(p)), reg_(std::move(reg)) {}
  ~h1Body() override { Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!c_) co_return done_ ? ErrEOF : ErrClosedPipe;
    if (b.empty()) co_return size_t{0};
    auto c = c_;
    for (;;) {
      // A response without a body is complete as soon as its head is parsed, so this must come
      // before any read, which could wait for bytes that are never sent.
      if (p_->is_done()) co_return finish();
      auto& body = p_->get().body();
      body.data = b.data();
      body.size = b.size();
      while (c->have > 0 && !p_->is_done() && body.size > 0) {
        beast::error_code ec;
        size_t used = p_->put(c->pending(), ec);
        c->consume(used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) break;
        if (ec) co_return fail(Errorf("malformed response body: %s", ec.message()));
        if (used == 0) break;
      }
      // The parser lowers body.size by what it writes: a 1000-byte buffer with 400 left over
      // yields 600. Data is returned before the end is reported, so the last bytes and the EOF
      // come from separate calls.
      const size_t got = b.size() - body.size;
      if (got > 0) co_return got;
      if (p_->is_done()) co_return finish();
      if (c->full()) co_return fail(NewError("response chunk line too long"));
      auto r = co_await c->c->Read(c->room());
      // Close may have run during the wait. The local c kept the connection object valid, but the
      // exchange is over and what was read must not be parsed.
      if (!c_) co_return ErrClosedPipe;
      if (!r) {
        if (Is(r.error(), ErrEOF)) {
          beast::error_code ec;
          // The parser decides whether the end of the connection ends the body. Without a length
          // or chunking it does; with a Content-Length of 100 and only 60 bytes received it does
          // not, and the caller gets ErrUnexpectedEOF.
          p_->put_eof(ec);
          if (!ec && p_->is_done()) co_return finish();
          co_return fail(ErrUnexpectedEOF);
        }
        co_return fail(r.error());
      }
      c->have += *r;
    }
  }

  void Close() override {
    if (!c_) return;
    // The cancel callback is removed before the connection goes back, or a later cancellation of
    // this request's context would close a connection that now serves another request.
    reg_.Stop();
    auto c = std::exchange(c_, nullptr);
    if (done_ && keepAlive_) {
      if (auto o = owner_.lock()) {
        o->putIdle(std::move(c));
        return;
      }
    }
    (void)c->c->Close();
  }

  std::string Trailer(std::string_view name) const override {
    // Trailers arrive after the last chunk, so before the end the answer is empty.
    if (!done_) return "";
    auto it = p_->get().find(beast::string_view(name.data(), name.size()));
    if (it == p_->get().end()) return "";
    return std::string(it->value());
  }

 private:
  Error finish() {
    if (!done_) {
      done_ = true;
      // The parser reports no keep-alive for a body that ran until the connection closed, so such
      // a connection is closed and not put on the idle list.
      keepAlive_ = p_->keep_alive();
      // The body has ended: the connection may serve the next request at once.
      if (c_) Close();
    }
    return ErrEOF;
  }
  Error fail(Error e) {
    if (c_) {
      reg_.Stop();
      (void)c_->c->Close();
      c_ = nullptr;
    }
    return e;
  }

  std::weak_ptr<tunnelHTTPClient> owner_;
  std::shared_ptr<tunnelHTTPClient::h1Conn> c_;
  std::unique_ptr<Parser> p_;
  Registration reg_;
  bool done_ = false;
  bool keepAlive_ = false;
};

// A response body of one HTTP/2 stream. Closing it before its end resets the stream; the
// shared connection is closed with its last stream once its client is closed or gone.
class h2Body final : public httpBody {
 public:
  h2Body(std::weak_ptr<tunnelHTTPClient> owner, http2::StreamPtr st, Registration reg)
      : owner_(std::move(owner)), st_(std::move(st)), reg_(std::move(reg)) {}
  ~h2Body() override { Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return done_ ? ErrEOF : ErrClosedPipe;
    if (b.empty()) co_return size_t{0};
    auto st = st_;
    auto n = co_await st->Read(b);
    if (!n && Is(n.error(), ErrEOF)) done_ = true;
    co_return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    reg_.Stop();
    st_->Cancel();
    auto owner = owner_.lock();
    // A reset stream stays on the connection until the reset has gone out.
    const size_t mine = st_->Ended() ? 0 : 1;
    // The connection may still count this stream. If it has not ended, a count of 1 is this one
    // alone and the connection can go; a count of 2 means another request still uses it.
    if ((!owner || owner->closed()) && st_->Connection()->ActiveStreams() <= mine) st_->Connection()->Close();
  }

  std::string Trailer(std::string_view name) const override {
    if (!done_) return "";
    for (const auto& h : st_->Trailers())
      if (EqualFold(h.name, name)) return h.value;
    return "";
  }

 private:
  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }

  std::weak_ptr<tunnelHTTPClient> owner_;
  http2::StreamPtr st_;
  Registration reg_;
  bool done_ = false;
  bool closed_ = false;
};

// Fields HTTP/2 carries elsewhere or forbids; the rest go with lower-case names.
bool connectionSpecific(std::string_view lower) {
  // The name must already be in lower case, as the comparison is exact. Host is replaced by the
  // request's authority, and content-length is added again by h2RoundTrip from the real body size.
  return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te" || lower == "content-length";
}

std::string alpnOf(const ConnPtr& c) {
  auto* t = dynamic_cast<component::tls::stdtls::TLSConn*>(c.get());
  return t ? t->State().negotiated_protocol : std::string();
}

}  // namespace

tunnelHTTPClient::tunnelHTTPClient(Private, httpDialTarget target, DialFunc dial,
                                   std::shared_ptr<const component::tls::stdtls::Config> tlsCfg, size_t idleLimit)
    : target_(std::move(target)), dial_(std::move(dial)), tls_(std::move(tlsCfg)), idleLimit_(idleLimit) {}

tunnelHTTPClient::~tunnelHTTPClient() {
  // Prepared connections are closed by the pool's own destructor. An HTTP/2 connection with open
  // streams is left to the last h2Body, which finds its owner gone.
  for (auto& c : idle_) (void)c->c->Close();
  closeIdleH2();
}

http2::ClientConnPtr tunnelHTTPClient::usableH2() const {
  if (h2_ && h2_->CanTakeNewRequest()) return h2_;
  return nullptr;
}

// The shared HTTP/2 connection counts as idle while no stream is open on it.
void tunnelHTTPClient::closeIdleH2() {
  if (!h2_) return;
  if (h2_->Broken() || h2_->ActiveStreams() == 0) {
    h2_->Close();
    h2_ = nullptr;
  }
}

void tunnelHTTPClient::putIdle(std::shared_ptr<h1Conn> c) {
  // Connections come back here as their bodies end, which may be after close(); closed_ keeps them
  // from piling up in a client that has dropped its idle list.
  if (closed_ || idle_.size() >= idleLimit_) {
    (void)c->c->Close();
    return;
  }
  c->idleSince = SteadyClock::now();
  idle_.push_back(std::move(c));
}

void tunnelHTTPClient::closeIdleConnections() {
  auto idle = std::move(idle_);
  idle_.clear();
  for (auto& c : idle) (void)c->c->Close();
  closeIdleH2();
}

void tunnelHTTPClient::clearIdle() {
  closeIdleConnections();
  pool_.clearIdle();
}

void tunnelHTTPClient::close() {
  closed_ = true;
  closeIdleConnections();
  pool_.close();
  // An HTTP/2 connection with open streams goes with its last one (see h2Body).
  h2_ = nullptr;
}

awaitable<Result<ConnPtr>> tunnelHTTPClient::dialFresh(Context ctx) {
  if (!dial_) co_return NewError("httpmask: DialContext is nil");
  auto raw = co_await dial_(ctx, "tcp", target_.dialAddr);
  if (!raw) co_return dialError(raw.error());
  if (!tls_) co_return *raw;
  // The handshake gets its own limit inside the caller's context, so whichever ends first applies.
  // On failure the raw connection is closed here, as nobody else holds it.
  auto [hctx, hcancel] = WithTimeout(ctx, kTLSHandshakeTimeout);
  auto tc = co_await component::tls::stdtls::ClientTLS(hctx, *raw, tls_);
  hcancel();
  if (!tc) {
    (void)(*raw)->Close();
    co_return tc.error();
  }
  co_return ConnPtr(*tc);
}

awaitable<Result<ConnPtr>> tunnelHTTPClient::dialConn(Context ctx) {
  // Keeps the client, and with it the pool that take works on, alive across the waits.
  auto self = shared_from_this();
  auto prepared = co_await pool_.take(ctx);
  if (!prepared) co_return prepared.error();
  if (*prepared) co_return *prepared;
  co_return co_await dialFresh(ctx);
}

CancelFunc tunnelHTTPClient::preconnect(Context ctx, int count) {
  // An h2 server takes every request on the one connection: nothing to prepare.
  if (alpn_ == "h2") return [] {};
  SteadyTime deadline = SteadyClock::now() + kPreparedConnLifetime;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // The context starts from Background, so only the deadline of ctx carries over and not its
  // cancellation; early cancelling goes through the returned function.
  auto [pctx, cancel] = WithDeadline(Context::Background(), deadline);
  std::weak_ptr<tunnelHTTPClient> weak = weak_from_this();
  pool_.fill(pctx, count, [weak](Context c) -> awaitable<Result<ConnPtr>> {
    // The weak reference lets a preparation find its client gone. Once locked, self must live
    // until dialFresh ends, because dialFresh takes no reference of its own.
    auto self = weak.lock();
    if (!self) co_return NewError("httpmask: client closed");
    co_return co_await self->dialFresh(c);
  });
  return cancel;
}

awaitable<Result<std::shared_ptr<tunnelHTTPClient::h1Conn>>> tunnelHTTPClient::getConn(Context ctx, bool* reused) {
  const SteadyTime now = SteadyClock::now();
  *reused = false;
  // The newest connection is tried first: with idle ages of 5, 20 and 40 seconds the one of 5 is
  // used. If even the newest is too old, so are those before it, and the loop closes them all.
  while (!idle_.empty()) {
    auto c = idle_.back();
    idle_.pop_back();
    if (now - c->idleSince < kIdleConnTimeout) {
      *reused = true;
      co_return c;
    }
    (void)c->c->Close();
  }
  // A prepared connection counts as new, so reused stays false. Its protocol has not been looked
  // at yet, and roundTrip does that for new connections only.
  auto conn = co_await dialConn(ctx);
  if (!conn) co_return conn.error();
  auto c = std::make_shared<h1Conn>();
  c->c = *conn;
  co_return c;
}

awaitable<Result<httpResponse>> tunnelHTTPClient::Do(Context ctx, httpRequest req) {
  auto self = shared_from_this();
  if (ctx.Done()) co_return ctx.Err();
  auto url = parseTunnelURL(req.url);
  if (!url) co_return url.error();
  // A kept connection the server has closed meanwhile fails before any answer byte: the
  // request goes again on a fresh one, as nothing of it was taken.
  for (;;) {
    // The loop ends because a retry is asked for only after a kept or shared connection failed,
    // and that one has been dropped. With three dead connections on the idle list, the fourth
    // attempt dials, and a failure on a new connection is final.
    bool retry = false;
    auto r = co_await roundTrip(ctx, req, *url, &retry);
    if (r || !retry || ctx.Done()) co_return r;
  }
}

awaitable<Result<httpResponse>> tunnelHTTPClient::roundTrip(Context ctx, const httpRequest& req, const TunnelURL& url,
                                                            bool* retry) {
  auto self = shared_from_this();
  if (http2::ClientConnPtr cc = usableH2()) co_return co_await h2RoundTrip(ctx, req, url, cc, true, retry);
  AsyncMutex::Guard dialing;
  // The lock is needed only while a dial may turn out to be h2: over TLS, before http/1.1 is
  // known, and with no idle connection to use. The Guard starts out empty, and the later Unlock
  // also runs when no lock was taken.
  if (tls_ && alpn_ != "http/1.1" && idle_.empty()) {
    auto l = co_await dialMu_.Lock(ctx);
    if (!l) co_return l.error();
    dialing = std::move(*l);
    // Looks again after the wait: of five requests that start together, one dials, and if the
    // server picks h2 the other four find its connection here.
    if (http2::ClientConnPtr cc = usableH2()) {
      dialing.Unlock();
      co_return co_await h2RoundTrip(ctx, req, url, cc, true, retry);
    }
  }
  bool reused = false;
  auto got = co_await getConn(ctx, &reused);
  if (!got) co_return got.error();
  auto c = *got;
  if (!reused && tls_) {
    alpn_ = alpnOf(c->c);
    if (alpn_ == "h2") {
      http2::ClientOptions o;
      o.idle_timeout = kIdleConnTimeout;
      auto n = http2::ClientConn::New(c->c, o);
      if (!n) {
        (void)c->c->Close();
        co_return n.error();
      }
      h2_ = *n;
      dialing.Unlock();
      co_return co_await h2RoundTrip(ctx, req, url, *n, false, retry);
    }
    // A server that negotiates nothing is treated as HTTP/1.1. Left empty, alpn_ would keep later
    // dials queuing for the lock.
    if (alpn_.empty()) alpn_ = "http/1.1";
  }
  dialing.Unlock();
  bool answered = false;
  // The caller's context governs the whole exchange, body included.
  std::weak_ptr<Conn> weak = c->c;
  // Closing the connection makes a pending read or write fail, which is how cancellation reaches
  // the exchange. The weak pointer keeps the registration from holding the connection open.
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
  });
  auto failed = [&](Error e) -> Error {
    reg.Stop();
    (void)c->c->Close();
    // The context's own error wins, since the transport error is then probably just the result of
    // the close made on cancellation.
    if (auto ce = ctx.Err()) return ce;
    // Once a byte of the answer has been read, the server has acted on the request, and sending it
    // again could repeat its effect.
    if (reused && !answered && isRetryableHTTPTransportError(e)) *retry = true;
    return e;
  };
  const bool hasBody = req.method == "POST" || !req.body.empty();
  std::string head = requestHead(req.method, url, req.host, req.headers, hasBody, req.body.size());
  std::span<const uint8_t> body = req.body;
  // A small body shares one write with the head: 300 bytes of head and 1000 of body go out as
  // 1300. A body over 16384 bytes is not copied and gets its own write.
  if (!body.empty() && body.size() <= 16 * 1024) {
    head.append(reinterpret_cast<const char*>(body.data()), body.size());
    body = {};
  }
  if (auto w = co_await c->c->Write(Bytes(head)); !w) co_return failed(w.error());
  if (!body.empty())
    if (auto w = co_await c->c->Write(body); !w) co_return failed(w.error());

  auto p = std::make_unique<Parser>();
  // Beast limits the body size by default, which would break off a long streamed response.
  p->body_limit(boost::none);
  p->header_limit(kMaxResponseHead);
  // A HEAD response may announce a length although no body follows; without the skip, Read would
  // wait for it.
  if (req.method == "HEAD") p->skip(true);
  (void)c->c->SetReadDeadline(SteadyClock::now() + kResponseHeaderTimeout);
  // The read deadline was set once before the loop, so it covers the whole head and not each read.
  // It is cleared afterwards, so that a slow body is not cut off by it.
  while (!p->is_header_done()) {
    while (c->have > 0 && !p->is_header_done()) {
      beast::error_code ec;
      size_t used = p->put(c->pending(), ec);
      c->consume(used);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) break;
      if (ec) co_return failed(Errorf("malformed HTTP response: %s", ec.message()));
      if (used == 0) break;
    }
    if (p->is_header_done()) break;
    if (c->full()) co_return failed(NewError("response head too large"));
    auto r = co_await c->c->Read(c->room());
    if (!r) co_return failed(r.error());
    c->have += *r;
    answered = true;
  }
  (void)c->c->SetReadDeadline(kNoDeadline);
  httpResponse resp;
  resp.status = int(p->get().result_int());
  resp.statusText = std::to_string(resp.status) + " " + std::string(p->get().reason());
  // Bytes read beyond the head are the start of the body. They stay in the buffer of c, which the
  // body object shares, and the cancel registration moves along with it.
  resp.body = std::make_shared<h1Body>(weak_from_this(), c, std::move(p), std::move(reg));
  co_return resp;
}

awaitable<Result<httpResponse>> tunnelHTTPClient::h2RoundTrip(Context ctx, const httpRequest& req,
                                                              const TunnelURL& url, http2::ClientConnPtr cc,
                                                              bool reused, bool* retry) {
  auto self = shared_from_this();
  http2::Request r;
  r.method = req.method;
  r.scheme = url.scheme;
  r.authority = req.host;
  r.path = url.RequestURI();
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (connectionSpecific(name)) continue;
    r.headers.push_back({std::move(name), v});
  }
  if (req.method == "POST" || !req.body.empty()) r.headers.push_back({"content-length", std::to_string(req.body.size())});
  r.body = !req.body.empty();
  bool answered = false;
  // A shared connection that has failed is not used again; a request that failed on it
  // before any answer goes again on a fresh one.
  auto failed = [&](Error e) -> Error {
    // The comparison with cc matters: another request may already have replaced h2_ with a working
    // connection, which must not be dropped here.
    if (h2_ == cc && cc->Broken()) h2_ = nullptr;
    if (auto ce = ctx.Err()) return ce;
    if (reused && !answered && isRetryableHTTPTransportError(e)) {
      *retry = true;
      // Dropped even if it does not report itself broken, or the retry would pick the same
      // connection again.
      if (h2_ == cc) h2_ = nullptr;
    }
    return e;
  };
  auto opened = cc->Open(std::move(r));
  if (!opened) co_return failed(opened.error());
  http2::StreamPtr st = *opened;
  // Counts opened streams, so a request that fails later or is sent again counts once per stream.
  ++h2Requests_;
  // The caller's context governs the whole exchange, body included.
  std::weak_ptr<http2::Stream> weak = st;
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  });
  if (!req.body.empty()) {
    auto w = co_await st->Write(req.body);
    if (!w) {
      reg.Stop();
      st->Cancel();
      co_return failed(w.error());
    }
    (void)st->CloseWrite();
  }
  // The limit starts after the body has been written, so a slow upload does not use up the time
  // allowed for the answer.
  auto timed = WithTimeout(ctx, kResponseHeaderTimeout);
  Context hctx = timed.first;
  auto head = co_await st->WaitHeaders(hctx);
  // Worked out before timed.second(), as cancelling would end hctx as well and make every failure
  // look like a timeout. A caller's context that has ended is not counted as one.
  const bool headTimedOut = !head && hctx.Done() && !ctx.Done();
  timed.second();
  if (!head) {
    reg.Stop();
    st->Cancel();
    if (headTimedOut) co_return failed(Errorf("timeout awaiting response headers: %w", ErrDeadlineExceeded));
    co_return failed(head.error());
  }
  answered = true;
  httpResponse resp;
  resp.status = st->Status();
  // HTTP/2 carries no reason phrase, so it is looked up from the number to give the same form as
  // HTTP/1.1, such as "200 OK".
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(resp.status)));
  resp.statusText = std::to_string(resp.status) + " " + std::string(reason.data(), reason.size());
  resp.body = std::make_shared<h2Body>(weak_from_this(), st, std::move(reg));
  co_return resp;
}

Result<newHTTPClientResult> newHTTPClient(std::string_view serverAddress, bool useTLS, std::string_view hostOverride,
                                          DialFunc dial, size_t idleLimit) {
  if (!dial) return NewError("httpmask: DialContext is nil");
  auto t = normalizeHTTPDialTarget(serverAddress, useTLS, hostOverride);
  if (!t) return t.error();
  // Stays null without TLS, and the client takes a null config to mean plain connections.
  std::shared_ptr<const component::tls::stdtls::Config> tlsCfg;
  if (useTLS) {
    auto base = std::make_shared<component::tls::stdtls::Config>();
    base->server_name = t->serverName;
    base->min_version = 0x0303;
    base->next_protos = {"h2", "http/1.1"};
    component::ca::Option opt;
    opt.TLSConfig = base;
    auto done = component::ca::GetTLSConfig(std::move(opt));
    if (!done) return done.error();
    tlsCfg = *done;
  }
  newHTTPClientResult out;
  // An idleLimit of 0 means the default of 32, not that no connections are kept.
  out.client = std::make_shared<tunnelHTTPClient>(tunnelHTTPClient::Private{}, *t, std::move(dial), tlsCfg,
                                                  idleLimit == 0 ? 32 : idleLimit);
  out.scheme = t->scheme;
  out.urlHost = t->urlHost;
  out.headerHost = canonicalHeaderHost(t->urlHost, t->scheme);
  return out;
}

// ---- waits ----

awaitable<Result<void>> waitRetry(const Clock& clock, Signal done, std::function<Error()> closedErr, Duration delay) {
  if (delay < Duration::zero()) delay = Duration::zero();
  // Tested before and after the sleep, because the sleep also ends early when done fires. A null
  // done means the wait cannot be stopped.
  if (done && done->Fired()) co_return closedErr ? closedErr() : ErrClosedPipe;
  co_await clock.sleepUntil(clock.now() + delay, done);
  if (done && done->Fired()) co_return closedErr ? closedErr() : ErrClosedPipe;
  co_return Ok();
}

awaitable<Result<void>> retryPersistent(const Clock& clock, Signal done, std::function<Error()> closedErr,
                                        Duration base, Duration max, std::function<awaitable<Result<void>>()> op) {
  if (base < Duration::zero()) base = Duration::zero();
  Duration delay = base;
  const SteadyTime start = clock.now();
  for (;;) {
    auto r = co_await op();
    if (r) co_return Ok();
    if (!isDialError(r.error()) && !isRetryableHTTPTransportError(r.error())) co_return r.error();
    // The time runs from the call, not from the first failure, and is checked only after op
    // returns. An op that blocks for 70 seconds and then fails is therefore not tried again.
    if (clock.now() - start >= kGiveUpAfter) co_return r.error();
    if (auto w = co_await waitRetry(clock, done, closedErr, delay); !w) co_return w.error();
    // With base 100 ms and max 1 s the waits are 100, 200, 400, 800, 1000 and then 1000 ms. A max
    // below base leaves the delay at base, and a base of zero stays zero, so attempts follow
    // without a pause.
    delay = std::min(delay * 2, std::max(max, base));
  }
}

// Gives the wait after d, kept between 20 and 250 ms: starting from 0 the results are 20, 40, 80,
// 160 and then 250 ms.
Duration nextBackoff(Duration d) {
  const Duration m = std::max<Duration>(d, std::chrono::milliseconds(10));
  if (m < std::chrono::milliseconds(125)) return m * 2;
  return std::chrono::milliseconds(250);
}

}  // namespace engine::transport::sudoku::httpmask
