#include "core/engine/component/httpserver/httpserver.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/h2_lent_writes.h"
#include "core/engine/common/socket/h2_read_turn.h"
#include "core/engine/common/socket/h2_record_feed.h"

namespace engine::component::httpserver {

namespace h2_detail {

struct Session;

// What the writer gathers into one write of the connection; a DATA frame laid out in the
// buffer may take it past this by one frame.
constexpr size_t kGather = 64 * 1024;
// Frames larger than HTTP/2's default are sent up to this: nghttp2 sizes its frame buffer
// for the largest, even for payloads it never copies.
constexpr size_t kMaxSendFrame = 64 * 1024;
// Each read of the connection takes what has arrived up to this, several frames per turn.
constexpr size_t kReadBuffer = 64 * 1024;

struct StreamState {
  int32_t id = 0;
  Request req;
  size_t header_bytes = 0;
  bool too_large = false;
  // The reply as the handler builds it.
  HeaderList header;
  int status = 200;
  bool status_set = false;
  bool submitted = false;  // the head went to nghttp2
  // Body bytes nghttp2 has not taken yet: a caller's buffer lent by WriteFlush first, then
  // out from out_off.
  std::span<const uint8_t> lent;
  std::string out;
  size_t out_off = 0;
  bool finished = false;   // the handler returned: END_STREAM after out
  bool closed = false;     // the peer or the session ended the stream
  bool head_only = false;
  bool refused = false;    // answered from its head: its body is dropped
  bool receiving = true;   // its body has not ended yet
  SteadyTime body_deadline{};
  std::vector<std::string> header_texts;  // storage of the submitted head
  // A streamed body: what has arrived and not been read, its end, and the waits of its
  // reader and of a flush until nghttp2 has taken the reply's bytes.
  H2HeldBytes in;
  // The buffer of a read waiting while nothing is held, and how much of it DATA has filled.
  std::span<uint8_t> in_into;
  size_t in_got = 0;
  bool in_end = false;
  bool in_closed = false;  // the handler stopped reading
  bool started = false;  // the handler runs (a streamed body starts it at the head)
  // Ends the request's context: the peer reset the stream or the session ended.
  CancelFunc cancel;
  void End() {
    if (cancel) cancel();
  }
  WaitQueue in_wait;
  WaitQueue out_wait;
  void Wake() {
    in_wait.NotifyAll();
    out_wait.NotifyAll();
  }
  size_t OutLeft() const { return lent.size() + out.size() - out_off; }
  // Appends the next n bytes of the reply to dst and counts them taken; a flush waiting for
  // them is released once all are.
  void TakeOut(std::vector<uint8_t>& dst, size_t n) {
    const size_t l = std::min(n, lent.size());
    dst.insert(dst.end(), lent.data(), lent.data() + l);
    lent = lent.subspan(l);
    const auto* held = reinterpret_cast<const uint8_t*>(out.data()) + out_off;
    dst.insert(dst.end(), held, held + (n - l));
    out_off += n - l;
    if (out_off == out.size()) {
      out.clear();
      out_off = 0;
    }
    if (OutLeft() == 0) out_wait.NotifyAll();
  }
};
using StreamPtr = std::shared_ptr<StreamState>;

struct Session : std::enable_shared_from_this<Session> {
  nghttp2_session* ng = nullptr;
  ConnPtr conn;
  Handler handler;
  ServeOptions opts;
  Context ctx;
  std::map<int32_t, StreamPtr> streams;
  WaitQueue wake;  // the writer waits for output
  // The writer's next write: frames nghttp2 hands out and DATA frames laid out here
  // directly (their payload copied once, from a stream's reply), or over TLS the larger
  // payloads of a handler's flush that sends its own frames sealed from the caller's buffer.
  H2LentWrites writes;
  RecordConn* records = nullptr;
  StreamState* lender = nullptr;
  bool dead = false;
  bool writing = false;  // a task is in WriteOut: the connection has one writer at a time
  Error failure;
  size_t buffered = 0;  // body bytes the open streams hold
  int running = 0;      // streams whose handler runs
  // Over TLS: the frames come from the decrypted records, and the only stream's body read
  // takes its bytes from them itself (see H2ReadTurn).
  std::unique_ptr<H2RecordFeed> feed;
  std::vector<uint8_t> buf;  // otherwise the bytes are read here
  H2ReadTurn turn;
  Registration ctx_done;  // a body read waiting on the connection ends with the session's context

