// DNS over TLS: length-framed messages over TLS, with a pool of at most 8 idle connections.

#include <deque>
#include <mutex>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/dns/exchange.h"
#include "core/engine/dns/tls.h"
#include "core/engine/dns/util.h"

namespace engine::dns {
namespace {

namespace stdtls = component::tls::stdtls;
// Limits the idle connections, not the open ones: nine exchanges at once use nine connections, and
// the ninth to come back pushes the oldest out.
constexpr size_t kMaxIdle = 8;

// Closes a connection that leaves the pool in a task of its own, so a slow close never
// holds the pool.
void CloseLater(ConnPtr c) {
  Post([c] { (void)c->Close(); });
}

// The pool is a deque with the most recently used connection at the back. A connection in use is
// out of the deque and belongs to its worker, so two exchanges cannot share one.
class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  dnsOverTLS(std::string host, std::string port, DNSDialerPtr dialer, bool skip, std::string name_verify, bool no_reuse)
      : host_(std::move(host)),
        port_(std::move(port)),
        dialer_(std::move(dialer)),
        skipCertVerify_(skip),
        nameCertVerify_(std::move(name_verify)),
        disableReuse_(no_reuse) {}
  // Works in a destructor because ResetConnection does not use shared_from_this, and the tasks it
  // posts hold just the connections.
  ~dnsOverTLS() override { ResetConnection(); }

  std::string Address() const override { return "tls://" + JoinHostPort(host_, port_); }

  void ResetConnection() override {
    // Without reuse Work closes each connection itself and the pool stays empty.
    if (disableReuse_) return;
    for (;;) {
      ConnPtr c;
      {
        // The lock is taken anew for each connection and released before the close is posted.
        // Connections in use at this moment are not touched and may return to the pool later.
        std::lock_guard lk(access_);
        if (connections_.empty()) return;
        c = connections_.front();
        connections_.pop_front();
      }
      CloseLater(std::move(c));
    }
  }

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    if (auto e = ctx.Err()) co_return e;
    using Out = Channel<Result<Msg>>;
    // Room for one result lets the worker deliver without waiting even if the caller has left.
    // Both sides share the channel, so it lasts until the later one is done.
    auto ch = std::make_shared<Out>(1);
    // The worker is not bound to the caller: when the caller leaves it still finishes and
    // returns its connection to the pool, and no caller's cancellation closes a connection.
    Spawn([](std::shared_ptr<dnsOverTLS> self, Context ctx, Msg m, std::shared_ptr<Out> ch) -> awaitable<void> {
      // self, ctx, m and ch are parameters and not captures: parameters are moved into the
      // coroutine frame, whereas the lambda object is destroyed while the coroutine may still be
      // suspended.
      ch->TrySend(co_await self->Work(ctx, std::move(m)));
    }(shared_from_this(), ctx, std::move(m), ch));
    auto r = co_await ch->Receive(ctx);
    if (!r) co_return ctx.Err() ? ctx.Err() : ErrCanceled;
    co_return std::move(*r);
  }

  size_t Idle() {
    std::lock_guard lk(access_);
    return connections_.size();
  }

 private:
  // Ends with a reply or with a failure on a connection dialed here. Each failure on a pooled
  // connection removes it, so with three stale ones idle and no other traffic three attempts fail
  // and the fourth dials.
  awaitable<Result<Msg>> Work(Context ctx, Msg m) {
    for (;;) {
      if (auto e = ctx.Err()) co_return e;
      ConnPtr conn;
      bool pooled = false;
      if (!disableReuse_) {
        std::lock_guard lk(access_);
        if (!connections_.empty()) {
          // The newest connection is taken, as it has been idle for the shortest time and is the
          // least likely to have been closed by the server.
          conn = connections_.back();
          connections_.pop_back();
          pooled = true;
        }
      }
      if (!conn) {
        auto c = co_await dialContext(ctx);
        if (!c) co_return c.error();
        conn = *c;
      }
      auto reply = co_await ExchangeConn(*conn, m, true);
      if (reply) {
        if (disableReuse_) {
          (void)conn->Close();
        } else {
          (void)conn->SetDeadline(kNoDeadline);
          ConnPtr oldest;
          {
            std::lock_guard lk(access_);
            // At eight idle connections the front one goes out and this one comes in, so the count
            // stays at eight. The close is started after the lock is released.
            if (connections_.size() >= kMaxIdle) {
              oldest = connections_.front();
              connections_.pop_front();
            }
            connections_.push_back(conn);
          }
          if (oldest) CloseLater(std::move(oldest));
        }
        co_return reply;
      }
      (void)conn->Close();
      // A stale pooled connection is tried again with the next one or a fresh dial.
      if (!pooled) co_return reply.error();
    }
  }

  awaitable<Result<ConnPtr>> dialContext(Context ctx) {
    auto raw = co_await dialer_->DialContext(ctx, "tcp", JoinHostPort(host_, port_));
    if (!raw) co_return raw.error();
    auto cfg = Config();
    if (!cfg) {
      (void)(*raw)->Close();
      co_return cfg.error();
    }
    auto tls = co_await stdtls::ClientTLS(ctx, *raw, *cfg);
    if (!tls) co_return tls.error();
    co_return ConnPtr(*tls);
  }

  // One TLS configuration for all connections, so they share an OpenSSL context and sessions.
  Result<std::shared_ptr<const stdtls::Config>> Config() {
    // Held while the configuration is built, so two dials at once cannot build two. Nothing in
    // here suspends, which a std::mutex held by a coroutine requires.
    std::lock_guard lk(access_);
    if (cfg_) return cfg_;
    auto base = std::make_shared<stdtls::Config>();
    base->server_name = host_;
    base->insecure_skip_verify = skipCertVerify_;
    auto full = component::ca::GetTLSConfig({base, "", nameCertVerify_, false, "", ""});
    if (!full) return full.error();
    // Reached on success only, so a failed build is tried again at the next dial.
    cfg_ = *full;
    return cfg_;
  }

  std::string host_, port_;
  DNSDialerPtr dialer_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  bool disableReuse_;
  // Guards connections_ and cfg_. Release it before any co_await.
  std::mutex access_;
  std::deque<ConnPtr> connections_;
  std::shared_ptr<const stdtls::Config> cfg_;
};

}  // namespace

ClientPtr newDoTClient(std::string addr, ResolverPtr resolver, const std::map<std::string, std::string>& params,
                       ProxyAdapterPtr adapter, std::string proxy_name) {
  std::string host, port;
  if (auto hp = SplitHostPort(addr)) std::tie(host, port) = *hp;
  return std::make_shared<dnsOverTLS>(host, port, NewDNSDialer(std::move(resolver), std::move(adapter), std::move(proxy_name)),
                                      ParamValue(params, "skip-cert-verify") == "true", ParamValue(params, "name-cert-verify"),
                                      ParamValue(params, "disable-reuse") == "true");
}

// Gives 0 for a client of another kind too, so a zero alone does not prove that the pool is empty.
size_t DoTIdleConnectionsForTesting(const ClientPtr& c) {
  ClientPtr bare = c;
  while (auto inner = bare->Unwrap()) bare = inner;
  auto* dot = dynamic_cast<dnsOverTLS*>(bare.get());
  return dot ? dot->Idle() : 0;
}

}  // namespace engine::dns
