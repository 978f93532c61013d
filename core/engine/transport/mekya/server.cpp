/*
 * Carries mKCP datagrams over HTTP. A request names its session in a header; Ingest cuts the body
 * into length-prefixed records and queues them on the session, whose ReadSession task passes them
 * to the shared queue that ReadFrom serves to the mKCP listener. In the other direction mKCP calls
 * WriteTo, which finds the session by the host name in the address and queues the datagram for a
 * WriteResponse to stream out. ServerCore keys its sessions by the raw id and WrappedPacketConn by
 * the hex form, so both maps must change together. Listener starts the parts and stops them in
 * order.
 */
#include "core/engine/transport/mekya/server.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/mekya/client.h"

namespace engine::transport::mekya {

namespace httpserver = component::httpserver;

namespace {

// Waits on ch until an item or the end of ctx (which a deadline may bring).
template <class T>
awaitable<std::optional<T>> ReceiveOrEnd(Channel<T>& ch, const Context& ctx) {
  // A queued item wins over an ended ctx, so callers still drain what was queued before the end.
  if (auto v = ch.TryReceive()) co_return v;
  if (ctx.Done()) co_return std::nullopt;
  co_return co_await ch.Receive(ctx);
}

// Gives an id of arbitrary bytes a printable form: the bytes 0x0A 0xFF become "s0aff", and an
// empty id becomes "s". The result is both the host name mKCP sees and the key in
// WrappedPacketConn's map, so the form must stay unique per id.
std::string HexID(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "s";
  for (unsigned char c : id) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void PlainError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  httpserver::HeaderReplace(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  httpserver::HeaderReplace(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

}  // namespace

// Owns the sessions by decoded id. A session enters through GetSession on its first request and
// leaves through Drop, which its own Reclaim task calls once it has been idle long enough.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(Context ctx, Config cfg, std::shared_ptr<WrappedPacketConn> pc)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), pc_(std::move(pc)) {}

  awaitable<void> ServeHTTP(httpserver::Request& req, httpserver::ResponseWriter& w);
  Result<ServerSessionPtr> GetSession(const std::string& id, NetAddr remote);
  awaitable<void> WriteResponse(Context reqCtx, ServerSessionPtr s, httpserver::ResponseWriter& w);
  // The records of a request body into the session, as they arrive; the first malformed
  // record's error ("unexpected EOF" cut inside, "EOF" right after a length field).
  awaitable<Result<void>> Ingest(httpserver::Request& req, ServerSessionPtr s);
  static awaitable<void> Reclaim(std::shared_ptr<ServerCore> self, ServerSessionPtr s);
  void Drop(const ServerSessionPtr& s);

  Context ctx_;
  Config cfg_;
  std::shared_ptr<WrappedPacketConn> pc_;
  std::map<std::string, ServerSessionPtr> sessions_;
  Duration reclaim_ = kSessionReclaim;
};

ServerSession::ServerSession(Context parent, std::string id, NetAddr remote, const Config& cfg)
    : id_(std::move(id)),
      buffer_(cfg.PacketWritingBuffer),
      maxWriteSize_(cfg.MaxWriteSize),
      maxWriteDuration_(std::chrono::milliseconds(std::max<int64_t>(cfg.MaxWriteDurationMs, 0))),
      maxSimultaneous_(cfg.MaxSimultaneousWriteConnection),
      lastRequest_(SteadyClock::now()) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  // The host name built from the id keeps sessions apart even when they come from one TCP address,
  // and it is what WriteTo looks up.
  addr_ = remote.WithRaw(NetAddr::Host("mekya", HexID(id_), 0));
  // The channel holds at least one datagram even for a buffer of 0; Write then uses that slot only
  // while a response is waiting.
  writerChan_ = std::make_unique<Channel<std::vector<uint8_t>>>(size_t(std::max<int64_t>(buffer_, 1)));
}

ServerSession::~ServerSession() { cancel_(); }

awaitable<Result<size_t>> ServerSession::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto d = co_await ReceiveOrEnd(readerChan_, ctx_);
  // The session's own error comes first; ErrNetClosing covers a channel that yields nothing
  // although the session has not ended.
  if (!d) co_return ctx_.Err() ? ctx_.Err() : ErrNetClosing;
  // One call takes one datagram: what does not fit into b is discarded, not kept for the next
  // Read.
  const size_t n = std::min(b.size(), d->size());
  std::memcpy(b.data(), d->data(), n);
  co_return n;
}

Result<size_t> ServerSession::Write(std::span<const uint8_t> b) {
  if (ctx_.Done()) return ctx_.Err();
  // Without a queue a datagram goes only to a response that waits for one right now.
  if (buffer_ == 0 && waitingResponses_ == 0) return b.size();
  (void)writerChan_->TrySend(std::vector<uint8_t>(b.begin(), b.end()));
  // A dropped datagram also counts as written. mKCP sees a lost packet and resends its data on
  // timeout.
  return b.size();
}

WrappedPacketConn::WrappedPacketConn(Context parent, NetAddr local) : local_(std::move(local)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

// Registers the session under its address's host name and starts the task that reads it. After
// Close the map is gone and the call is refused.
Result<void> WrappedPacketConn::AddSession(ServerSessionPtr s) {
  if (ctx_.Done() || !sessions_) return ErrNetClosing;
  (*sessions_)[s->Addr().Raw()->HostName()] = s;
  Spawn(ReadSession(shared_from_this(), s));
  return Ok();
}

// Takes the raw id and converts it, since the map is keyed by the hex form.
void WrappedPacketConn::RemoveSession(const std::string& id) {
  if (sessions_) sessions_->erase(HexID(id));
}

// One such task per session feeds the shared readChan_. Send waits while that queue is full, which
// in turn fills the session's readerChan_ and finally holds back Ingest and the request body. It
// ends with the session or with the packet connection.
awaitable<void> WrappedPacketConn::ReadSession(std::shared_ptr<WrappedPacketConn> self, ServerSessionPtr s) {
  std::vector<uint8_t> buf(kSessionReadSize);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    Packet p{s->Addr(), std::vector<uint8_t>(buf.begin(), buf.begin() + long(*n))};
    if (!co_await self->readChan_.Send(std::move(p), self->ctx_)) break;
  }
}

awaitable<Result<Datagram>> WrappedPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto self = shared_from_this();
  Context wait = ctx_;
  CancelFunc stop = [] {};
  if (readDeadline_ != kNoDeadline) {
    // A deadline already past fails the call before the queue is looked at, so a waiting datagram
    // stays queued.
    if (SteadyClock::now() >= readDeadline_) co_return ErrDeadlineExceeded;
    std::tie(wait, stop) = WithDeadline(ctx_, readDeadline_);
  }
  auto p = co_await ReceiveOrEnd(readChan_, wait);
  stop();
  if (!p) {
    // wait ends both on Close and on the deadline; ctx_ tells the two apart.
    if (ctx_.Done()) co_return ctx_.Err();
    co_return ErrDeadlineExceeded;
  }
  const size_t n = std::min(b.size(), p->data.size());
  std::memcpy(b.data(), p->data.data(), n);
  // The datagram has already left the queue here, so its cut-off tail cannot be read later.
  if (n < p->data.size()) co_return ErrShortBuffer;
  co_return Datagram{n, p->addr};
}