  // The read time limit that the streams call for: none while a handler runs (a status
  // stream may send for hours to a silent client), the earliest body deadline while
  // bodies arrive, else the idle limit.
  void Rearm() {
    if (dead) return;
    if (running > 0) {
      (void)conn->SetReadDeadline(kNoDeadline);
      return;
    }
    SteadyTime at = opts.head_timeout > Duration::zero() ? SteadyClock::now() + opts.head_timeout : SteadyTime::max();
    for (const auto& [id, st] : streams) {
      if (st->receiving && !st->refused && st->body_deadline != SteadyTime{} && st->body_deadline < at) {
        at = st->body_deadline;
      }
    }
    (void)conn->SetReadDeadline(at == SteadyTime::max() ? kNoDeadline : at);
  }

  ~Session() {
    if (ng) nghttp2_session_del(ng);
  }
  void Kick() { wake.NotifyAll(); }
  // After received frames or a window given back: the writer is woken only when a frame
  // waits to go out or the session has ended, not once per read.
  void KickIfNeeded() {
    if (nghttp2_session_want_write(ng) || !nghttp2_session_want_read(ng)) Kick();
  }
  void Submit(StreamState& s);
  // Lays out the session's next write (at most about kGather) in writes; false once the
  // session is dead.
  bool Gather();
  // Around the write of what Gather laid out: the write time limit, and the write's end
  // (false once it failed, the session then dead).
  void BeginWrite();
  bool EndWrite(const Result<size_t>& w);
  // The writing task's: writes what nghttp2 has to send until it has nothing more; false once
  // the session is dead. Wrote tells whether anything went out. A handler's flush that finds
  // nobody writing takes the same steps itself (Writer::FlushOut); `writing` tells that a
  // task does.
  awaitable<bool> WriteOut(bool* wrote = nullptr);
  // One wait for the connection's bytes and every frame they bring, by the reading task;
  // false once the session ended.
  awaitable<bool> ReadSome();
  bool Drain(StreamState* own, bool waited);
  // A body read of the only stream that reads the connection itself.
  static awaitable<Result<size_t>> ReadItself(std::shared_ptr<Session> self, StreamPtr s, std::span<uint8_t> b);
  // Ends the session from a stream's read: the reading task, parked, finishes it.
  void EndFromRead() {
    dead = true;
    turn.WakeAll();
  }
  // Gives back the window of what the stream holds unread and drops it.
  void Drop(StreamState& s) {
    if (!dead && !s.in.Empty()) {
      nghttp2_session_consume(ng, s.id, s.in.Size());
      KickIfNeeded();
    }
    s.in.Clear();
  }
};

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Session> session, StreamPtr s) : session_(std::move(session)), s_(std::move(s)) {}
  HeaderList& Header() override { return s_->header; }
  void WriteHeader(int status) override {
    if (s_->submitted || s_->status_set) return;
    s_->status = status;
    s_->status_set = true;
  }
  void Write(std::string_view data) override {
    if (!s_->head_only) s_->out.append(data);
  }
  awaitable<Result<void>> Flush() override { return FlushOut(false); }
  awaitable<Result<void>> WriteFlush(std::span<const uint8_t> b) override {
    // Bytes already held go first: b is then held behind them.
    if (b.empty() || s_->head_only || s_->OutLeft() > 0) {
      Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return FlushOut(false);
    }
    s_->lent = b;
    return FlushOut(true);
  }
  Result<ConnPtr> Hijack() override { return NewError("http2: connection cannot be taken over"); }

