#include "core/engine/transport/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/socket/h2_record_feed.h"

namespace engine::transport::http2 {

namespace {
// What the writer gathers into one write of the connection; a DATA frame laid out in the
// buffer may take it past this by one frame.
constexpr size_t kWriteChunk = 64 * 1024;
// Each read of the connection takes what has arrived up to this, several frames per turn.
constexpr size_t kReadChunk = 64 * 1024;
// Response heads larger than this end the connection (the server is not one we talk to).
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Frames larger than HTTP/2's default are sent up to this: nghttp2 sizes its frame buffer
// for the largest, even for payloads it never copies.
constexpr size_t kMaxSendFrame = 64 * 1024;

Error NgError(int rv) { return Errorf("http2: %s", nghttp2_strerror(rv)); }
}  // namespace

Error ErrClientConnLost() {
  static const Error e = NewError("http2: client connection lost");
  return e;
}

namespace {
const Error& ErrForceClosed() {
  static const Error e = NewError("http2: client connection force closed via ClientConn.Close");
  return e;
}
}  // namespace

struct ClientConn::Callbacks {
  static ClientConn* Self(void* user) { return static_cast<ClientConn*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                      size_t vl, uint8_t, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = Self(user)->Find(f->hd.stream_id);
    if (!st) return 0;
    // After the response head a HEADERS frame carries the trailer fields.
    auto& into = st->headers_done_ ? st->trailers_ : st->pending_headers_;
    size_t total = nl + vl;
    for (const auto& h : into) total += h.name.size() + h.value.size();
    if (total > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    into.push_back({std::string(reinterpret_cast<const char*>(name), nl),
                    std::string(reinterpret_cast<const char*>(value), vl)});
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    ClientConn* self = Self(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      return 0;
    }
    Stream* st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->headers_done_) {
      int status = 0;
      for (const auto& h : st->pending_headers_)
        if (h.name == ":status") status = std::atoi(h.value.c_str());
      if (status >= 200 || status == 0) {
        st->status_ = status;
        for (auto& h : st->pending_headers_)
          if (!h.name.starts_with(':')) st->headers_.push_back(std::move(h));
        st->headers_done_ = true;
        st->head_wq_.NotifyAll();
      }
      st->pending_headers_.clear();
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->body_ended_ = true;
      st->read_wq_.NotifyAll();
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    ClientConn* self = Self(user);
    Stream* st = self->Find(id);
    if (!st || st->cancelled_) {
      // Nobody reads these bytes: they go back to the connection's window at once.
      nghttp2_session_consume_connection(self->session_, len);
      return 0;
    }
    // A waiting read of the only stream gets its bytes from the reading task, which then
    // leaves the connection to that read's next call (no hand-over there).
    if (!st->read_into_.empty() && st->recv_.Empty() && self->streams_.size() == 1) self->turn_.Handed();
    H2DeliverPayload(st->recv_, st->read_into_, st->read_got_, data, len);
    st->read_wq_.NotifyAll();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    ClientConn* self = Self(user);
    auto it = std::find_if(self->streams_.begin(), self->streams_.end(), [&](const auto& p) { return p.first == id; });
    if (it == self->streams_.end()) return 0;
    StreamPtr st = it->second;
    self->streams_.erase(it);
    if (self->streams_.empty()) self->idle_since_ = SteadyClock::now();
    st->closed_ = true;
    if (code != NGHTTP2_NO_ERROR && !st->body_ended_ && !st->err_)
      st->err_ = Errorf("http2: stream error: stream ID %d; %s", id, nghttp2_http2_strerror(code));
    if (!st->headers_done_ && !st->err_) st->err_ = ErrUnexpectedEOF;
    st->body_ended_ = true;
    st->pending_ = {};
    st->read_wq_.NotifyAll();
    st->write_wq_.NotifyAll();
    st->head_wq_.NotifyAll();
    self->turn_.Wake();  // the connection is read again if it was left to this stream
    return 0;
  }

  // The payload is not copied here: SendData lays the frame out in the writer's buffer.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t len, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (!st->pending_.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return static_cast<ssize_t>(std::min(len, st->pending_.size()));
    }
    if (st->write_closed_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  // A DATA frame ReadBody sized: its head and the writer's bytes go straight into the
  // connection's next write, or the payload stays where it lies when its writer sends it
  // itself over TLS. Past one write's share, mem_send returns, so the write stays bounded.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    ClientConn* self = Self(user);
    auto* st = static_cast<Stream*>(source->ptr);
    auto& out = self->writes_.Out();
    out.insert(out.end(), framehd, framehd + 9);
    const size_t pad = frame->data.padlen;
    if (pad == 0 && st == self->lender_) {
      self->writes_.Lend(st->pending_.first(length));
    } else {
      if (pad > 0) out.push_back(static_cast<uint8_t>(pad - 1));
      out.insert(out.end(), st->pending_.data(), st->pending_.data() + length);
      if (pad > 1) out.insert(out.end(), pad - 1, 0);
    }
    st->pending_ = st->pending_.subspan(length);
    if (st->pending_.empty()) st->write_wq_.NotifyAll();
    return self->writes_.Size() >= kWriteChunk ? NGHTTP2_ERR_PAUSE : 0;
  }

