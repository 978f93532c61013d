/*
 * Carries an mKCP conversation over HTTP requests: packets it writes are gathered into request
 * bodies, and records in the response bodies become the packets it reads. Each dial starts a
 * session whose loop builds one body at a time and hands it to a task of its own, so requests can
 * overlap. Two channels join these tasks to the session's Read and Write. Every session's context
 * hangs off the client's, so closing the client ends them all.
 */
#include "core/engine/transport/mekya/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/transport/mkcp/mkcp.h"

namespace engine::transport::mekya {

namespace {

// Waits on ch until an item, the deadline (ErrDeadlineExceeded) or the end of ctx.
template <class T>
awaitable<Result<T>> ReceiveUntil(Channel<T>& ch, const Context& ctx, SteadyTime deadline) {
  // An item already waiting is returned even if ctx has ended or the deadline has passed.
  if (auto v = ch.TryReceive()) co_return std::move(*v);
  if (ctx.Done()) co_return ctx.Err();
  if (deadline != kNoDeadline && SteadyClock::now() >= deadline) co_return ErrDeadlineExceeded;
  Context wait = ctx;
  CancelFunc stop = [] {};
  if (deadline != kNoDeadline) std::tie(wait, stop) = WithDeadline(ctx, deadline);
  auto v = co_await ch.Receive(wait);
  stop();
  if (v) co_return std::move(*v);
  // The wait can end for several reasons, so they are told apart in order: the caller's own ctx,
  // then a closed channel, and what remains is the deadline.
  if (ctx.Done()) co_return ctx.Err();
  if (ch.Closed()) co_return ErrEOF;
  co_return ErrDeadlineExceeded;
}

// The client's connection: the mKCP conversation, whose end also ends its session.
class ClientConn final : public engine::Conn {
 public:
  ClientConn(mkcp::ConnPtr k, std::shared_ptr<ClientSession> raw) : k_(std::move(k)), raw_(std::move(raw)) {}
  // Letting go of raw_ would not be enough, because the session's running loop holds a reference
  // to it; closing cancels the context that the loop watches.
  ~ClientConn() override { (void)raw_->Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return k_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return k_->Write(b); }
  Result<void> Close() override {
    if (!closed_) {
      closed_ = true;
      (void)raw_->Close();
    }
    return k_->Close();
  }
  // The session learns its addresses when a request gets a connection; until then the
  // conversation's own are given.
  NetAddr LocalAddr() const override { return raw_->LocalAddr() ? raw_->LocalAddr() : k_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return raw_->RemoteAddr() ? raw_->RemoteAddr() : k_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return k_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return k_->SetWriteDeadline(t); }