awaitable<Result<size_t>> WrappedPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  if (writeDeadline_ != kNoDeadline && SteadyClock::now() >= writeDeadline_) co_return ErrDeadlineExceeded;
  if (ctx_.Done()) co_return ctx_.Err();
  if (!sessions_ || !addr.Raw()) co_return ErrNetClosing;
  auto it = sessions_->find(addr.Raw()->HostName());
  if (it == sessions_->end()) co_return ErrNetClosing;
  co_return it->second->Write(b);
}

// Moving sessions_ out leaves it null, which is how AddSession, RemoveSession and WriteTo
// recognise a closed connection and why a second Close cancels nothing twice.
Result<void> WrappedPacketConn::Close() {
  cancel_();
  auto all = std::move(sessions_);
  if (all)
    for (auto& [id, s] : *all) s->Cancel();
  readChan_.Close();
  return Ok();
}

// Finds the session or creates it; remote matters only on creation, so later requests from another
// address keep the first one. The session enters sessions_ only after the packet connection has
// accepted it, so a refused one leaves no entry.
Result<ServerSessionPtr> ServerCore::GetSession(const std::string& id, NetAddr remote) {
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  auto s = std::make_shared<ServerSession>(ctx_, id, std::move(remote), cfg_);
  if (auto r = pc_->AddSession(s); !r) {
    s->Cancel();
    return r.error();
  }
  sessions_[id] = s;
  Spawn(Reclaim(shared_from_this(), s));
  return s;
}

void ServerCore::Drop(const ServerSessionPtr& s) {
  // The pointer comparison keeps a different session stored under the same id from being erased.
  if (auto it = sessions_.find(s->ID()); it != sessions_.end() && it->second == s) sessions_.erase(it);
  pc_->RemoveSession(s->ID());
  s->Cancel();
}