  // DATA frames as long as the server takes, up to what we send (nghttp2 holds to the windows).
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t remote_max, void*) {
    return static_cast<ssize_t>(std::min<size_t>(remote_max, kMaxSendFrame));
  }
};

ClientConn::ClientConn(Private, ConnPtr c, ClientOptions o) : conn_(std::move(c)), opts_(o) {}

ClientConn::~ClientConn() {
  if (session_) nghttp2_session_del(session_);
}

Result<std::shared_ptr<ClientConn>> ClientConn::New(ConnPtr c, ClientOptions o) {
  auto cc = std::make_shared<ClientConn>(Private{}, std::move(c), o);
  if (auto r = cc->Init(); !r) return r.error();
  cc->Start();
  return cc;
}

Result<void> ClientConn::Init() {
  nghttp2_session_callbacks* cb;
  if (int rv = nghttp2_session_callbacks_new(&cb); rv != 0) return NgError(rv);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, &Callbacks::SendData);
  if (opts_.max_frame_size > 16384) nghttp2_session_callbacks_set_data_source_read_length_callback(cb, &Callbacks::DataLength);
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) {
    nghttp2_session_callbacks_del(cb);
    return NgError(rv);
  }
  // Window updates follow what the readers took, so a slow reader holds the server back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderBytes);
  records_ = dynamic_cast<RecordConn*>(conn_.get());
  int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return NgError(rv);
  std::vector<nghttp2_settings_entry> s = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                           {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts_.stream_window},
                                           {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
  if (opts_.max_frame_size > 16384) {
    s.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, std::min<uint32_t>(opts_.max_frame_size, (1u << 24) - 1)});
  }
  if (rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, s.data(), s.size()); rv != 0) return NgError(rv);
  if (opts_.first_stream_id > 0) {
    if (rv = nghttp2_session_set_next_stream_id(session_, static_cast<int32_t>(opts_.first_stream_id)); rv != 0) return NgError(rv);
  }
  if (opts_.connection_window > 65535)
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(opts_.connection_window));
  return Ok();
}

void ClientConn::Start() {
  auto self = shared_from_this();
  Spawn([](std::shared_ptr<ClientConn> s) -> awaitable<void> { co_await s->ReadLoop(); }(self));
  Spawn([](std::shared_ptr<ClientConn> s) -> awaitable<void> { co_await s->WriteLoop(); }(self));
  if (opts_.idle_timeout > Duration::zero()) Spawn(IdleLoop(self, opts_.idle_timeout));
}

