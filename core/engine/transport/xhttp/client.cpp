/*
 * Carries a two-way byte connection over HTTP requests. A dial takes transports, spawns the round
 * trips and waits on a DialSignal until the download has a connection or has failed. Reads then
 * come from the download's response body through a WaitReadCloser, while writes go through an
 * in-memory pipe into a streaming request body, or through PacketUpWriter, which batches them into
 * numbered posts. The resulting dialedConn joins both halves, and its onClose hook releases what
 * the dial acquired. Request contexts derive from the client's own context, so closing the client
 * ends them.
 */
#include "core/engine/transport/xhttp/client.h"

#include <algorithm>

#include "core/engine/common/runtime/loop.h"

namespace engine::transport::xhttp {

std::string StatusLine(int status) {
  // A status without a reason text gives the bare number, with no trailing space.
  std::string out = std::to_string(status);
  std::string_view reason = httpserver::StatusText(status);
  if (!reason.empty()) {
    out.push_back(' ');
    out += reason;
  }
  return out;
}

namespace {

// A synchronous in-memory pipe: a write returns once the reader has taken all of its bytes.
struct PipeState {
  // A view into the writer's buffer, not a copy. It stays valid because Write remains suspended
  // until the bytes are taken or an end closes, and it clears the view before returning. There is
  // room for one write, so writes must not overlap.
  std::span<const uint8_t> pending;
  bool writeClosed = false;
  bool readClosed = false;
  Error readErr;  // what writes report once the reading end closed
  WaitQueue toReader, toWriter;
};

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The local copy keeps the state alive if the reader object goes away while this coroutine is
    // suspended; the other coroutines here copy their members for the same reason.
    auto s = s_;
    for (;;) {
      if (s->readClosed) co_return ErrClosedPipe;
      // Pending bytes are checked before writeClosed, so bytes still on offer are delivered ahead
      // of the end of the stream. If 10 bytes are offered to a 4-byte buffer, three reads take 4,
      // 4 and 2, and only the last one wakes the writer.
      if (!s->pending.empty()) {
        size_t n = std::min(b.size(), s->pending.size());
        std::copy_n(s->pending.data(), n, b.data());
        s->pending = s->pending.subspan(n);
        if (s->pending.empty()) s->toWriter.NotifyAll();
        co_return n;
      }
      if (s->writeClosed) co_return ErrEOF;
      Result<void> w = co_await s->toReader.Wait();
      (void)w;
    }
  }
  Result<void> Close() override { return CloseWithError(ErrClosedPipe); }
  Result<void> CloseWithError(Error e) {
    // Only the first close takes effect. Both queues are woken, since a Write may be waiting for
    // its bytes to be taken and a Read may be waiting for bytes.
    if (!s_->readClosed) {
      s_->readClosed = true;
      s_->readErr = e ? e : ErrClosedPipe;
      s_->toWriter.NotifyAll();
      s_->toReader.NotifyAll();
    }
    return Ok();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto s = s_;
    if (s->writeClosed || s->readClosed) co_return ErrClosedPipe;
    if (b.empty()) co_return size_t{0};
    s->pending = b;
    s->toReader.NotifyAll();
    // A wake-up proves nothing by itself, so the condition is tested again each time. Closing
    // either end also finishes the wait.
    while (!s->pending.empty() && !s->readClosed && !s->writeClosed) {
      Result<void> w = co_await s->toWriter.Wait();
      (void)w;
    }
    // The count must be computed before pending is cleared. If the reader took 4 of 10 bytes and
    // then closed, the write reports ErrClosedPipe and the 4 are not reported.
    size_t taken = b.size() - s->pending.size();
    s->pending = {};
    if (taken < b.size()) co_return ErrClosedPipe;
    co_return taken;
  }
  Result<void> Close() override {
    s_->writeClosed = true;
    s_->toReader.NotifyAll();
    s_->toWriter.NotifyAll();
    return Ok();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

// The download round tripper of a client without download settings: sends through the main
// one but offers no way to close it, so releasing the download side does not release the
// main one a second time.
class onlyRoundTripper final : public RoundTripper {
 public:
  explicit onlyRoundTripper(RoundTripperPtr rt) : rt_(std::move(rt)) {}
  awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                        std::shared_ptr<ReadCloser> upload) override {
    auto rt = rt_;
    Result<Response> r = co_await rt->RoundTrip(std::move(ctx), std::move(req), std::move(upload));
    co_return r;
  }

 private:
  RoundTripperPtr rt_;
};

// Reads a body to its end and closes it.
awaitable<void> Drain(std::shared_ptr<ReadCloser> body) {
  if (!body) co_return;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    Result<size_t> n = co_await body->Read(buf);
    // The end of the body also arrives as an error, so it leaves the loop just as a failed read
    // does, and neither is reported.
    if (!n) break;
  }
  (void)body->Close();
}

