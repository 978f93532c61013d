/*
 * Client side of a proxy transport that carries streams over pooled sessions. A proxy request asks
 * the pool for a stream; the pool reuses an idle session or dials a new connection, whose first
 * bytes are a preface holding the password hash and padding. When a stream ends, its hook parks
 * the session for reuse, and a periodic routine closes those idle too long. Hooks, routine and
 * dial callback hold weak pointers, so none of them keeps the pool or client alive.
 */
#include "core/engine/transport/anytls/client.h"

#include <openssl/sha.h>

#include "core/engine/common/pool/pool.h"

namespace engine::transport::anytls {

namespace {

// Zero, negative and short durations all fall back to the default; exactly 5 seconds is still
// replaced, while 6 seconds is kept.
Duration OrDefault(Duration d) { return d <= std::chrono::seconds(5) ? kDefaultIdleDuration : d; }

}  // namespace

// Uses only the first size generated for packet 0. An empty list or a negative first size means no
// padding, and the cap keeps the result within kMaxPrefacePadding.
size_t PrefacePadding(const PaddingFactory& scheme) {
  auto sizes = scheme.GenerateRecordPayloadSizes(0);
  if (sizes.empty() || sizes.front() < 0) return 0;
  return std::min(size_t(sizes.front()), kMaxPrefacePadding);
}

// Layout: 32 hash bytes, a big-endian 16-bit padding length, then that many zeros. A padding of
// 300 gives length bytes 1 and 44 and a total of 334 bytes.
std::vector<uint8_t> BuildPreface(const std::array<uint8_t, 32>& passwordSha256, size_t padding) {
  std::vector<uint8_t> out(34 + padding, 0);
  std::copy(passwordSha256.begin(), passwordSha256.end(), out.begin());
  out[32] = uint8_t(padding >> 8);
  out[33] = uint8_t(padding);
  return out;
}

std::array<uint8_t, 32> PasswordSha256(std::string_view password) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  return d;
}

// ---- the pool ----

std::shared_ptr<SessionClient> SessionClient::New(Context ctx, DialOutFunc dialOut, PaddingSlotPtr padding,
                                                  Options o) {
  std::shared_ptr<SessionClient> c(new SessionClient());
  o.idleSessionTimeout = OrDefault(o.idleSessionTimeout);
  o.idleSessionCheckInterval = OrDefault(o.idleSessionCheckInterval);
  if (!o.now) o.now = [] { return SteadyClock::now(); };
  auto [die, cancel] = WithCancel(ctx);
  c->die_ = die;
  c->dieCancel_ = cancel;
  c->dialOut_ = std::move(dialOut);
  c->padding_ = std::move(padding);
  c->o_ = std::move(o);
  if (!c->o_.disableReuse) {
    // A strong capture would let the cleanup routine keep the pool alive.
    std::weak_ptr<SessionClient> weak = c;
    StartRoutine(c->die_, c->o_.idleSessionCheckInterval, [weak] {
      if (auto c = weak.lock()) c->CleanupIdle();
    });
  }
  return c;
}

awaitable<Result<SessionPtr>> SessionClient::createSession(Context ctx) {
  auto self = shared_from_this();
  auto conn = co_await dialOut_(ctx);
  if (!conn) co_return conn.error();
  auto s = Session::NewClientSession(std::move(*conn), padding_, o_.clientMetadata);
  s->seq = ++sessionCounter_;
  std::weak_ptr<SessionClient> weak = self;
  const uint64_t seq = s->seq;
  // Set before Run, so a session that dies while starting is still removed from both maps. The
  // sequence number is captured by value, which avoids a session owning itself through its own
  // hook.
  s->dieHook = [weak, seq] {
    auto c = weak.lock();
    if (!c) return;
    if (!c->o_.disableReuse) c->idleSession_.erase(~seq);
    c->sessions_.erase(seq);
  };
  sessions_[seq] = s;
  co_await s->Run();
  co_return s;
}

awaitable<Result<StreamPtr>> SessionClient::CreateStream(Context ctx) {
  auto self = shared_from_this();
  if (die_.Done()) co_return ErrClosedPipe;
  SessionPtr session;
  if (!o_.disableReuse && !idleSession_.empty()) {
    auto it = idleSession_.begin();
    // Taken out of the map before the next co_await, so another coroutine running meanwhile cannot
    // pick the same session.
    session = std::move(it->second);
    idleSession_.erase(it);
  }
  if (!session) {
    auto s = co_await createSession(ctx);
    if (!s) co_return Errorf("failed to create session: %w", s.error());
    session = std::move(*s);
  }
  auto stream = co_await session->OpenStream();
  if (!stream) {
    (void)session->Close();
    co_return Errorf("failed to create stream: %w", stream.error());
  }
  std::weak_ptr<SessionClient> weak = self;
  std::weak_ptr<Session> weakSession = session;
  (*stream)->dieHook = [weak, weakSession] {
    auto s = weakSession.lock();
    if (!s || s->IsClosed()) return;
    auto c = weak.lock();
    if (c && !c->o_.disableReuse && !c->die_.Done()) {
      s->idleSince = c->o_.now();
      // Complementing the sequence number reverses the order: ~8 is smaller than ~7, so the newer
      // session has the lower key.
      c->idleSession_[~s->seq] = s;
      return;
    }
    (void)s->Close();
  };
  co_return *stream;
}