awaitable<void> ClientConn::IdleLoop(std::weak_ptr<ClientConn> weak, Duration idle) {
  Duration wait = idle;
  for (;;) {
    co_await SleepFor(wait);
    auto self = weak.lock();
    if (!self || self->broken_) co_return;
    if (!self->streams_.empty()) {
      wait = idle;
      continue;
    }
    const Duration quiet = SteadyClock::now() - self->idle_since_;
    if (quiet >= idle) {
      self->goaway_ = true;
      self->Fail(NewError("http2: client connection idle"));
      co_return;
    }
    wait = idle - quiet;
  }
}

Stream* ClientConn::Find(int32_t id) const {
  for (const auto& [sid, st] : streams_)
    if (sid == id) return st.get();
  return nullptr;
}

void ClientConn::Kick() {
  if (writer_waiting_) write_wq_.NotifyOne();
}

void ClientConn::KickIfNeeded() {
  if (nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_)) Kick();
}

bool ClientConn::CanTakeNewRequest() const {
  if (broken_ || goaway_) return false;
  if (nghttp2_session_get_next_stream_id(session_) > (1u << 31) - 1) return false;  // ids end at 2^31-1
  uint32_t limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  limit = std::min<uint32_t>(limit, 1000);
  return streams_.size() < limit;
}

Result<StreamPtr> ClientConn::Open(Request req) {
  if (broken_) return err_ ? err_ : ErrClientConnLost();
  auto st = std::make_shared<Stream>(shared_from_this());
  std::vector<nghttp2_nv> nv;
  auto add = [&](const std::string& k, const std::string& v) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                            NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  add(kMethod, req.method);
  if (!req.scheme.empty()) add(kScheme, req.scheme);
  add(kAuthority, req.authority);
  if (!req.path.empty()) add(kPath, req.path);
  for (const auto& h : req.headers) add(h.name, h.value);
  nghttp2_data_provider prov{};
  prov.source.ptr = st.get();
  prov.read_callback = &Callbacks::ReadBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), req.body ? &prov : nullptr, st.get());
  if (id < 0) return NgError(id);
  st->id_ = id;
  if (!req.body) st->write_closed_ = true;
  streams_.emplace_back(id, st);
  Kick();
  turn_.Wake();
  return st;
}

void ClientConn::Fail(Error e) {
  if (broken_) return;
  broken_ = true;
  err_ = e;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->closed_ = true;
    if (!st->err_) st->err_ = e;
    st->pending_ = {};
    st->read_wq_.NotifyAll();
    st->write_wq_.NotifyAll();
    st->head_wq_.NotifyAll();
  }
  (void)conn_->Close();
  write_wq_.NotifyAll();
  turn_.WakeAll();
}

void ClientConn::Close() { Fail(ErrForceClosed()); }

awaitable<void> ClientConn::ReadLoop() {
  auto self = shared_from_this();
  // Over TLS the frames are taken from the decrypted records, DATA straight into a waiting
  // reader's buffer; over anything else through a read buffer.
  if (records_) feed_ = std::make_unique<H2RecordFeed>();
  else buf_.resize(kReadChunk);
  while (!broken_) {
    if (!turn_.LoopMayRead()) {
      co_await turn_.Park();
      continue;
    }
    turn_.BeginLoopRead();
    const bool ok = co_await ReadSome();
    turn_.EndLoopRead();
    if (!ok) break;
  }
}

bool ClientConn::Drain(Stream* own, bool waited, ssize_t& rv) {
  feed_->Drain(
      *records_,
      [&](std::span<const uint8_t> b) {
        rv = nghttp2_session_mem_recv(session_, b.data(), b.size());
        return rv >= 0 && !broken_;
      },
      [&](int32_t id) -> H2RecordFeed::Room {
        Stream* st = Find(id);
        if (!st || st->cancelled_) return {};
        if (own) {
          // The read's buffer first; once that is full its next payload stays in the
          // records for its next read. Another stream's payload is held for its reader.
          if (st != own) return {H2PayloadRoom(st->recv_, st->read_into_, st->read_got_)};
          if (st->read_got_ < st->read_into_.size()) return {st->read_into_.subspan(st->read_got_)};
          return {.into = {}, .wait = true};
        }
        // A payload nobody waits for may wait one turn of the others (H2PayloadRoomOrWait).
        return H2PayloadRoomOrWait(st->recv_, st->read_into_, st->read_got_, waited);
      });
  return rv >= 0 && !broken_;
}