 private:
  // The flush of Flush and WriteFlush in one frame. With lent, a flush that ends early (an
  // error, the write time limit) leaves what nghttp2 did not take of the lent bytes held in
  // front of later bytes, as Write's would be.
  awaitable<Result<void>> FlushOut(bool lent) {
    struct Keep {
      StreamState* s;
      bool lent;
      ~Keep() {
        if (!lent || s->lent.empty()) return;
        s->out.insert(s->out_off, reinterpret_cast<const char*>(s->lent.data()), s->lent.size());
        s->lent = {};
      }
    } keep_lent{s_.get(), lent};
    if (session_->dead) co_return session_->failure ? session_->failure : ErrClosedPipe;
    if (s_->closed) co_return ErrClosedPipe;
    session_->Submit(*s_);
    if (s_->OutLeft() > 0 && !session_->writing) {
      // Body bytes to wait for and nobody writes: this task sends the frames itself, with no
      // hand-over to the writing task and back. What the window holds back goes out later
      // from the writing task. A head alone goes to the writing task, and the flush returns
      // at once as before. A WriteFlush buffer is lent (sealed in place, see lender): this
      // task's write is over before the buffer is given back.
      auto keep = session_;
      Session& se = *keep;
      bool ok = false;
      {
        H2OwnWrite<StreamState> own(se.writing, se.lender, se.records ? s_.get() : nullptr);
        while (!se.dead && se.Gather()) {
          if (se.writes.Out().empty()) {
            ok = true;
            break;
          }
          se.BeginWrite();
          const Result<size_t> w = co_await se.writes.Write(*se.conn, se.records);
          if (!se.EndWrite(w)) break;
        }
      }
      if (ok) se.KickIfNeeded();
      else se.Kick();  // the writing task ends the session
    } else {
      session_->Kick();
    }
    // Until the session has taken the bytes: a peer that stops taking them (its window
    // closed) holds the handler, not the memory, and within the write time limit.
    if (s_->OutLeft() == 0) co_return Ok();
    Context wait = session_->ctx;
    CancelFunc cancel;
    if (session_->opts.write_timeout > Duration::zero()) {
      std::tie(wait, cancel) = WithTimeout(session_->ctx, session_->opts.write_timeout);
    }
    while (s_->OutLeft() > 0) {
      if (session_->dead) co_return session_->failure ? session_->failure : ErrClosedPipe;
      if (s_->closed) co_return ErrClosedPipe;
      if (auto r = co_await s_->out_wait.Wait(wait); !r) {
        if (cancel) cancel();
        co_return IsTimeout(r.error()) ? ErrDeadlineExceeded : r.error();
      }
    }
    if (cancel) cancel();
    co_return Ok();
  }

  std::shared_ptr<Session> session_;
  StreamPtr s_;
};

// The payload is not copied here: SendData lays the frame out in the writer's buffer.
ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags, nghttp2_data_source* src,
                 void*) {
  auto* s = static_cast<StreamState*>(src->ptr);
  const size_t left = s->OutLeft();
  if (left == 0) {
    if (s->finished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, left);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == left && s->finished) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Session::Submit(StreamState& s) {
  if (s.closed) return;
  if (s.submitted) {
    nghttp2_session_resume_data(ng, s.id);
    return;
  }
  s.submitted = true;
  s.header_texts.clear();
  s.header_texts.push_back(std::to_string(s.status));
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [k, v] : s.header) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade") continue;
    lines.emplace_back(std::move(name), v);
  }
  if (s.finished && !HeaderPresent(s.header, "Content-Length")) lines.emplace_back("content-length", std::to_string(s.OutLeft()));
  for (auto& [k, v] : lines) {
    s.header_texts.push_back(std::move(k));
    s.header_texts.push_back(std::move(v));
  }
  std::vector<nghttp2_nv> nv;
  auto add = [&nv](const std::string& n, const std::string& v) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                            NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string status_name = ":status";
  add(status_name, s.header_texts[0]);
  for (size_t i = 1; i + 1 < s.header_texts.size(); i += 2) add(s.header_texts[i], s.header_texts[i + 1]);
  const bool body_allowed = s.status != 204 && s.status != 304 && !(s.status >= 100 && s.status < 200);
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = ReadBody;
  const bool no_body = !body_allowed || s.head_only || (s.finished && s.OutLeft() == 0);
  nghttp2_submit_response(ng, s.id, nv.data(), nv.size(), no_body ? nullptr : &provider);
}