// Fresh sessions count towards the minimum too. With a minimum of 2 and one fresh session followed
// by two expired ones, the first expired one is kept and the second is closed.
void SessionClient::CleanupIdle() {
  const SteadyTime expiry = o_.now() - o_.idleSessionTimeout;
  std::vector<SessionPtr> expired;
  int kept = 0;
  for (auto it = idleSession_.begin(); it != idleSession_.end();) {
    auto& s = it->second;
    if (s->idleSince >= expiry) {
      ++kept;
      ++it;
    } else if (kept < o_.minIdleSession) {
      // Restarts the idle period, so a session kept only to meet the minimum counts as fresh on
      // later passes until the timeout runs out again.
      s->idleSince = o_.now();
      ++kept;
      ++it;
    } else {
      expired.push_back(std::move(s));
      it = idleSession_.erase(it);
    }
  }
  // Closing waits until the walk is over because a session's dieHook erases from idleSession_,
  // which could invalidate the iterator.
  for (auto& s : expired) (void)s->Close();
}

std::vector<uint64_t> SessionClient::IdleSeqs() const {
  std::vector<uint64_t> out;
  for (const auto& [k, s] : idleSession_) out.push_back(s->seq);
  return out;
}

void SessionClient::Close() {
  // Cancelled first, so CreateStream refuses new work and streams ending from here on close their
  // session instead of parking it.
  dieCancel_();
  // The map is emptied into a local before closing, since each dieHook erases from sessions_ and
  // would disturb the loop.
  auto sessions = std::exchange(sessions_, {});
  for (auto& [seq, s] : sessions) (void)s->Close();
}

// ---- the client ----

std::shared_ptr<Client> Client::New(Context ctx, ClientConfig config) {
  std::shared_ptr<Client> c(new Client());
  c->passwordSha256_ = PasswordSha256(config.Password);
  c->padding_ = std::make_shared<PaddingSlot>();
  UpdatePaddingScheme(std::string(DefaultPaddingScheme()), *c->padding_);
  c->config_ = std::move(config);
  SessionClient::Options o;
  o.clientMetadata = c->config_.ClientMetadata;
  o.idleSessionCheckInterval = c->config_.IdleSessionCheckInterval;
  o.idleSessionTimeout = c->config_.IdleSessionTimeout;
  o.minIdleSession = c->config_.MinIdleSession;
  o.disableReuse = c->config_.DisableReuse;
  o.now = c->config_.Now;
  // The client owns the pool and the pool owns this dial callback, so a strong capture would form
  // a cycle and the destructor would never run.
  std::weak_ptr<Client> weak = c;
  c->sessionClient_ = SessionClient::New(
      ctx,
      [weak](Context ctx) -> awaitable<Result<ConnPtr>> {
        auto c = weak.lock();
        if (!c) co_return ErrClosedPipe;
        co_return co_await c->createOutboundTLSConnection(std::move(ctx));
      },
      c->padding_, std::move(o));
  return c;
}

Client::~Client() {
  if (sessionClient_) sessionClient_->Close();
}

// Dials, wraps the connection in TLS if configured, and sends the preface before handing it over.
// A failure after dialing closes the connection and returns the error.
awaitable<Result<ConnPtr>> Client::createOutboundTLSConnection(Context ctx) {
  auto self = shared_from_this();
  auto tcp = co_await config_.Dialer->DialContext(ctx, "tcp", config_.Server);
  if (!tcp) co_return tcp.error();
  ConnPtr conn = *tcp;
  if (config_.TLS) {
    auto t = co_await config_.TLS(ctx, conn);
    if (!t) {
      (void)conn->Close();
      co_return t.error();
    }
    conn = std::move(*t);
  }
  // Packet 0 of the session: its padding comes from the scheme of this moment.
  const size_t padding = PrefacePadding(*padding_->Load());
  auto buf = common::pool::Get(int64_t(kPrefaceBufferSize));
  std::copy(passwordSha256_.begin(), passwordSha256_.end(), buf.data());
  buf[32] = uint8_t(padding >> 8);
  buf[33] = uint8_t(padding);
  // Writes the zeros explicitly, without relying on what the pooled buffer held before.
  std::fill_n(buf.data() + 34, padding, uint8_t(0));
  auto w = co_await conn->Write(buf.span().first(34 + padding));
  (void)common::pool::Put(std::move(buf));
  // Checked only after the buffer has gone back to the pool, so success and failure both return
  // it.
  if (!w) {
    (void)conn->Close();
    co_return w.error();
  }
  co_return conn;
}

// The destination is the first data written on the new stream, ahead of anything the caller sends.
// If that write fails, the stream is closed here because the caller never receives it.
awaitable<Result<ConnPtr>> Client::CreateProxy(Context ctx, std::vector<uint8_t> destination) {
  auto self = shared_from_this();
  auto pool = sessionClient_;
  auto s = co_await pool->CreateStream(ctx);
  if (!s) co_return s.error();
  auto w = co_await (*s)->Write(destination);
  if (!w) {
    (void)(*s)->Close();
    co_return w.error();
  }
  co_return ConnPtr(*s);
}

void Client::Close() { sessionClient_->Close(); }

}  // namespace engine::transport::anytls