bool ClientConn::ReadFailed(const Error& e) {
  if (opts_.read_idle_timeout.count() > 0 && IsTimeout(e)) {
    if (pinged_) {
      Fail(ErrClientConnLost());
      return false;
    }
    if (opts_.ping_only_with_streams && streams_.empty()) return true;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    pinged_ = true;
    Kick();
    return true;
  }
  Fail(Is(e, ErrEOF) ? ErrUnexpectedEOF : e);
  return false;
}

void ClientConn::ArmHealthCheck() {
  if (opts_.read_idle_timeout.count() > 0)
    (void)conn_->SetReadDeadline(SteadyClock::now() + (pinged_ ? opts_.ping_timeout : opts_.read_idle_timeout));
}

awaitable<bool> ClientConn::ReadSome() {
  ArmHealthCheck();
  Result<size_t> n = size_t{0};
  if (records_) {
    if (auto w = co_await records_->WaitBuffered(); !w) n = w.error();
  } else {
    n = co_await conn_->Read(buf_);
  }
  if (broken_) co_return false;
  if (!n) co_return ReadFailed(n.error());
  pinged_ = false;
  ssize_t rv = 0;
  if (records_) {
    bool waited = false;
    for (;;) {
      if (!Drain(nullptr, waited, rv) || !feed_->Waiting()) break;
      KickIfNeeded();
      waited = true;
      co_await Yield();
      if (broken_) break;
    }
  } else {
    rv = nghttp2_session_mem_recv(session_, buf_.data(), *n);
  }
  if (broken_) co_return false;
  if (rv < 0) {
    Fail(NgError(static_cast<int>(rv)));
    co_return false;
  }
  KickIfNeeded();
  co_return true;
}

awaitable<Result<size_t>> ClientConn::ReadItself(Stream& st, std::span<uint8_t> b) {
  auto keep = shared_from_this();
  turn_.BeginStreamRead(&st);
  st.read_into_ = b;
  st.read_got_ = 0;
  struct Release {
    ClientConn* c;
    Stream* s;
    ~Release() {
      s->read_into_ = {};
      s->read_got_ = 0;
      // The deadline that stopped an interrupted wait goes (a health check sets its own).
      if (c->turn_.EndStreamRead(c->shared_from_this())) (void)c->conn_->SetReadDeadline(kNoDeadline);
    }
  } release{this, &st};
  auto failed = [&] { return st.err_ ? st.err_ : (err_ ? err_ : ErrClientConnLost()); };
  // What is at hand first: a read that finds its bytes there does not wait at all. The wait
  // and the frames it brings are the reading task's (ReadSome), for this read only: its DATA
  // goes straight into b, and it stops once b has bytes.
  bool waited = false;
  while (st.read_got_ == 0) {
    if (st.err_) co_return st.err_;
    if (st.body_ended_) co_return ErrEOF;
    if (broken_) co_return failed();
    if (waited) {
      ArmHealthCheck();
      auto w = co_await records_->WaitBuffered();
      if (broken_) co_return failed();
      if (!w) {
        // Its stream ended meanwhile: the checks above tell how.
        if (turn_.Interrupted() && IsTimeout(w.error())) continue;
        if (!ReadFailed(w.error())) co_return failed();
        continue;
      }
      pinged_ = false;
    }
    waited = true;
    ssize_t rv = 0;
    if (!Drain(&st, true, rv)) {
      if (!broken_) Fail(NgError(static_cast<int>(rv)));
      co_return failed();
    }
    // A read that got bytes wakes the writer below, once their window is given back.
    if (st.read_got_ == 0) KickIfNeeded();
  }
  const size_t n = st.read_got_;
  if (!broken_) {
    if (st.closed_) nghttp2_session_consume_connection(session_, n);
    else nghttp2_session_consume(session_, st.id_, n);
    KickIfNeeded();
  }
  co_return n;
}