// A streamed body: the stream's window is given back as the handler reads, so the peer
// never has more in flight than one window.
class StreamBody final : public Body {
 public:
  // Both are held weakly: the stream holds its body (in its request), the session its
  // streams, and the handler's task holds both while it reads.
  StreamBody(std::weak_ptr<Session> session, std::weak_ptr<StreamState> s)
      : session_(std::move(session)), stream_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    std::shared_ptr<Session> session = session_.lock();
    StreamPtr s = stream_.lock();
    if (!b.empty() && s && session && !session->dead && session->feed && s->in.Empty() && s->in_into.empty() &&
        !s->in_closed && !s->in_end && !s->closed && session->turn.StreamMayRead() && session->streams.size() == 1 &&
        session->streams.begin()->second == s) {
      // The only stream, and nobody reads the connection: this read takes its bytes from the
      // records itself, in that coroutine's frame alone.
      return Session::ReadItself(std::move(session), std::move(s), b);
    }
    return ReadHanded(std::move(session), std::move(s), b);
  }

  void Close() override {
    StreamPtr s = stream_.lock();
    if (!s || s->in_closed) return;
    s->in_closed = true;
    auto session = session_.lock();
    if (session) session->Drop(*s);
    s->in_wait.NotifyAll();
    // Its read may wait on the connection itself: a deadline now ends that wait.
    if (session && session->turn.Interrupt(s.get())) (void)session->conn->SetReadDeadline(SteadyClock::now());
  }

 private:
  // A read that waits for the session's reading task to hand it bytes.
  static awaitable<Result<size_t>> ReadHanded(std::shared_ptr<Session> session, StreamPtr s, std::span<uint8_t> b) {
    if (b.empty()) co_return size_t{0};
    if (!s) co_return ErrUnexpectedEOF;
    size_t n = 0;
    if (!s->in.Empty() || !s->in_into.empty()) {
      while (s->in.Empty()) {
        if (s->in_closed) co_return ErrClosedPipe;
        if (s->in_end) co_return ErrEOF;
        if (!session || s->closed || session->dead) co_return ErrUnexpectedEOF;
        if (auto r = co_await s->in_wait.Wait(session->ctx); !r) co_return r.error();
      }
      if (s->in_closed) co_return ErrClosedPipe;
      n = s->in.Take(b);
    } else {
      // Nothing is held: DATA that arrives while this read waits is copied straight into b.
      struct Into {
        StreamState* s;
        ~Into() {
          s->in_into = {};
          s->in_got = 0;
        }
      } into{s.get()};
      s->in_into = b;
      s->in_got = 0;
      while (s->in_got == 0) {
        if (s->in_closed) co_return ErrClosedPipe;
        if (s->in_end) co_return ErrEOF;
        if (!session || s->closed || session->dead) co_return ErrUnexpectedEOF;
        if (auto r = co_await s->in_wait.Wait(session->ctx); !r && s->in_got == 0) co_return r.error();
      }
      n = s->in_got;
      if (s->in_closed) {
        // Closed while the bytes came in: they are dropped like the rest, their window given back.
        if (session && !session->dead) {
          nghttp2_session_consume(session->ng, s->id, n);
          session->KickIfNeeded();
        }
        co_return ErrClosedPipe;
      }
      // The reading task may have parked for this read to take the connection over.
      if (session) session->turn.AfterStreamRead(session);
    }
    if (session && !session->dead) {
      nghttp2_session_consume(session->ng, s->id, n);
      session->KickIfNeeded();
    }
    co_return n;
  }

  std::weak_ptr<Session> session_;
  std::weak_ptr<StreamState> stream_;
};

awaitable<void> RunStream(std::shared_ptr<Session> session, StreamPtr s) {
  Writer w(session, s);
  co_await session->handler(s->req, w);
  s->finished = true;
  s->End();
  // What the peer still sends is no longer read: its window is given back at once.
  s->in_closed = true;
  session->Drop(*s);
  session->running--;
  if (!session->dead) {
    session->Submit(*s);
    session->Kick();
    session->Rearm();
    session->turn.Wake();  // the connection is read again if it was left to this stream
  }
}