// The connection a dial returns.
class dialedConn final : public ::engine::Conn, public std::enable_shared_from_this<dialedConn> {
 public:
  dialedConn(std::shared_ptr<WriteCloser> w, std::shared_ptr<WaitReadCloser> r) : writer(std::move(w)), reader(std::move(r)) {}
  ~dialedConn() override {
    if (deadlineCancel) deadlineCancel();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto r = reader;
    Result<size_t> n = co_await r->Read(b);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto w = writer;
    Result<size_t> n = co_await w->Write(b);
    co_return n;
  }
  Result<void> Close() override {
    // The writer closes first so that the upload can end before the release hook cancels the
    // requests. A failure in one half does not stop the other from closing; both errors are
    // joined.
    Result<void> we = writer->Close();
    Result<void> re = reader->Close();
    if (onClose) {
      // The hook is taken out before it runs, so a second Close, for instance from a deadline,
      // does not release the transports again.
      auto f = std::exchange(onClose, nullptr);
      f();
    }
    std::vector<Error> errs;
    if (!we) errs.push_back(we.error());
    if (!re) errs.push_back(re.error());
    if (errs.empty()) return Ok();
    return Join(std::move(errs));
  }
  NetAddr LocalAddr() const override { return addr->LocalAddr(); }
  NetAddr RemoteAddr() const override { return addr->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) {
    // Reads and writes share one timer, so the latest call replaces any earlier deadline,
    // whichever direction it was set for. The zero time only removes it. An expired deadline
    // closes the whole connection instead of failing a single call.
    if (deadlineCancel) std::exchange(deadlineCancel, nullptr)();
    if (t == SteadyTime{}) return Ok();
    auto [ctx, cancel] = WithCancel(Context());
    deadlineCancel = cancel;
    // The timer holds only a weak reference, so a pending deadline does not keep a dropped
    // connection alive.
    Spawn(FireDeadline(weak_from_this(), ctx, t));
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return SetDeadline(t); }

  static awaitable<void> FireDeadline(std::weak_ptr<dialedConn> weak, Context ctx, SteadyTime t) {
    Duration d = t - SteadyClock::now();
    if (d > Duration::zero()) {
      Result<void> slept = co_await Sleep(ctx, d);
      if (!slept) co_return;
    } else {
      // A deadline already in the past still yields once and then looks at the context again,
      // because a newer deadline or the destructor may have cancelled it in the meantime.
      co_await Yield();
      if (ctx.Done()) co_return;
    }
    if (auto self = weak.lock()) (void)self->Close();
  }

  std::shared_ptr<WriteCloser> writer;
  std::shared_ptr<WaitReadCloser> reader;
  std::function<void()> onClose;
  std::shared_ptr<common::httputils::NetAddr> addr = std::make_shared<common::httputils::NetAddr>();
  CancelFunc deadlineCancel;
};

// Whether the download request has its connection (got) or failed before it had one.
struct DialSignal {
  // At most one of got and closed becomes true, and the first outcome stays. Got can therefore be
  // called both by the connection hook and on arrival of the response.
  bool got = false;
  bool closed = false;
  WaitQueue wq;
  void Got() {
    if (got || closed) return;
    got = true;
    wq.NotifyAll();
  }
  void Close() {
    if (got || closed) return;
    closed = true;
    wq.NotifyAll();
  }
};

using StatusCheck = bool (*)(int);
// Applied to responses that answer an upload: the stream-one request and the stream-up upload. The
// separate GET downloads must answer exactly 200.
bool Any2xx(int s) { return s >= 200 && s <= 299; }
bool Exactly200(int s) { return s == 200; }