bool ClientConn::Gather() {
  writes_.Begin();
  auto& out = writes_.Out();
  while (writes_.Size() < kWriteChunk) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      writes_.Drop();
      Fail(NgError(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return true;
}

awaitable<bool> ClientConn::WriteOut() {
  while (!broken_) {
    if (!Gather()) co_return false;
    if (writes_.Out().empty()) co_return true;
    if (auto w = co_await writes_.Write(*conn_, records_); !w) {
      Fail(w.error());
      co_return false;
    }
  }
  co_return false;
}

awaitable<void> ClientConn::WriteLoop() {
  auto self = shared_from_this();
  writes_.Reserve(kWriteChunk + (opts_.max_frame_size > 16384 ? kMaxSendFrame : 16384) + 9 + 256);
  while (!broken_) {
    // A stream's writer that found nobody writing sends its own frames (and any others):
    // this task then waits for its turn.
    if (!writing_) {
      writing_ = true;
      const bool ok = co_await WriteOut();
      writing_ = false;
      if (!ok) co_return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        Fail(ErrClientConnLost());
        co_return;
      }
    }
    writer_waiting_ = true;
    (void)co_await write_wq_.Wait();
    writer_waiting_ = false;
  }
}

awaitable<Result<void>> Stream::WaitHeaders(Context ctx) {
  auto keep = cc_;
  while (!headers_done_ && !closed_) {
    auto w = co_await head_wq_.Wait(ctx);
    if (!w) co_return w.error();
  }
  if (!headers_done_) co_return err_ ? err_ : ErrUnexpectedEOF;
  co_return Ok();
}

awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  if (recv_.Empty() && !b.empty() && read_into_.empty() && !err_ && !body_ended_ && cc_->records_ &&
      cc_->turn_.StreamMayRead() && cc_->streams_.size() == 1 && cc_->streams_.front().second.get() == this) {
    // The only stream, and nobody reads the connection: this read takes its bytes from the
    // records itself, in that coroutine's frame alone.
    return cc_->ReadItself(*this, b);
  }
  return ReadHanded(b);
}

awaitable<Result<size_t>> Stream::ReadHanded(std::span<uint8_t> b) {
  auto keep = cc_;
  size_t n = 0;
  if (!recv_.Empty() || b.empty() || !read_into_.empty()) {
    while (recv_.Empty()) {
      if (err_) co_return err_;
      if (body_ended_) co_return ErrEOF;
      (void)co_await read_wq_.Wait();
    }
    n = recv_.Take(b);
  } else {
    // Nothing is held: DATA that arrives while this read waits is copied straight into b.
    struct Into {
      Stream* s;
      ~Into() {
        s->read_into_ = {};
        s->read_got_ = 0;
      }
    } into{this};
    read_into_ = b;
    read_got_ = 0;
    while (read_got_ == 0) {
      if (err_) co_return err_;
      if (body_ended_) co_return ErrEOF;
      (void)co_await read_wq_.Wait();
    }
    n = read_got_;
    // The reading task may have parked for this read to take the connection over.
    cc_->turn_.AfterStreamRead(cc_);
  }
  if (!cc_->broken_) {
    if (closed_) nghttp2_session_consume_connection(cc_->session_, n);
    else nghttp2_session_consume(cc_->session_, id_, n);
    cc_->KickIfNeeded();
  }
  co_return n;
}