// The path parts of a request's target; false when the path is not one.
bool SplitTarget(Request& r) {
  if (r.host.empty()) r.host = HeaderValue(r.header, "Host");
  std::string_view target = r.target;
  size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  std::string path;
  if (r.raw_path.empty() || r.raw_path.front() != '/') return false;
  for (size_t i = 0; i < r.raw_path.size(); i++) {
    char c = r.raw_path[i];
    if (c == '%') {
      if (i + 2 >= r.raw_path.size() || !std::isxdigit(static_cast<unsigned char>(r.raw_path[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(r.raw_path[i + 2]))) {
        return false;
      }
      path.push_back(static_cast<char>(std::stoi(r.raw_path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(c);
    }
  }
  r.path = std::move(path);
  return true;
}

void Answer(Session& self, StreamState& s, int status, std::string content_type, std::string body) {
  s.status = status;
  s.out = std::move(body);
  s.out_off = 0;
  s.header.emplace_back("Content-Type", std::move(content_type));
  s.finished = true;
  self.Submit(s);
}

struct Callbacks {
  static Session& Self(void* p) { return *static_cast<Session*>(p); }
  static StreamPtr Find(Session& self, int32_t id) {
    auto it = self.streams.find(id);
    return it == self.streams.end() ? nullptr : it->second;
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_shared<StreamState>();
      s->id = frame->hd.stream_id;
      s->req.version = 20;
      s->req.remote = Self(p).conn->RemoteAddr();
      s->req.local = Self(p).conn->LocalAddr();
      std::tie(s->req.ctx, s->cancel) = WithCancel(Self(p).ctx);
      Self(p).streams[s->id] = s;
    }
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    auto& self = Self(p);
    auto s = Find(self, frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self.opts.max_head_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      s->req.target = v;
    } else if (n == ":authority") {
      s->req.host = v;
    } else if (!n.empty() && n[0] != ':') {
      s->req.header.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int DataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto& self = Self(p);
    auto s = Find(self, id);
    if (self.opts.stream_bodies) {
      // Data the handler will read holds its window until read; any other is dropped and
      // its window given back.
      if (s && !s->refused && !s->finished && !s->in_closed) {
        // A waiting read of the only stream gets its bytes from the reading task, which then
        // leaves the connection to that read's next call (no hand-over there).
        if (!s->in_into.empty() && s->in.Empty() && self.streams.size() == 1) self.turn.Handed();
        H2DeliverPayload(s->in, s->in_into, s->in_got, data, len);
        s->in_wait.NotifyAll();
      } else {
        nghttp2_session_consume(ng, id, len);
      }
      return 0;
    }
    if (!s || s->too_large || s->refused) return 0;
    // Each body within its own limit, and all bodies of the session within one budget.
    if (s->req.body.size() + len > self.opts.max_body_bytes || self.buffered + len > self.opts.max_session_body_bytes) {
      s->too_large = true;
      self.buffered -= s->req.body.size();
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    self.buffered += len;
    return 0;
  }

  static int FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto& self = Self(p);
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = Find(self, frame->hd.stream_id);
    if (!s || s->refused) return 0;
    Request& r = s->req;
    const bool head_frame = frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    if (head_frame) {
      // The head has arrived: the path is split and the gate asked before any body.
      s->head_only = r.method == "HEAD";
      // A CONNECT names only its authority (no path): the tunnel's handler takes it as it is.
      const bool tunnel = r.method == "CONNECT" && r.target.empty();
      if (!tunnel && !SplitTarget(r)) {
        s->refused = true;
        Answer(self, *s, 400, "text/plain; charset=utf-8", "400 Bad Request");
        return 0;
      }
      if (self.opts.gate) {
        if (auto refusal = self.opts.gate(r)) {
          s->refused = true;
          Answer(self, *s, refusal->status, std::move(refusal->content_type), std::move(refusal->body));
          return 0;
        }
      }
      // Whole bodies arrive within their limit; a streamed one at its handler's pace.
      if (!self.opts.stream_bodies && self.opts.body_timeout > Duration::zero()) {
        s->body_deadline = SteadyClock::now() + self.opts.body_timeout;
      }
      if (self.opts.stream_bodies) {
        s->req.stream = std::make_shared<StreamBody>(self.shared_from_this(), s);
        // A client waiting to be told to send its body is told at once: the handler reads
        // the body as it comes.
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && HeaderValue(r.header, "expect") == "100-continue") {
          static const std::string status_name = ":status", status_continue = "100";
          nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(status_name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(status_continue.data())), status_name.size(),
                        status_continue.size(), NGHTTP2_NV_FLAG_NONE};
          nghttp2_submit_headers(self.ng, NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr);
        }
        Start(self, s);
      }
    }
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    s->receiving = false;
    s->in_end = true;
    s->in_wait.NotifyAll();
    if (s->started) return 0;
    if (s->too_large) {
      s->refused = true;
      Answer(self, *s, 413, "text/plain; charset=utf-8", "413 Request Entity Too Large");
      return 0;
    }
    Start(self, s);
    return 0;
  }

  static void Start(Session& self, const StreamPtr& s) {
    s->started = true;
    self.running++;
    auto session = self.shared_from_this();
    Post([session, s] { Spawn(RunStream(session, s)); });
  }

  // A DATA frame ReadBody sized: its head and payload go straight into the writer's buffer.
  // Past the writer's share of one write, mem_send returns, so the buffer stays bounded.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* src, void* p) {
    auto& self = Self(p);
    auto* s = static_cast<StreamState*>(src->ptr);
    auto& g = self.writes.Out();
    g.insert(g.end(), framehd, framehd + 9);
    const size_t pad = frame->data.padlen;
    if (pad == 0 && s == self.lender && s->lent.size() >= length) {
      // Its writer waits in this task's write: the caller's buffer outlives the write.
      self.writes.Lend(s->lent.first(length));
      s->lent = s->lent.subspan(length);
      if (s->OutLeft() == 0) s->out_wait.NotifyAll();
    } else {
      if (pad > 0) g.push_back(static_cast<uint8_t>(pad - 1));
      s->TakeOut(g, length);
      if (pad > 1) g.insert(g.end(), pad - 1, 0);
    }
    return self.writes.Size() >= kGather ? NGHTTP2_ERR_PAUSE : 0;
  }

  // DATA frames as long as the client takes, up to what we send (nghttp2 holds to the windows).
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t remote_max, void*) {
    return static_cast<ssize_t>(std::min<size_t>(remote_max, kMaxSendFrame));
  }

  static int StreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    auto& self = Self(p);
    if (auto s = Find(self, id)) {
      s->closed = true;
      self.buffered -= s->req.body.size();
      s->Wake();
      s->End();
    }
    self.streams.erase(id);
    return 0;
  }
};