// The download request's round trip: its outcome goes into wrc; the signal hears when the
// request has a connection or failed before one.
awaitable<void> RunDownload(RoundTripperPtr rt, Context ctx, std::shared_ptr<OutgoingRequest> req,
                            std::shared_ptr<ReadCloser> upload, std::shared_ptr<WaitReadCloser> wrc,
                            std::shared_ptr<DialSignal> sig, StatusCheck ok, std::string badStatus) {
  Result<Response> r = co_await rt->RoundTrip(ctx, req, upload);
  if (!r) {
    // The error is stored before the signal closes, because AwaitConnection fetches it from wrc.
    // If the connection had already been reported, Close does nothing and the error appears at the
    // first Read instead.
    wrc->setup(nullptr, r.error());
    sig->Close();
    co_return;
  }
  // A response proves there was a connection, so this covers a transport that never called the
  // hook. The status is judged only afterwards: a dial can succeed and its first Read then report
  // the bad status.
  sig->Got();
  if (ok(r->status)) {
    wrc->setup(r->body, {});
  } else {
    // The refused body is not handed to wrc, so it has to be closed here.
    if (r->body) (void)r->body->Close();
    wrc->setup(nullptr, Errorf(badStatus, StatusLine(r->status)));
  }
}

// The stream-up upload: starts once the download has its connection.
awaitable<void> RunUpload(RoundTripperPtr rt, Context ctx, std::shared_ptr<OutgoingRequest> req,
                          std::shared_ptr<PipeReader> body, std::shared_ptr<DialSignal> sig) {
  while (!sig->got && !sig->closed) {
    Result<void> w = co_await sig->wq.Wait();
    (void)w;
  }
  // Without a download there is nothing to upload for. The failing dial closes the pipe itself.
  if (!sig->got) co_return;
  Result<Response> r = co_await rt->RoundTrip(ctx, req, body);
  // Closing the reading end wakes a Write suspended in the pipe, which would otherwise wait for a
  // reader that is gone.
  if (!r) {
    (void)body->CloseWithError(r.error());
    co_return;
  }
  int status = r->status;
  // The response is read to its end before the status is judged. A bad status then closes the
  // pipe, so later writes fail.
  co_await Drain(r->body);
  if (!Any2xx(status)) (void)body->CloseWithError(Errorf("xhttp stream-up upload bad status: %s", StatusLine(status)));
}

std::shared_ptr<OutgoingRequest> NewRequest(const Config& cfg, std::string method) {
  auto req = std::make_shared<OutgoingRequest>();
  req->method = std::move(method);
  req->url = URL::Make(cfg.Host, cfg.NormalizedPath());
  req->host = cfg.Host;
  return req;
}

void Release(const RoundTripperPtr& rt) {
  if (rt) common::httputils::CloseTransport(rt.get());
}

}  // namespace

// ---- WaitReadCloser ----

void WaitReadCloser::setup(std::shared_ptr<ReadCloser> body, Error err) {
  // The first call decides the outcome, either a body or an error, and wakes the waiting reads.
  if (!settled_) {
    settled_ = true;
    rc_ = body;
    err_ = err;
    wait_.NotifyAll();
    return;
  }
  // Settled already: a body arriving after a Close is closed.
  if (err_ && body) (void)body->Close();
}

awaitable<Result<size_t>> WaitReadCloser::Read(std::span<uint8_t> b) {
  while (!settled_) {
    Result<void> w = co_await wait_.Wait();
    (void)w;
  }
  // Settled without a body means that the download failed or the reader was closed; err_ tells
  // which.
  if (!rc_) {
    Error e = err_;
    co_return e;
  }
  // Close may drop rc_ while this read is suspended, so the read holds the body itself.
  auto rc = rc_;
  Result<size_t> n = co_await rc->Read(b);
  co_return n;
}

Result<void> WaitReadCloser::Close() {
  // If the download is still pending, this settles it with an error, wakes the readers and makes
  // setup close a body that arrives later. If it is already settled, the call changes nothing.
  setup(nullptr, ErrNetClosing);
  if (rc_) {
    // With rc_ emptied, later reads return ErrNetClosing and a repeated Close returns Ok without
    // touching the body again.
    auto rc = std::exchange(rc_, nullptr);
    err_ = ErrNetClosing;
    return rc->Close();
  }
  return Ok();
}

// ---- PacketUpWriter ----

