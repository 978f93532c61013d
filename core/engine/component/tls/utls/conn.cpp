// UConn: the client connection that builds its hello from a spec, runs ClientHandshake
// over a TLSRecordLayer and then carries application data.

#include <cstring>

#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls {

// raw is copied, not moved, because both raw_ and the record layer need it. DefaultSpec reads
// cfg_, so cfg_ has to be declared before spec_ in the class: members are initialised in
// declaration order.
UConn::UConn(Private, ConnPtr raw, std::shared_ptr<const Config> cfg, std::optional<HelloSpec> spec)
    : raw_(raw), cfg_(std::move(cfg)), spec_(spec ? std::move(*spec) : DefaultSpec(*cfg_)), rl_(raw) {
  rl_.SetMaxCertificateSize(cfg_->max_certificate_size);
}

UConn::~UConn() = default;

// The connection must live in a shared_ptr, since its coroutines call shared_from_this to stay
// alive while suspended.
UConnPtr NewConn(ConnPtr raw, std::shared_ptr<const Config> cfg, std::optional<HelloSpec> spec) {
  return std::make_shared<UConn>(UConn::Private{}, std::move(raw), std::move(cfg), std::move(spec));
}

// Builds the hello afresh from spec_, discarding edits made to an earlier one. The cache is
// consulted only while no session is held, so a rebuild reuses the session already chosen.
Result<void> UConn::BuildHandshakeState() {
  if (hs_) return NewError("tls: the handshake has already started");
  if (!session_ && cfg_->client_session_cache && !cfg_->session_tickets_disabled) {
    session_ = cfg_->client_session_cache->Get(cfg_->server_name);
    if (session_) {
      SystemTime now = cfg_->time ? cfg_->time() : std::chrono::system_clock::now();
      // A session with a lifetime of 7200 seconds is still offered at exactly 7200 seconds of age
      // and dropped from the cache after that.
      if (now - session_->received > std::chrono::seconds(session_->lifetime_s)) {
        cfg_->client_session_cache->Remove(cfg_->server_name);
        session_ = nullptr;
      }
    }
  }
  auto st = BuildHello(spec_, *cfg_, session_);
  if (!st) return st.error();
  hello_ = std::move(*st);
  return Ok();
}

HandshakeState& UConn::Hello() {
  if (!hello_ && !BuildHandshakeState()) hello_.emplace();  // an empty hello: the next build reports why
  return *hello_;
}

// Re-encodes the existing hello in place, so changes made through Hello() survive, unlike with a
// rebuild.
Result<void> UConn::ApplySpec() {
  if (!hello_) return BuildHandshakeState();
  if (hs_) return NewError("tls: the handshake has already started");
  return Reencode(*hello_, *cfg_, session_);
}

// Runs the handshake at most once. Callers that arrive meanwhile wait on hs_mu_ and then find
// hs_done_ set, hence the second test. The outcome is final: a failure, even a cancelled context,
// is returned to every later caller.
awaitable<Result<void>> UConn::Handshake(Context ctx) {
  if (hs_done_) co_return hs_err_ ? Result<void>(hs_err_) : Ok();
  auto self = shared_from_this();
  auto guard = co_await hs_mu_.Lock();
  if (hs_done_) co_return hs_err_ ? Result<void>(hs_err_) : Ok();
  auto r = co_await DoHandshake(ctx);
  hs_done_ = true;
  if (!r) hs_err_ = r.error();
  co_return r;
}