 private:
  mkcp::ConnPtr k_;
  std::shared_ptr<ClientSession> raw_;
  bool closed_ = false;
};

}  // namespace

// The polling interval has a lower bound, and a negative write delay counts as zero. A request
// size of zero or less means no limit.
ClientSession::ClientSession(Context parent, std::string sessionID, RoundTripperPtr rt, std::string url,
                             const Config& cfg)
    : sessionID_(std::move(sessionID)),
      rt_(std::move(rt)),
      url_(std::move(url)),
      pollingInterval_(std::max(cfg.PollingIntervalInitial, kMinPollingIntervalMs)),
      maxRequestSize_(cfg.MaxRequestSize),
      maxWriteDelay_(std::max<int64_t>(cfg.MaxWriteDelay, 0)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

ClientSession::~ClientSession() { cancel_(); }

// Not possible in the constructor, since shared_from_this needs an owning shared_ptr. The loop's
// reference keeps the session alive until its context ends.
void ClientSession::Start() { Spawn(KeepRunning(shared_from_this())); }

awaitable<void> ClientSession::KeepRunning(std::shared_ptr<ClientSession> self) {
  while (!self->ctx_.Done()) co_await self->RunOnce();
}

// A packet that would pass the limit is put aside in nextWrite_ to open the next body, and false
// tells the caller to stop filling. With a limit of 1000, 600 bytes in the body and a packet of
// 399, the sum is 1001 and the packet waits.
bool ClientSession::WritePacket(std::vector<uint8_t>& body, std::vector<uint8_t> d) {
  if (maxRequestSize_ > 0 && int64_t(body.size() + d.size() + 2) > maxRequestSize_) {
    nextWrite_ = std::move(d);
    return false;
  }
  return bool(WritePacketBundle(body, d));
}

// Builds one request body. With nothing to send it waits for the polling interval and then sends
// an empty body, which still lets the server answer with data.
awaitable<void> ClientSession::RunOnce() {
  std::vector<uint8_t> body;
  auto timer = SteadyClock::now() + std::chrono::milliseconds(pollingInterval_);
  bool first = true;
  if (nextWrite_) {
    timer = SteadyClock::now() + std::chrono::milliseconds(maxWriteDelay_);
    auto d = std::move(*nextWrite_);
    nextWrite_.reset();
    if (!WritePacket(body, std::move(d))) co_return;
    first = false;
  }
  for (;;) {
    auto d = co_await ReceiveUntil(writerChan_, ctx_, timer);
    // The end of the session drops the body gathered so far.
    if (ctx_.Done()) co_return;
    if (!d) break;  // the timer
    if (first) {
      first = false;
      // Only the first packet sets the write delay; later ones do not extend it, so a steady flow
      // cannot hold the request back.
      timer = SteadyClock::now() + std::chrono::milliseconds(maxWriteDelay_);
    }
    if (!WritePacket(body, std::move(*d))) break;
  }
  // Not awaited, so the next body can fill while this response is still being read.
  Spawn(DoRoundTrip(shared_from_this(), std::move(body)));
}

awaitable<void> ClientSession::DoRoundTrip(std::shared_ptr<ClientSession> self, std::vector<uint8_t> body) {
  self->requests_++;
  self->sizes_.push_back(body.size());
  Request req;
  req.url = self->url_;
  req.headers.push_back({std::string(kSessionHeader), self->sessionID_});
  req.body = std::move(body);
  // A weak reference, so a callback kept by the transport does not keep the session alive.
  std::weak_ptr<ClientSession> weak = self;
  req.gotConn = [weak](const NetAddr& l, const NetAddr& r) {
    if (auto s = weak.lock()) {
      s->local_ = l;
      s->remote_ = r;
    }
  };
  auto resp = co_await self->rt_->RoundTrip(self->ctx_, req);
  // The packets of a failed request are not sent again here; KCP resends what is not acknowledged.
  if (!resp) co_return;
  auto bodyReader = resp->body;
  // The response body may end inside a record: reading stops there.
  ExactReader records([bodyReader](std::span<uint8_t> b) { return bodyReader->Read(b); });
  const ReadExactly read = records.AsReadExactly();
  for (;;) {
    auto d = co_await ReadPacketBundle(read);
    if (!d) break;
    if (!co_await self->readerChan_.Send(std::move(*d), self->ctx_)) break;
  }
  bodyReader->Close();
}

awaitable<Result<size_t>> ClientSession::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto d = co_await ReceiveUntil(readerChan_, ctx_, readDeadline_);
  if (!d) co_return d.error();
  // One call takes one packet, and what does not fit in b is dropped.
  const size_t n = std::min(b.size(), d->size());
  std::memcpy(b.data(), d->data(), n);
  co_return n;
}

awaitable<Result<size_t>> ClientSession::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (ctx_.Done()) co_return ctx_.Err();
  std::vector<uint8_t> d(b.begin(), b.end());
  if (writerChan_.TrySend(std::move(d))) co_return b.size();
  if (writeDeadline_ != kNoDeadline && SteadyClock::now() >= writeDeadline_) co_return ErrDeadlineExceeded;
  Context wait = ctx_;
  CancelFunc stop = [] {};
  if (writeDeadline_ != kNoDeadline) std::tie(wait, stop) = WithDeadline(ctx_, writeDeadline_);
  // The first copy was moved into TrySend, so a new one is made from b, which must stay valid
  // until then.
  auto r = co_await writerChan_.Send(std::vector<uint8_t>(b.begin(), b.end()), wait);
  stop();
  if (r) co_return b.size();
  if (ctx_.Done()) co_return ctx_.Err();
  co_return ErrDeadlineExceeded;
}

Result<void> ClientSession::Close() {
  cancel_();
  return Ok();
}

Result<std::shared_ptr<Client>> Client::New(Context ctx, DialFunc dial, Config cfg) {
  std::shared_ptr<Client> c(new Client());
  std::tie(c->ctx_, c->cancel_) = WithCancel(ctx);
  auto url = NormalizeURL(cfg.URL);
  if (!url) {
    c->cancel_();
    return url.error();
  }
  if (auto ok = cfg.Check(); !ok) {
    c->cancel_();
    return ok.error();
  }
  c->url_ = *url;
  c->rt_ = ALPNAwareRoundTripper::New(std::move(dial), cfg.H2PoolSize);
  // Moved last, because the lines above still read from cfg.
  c->cfg_ = std::move(cfg);
  return c;
}

Client::~Client() { cancel_(); }

awaitable<Result<engine::ConnPtr>> Client::Dial(Context ctx) {
  auto self = shared_from_this();
  if (ctx_.Done()) co_return ctx_.Err();
  if (ctx.Done()) co_return ctx.Err();
  uint8_t id[16];
  if (RAND_bytes(id, sizeof id) != 1) co_return NewError("mekya: no random bytes for a session id");
  // Sixteen random bytes become 22 characters of unpadded base64. The session gets the client's
  // context and not the dial's, so the end of ctx does not by itself cancel it.
  auto session = std::make_shared<ClientSession>(ctx_, common::encoding::base64::RawURLEncoding.EncodeToString(id),
                                                 rt_, url_, cfg_);
  session->Start();
  auto k = mkcp::Dial(ctx, session, cfg_.KCP);
  // The session's loop is already running and holds itself alive, so a failed dial must close it.
  if (!k) {
    (void)session->Close();
    co_return k.error();
  }
  co_return engine::ConnPtr(std::make_shared<ClientConn>(*k, session));
}

void Client::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  rt_->Close();
}

}  // namespace engine::transport::mekya