PacketUpWriter::PacketUpWriter(Context parent, std::shared_ptr<const Config> cfg, std::string sessionID,
                               RoundTripperPtr transport, int64_t maxEachPost, Range interval)
    : cfg_(std::move(cfg)),
      sessionID_(std::move(sessionID)),
      transport_(std::move(transport)),
      // A drawn post size of 0 would hold every writer for ever: it counts as 1.
      maxEachPost_(std::max<int64_t>(maxEachPost, 1)),
      interval_(interval) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  // The reservation stops at 1048576 bytes so that a very large post size does not claim its
  // memory up front; the buffer can still grow up to maxEachPost_.
  buf_.reserve(static_cast<size_t>(std::min<int64_t>(maxEachPost_, 1 << 20)));
}

void PacketUpWriter::startTimer() {
  // A set timer_ means a flush is already scheduled, and Write starts one only when it is empty.
  // The delay is drawn anew for each batch. The context derives from ctx_, so cancelling the
  // writer also ends the sleep.
  auto [c, cancel] = WithCancel(ctx_);
  timer_ = cancel;
  auto self = shared_from_this();
  Duration d = std::chrono::milliseconds(interval_.Rand());
  Spawn([](std::shared_ptr<PacketUpWriter> self, Context c, Duration d) -> awaitable<void> {
    Result<void> slept = co_await Sleep(c, d);
    if (!slept) co_return;
    co_await self->flush();
  }(self, c, d));
}

void PacketUpWriter::stopTimer() {
  if (timer_) {
    // timer_ is emptied before the cancel function runs, so the writer already counts as having no
    // timer during that call.
    auto f = std::move(*timer_);
    timer_.reset();
    f();
  }
}

awaitable<Result<size_t>> PacketUpWriter::Write(std::span<const uint8_t> p) {
  auto self = shared_from_this();
  AsyncMutex::Guard g = co_await self->writeMu_.Lock();
  // Bytes count as written once they are buffered, so a failed post is reported by a later Write
  // rather than by the one that supplied the data.
  if (self->flushErr_) {
    Error e = self->flushErr_;
    co_return e;
  }
  size_t off = 0;
  while (off < p.size()) {
    // A full buffer is not posted at once: it waits for the timer, which spaces the posts. With a
    // post size of 1000, writing 2500 bytes to an empty buffer fills and waits twice, then returns
    // with 500 still buffered.
    if (!self->timer_) self->startTimer();
    // This cannot go below zero, since each append is limited to the remaining room. If another
    // writer filled the buffer first, room is 0 and the loop simply waits again.
    size_t room = static_cast<size_t>(self->maxEachPost_) - self->buf_.size();
    size_t n = std::min(room, p.size() - off);
    self->buf_.append(reinterpret_cast<const char*>(p.data() + off), n);
    off += n;
    if (static_cast<int64_t>(self->buf_.size()) >= self->maxEachPost_) {
      // flush needs this lock to empty the buffer, so waiting with it held would block both sides
      // for good.
      g.Unlock();
      Result<void> w = co_await self->writeCond_.Wait();
      (void)w;
      g = co_await self->writeMu_.Lock();
      // The flush that ended the wait may have failed, and its bytes have been discarded by then.
      if (self->flushErr_) {
        Error e = self->flushErr_;
        co_return e;
      }
    }
  }
  co_return p.size();
}

awaitable<void> PacketUpWriter::flush() {
  auto self = shared_from_this();
  // The lock is held for the whole post. Posts therefore go out one at a time in sequence order,
  // and no Write can change buf_ while payload points into it.
  AsyncMutex::Guard g = co_await self->writeMu_.Lock();
  // Clearing the timer lets the next Write schedule a new one. When the timer itself called flush,
  // its sleep is already over and the cancel has no effect on it.
  self->stopTimer();
  if (!self->flushErr_ && !self->buf_.empty()) {
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(self->buf_.data()), self->buf_.size());
    Result<void> r = co_await self->write(payload);
    // The buffer is emptied even after a failure, as nothing is sent twice. The stored error then
    // stops further posts and fails later writes.
    self->buf_.clear();
    if (!r) self->flushErr_ = r.error();
  }
  // Writers are woken even when nothing was sent or the post failed, so that they can see the
  // error instead of waiting on.
  self->writeCond_.NotifyAll();
}