awaitable<Result<void>> Stream::Write(std::span<const uint8_t> b) {
  auto keep = cc_;
  if (write_closed_) co_return ErrClosedPipe;
  if (closed_) co_return err_ ? err_ : ErrClosedPipe;
  if (b.empty()) co_return Ok();
  pending_ = b;
  struct Clear {
    Stream* s;
    ~Clear() { s->pending_ = {}; }
  } clear{this};
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(cc_->session_, id_);
  }
  if (!cc_->writing_) {
    // Nobody writes: this task sends the frames itself (WriteOut's steps, in this frame),
    // with no hand-over to the writing task and back. What the window holds back goes out
    // later from the writing task. A writer that waits here for its own write lends its
    // buffer: the write is over before the buffer is given back.
    ClientConn& c = *cc_;
    bool ok = false;
    {
      H2OwnWrite<Stream> own(c.writing_, c.lender_, c.records_ ? this : nullptr);
      while (!c.broken_ && c.Gather()) {
        if (c.writes_.Out().empty()) {
          ok = true;
          break;
        }
        if (auto w = co_await c.writes_.Write(*c.conn_, c.records_); !w) {
          c.Fail(w.error());
          break;
        }
      }
    }
    if (ok) c.KickIfNeeded();
  } else {
    cc_->Kick();
  }
  while (!pending_.empty() && !closed_) (void)co_await write_wq_.Wait();
  if (err_) co_return err_;
  if (!pending_.empty()) co_return ErrClosedPipe;
  co_return Ok();
}

Result<void> Stream::CloseWrite() {
  if (write_closed_) return Ok();
  write_closed_ = true;
  if (closed_ || cc_->broken_) return Ok();
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(cc_->session_, id_);
  }
  cc_->Kick();
  return Ok();
}

void Stream::Cancel() {
  write_closed_ = true;
  if (closed_ || cc_->broken_) return;
  nghttp2_submit_rst_stream(cc_->session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
  cancelled_ = true;
  // A waiting read returns nothing of what reached its buffer: the window is given back here.
  const size_t unread = recv_.Size() + read_got_;
  if (unread > 0) nghttp2_session_consume_connection(cc_->session_, unread);
  recv_.Clear();
  read_got_ = 0;
  if (!err_) err_ = ErrClosedPipe;
  pending_ = {};
  read_wq_.NotifyAll();
  write_wq_.NotifyAll();
  head_wq_.NotifyAll();
  // This stream's read may wait on the connection itself: a deadline now ends that wait.
  if (cc_->turn_.Interrupt(this)) (void)cc_->conn_->SetReadDeadline(SteadyClock::now());
  cc_->Kick();
}

awaitable<Result<StreamPtr>> Transport::RoundTrip(Context ctx, Request req, GotConnFunc got_conn) {
  auto self = shared_from_this();
  for (int attempt = 0; attempt < 2; attempt++) {
    ClientConnPtr cc;
    std::erase_if(conns_, [](const ClientConnPtr& c) { return c->Broken(); });
    for (const auto& c : conns_)
      if (c->CanTakeNewRequest()) {
        cc = c;
        break;
      }
    if (!cc) {
      // One dial at a time: requests that arrive meanwhile take the new connection.
      auto g = co_await dial_mu_.Lock(ctx);
      if (!g) co_return g.error();
      for (const auto& c : conns_)
        if (c->CanTakeNewRequest()) {
          cc = c;
          break;
        }
      if (!cc) {
        auto conn = co_await dial_(ctx);
        if (!conn) co_return conn.error();
        auto n = ClientConn::New(*conn, opts_);
        if (!n) {
          (void)(*conn)->Close();
          co_return n.error();
        }
        cc = *n;
        conns_.push_back(cc);
      }
    }
    if (got_conn) got_conn(*cc);
    auto st = cc->Open(req);
    if (st) co_return st;
    if (attempt == 1) co_return st.error();
  }
  co_return ErrClientConnLost();
}

void Transport::CloseConnections() {
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& c : conns) c->Close();
}

}  // namespace engine::transport::http2