bool Session::Gather() {
  writes.Begin();
  auto& out = writes.Out();
  while (writes.Size() < kGather) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng, &data);
    if (n < 0) {
      writes.Drop();
      dead = true;
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return true;
}

void Session::BeginWrite() {
  if (opts.write_timeout > Duration::zero()) (void)conn->SetWriteDeadline(SteadyClock::now() + opts.write_timeout);
}

bool Session::EndWrite(const Result<size_t>& w) {
  if (opts.write_timeout > Duration::zero()) (void)conn->SetWriteDeadline(kNoDeadline);
  if (w) return true;
  failure = w.error();
  dead = true;
  return false;
}

awaitable<bool> Session::WriteOut(bool* wrote) {
  while (!dead) {
    if (!Gather()) co_return false;
    if (writes.Out().empty()) co_return true;
    BeginWrite();
    const Result<size_t> w = co_await writes.Write(*conn, records);
    if (!EndWrite(w)) co_return false;
    if (wrote) *wrote = true;
  }
  co_return false;
}

bool Session::Drain(StreamState* own, bool waited) {
  const bool fed = feed->Drain(
      *records, [this](std::span<const uint8_t> b) { return nghttp2_session_mem_recv(ng, b.data(), b.size()) >= 0; },
      [this, own, waited](int32_t id) -> H2RecordFeed::Room {
        auto it = streams.find(id);
        if (it == streams.end()) return {};
        StreamState& st = *it->second;
        if (!opts.stream_bodies || st.refused || st.finished || st.in_closed) return {};
        if (own) {
          // The read's buffer first; once that is full its next payload stays in the records
          // for its next read. Another stream's payload is held for its reader.
          if (&st != own) return {H2PayloadRoom(st.in, st.in_into, st.in_got)};
          if (st.in_got < st.in_into.size()) return {st.in_into.subspan(st.in_got)};
          return {.into = {}, .wait = true};
        }
        // A payload nobody waits for may wait one turn of the others (H2PayloadRoomOrWait).
        return H2PayloadRoomOrWait(st.in, st.in_into, st.in_got, waited);
      });
  return fed && !dead;
}