awaitable<Result<void>> PacketUpWriter::write(std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  auto req = NewRequest(*self->cfg_, self->cfg_->EffectiveUplinkHTTPMethod());
  // The number is used up even if the request then fails.
  std::string seq = std::to_string(self->seq_++);
  Result<void> filled = self->cfg_->FillPacketRequest(*req, self->sessionID_, seq, payload);
  if (!filled) co_return filled.error();
  req->host = self->cfg_->Host;
  Result<Response> r = co_await self->transport_->RoundTrip(self->ctx_, req, nullptr);
  if (!r) co_return r.error();
  int status = r->status;
  co_await Drain(r->body);
  // Unlike the stream-up upload, a post must answer exactly 200, so a 204 counts as a failure.
  if (status != 200) co_return Errorf("xhttp packet-up bad status: %s", StatusLine(status));
  co_return Ok();
}

awaitable<Result<void>> PacketUpWriter::CloseAndWait() {
  auto self = shared_from_this();
  if (self->closed_) co_return Ok();
  // Set before the first suspension, so an overlapping call returns at once instead of releasing
  // the transport twice.
  self->closed_ = true;
  auto done = std::make_shared<WaitGroup>();
  done->Add(1);
  Spawn([](std::shared_ptr<PacketUpWriter> self, std::shared_ptr<WaitGroup> done) -> awaitable<void> {
    co_await self->flush();
    done->Done();
  }(self, done));
  // The last flush gets at most one second. The hour-long sleep below only waits for this context
  // to end, either by the timeout or by stop once the flush is done.
  auto [limit, stop] = WithTimeout(Context(), std::chrono::seconds(1));
  auto wait = done;
  Spawn([](std::shared_ptr<WaitGroup> done, CancelFunc stop) -> awaitable<void> {
    co_await done->Wait();
    stop();
  }(wait, stop));
  Result<void> slept = co_await Sleep(limit, std::chrono::hours(1));
  (void)slept;
  // Cancelling comes after the wait, since it would abort the last post; what is still in flight
  // after the second is cut off before the transport is released.
  self->cancel_();
  Release(self->transport_);
  co_return Ok();
}

Result<void> PacketUpWriter::Close() {
  if (closed_) return Ok();
  // Closing returns at once and the final flush runs in the background, so its failure is not
  // reported. The coroutine holds the writer alive until then.
  Spawn([](std::shared_ptr<PacketUpWriter> self) -> awaitable<void> {
    Result<void> r = co_await self->CloseAndWait();
    (void)r;
  }(shared_from_this()));
  return Ok();
}

// ---- Client ----

Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<const Config> cfg, TransportMaker makeTransport,
                                          TransportMaker makeDownloadTransport, bool reality) {
  std::string mode = cfg->EffectiveMode();
  if (mode == "auto") {
    // Without reality, "auto" becomes "packet-up". With it, separate download settings lead to
    // "stream-up" and their absence to "stream-one".
    if (!reality) {
      mode = "packet-up";
    } else {
      mode = cfg->DownloadConfig ? "stream-up" : "stream-one";
    }
  }
  if (mode != "packet-up" && mode != "stream-up" && mode != "stream-one") {
    return Errorf("xhttp mode %s is not implemented yet", cfg->Mode);
  }
  auto post = cfg->GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return interval.error();
  auto gen = cfg->GetGenerateSessionID();
  if (!gen) return gen.error();

  std::unique_ptr<Client> c(new Client());
  auto [ctx, cancel] = WithCancel(Context::Background());
  c->ctx_ = ctx;
  c->cancel_ = cancel;
  c->mode_ = mode;
  c->cfg_ = cfg;
  c->scMaxEachPostBytes_ = *post;
  c->scMinPostsIntervalMs_ = *interval;
  c->generateSessionID_ = *gen;
  c->makeTransport_ = std::move(makeTransport);
  c->makeDownloadTransport_ = std::move(makeDownloadTransport);
  if (cfg->ReuseConfig) {
    auto m = NewReuseManager(cfg->ReuseConfig.get(), c->makeTransport_);
    if (!m) return m.error();
    c->uploadManager_ = std::move(*m);
    ReuseManager* um = c->uploadManager_.get();
    // The manager took the original maker first, and only then is it replaced by one that asks the
    // manager. The raw pointer stays valid because the client owns both the manager and this
    // function.
    c->makeTransport_ = [um] { return um->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!c->makeDownloadTransport_) return NewError(std::string(kNoDownloadMaker));
      auto dm = NewReuseManager(cfg->DownloadConfig->ReuseConfig.get(), c->makeDownloadTransport_);
      if (!dm) return dm.error();
      c->downloadManager_ = std::move(*dm);
      // Without a manager the plain maker stays in place.
      if (c->downloadManager_) {
        ReuseManager* dmp = c->downloadManager_.get();
        c->makeDownloadTransport_ = [dmp] { return dmp->GetTransport(); };
      }
    }
  }
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (cancel_) cancel_();
  // The managers are checked because a client dropped halfway through NewClient also passes here
  // from its destructor.
  if (uploadManager_) uploadManager_->Close();
  if (downloadManager_) downloadManager_->Close();
}

