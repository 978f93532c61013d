// DNS over dedicated QUIC connections (RFC 9250): one shared connection per upstream, a
// bidirectional stream per query carrying a two-byte length and the message, then FIN. A
// connection the server closed or that went stale is re-opened and the query tried again.

#include <mutex>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/resolver/log.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/dns/quic_settings.h"
#include "core/engine/dns/tls.h"
#include "core/engine/dns/util.h"

namespace engine::dns {
namespace {

namespace quic = component::quic;
using component::resolver::Debugln;

// The largest value a two-byte length can hold, so a buffer of 2 + 65535 = 65537 bytes has room
// for any framed message.
constexpr size_t kMaxMessage = 65535;
// RFC 9250 section 4.3: DOQ_NO_ERROR and DOQ_INTERNAL_ERROR.
constexpr uint64_t kDoQNoError = 0;
constexpr uint64_t kDoQInternalError = 1;

// Has to be owned by a shared_ptr, because ResetConnection calls shared_from_this. conn_, tls_ and
// quicConfig_ are used without a mutex, so code that touches them belongs on the loop; calls that
// may come from elsewhere go through Dispatch.
class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, DNSDialerPtr dialer, bool skip, std::string name_verify)
      : addr_(std::move(addr)),
        dialer_(std::move(dialer)),
        skipCertVerify_(skip),
        nameCertVerify_(std::move(name_verify)) {}
  ~dnsOverQUIC() override {
    // The task captures the connection and not this, since the object may be gone when the task
    // runs and shared_from_this would throw in a destructor.
    if (conn_) Dispatch([c = conn_] { (void)c->CloseWithError(kDoQNoError, ""); });
  }

  std::string Address() const override { return addr_; }