awaitable<bool> Session::ReadSome() {
  if (records) {
    if (auto w = co_await records->WaitBuffered(); !w) co_return false;
    if (dead) co_return false;
    bool waited = false;
    for (;;) {
      if (!Drain(nullptr, waited)) co_return false;
      if (!feed->Waiting()) break;
      KickIfNeeded();
      waited = true;
      co_await Yield();
      if (dead) co_return false;
    }
  } else {
    Result<size_t> n = co_await conn->Read(std::span<uint8_t>(buf));
    if (!n) co_return false;
    if (nghttp2_session_mem_recv(ng, buf.data(), *n) < 0) co_return false;
  }
  Rearm();
  KickIfNeeded();
  co_return true;
}

awaitable<Result<size_t>> Session::ReadItself(std::shared_ptr<Session> self, StreamPtr s, std::span<uint8_t> b) {
  StreamState& st = *s;
  self->turn.BeginStreamRead(&st);
  st.in_into = b;
  st.in_got = 0;
  struct Release {
    Session* s;
    StreamState* st;
    ~Release() {
      st->in_into = {};
      st->in_got = 0;
      // The deadline that stopped an interrupted wait goes.
      if (s->turn.EndStreamRead(s->shared_from_this())) s->Rearm();
    }
  } release{self.get(), &st};
  // What is at hand first: a read that finds its bytes there does not wait at all. The wait
  // and the frames it brings are the reading task's (ReadSome), for this read only: its DATA
  // goes straight into b, and it stops once b has bytes.
  bool waited = false;
  while (st.in_got == 0) {
    if (st.in_closed) co_return ErrClosedPipe;
    if (st.in_end) co_return ErrEOF;
    if (st.closed || self->dead) co_return ErrUnexpectedEOF;
    if (auto e = self->ctx.Err()) co_return e;
    if (waited) {
      if (auto w = co_await self->records->WaitBuffered(); !w) {
        // A read stopped from outside (its body closed, the context ended): the checks above
        // tell how.
        if (self->turn.Interrupted() && IsTimeout(w.error())) continue;
        self->EndFromRead();
        co_return ErrUnexpectedEOF;
      }
      if (self->dead) {
        self->EndFromRead();
        co_return ErrUnexpectedEOF;
      }
    }
    waited = true;
    if (!self->Drain(&st, true)) {
      self->EndFromRead();
      co_return ErrUnexpectedEOF;
    }
    // A read that got bytes wakes the writer below, once their window is given back.
    if (st.in_got == 0) self->KickIfNeeded();
  }
  const size_t n = st.in_got;
  if (!self->dead) {
    // Closed while the bytes came in, they are dropped like the rest: their window is given
    // back either way.
    nghttp2_session_consume(self->ng, st.id, n);
    self->KickIfNeeded();
  }
  if (st.in_closed) co_return ErrClosedPipe;
  co_return n;
}