std::pair<RoundTripperPtr, RoundTripperPtr> Client::getTransport() {
  RoundTripperPtr main = makeTransport_();
  // Without a download maker both directions share the main transport, and the wrapper lets a
  // caller release down without closing main.
  RoundTripperPtr down = makeDownloadTransport_ ? makeDownloadTransport_() : std::make_shared<onlyRoundTripper>(main);
  return {main, down};
}

awaitable<Result<ConnPtr>> Client::Dial(Context ctx) {
  if (mode_ == "stream-one") {
    Result<ConnPtr> c = co_await DialStreamOne(ctx);
    co_return c;
  }
  if (mode_ == "stream-up") {
    Result<ConnPtr> c = co_await DialStreamUp(ctx);
    co_return c;
  }
  // NewClient admits just three modes, so what remains here is "packet-up".
  Result<ConnPtr> c = co_await DialPacketUp(ctx);
  co_return c;
}

namespace {

// Waits for the download to have its connection; on failure releases through fail and
// returns the download's error.
awaitable<Result<void>> AwaitConnection(std::shared_ptr<DialSignal> sig, std::shared_ptr<WaitReadCloser> wrc) {
  while (!sig->got && !sig->closed) {
    Result<void> w = co_await sig->wq.Wait();
    (void)w;
  }
  if (sig->got) co_return Ok();
  std::array<uint8_t, 1> none;
  // A zero-length read is used only to fetch the stored error; with no body present,
  // WaitReadCloser returns it without touching the buffer.
  Result<size_t> r = co_await wrc->Read(std::span<uint8_t>(none.data(), 0));
  if (r) co_return NewError("xhttp: download failed");
  co_return r.error();
}

void HookConnection(OutgoingRequest& req, std::shared_ptr<common::httputils::NetAddr> addr,
                    std::shared_ptr<DialSignal> sig) {
  req.got_conn = [addr, sig](const NetAddr& local, const NetAddr& remote) {
    // The addresses are filled in before the signal fires, so the dial does not return a
    // connection whose reported addresses are still to come.
    addr->localAddr = local;
    addr->remoteAddr = remote;
    sig->Got();
  };
}

}  // namespace

awaitable<Result<ConnPtr>> Client::DialStreamOne(Context ctx) {
  auto [main, down] = getTransport();
  (void)down;
  // The request hangs on the client's context, not on the dial's, because it must outlive the
  // dial. The caller's context can cancel it only until stop.Stop() below.
  auto [reqCtx, reqCancel] = WithCancel(ctx_);
  Registration stop = ctx.AfterFunc(reqCancel);
  auto [pr, pw] = NewPipe();
  auto wrc = std::make_shared<WaitReadCloser>();
  auto conn = std::make_shared<dialedConn>(pw, wrc);
  auto sig = std::make_shared<DialSignal>();

  auto release = [pr = pr, pw = pw, main = main, reqCancel = reqCancel] {
    (void)pr->Close();
    Release(main);
    reqCancel();
  };
  auto req = NewRequest(*cfg_, cfg_->EffectiveUplinkHTTPMethod());
  req->has_body = true;
  // The session ID is empty because a single request carries both directions, so there is no
  // second one to match it with.
  Result<void> filled = cfg_->FillStreamRequest(*req, "");
  if (!filled) {
    (void)pw->Close();
    release();
    co_return filled.error();
  }
  HookConnection(*req, conn->addr, sig);
  Spawn(RunDownload(main, reqCtx, req, pr, wrc, sig, Any2xx, "xhttp stream-one bad status: %s"));
  Result<void> got = co_await AwaitConnection(sig, wrc);
  stop.Stop();
  if (!got) {
    (void)pw->Close();
    release();
    co_return got.error();
  }
  // The hook is installed only on success. The failure paths call release themselves, so it runs
  // once either way.
  conn->onClose = release;
  co_return ConnPtr(conn);
}

