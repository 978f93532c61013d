// The DHCP upstream: one discovery at a time under its own deadline, the interface looked at
// at most every 20 s, the discovered servers asked as plain UDP nameservers bound to the
// interface.

#include "core/engine/dns/dhcp.h"

#include <mutex>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dhcp/dhcp.h"
#include "core/engine/component/iface/iface.h"

namespace engine::dns {
namespace {

constexpr auto kIfaceLook = std::chrono::seconds(20);
constexpr auto kRediscover = std::chrono::hours(1);

// Signalled once, when a discovery ends.
struct Completion {
  bool done = false;
  WaitQueue waiters;
};

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  dhcpClient(std::string iface, DHCPClientEnvironment env) : ifaceName_(std::move(iface)), env_(std::move(env)) {
    if (!env_.now) env_.now = [] { return SteadyClock::now(); };
    if (!env_.look) {
      env_.look = [](const std::string& name) -> Result<Prefix> {
        auto i = component::iface::ResolveInterface(name);
        if (!i) return i.error();
        return (*i)->PickIPv4Addr(std::nullopt);
      };
    }
    if (!env_.discover) {
      env_.discover = [](Context ctx, std::string name) {
        return component::dhcp::ResolveDNSFromDHCP(std::move(ctx), std::move(name));
      };
    }
    if (!env_.make_clients) env_.make_clients = [](const std::vector<NameServer>& ns) { return transform(ns, nullptr); };
  }

  std::string Address() const override {
    std::lock_guard lk(lock_);
    std::string out;
    for (const auto& c : clients_) {
      if (!out.empty()) out += ",";
      out += c->Address();
    }
    return out;
  }

  void ResetConnection() override {
    std::vector<ClientPtr> cs;
    {
      std::lock_guard lk(lock_);
      cs = clients_;
    }
    for (const auto& c : cs) c->ResetConnection();
  }

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    auto clients = co_await resolve(ctx);
    if (!clients) co_return clients.error();
    auto r = co_await batchExchange(ctx, std::move(*clients), std::make_shared<const Msg>(std::move(m)));
    if (!r) co_return r.error();
    co_return std::move(r->msg);
  }

 private:
  struct Look {
    bool looked = false;  // the interface was looked at, and found with an address
    bool start = false;   // a discovery is due and none runs
    Error err;
  };

  // With the lock held.
  Look invalidate() {
    const SteadyTime now = env_.now();
    if (now < ifaceInvalidate_) return {};
    ifaceInvalidate_ = now + kIfaceLook;
    auto addr = env_.look(ifaceName_);
    if (!addr) return {false, false, addr.error()};
    Look out{true, false, Error()};
    if (now >= dnsInvalidate_ || !ifaceAddr_ || *ifaceAddr_ != *addr) {
      dnsInvalidate_ = now + kRediscover;
      ifaceAddr_ = *addr;
      out.start = done_ == nullptr;
    }
    return out;
  }

  awaitable<Result<std::vector<ClientPtr>>> resolve(Context ctx) {
    std::shared_ptr<Completion> started;
    {
      std::lock_guard lk(lock_);
      Look l = invalidate();
      if (l.err) {
        err_ = l.err;
        errFromLook_ = true;
      } else if (l.looked && errFromLook_) {
        // The interface is back: its earlier absence no longer stops this nameserver.
        err_ = Error();
        errFromLook_ = false;
      }
      if (l.start) started = done_ = std::make_shared<Completion>();
    }
    // Outside the lock: the task may run at once up to its first wait.
    if (started) Spawn(discover(shared_from_this(), started));
    for (;;) {
      std::shared_ptr<Completion> done;
      {
        std::lock_guard lk(lock_);
        if (!clients_.empty() || err_) {
          if (err_) co_return err_;
          co_return clients_;
        }
        done = done_;
      }
      if (!done) co_return component::dhcp::ErrNotFound;
      if (!done->done) {
        auto w = co_await done->waiters.Wait(ctx);
        if (!w) co_return ctx.Err() ? ctx.Err() : w.error();
      }
    }
  }

  // Runs under its own deadline: callers that stop waiting do not stop it.
  static awaitable<void> discover(std::shared_ptr<dhcpClient> self, std::shared_ptr<Completion> done) {
    auto [dctx, cancel] = WithTimeout(Context(), self->env_.discovery_timeout);
    auto found = co_await self->env_.discover(dctx, self->ifaceName_);
    cancel();
    std::vector<ClientPtr> clients;
    Error err;
    if (found) {
      std::vector<NameServer> records;
      for (const auto& ip : *found) records.push_back(NameServer{"", JoinHostPort(ip.String(), "53"), nullptr, self->ifaceName_, {}, false});
      clients = self->env_.make_clients(records);
    } else {
      err = found.error();
    }
    {
      std::lock_guard lk(self->lock_);
      done->done = true;
      self->done_.reset();
      self->clients_ = std::move(clients);
      // A look since the start that found the interface gone stands until a look sees it
      // again; the servers found are kept for then.
      if (!self->errFromLook_) self->err_ = err;
    }
    done->waiters.NotifyAll();
  }

  const std::string ifaceName_;
  DHCPClientEnvironment env_;
  mutable std::mutex lock_;
  SteadyTime ifaceInvalidate_{};
  SteadyTime dnsInvalidate_{};
  std::optional<Prefix> ifaceAddr_;
  std::shared_ptr<Completion> done_;
  std::vector<ClientPtr> clients_;
  Error err_;
  bool errFromLook_ = false;
};

}  // namespace

ClientPtr newDHCPClientWith(std::string iface_name, DHCPClientEnvironment env) {
  return std::make_shared<dhcpClient>(std::move(iface_name), std::move(env));
}

ClientPtr newDHCPClient(std::string iface_name) { return newDHCPClientWith(std::move(iface_name), {}); }

}  // namespace engine::dns