  void ResetConnection() override {
    // The captured self keeps the client alive until the task has run. An empty Error makes
    // closeConnWithError send kDoQNoError.
    Dispatch([self = shared_from_this()] { self->closeConnWithError(Error()); });
  }

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // The copy travels with id 0 (RFC 9250 section 4.2.1); the caller gets its id back.
    const uint16_t id = m.id;
    m.id = 0;
    // Only a connection that existed before this exchange may have gone stale.
    const bool hasConnection = conn_ != nullptr;
    auto r = co_await exchangeQUIC(ctx, m);
    // Three attempts at most: the first and two retries. A failure that began without a connection
    // is returned at once, because a fresh dial that fails says nothing about staleness. An ended
    // context also stops the loop.
    for (int retries = 0; !r && hasConnection && isQUICRetryError(r.error()) && !ctx.Err() && retries < 2; retries++) {
      Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
      // Has to come before the next attempt: getConnection hands out conn_ as long as it is set,
      // so the retry would otherwise get the same dead connection.
      closeConnWithError(r.error());
      r = co_await exchangeQUIC(ctx, m);
    }
    if (!r) {
      // Dropping the shared connection makes the next query start with a new dial, unless another
      // task has stored a connection by then.
      closeConnWithError(r.error());
      co_return r.error();
    }
    r->id = id;
    co_return r;
  }

  quic::Config getQUICConfig() { return quicConfig_.Get(); }
  // Later connections start with an empty token store; open ones keep theirs.
  void resetQUICConfig() { quicConfig_.Reset(); }

  void CloseForTesting(const Error& err) { closeConnWithError(err); }
  bool HasConnectionForTesting() const { return conn_ != nullptr; }
  void SetHandshakeTimeout(Duration d) { quicConfig_.SetHandshakeTimeout(d); }

 private:
  // One buffer serves both directions. The request has been written completely before the reply is
  // read, so the reply may overwrite it from offset 0.
  awaitable<Result<Msg>> exchangeQUIC(Context ctx, const Msg& m) {
    common::pool::Bytes buf = common::pool::Get(2 + kMaxMessage);
    // Packing starts at offset 2, which leaves room for the length in front, so prefix and message
    // go out in a single write.
    auto packed = msg::PackInto(m, std::span(buf.data() + 2, kMaxMessage));
    if (!packed) {
      // ErrBuf alone does not give the size. The message is packed again without a fixed buffer to
      // report its real length; if that fails or the result fits after all, the general error
      // below is returned.
      if (Is(packed.error(), msg::ErrBuf)) {
        if (auto whole = msg::Pack(m); whole && whole->size() > kMaxMessage)
          co_return Errorf("DNS message is too large: %d > %d", whole->size(), kMaxMessage);
      }
      co_return Errorf("failed to pack DNS message for DoQ: %w", packed.error());
    }
    const size_t n = *packed;
    // High byte first: a message of 300 bytes (0x012C) gives 0x01 and then 0x2C.
    buf[0] = uint8_t(n >> 8);
    buf[1] = uint8_t(n);

    auto conn = co_await getConnection(ctx, true);
    if (!conn) co_return conn.error();
    auto opened = co_await openStream(ctx, *conn);
    if (!opened) co_return opened.error();
    quic::StreamPtr st = *opened;
    // The caller's end fails the stream's blocked reads and writes at once.
    auto watch = ctx.AfterFunc([st] { Dispatch([st] { (void)st->SetDeadline(SteadyClock::now()); }); });

    if (auto w = co_await st->Write(std::span<const uint8_t>(buf.data(), 2 + n)); !w)
      co_return Errorf("failed to write to a QUIC stream: %w", w.error());
    (void)st->CloseWrite();

    uint8_t len[2];
    if (auto rl = co_await ReadFull(*st, len); !rl)
      co_return Errorf("reading response length from %s: %w", addr_, rl.error());
    // The shift binds tighter than the or: bytes 0x01 and 0x2C give 256 + 44 = 300. The largest
    // result, 65535, still fits in buf.
    const size_t reply_len = size_t(len[0]) << 8 | len[1];
    if (reply_len == 0) co_return Errorf("received empty response from %s", addr_);
    std::span<uint8_t> body(buf.data(), reply_len);
    if (auto rb = co_await ReadFull(*st, body); !rb) co_return Errorf("reading response from %s: %w", addr_, rb.error());
    auto reply = msg::Unpack(body);
    if (!reply) co_return Errorf("unpacking response from %s: %w", addr_, reply.error());
    co_return std::move(*reply);
  }

  // With useCached false the caller has found the current connection unusable and wants it
  // replaced. Both ways share the lock, so one dial runs at a time.
  awaitable<Result<quic::ConnectionPtr>> getConnection(Context ctx, bool useCached) {
    if (conn_) {
      // This path takes no lock and does not look at CloseReason. A connection that has ended
      // shows up as an error in openStream, which then asks for a replacement.
      if (useCached) co_return conn_;
      (void)conn_->CloseWithError(kDoQNoError, "");
      // Cleared before the wait for the lock, so queries arriving meanwhile queue for the new
      // connection and do not pick up the closed one.
      conn_.reset();
    }
    // Opening awaits a dial, so openers queue here.
    auto guard = co_await connMu_.Lock(ctx);
    if (!guard) co_return guard.error();
    // A connection another task opened while this one waited serves a cached request.
    if (useCached && conn_ && !conn_->CloseReason()) co_return conn_;
    auto c = co_await openConnection(ctx);
    if (!c) co_return c.error();
    // Another task may have stored a connection while this one waited for the lock. It is closed
    // before being replaced, so the client holds on to one connection at a time.
    if (conn_ && conn_ != *c) (void)conn_->CloseWithError(kDoQNoError, "");
    conn_ = *c;
    co_return conn_;
  }

  // Tries the given connection first and then, once, a newly opened one. The result of the second
  // attempt goes to the caller as it is, and further retries are left to ExchangeContext.
  awaitable<Result<quic::StreamPtr>> openStream(Context ctx, const quic::ConnectionPtr& conn) {
    {
      auto [sctx, cancel] = WithCancel(ctx);
      auto st = co_await conn->OpenStreamSync(sctx);
      // The derived context is needed just for the opening, so it is cancelled on success and
      // failure alike. The stream's later life is tied to the caller's context by exchangeQUIC.
      cancel();
      if (st) co_return st;
    }
    auto fresh = co_await getConnection(ctx, false);
    if (!fresh) co_return fresh.error();
    auto [sctx, cancel] = WithCancel(ctx);
    auto st = co_await (*fresh)->OpenStreamSync(sctx);
    cancel();
    co_return st;
  }

  awaitable<Result<quic::ConnectionPtr>> openConnection(Context ctx) {
    // The dial resolves the server's name the way the DNS dialer does.
    auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
    if (!probe) co_return Errorf("failed to open a QUIC connection: %w", probe.error());
    // The probe connection serves to learn the resolved address. It is closed again, and QUIC runs
    // over the packet socket opened next.
    const NetAddr remote = (*probe)->RemoteAddr();
    (void)(*probe)->Close();
    auto pc = co_await dialer_->ListenPacket(ctx, "udp", remote.String());
    if (!pc) co_return pc.error();
    auto tls = TLSConfig();
    // Until the dial succeeds the packet socket belongs to this method, so each failure from here
    // on has to close it.
    if (!tls) {
      (void)(*pc)->Close();
      co_return tls.error();
    }
    quic::Config cfg = getQUICConfig();
    // cfg is a copy, so switching early data off affects this dial and leaves quicConfig_ as it
    // was.
    cfg.early_data = false;
    auto c = co_await quic::Dial(ctx, *pc, remote, *tls, std::move(cfg), std::nullopt, true);
    if (!c) {
      (void)(*pc)->Close();
      co_return Errorf("opening quic connection to %s: %w", addr_, c.error());
    }
    co_return *c;
  }

  // Server name = the host of addr (a name stays a name), ALPN "doq".
  Result<std::shared_ptr<const component::tls::utls::Config>> TLSConfig() {
    // Built at the first dial and shared by later ones. A failure is not stored, so the next dial
    // tries to build it again.
    if (tls_) return tls_;
    auto hp = SplitHostPort(addr_);
    if (!hp) return hp.error();
    auto base = std::make_shared<component::tls::stdtls::Config>();
    base->server_name = hp->first;
    base->insecure_skip_verify = skipCertVerify_;
    base->next_protos = {"doq"};
    auto full = component::ca::GetTLSConfig({base, "", nameCertVerify_, false, "", ""});
    if (!full) return full.error();
    tls_ = component::tls::UConfig(**full);
    return tls_;
  }

  // Loop-only and without a wait, so it needs no lock against the openers: a connection they
  // store afterwards is a new one.
  void closeConnWithError(const Error& err) {
    if (!conn_) return;
    // Runs before the close so that the dial following a rejection of early data already uses the
    // reset settings.
    if (err && Is(err, quic::ErrEarlyDataRejected)) resetQUICConfig();
    const uint64_t code = err ? kDoQInternalError : kDoQNoError;
    if (auto r = conn_->CloseWithError(code, ""); !r) engine::log::Errorln("failed to close the conn: %v", r.error());
    // Cleared even when the close reported an error, so the next query dials.
    conn_.reset();
  }

  QUICSettings quicConfig_;
  // Empty before the first dial and after each close; streams in progress hold their own
  // references.
  quic::ConnectionPtr conn_;
  // Held across the dial, which suspends, so waiting openers are suspended too and do not block
  // the thread.
  AsyncMutex connMu_;
  std::string addr_;
  DNSDialerPtr dialer_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  std::shared_ptr<const component::tls::utls::Config> tls_;
};

}  // namespace

