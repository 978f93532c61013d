// Plain DNS over UDP and TCP: one connection per query.

#include "core/engine/component/resolver/log.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/dns/exchange.h"

namespace engine::dns {
namespace {

using component::resolver::Debugln;

// Dials for each query and closes the connection once the exchange ends, so nothing is kept
// between queries; a truncated UDP reply leads to a second exchange over TCP.
class client final : public dnsClient, public std::enable_shared_from_this<client> {
 public:
  client(std::string host, std::string port, std::string schema, DNSDialerPtr dialer)
      : host_(std::move(host)), port_(std::move(port)), schema_(std::move(schema)), dialer_(std::move(dialer)) {}

  std::string Address() const override { return schema_ + "://" + JoinHostPort(host_, port_); }
  void ResetConnection() override {}

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    std::string network = schema_ == "udp" ? "udp" : "tcp";
    std::string target = JoinHostPort(host_, port_);
    auto conn = co_await dialer_->DialContext(ctx, network, target);
    if (!conn) co_return conn.error();
    // The caller's end closes the connection, which ends a read still waiting.
    ConnPtr c = *conn;
    // The hook holds its own copy of the ConnPtr and closes through Dispatch, not directly in the
    // callback.
    auto reg = ctx.AfterFunc([c] { Dispatch([c] { (void)c->Close(); }); });
    auto reply = co_await ExchangeConn(*c, m, network == "tcp");
    (void)c->Close();
    // Comes before the look at reply, since a close by the hook can show up as a failed read; the
    // caller then gets the context's error. A reply that arrived just as the context ended is
    // dropped too.
    if (auto e = ctx.Err()) co_return e;
    if (reply && network == "udp" && reply->truncated) {
      Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host_, port_,
              m.question.empty() ? std::string() : m.question[0].String());
      auto tcp = co_await dialer_->DialContext(ctx, "tcp", target);
      // A failed TCP dial is returned as the error; the truncated reply is not used in its place.
      if (!tcp) co_return tcp.error();
      ConnPtr t = *tcp;
      auto reg2 = ctx.AfterFunc([t] { Dispatch([t] { (void)t->Close(); }); });
      reply = co_await ExchangeConn(*t, m, true);
      (void)t->Close();
      if (auto e = ctx.Err()) co_return e;
    }
    co_return reply;
  }

 private:
  std::string host_, port_, schema_;
  DNSDialerPtr dialer_;
};

}  // namespace

ClientPtr newClient(std::string addr, ResolverPtr resolver, std::string net, const std::map<std::string, std::string>&,
                    ProxyAdapterPtr adapter, std::string proxy_name) {
  std::string host, port;
  if (auto hp = SplitHostPort(addr)) std::tie(host, port) = *hp;
  // A net that does not start with "tcp", an empty one included, becomes UDP, so ExchangeContext
  // sees just these two schemas.
  std::string schema = net.starts_with("tcp") ? "tcp" : "udp";
  return std::make_shared<client>(host, port, schema, NewDNSDialer(std::move(resolver), std::move(adapter), std::move(proxy_name)));
}

}  // namespace engine::dns