// Sleeps until the session could be due and then checks again, because requests move lastRequest_.
// With 120 s, a request at 0 s and another at 50 s, it wakes at 120 s, finds 170 s due and sleeps
// 50 s more. A session that is due but still has a registered response is checked every quarter of
// the period, here 30 s.
awaitable<void> ServerCore::Reclaim(std::shared_ptr<ServerCore> self, ServerSessionPtr s) {
  for (;;) {
    const auto due = s->lastRequest_ + self->reclaim_;
    const auto now = SteadyClock::now();
    if (now >= due && s->writingConns_.empty()) {
      self->Drop(s);
      co_return;
    }
    const Duration wait = now >= due ? self->reclaim_ / 4 : Duration(due - now);
    if (!co_await Sleep(s->ctx_, wait)) co_return;
  }
}

awaitable<void> ServerCore::ServeHTTP(httpserver::Request& req, httpserver::ResponseWriter& w) {
  auto self = shared_from_this();
  auto id = common::encoding::base64::RawURLEncoding.DecodeString(req.Header(kSessionHeader));
  if (!id) {
    PlainError(w, 400, "invalid session id");
    co_return;
  }
  NetAddr remote;
  if (req.remote.IsIP()) remote = NetAddr("tcp", req.remote.AddrPortValue());
  auto s = GetSession(std::string(id->begin(), id->end()), remote);
  if (!s) {
    PlainError(w, 500, s.error().Message());
    co_return;
  }
  ServerSessionPtr session = *s;
  session->lastRequest_ = SteadyClock::now();
  // The records go to mKCP as they arrive: a datagram does not wait for the rest of its
  // body, which on HTTP/2 shares the connection with every other body in flight.
  if (auto r = co_await Ingest(req, session); !r) {
    PlainError(w, 400, r.error().Message());
    co_return;
  }
  // The status goes out before any datagram exists, so the client does not wait for mKCP to have
  // something to send.
  w.WriteHeader(200);
  if (!co_await w.Flush()) co_return;
  co_await WriteResponse(req.ctx, session, w);
}

// Reads records of a two-byte length and that many bytes until the body ends. Send waits while the
// session's queue is full, so a slow reader slows the body down instead of losing records.
awaitable<Result<void>> ServerCore::Ingest(httpserver::Request& req, ServerSessionPtr s) {
  httpserver::BodyPtr stream = req.stream;
  ExactReader body([stream](std::span<uint8_t> b) { return stream->Read(b); });
  uint8_t len[2];
  for (;;) {
    auto head = co_await body.Read(len);
    if (!head) {
      // A body that ends after a whole record (or an empty one) is complete.
      if (head.error() == ErrEOF) co_return Ok();
      co_return head.error();
    }
    // The length is big-endian: the bytes 0x05 0xDC give 5 * 256 + 220 = 1500.
    std::vector<uint8_t> d(size_t(len[0]) << 8 | len[1]);
    // A zero length has no bytes to read, but still goes on as an empty datagram.
    if (!d.empty()) {
      if (auto r = co_await body.Read(d); !r) co_return r.error();
    }
    auto sent = co_await s->readerChan_.Send(std::move(d), s->ctx_);
    if (!sent) co_return s->ctx_.Err() ? s->ctx_.Err() : sent.error();
  }
}

awaitable<void> ServerCore::WriteResponse(Context reqCtx, ServerSessionPtr s, httpserver::ResponseWriter& w) {
  auto [writing, cancel] = WithCancel(reqCtx);
  // The response has to end with its session as well as with its request, so the session's end
  // triggers the same cancel.
  auto sessionEnd = s->ctx_.AfterFunc(cancel);
  const uint64_t me = s->nextWriting_++;
  s->writingConns_.emplace_back(me, cancel);
  if (s->maxSimultaneous_ >= 1) {
    // The newest response displaces the oldest: with a maximum of 2, a third one cancels the
    // first. The response just added sits at the back and survives, as the maximum is at least 1
    // here. The cancels run after the list has its final content.
    std::vector<CancelFunc> preempted;
    while (int64_t(s->writingConns_.size()) > s->maxSimultaneous_) {
      preempted.push_back(s->writingConns_.front().second);
      s->writingConns_.pop_front();
    }
    for (auto& c : preempted) c();
  }
  auto [timed, stopTimer] = WithTimeout(writing, s->maxWriteDuration_);
  int64_t sent = 0;
  for (;;) {
    // Write reads this count when there is no buffer, so it must be raised just while this
    // response waits for a datagram.
    s->waitingResponses_++;
    auto d = co_await ReceiveOrEnd(*s->writerChan_, timed);
    s->waitingResponses_--;
    if (!d) break;
    std::string rec;
    rec.reserve(d->size() + 2);
    rec += char(d->size() >> 8);
    rec += char(d->size() & 0xFF);
    rec.append(reinterpret_cast<const char*>(d->data()), d->size());
    w.Write(rec);
    if (!co_await w.Flush()) break;
    // The limit is tested after a record is sent, so the last one may pass it: with 1000, records
    // of 600 and 500 bytes count 602, then 1104, and the loop stops. A limit of 0 or less is no
    // limit.
    sent += int64_t(d->size()) + 2;
    if (s->maxWriteSize_ > 0 && sent >= s->maxWriteSize_) break;
  }
  stopTimer();
  cancel();
  // Finds nothing if a newer response already removed this entry. Reclaim relies on the list
  // becoming empty.
  std::erase_if(s->writingConns_, [&](const auto& e) { return e.first == me; });
}