awaitable<Result<ConnPtr>> Client::DialStreamUp(Context ctx) {
  auto [main, down] = getTransport();
  std::string sessionID = generateSessionID_();
  auto [reqCtx, reqCancel] = WithCancel(ctx_);
  Registration stop = ctx.AfterFunc(reqCancel);
  auto [pr, pw] = NewPipe();
  auto wrc = std::make_shared<WaitReadCloser>();
  auto conn = std::make_shared<dialedConn>(pw, wrc);
  auto sig = std::make_shared<DialSignal>();
  auto release = [pr = pr, pw = pw, main = main, down = down, reqCancel = reqCancel] {
    (void)pr->Close();
    Release(main);
    Release(down);
    reqCancel();
  };
  // The download may have its own host and path. The shared sessionID is what ties its GET to the
  // upload request.
  const Config& dcfg = downloadConfig();
  auto dreq = NewRequest(dcfg, "GET");
  Result<void> filled = dcfg.FillStreamRequest(*dreq, sessionID);
  if (filled) {
    dreq->host = dcfg.Host;
    HookConnection(*dreq, conn->addr, sig);
  }
  auto ureq = NewRequest(*cfg_, cfg_->EffectiveUplinkHTTPMethod());
  ureq->has_body = true;
  // Skipped if the download request already failed, so the first error is the one returned.
  if (filled) filled = cfg_->FillStreamRequest(*ureq, sessionID);
  if (!filled) {
    (void)pw->Close();
    release();
    co_return filled.error();
  }
  ureq->host = cfg_->Host;
  Spawn(RunDownload(down, reqCtx, dreq, nullptr, wrc, sig, Exactly200, "xhttp stream-up download bad status: %s"));
  // Both coroutines share sig, so the upload holds back until the download has its connection.
  Spawn(RunUpload(main, reqCtx, ureq, pr, sig));
  Result<void> got = co_await AwaitConnection(sig, wrc);
  stop.Stop();
  if (!got) {
    (void)pw->Close();
    release();
    co_return got.error();
  }
  conn->onClose = release;
  co_return ConnPtr(conn);
}

awaitable<Result<ConnPtr>> Client::DialPacketUp(Context ctx) {
  auto [main, down] = getTransport();
  std::string sessionID = generateSessionID_();
  // The post size is drawn once for the connection, while the interval range is passed on whole
  // and drawn for each batch. The writer takes ctx_ rather than reqCtx, so its last flush survives
  // the release below.
  auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, sessionID, main, scMaxEachPostBytes_.Rand(),
                                                 scMinPostsIntervalMs_);
  auto [reqCtx, reqCancel] = WithCancel(ctx_);
  Registration stop = ctx.AfterFunc(reqCancel);
  auto wrc = std::make_shared<WaitReadCloser>();
  auto conn = std::make_shared<dialedConn>(writer, wrc);
  auto sig = std::make_shared<DialSignal>();
  // The main transport is left out because the writer owns it and releases it after its last
  // flush. That is why the failure paths must close the writer too.
  auto release = [down = down, reqCancel = reqCancel] {
    Release(down);
    reqCancel();
  };
  const Config& dcfg = downloadConfig();
  auto dreq = NewRequest(dcfg, "GET");
  Result<void> filled = dcfg.FillStreamRequest(*dreq, sessionID);
  if (!filled) {
    (void)writer->Close();
    release();
    co_return filled.error();
  }
  dreq->host = dcfg.Host;
  HookConnection(*dreq, conn->addr, sig);
  Spawn(RunDownload(down, reqCtx, dreq, nullptr, wrc, sig, Exactly200, "xhttp packet-up download bad status: %s"));
  Result<void> got = co_await AwaitConnection(sig, wrc);
  stop.Stop();
  if (!got) {
    (void)writer->Close();
    release();
    co_return got.error();
  }
  conn->onClose = release;
  co_return ConnPtr(conn);
}

}  // namespace engine::transport::xhttp