awaitable<Result<void>> UConn::DoHandshake(Context ctx) {
  if (auto e = ctx.Err()) co_return e;
  if (closed_) co_return ErrNetClosing;
  if (cfg_->server_name.empty() && !cfg_->insecure_skip_verify) {
    co_return NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  // An empty raw also marks the placeholder left by Hello() after a failed build; building again
  // brings out the actual error.
  if (!hello_ || hello_->raw.empty()) {
    auto b = BuildHandshakeState();
    if (!b) co_return b.error();
  }
  // Cancellation closes the socket, which makes pending handshake I/O fail. The callback holds
  // only a weak pointer, so it does not prolong the connection's life.
  std::weak_ptr<UConn> weak = weak_from_this();
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto c = weak.lock()) (void)c->raw_->Close();
    });
  });
  // Once hs_ is set, BuildHandshakeState and ApplySpec refuse to change the hello.
  hs_ = std::make_unique<ClientHandshake>(cfg_, rl_, *hello_, session_);
  auto r = co_await hs_->Run();
  sh_ = hs_->ServerHello();
  if (!r) {
    // Checked before the handshake error, because after a cancellation that error is likely just
    // the effect of the closed socket.
    if (auto ce = ctx.Err()) co_return ce;
    // A server that rejected ECH never saw the ticket of the real name, which stays usable.
    if (session_ && cfg_->client_session_cache && !As<ECHRejectionError>(r.error())) {
      cfg_->client_session_cache->Remove(cfg_->server_name);
    }
    co_return r.error();
  }
  co_return Ok();
}

// The handshake counts as complete only once Handshake has recorded success, whatever the state
// machine itself reports in between.
ConnectionState UConn::State() const {
  if (!hs_) return {};
  ConnectionState s = hs_->State();
  if (!hs_done_ || hs_err_) s.handshake_complete = false;
  return s;
}

// Performs the handshake on first use, even for an empty buffer. After a failed handshake the call
// to Handshake returns the stored error.
awaitable<Result<size_t>> UConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) {
    auto h = co_await Handshake();
    if (!h) co_return h.error();
  }
  if (b.empty()) co_return size_t{0};
  auto guard = co_await rd_mu_.Lock();
  // The raw pointer stays valid across suspensions because self keeps the connection, and with it
  // hs_, alive.
  ClientHandshake* hs = hs_.get();
  co_return co_await internal::ReadApplicationData(
      rl_, wr_mu_, &pending_, &read_err_, &closed_,
      [hs](std::span<const uint8_t> msg, bool* reply) { return hs->HandlePostHandshake(msg, reply); }, b);
}

awaitable<Result<size_t>> UConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) {
    auto h = co_await Handshake();
    if (!h) co_return h.error();
  }
  auto guard = co_await wr_mu_.Lock();
  // Tested after the lock is obtained, since the connection may have been closed while this writer
  // waited. No application data may follow a close_notify.
  if (closed_ || close_notify_sent_) co_return ErrNetClosing;
  if (b.empty()) co_return size_t{0};
  co_return co_await rl_.WriteApplication(b);
}

Result<void> UConn::CloseWrite() {
  if (!hs_done_ || hs_err_) return NewError("tls: CloseWrite called before handshake complete");
  if (close_notify_sent_) return Ok();
  // Set before the task is spawned, so writers that get the lock from now on are refused and a
  // second alert is not queued. A write already in progress finishes first.
  close_notify_sent_ = true;
  auto self = shared_from_this();
  // The connection is passed as a parameter because a coroutine's parameters are kept in its
  // frame, whereas captures would vanish with the temporary lambda.
  Spawn([](std::shared_ptr<UConn> c) -> awaitable<void> {
    auto g = co_await c->wr_mu_.Lock();
    (void)co_await c->rl_.SendCloseNotify();
  }(self));
  return Ok();
}

Result<void> UConn::Close() {
  if (closed_) return ErrNetClosing;
  // Nothing reads or writes handshake messages after this; the record keys go with the
  // connection, and the close_notify still needs the write key.
  if (hs_ && hs_done_) hs_->WipeSecrets();
  if (hs_done_ && !hs_err_ && !close_notify_sent_) {
    close_notify_sent_ = true;
    auto self = shared_from_this();
    // close_notify goes first when the writer is free; the socket closes after it.
    Spawn([](std::shared_ptr<UConn> c) -> awaitable<void> {
      // Does not wait for the lock: a writer stuck on a stalled peer would otherwise hold up the
      // close. In that case the alert is skipped.
      if (c->wr_mu_.TryLock()) {
        (void)c->rl_.Raw()->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        (void)co_await c->rl_.SendCloseNotify();
        c->wr_mu_.Unlock();
      }
      // Set before the socket closes, so a reader woken by the resulting error reports
      // ErrNetClosing.
      c->closed_ = true;
      (void)c->raw_->Close();
    }(self));
    return Ok();
  }
  closed_ = true;
  return raw_->Close();
}