// Picks the errors that mean the connection had ended, so the same query may succeed on a new one.
// ExchangeContext acts on the answer just when a connection existed beforehand.
bool isQUICRetryError(const Error& err) {
  if (!err) return false;
  if (auto* app = As<quic::ApplicationError>(err); app && app->code == 0) return true;
  // A timeout during the handshake is left out: that connection was never established, so it
  // cannot have gone stale.
  if (auto* idle = As<quic::IdleTimeoutError>(err); idle && !idle->handshake) return true;
  if (As<quic::StatelessResetError>(err)) return true;
  if (auto* tr = As<quic::TransportError>(err); tr && tr->code == quic::code::kNoError) return true;
  return Is(err, quic::ErrEarlyDataRejected);
}

namespace {
// Follows Unwrap to the innermost client and gives null if that is not a DoQ client. The returned
// pointer owns nothing, so c has to outlive its use.
dnsOverQUIC* BareDoQ(const ClientPtr& c) {
  ClientPtr bare = c;
  while (auto inner = bare->Unwrap()) bare = inner;
  return dynamic_cast<dnsOverQUIC*>(bare.get());
}
}  // namespace

void SetDoQHandshakeTimeoutForTesting(const ClientPtr& c, Duration d) {
  if (auto* doq = BareDoQ(c)) doq->SetHandshakeTimeout(d);
}

component::quic::Config DoQSettingsForTesting(const ClientPtr& c) {
  auto* doq = BareDoQ(c);
  return doq ? doq->getQUICConfig() : component::quic::Config{};
}

// Returns false if there was nothing to close, so a test can tell that from a real close.
bool DoQCloseForTesting(const ClientPtr& c, const Error& err) {
  auto* doq = BareDoQ(c);
  if (!doq || !doq->HasConnectionForTesting()) return false;
  doq->CloseForTesting(err);
  return true;
}

ClientPtr newDoQ(std::string addr, ResolverPtr resolver, const std::map<std::string, std::string>& params,
                 ProxyAdapterPtr adapter, std::string proxy_name) {
  // Verification is switched off by the exact value "true"; other spellings such as "True" or "1"
  // leave it on.
  return std::make_shared<dnsOverQUIC>(std::move(addr),
                                       NewDNSDialer(std::move(resolver), std::move(adapter), std::move(proxy_name)),
                                       ParamValue(params, "skip-cert-verify") == "true", ParamValue(params, "name-cert-verify"));
}

}  // namespace engine::dns