awaitable<void> WriteLoop(std::shared_ptr<Session> s) {
  s->writes.Reserve(kGather + (s->opts.h2_max_frame_size > 16384 ? kMaxSendFrame : 16384) + 9 + 256);
  while (!s->dead) {
    // A handler's flush that found nobody writing sends its own frames (and any others):
    // this task then waits for its turn.
    bool wrote = false;
    if (!s->writing) {
      s->writing = true;
      const bool ok = co_await s->WriteOut(&wrote);
      s->writing = false;
      if (!ok) break;
      if (!nghttp2_session_want_read(s->ng) && !nghttp2_session_want_write(s->ng)) {
        s->dead = true;
        break;
      }
    }
    if (!wrote) (void)co_await s->wake.Wait();
  }
  (void)s->conn->Close();
  for (auto& [id, st] : s->streams) {
    st->Wake();
    st->End();
  }
  s->turn.WakeAll();  // a parked reading task ends the session
}

}  // namespace h2_detail

awaitable<void> ServeH2(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts, std::string initial) {
  using namespace h2_detail;
  auto s = std::make_shared<Session>();
  s->conn = conn;
  s->handler = std::move(handler);
  s->opts = opts;
  s->ctx = ctx;
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::StreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::SendData);
  if (opts.h2_max_frame_size > 16384) {
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, Callbacks::DataLength);
  }
  nghttp2_option* option = nullptr;
  if (opts.stream_bodies) {
    // Streamed bodies give their window back as the handlers read.
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
  }
  nghttp2_session_server_new2(&s->ng, cbs, s.get(), option);
  if (option) nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  // Streamed bodies: each stream may have 1 MiB in flight, the session 16 MiB, unless the
  // caller asks for more; that keeps a tunnel's throughput off the round trip.
  const uint32_t kStreamWindow = opts.h2_stream_window > 0 ? opts.h2_stream_window : 1u << 20;
  const int32_t kSessionWindow =
      opts.h2_session_window > 0 ? int32_t(std::min<uint32_t>(opts.h2_session_window, 0x7fffffff)) : 16 << 20;
  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts.max_head_bytes)},
  };
  if (opts.stream_bodies) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow});
  if (opts.h2_max_frame_size > 16384) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, std::min<uint32_t>(opts.h2_max_frame_size, (1u << 24) - 1)});
  }
  nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (opts.stream_bodies) nghttp2_session_set_local_window_size(s->ng, NGHTTP2_FLAG_NONE, 0, kSessionWindow);
  // Over TLS the frames are taken from the decrypted records, a streamed body's DATA straight
  // into its waiting reader's buffer; over anything else through a read buffer.
  s->records = dynamic_cast<RecordConn*>(conn.get());
  Spawn(WriteLoop(s));
  if (s->records) {
    s->feed = std::make_unique<H2RecordFeed>(NGHTTP2_CLIENT_MAGIC_LEN);
    s->feed->Skip(std::span(reinterpret_cast<const uint8_t*>(initial.data()), initial.size()));
    // A body read that waits on the connection itself ends with the session's context.
    s->ctx_done = ctx.AfterFunc([weak = std::weak_ptr<Session>(s)] {
      Dispatch([weak] {
        auto self = weak.lock();
        if (!self || self->dead) return;
        for (const auto& [id, st] : self->streams) {
          if (self->turn.Interrupt(st.get())) (void)self->conn->SetReadDeadline(SteadyClock::now());
        }
      });
    });
  } else {
    s->buf.resize(kReadBuffer);
  }
  // Until the first request arrives the head time limit applies, as on HTTP/1.1; then each
  // body its own limit, and an idle session the head limit again.
  s->Rearm();
  bool ok = initial.empty() ||
            nghttp2_session_mem_recv(s->ng, reinterpret_cast<const uint8_t*>(initial.data()), initial.size()) >= 0;
  if (ok && !initial.empty()) {
    s->Rearm();
    s->Kick();
  }
  while (ok && !s->dead) {
    if (!s->turn.LoopMayRead()) {
      co_await s->turn.Park();
      continue;
    }
    s->turn.BeginLoopRead();
    ok = co_await s->ReadSome();
    s->turn.EndLoopRead();
  }
  s->ctx_done.Stop();
  s->dead = true;
  for (auto& [id, st] : s->streams) {
    st->closed = true;
    st->Wake();
    st->End();
  }
  s->Kick();
  (void)conn->Close();
}

}  // namespace engine::component::httpserver