namespace internal {

// Returns bytes in a fixed order of preference: leftovers of the last record, then a stored error,
// then a new record. Handshake messages are handled along the way and the loop goes on. The caller
// must hold the read lock and pass a non-empty b.
awaitable<Result<size_t>> ReadApplicationData(TLSRecordLayer& rl, AsyncMutex& wr_mu, std::span<uint8_t>* pending,
                                              Error* read_err, const bool* closed, PostHandshake post,
                                              std::span<uint8_t> b) {
  for (;;) {
    // Leftovers point into the record layer's buffer, so they must be used up before the next
    // record is read.
    if (!pending->empty()) {
      size_t n = std::min(b.size(), pending->size());
      std::memcpy(b.data(), pending->data(), n);
      *pending = pending->subspan(n);
      co_return n;
    }
    if (*read_err) co_return *read_err;
    if (*closed) co_return ErrNetClosing;
    bool handshake = false;
    auto r = co_await rl.ReadApplication(&handshake);
    if (!r) {
      // An error caused by our own close is reported as such and not stored.
      if (*closed) co_return ErrNetClosing;
      *read_err = r.error();
      // Only alerts raised on this side are sent; one that came from the peer is not answered.
      if (const AlertError* a = As<AlertError>(r.error()); a && !a->remote) {
        auto wg = co_await wr_mu.Lock();
        co_await rl.SendAlert(a->alert);
      }
      co_return r.error();
    }
    if (handshake) {
      // Held through the flush, because the handler may queue a KeyUpdate and switch the write
      // key, and no application record may slip in between.
      auto wg = co_await wr_mu.Lock();
      bool reply = false;
      auto h = post(*r, &reply);
      if (!h) {
        *read_err = h.error();
        const AlertError* a = As<AlertError>(h.error());
        co_await rl.SendAlert(a ? a->alert : alert::kInternalError);
        co_return h.error();
      }
      if (reply) {
        auto f = co_await rl.Flush();
        if (!f) co_return f.error();
      }
      continue;
    }
    // A 16384-byte record read into 4096 bytes returns 4096 and leaves 12288 pending. An empty
    // record is skipped, since a result of zero could pass for the end of the stream.
    if (r->size() <= b.size()) {
      std::memcpy(b.data(), r->data(), r->size());
      if (r->empty()) continue;
      co_return r->size();
    }
    // The rest of the record stays in the record layer's buffer until the next record is read.
    std::memcpy(b.data(), r->data(), b.size());
    *pending = r->subspan(b.size());
    co_return b.size();
  }
}

// Moves the read key forward at once, as the peer's next record already uses it. The caller must
// hold the write lock, since a reply also changes the write key.
Result<void> KeyUpdate(RecordLayer& rl, const EVP_MD* md, uint16_t suite, std::span<const uint8_t> body,
                       std::vector<uint8_t>* read_secret, std::vector<uint8_t>* write_secret, bool* reply) {
  crypto::Reader r(body);
  uint8_t req;
  if (!r.U8(&req) || !r.Empty() || req > 1) return AlertErr(alert::kDecodeError, "tls: invalid KeyUpdate message");
  crypto::Replace(*read_secret, crypto::NextTrafficSecret(md, *read_secret));
  auto rs = rl.SetReadSecret(Level::kApplication, suite, *read_secret);
  if (!rs) return rs;
  // 1 means the peer wants our key updated too. The reply is a type byte, the three-byte length 0
  // 0 1 and a body of 0, which asks for nothing back, so the two sides do not trigger each other
  // endlessly.
  if (req == 1) {
    // Ours follows once our own KeyUpdate, still under the old key, is queued.
    uint8_t ku[5] = {kKeyUpdateType, 0, 0, 1, 0};
    auto w = rl.WriteHandshake(ku);
    if (!w) return w;
    crypto::Replace(*write_secret, crypto::NextTrafficSecret(md, *write_secret));
    auto ws = rl.SetWriteSecret(Level::kApplication, suite, *write_secret);
    if (!ws) return ws;
    *reply = true;
  }
  return Ok();
}

}  // namespace internal

}  // namespace engine::component::tls::utls