Result<std::shared_ptr<Listener>> Listener::Listen(Context ctx, common::net::ListenerPtr outer, Config cfg) {
  if (auto ok = cfg.Check(); !ok) return ok.error();
  std::shared_ptr<Listener> l(new Listener());
  l->outer_ = std::move(outer);
  // The inner parts do not derive from ctx; its end is turned into a full Close below, so that
  // they stop in Close's order.
  std::tie(l->serveCtx_, l->stopServe_) = WithCancel(Context());
  l->packetConn_ = std::make_shared<WrappedPacketConn>(Context(), l->outer_->Addr());
  auto k = mkcp::Listener::Listen(Context(), l->packetConn_, cfg.KCP);
  if (!k) return k.error();
  l->mkcp_ = *k;
  l->server_ = std::make_shared<ServerCore>(l->serveCtx_, std::move(cfg), l->packetConn_);
  Spawn(Serve(l));
  // A weak pointer, so that the watch on ctx does not itself keep the listener alive.
  std::weak_ptr<Listener> weak = l;
  l->watch_ = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      // The listener is passed as a parameter because the coroutine frame keeps its parameters,
      // while captures would die with the temporary lambda.
      if (auto l = weak.lock()) Spawn([](std::shared_ptr<Listener> l) -> awaitable<void> { (void)co_await l->Close(); }(l));
    });
  });
  return l;
}

Listener::~Listener() = default;

awaitable<void> Listener::Serve(std::shared_ptr<Listener> self) {
  httpserver::ServeOptions opts;
  opts.head_timeout = opts.body_timeout = opts.write_timeout = std::chrono::seconds(240);
  opts.h2c = true;
  // Ingest depends on this: with streamed bodies it can pass records on before the request is
  // complete.
  opts.stream_bodies = true;
  opts.max_connections = 4096;
  auto core = self->server_;
  httpserver::Handler handler = [core](httpserver::Request& req, httpserver::ResponseWriter& w) {
    return core->ServeHTTP(req, w);
  };
  for (;;) {
    auto c = co_await self->outer_->Accept();
    if (!c) {
      // An accept error outside Close also stops mKCP and the packet connection, as no new HTTP
      // connection can feed them.
      if (!self->closed_ && !Is(c.error(), ErrNetClosing)) {
        self->mkcp_->Close();
        (void)self->packetConn_->Close();
      }
      break;
    }
    const std::string alpn = component::tls::GetTLSConnectionState(**c).negotiated_protocol;
    Spawn(self->serveCtx_, httpserver::Serve(self->serveCtx_, *c, handler, opts, alpn));
  }
  self->done_ = true;
  self->doneWait_.NotifyAll();
}

awaitable<Result<engine::ConnPtr>> Listener::Accept() {
  auto self = shared_from_this();
  auto c = co_await mkcp_->Accept();
  if (!c) co_return c.error();
  co_return engine::ConnPtr(*c);
}

// closed_ is set before anything stops, so that Serve takes the failing accept as intended.
// Closing outer_ ends Serve's loop, and the wait for done_ lets that loop finish before Close
// returns. A repeated call returns Ok at once, without waiting.
awaitable<Result<void>> Listener::Close() {
  auto self = shared_from_this();
  if (closed_) co_return Ok();
  closed_ = true;
  std::vector<Error> errs;
  stopServe_();
  mkcp_->Close();
  if (auto r = packetConn_->Close(); !r) errs.push_back(r.error());
  if (auto r = outer_->Close(); !r) errs.push_back(r.error());
  while (!done_) co_await doneWait_.Wait();
  if (errs.empty()) co_return Ok();
  co_return Join(errs);
}

size_t Listener::Sessions() const { return server_->sessions_.size(); }
// Reclaim tasks already asleep finish their current wait before they see the new value.
void Listener::SetReclaimForTest(Duration d) { server_->reclaim_ = d; }

}  // namespace engine::transport::mekya
