/*
 * Answers DNS queries through the nameservers the computer is configured with. A query asks
 * Clients() for the current set, which getDnsClients() refreshes through dnsReadConfig() when the
 * last counted refresh is over 300 seconds old, and batchExchange then runs over that set. The
 * per-address client map lives across refreshes under mu_, while reader_mu guards only the
 * replaceable reader.
 */
#include "core/engine/dns/system.h"

#include <map>
#include <mutex>

#include "core/engine/component/resolver/log.h"
#include "core/engine/dns/resolver.h"

namespace engine::dns {

Result<std::vector<std::string>> PlatformReadConfig();

namespace {

namespace res = component::resolver;
using res::Debugln;

std::mutex reader_mu;
SystemDNSReader reader;

struct systemDnsClient {
  // Successful reads in a row that lacked this address; only entries at 0 are handed out.
  uint32_t disableTimes = 0;
  ClientPtr client;
};

class systemClient final : public dnsClient {
 public:
  explicit systemClient(std::vector<ClientPtr> defaults) : defaultNS_(std::move(defaults)) {}

  std::string Address() const override {
    // The lookup may refresh the map, hence the const_cast: even asking for the address can read
    // the system configuration.
    auto [clients, err, use_default] = const_cast<systemClient*>(this)->Clients();
    std::string out = "system";
    if (use_default) out += "[defaultNS]";
    std::string list;
    for (size_t i = 0; i < clients.size(); i++) list += (i ? "," : "") + clients[i]->Address();
    return out + "(" + list + ")";
  }
  void ResetConnection() override {}

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    auto [clients, err, use_default] = Clients();
    if (err) co_return err;
    auto r = co_await batchExchange(ctx, clients, std::make_shared<const Msg>(std::move(m)));
    if (!r) co_return r.error();
    co_return std::move(r->msg);
  }

 private:
  std::tuple<std::vector<ClientPtr>, Error, bool> Clients() {
    auto [clients, err] = getDnsClients();
    // Falling back to the defaults drops the read error, so callers see it only when there are no
    // defaults.
    if (clients.empty() && !defaultNS_.empty()) return {defaultNS_, Error(), true};
    return {clients, err, false};
  }

  std::pair<std::vector<ClientPtr>, Error> getDnsClients() {
    std::lock_guard lk(mu_);
    Error err;
    auto now = std::chrono::steady_clock::now();
    // The zero time point means no refresh has counted yet and forces a read, even if the steady
    // clock itself is still below 300 seconds.
    if (lastFlush_ == std::chrono::steady_clock::time_point{} || now - lastFlush_ > std::chrono::seconds(300)) {
      auto list = dnsReadConfig();
      if (!list) {
        // lastFlush_ stays as it was, so the next call reads again; meanwhile clients already
        // known keep serving.
        err = list.error();
      } else {
        Debugln("[DNS] system dns update to %s", *list);
        for (const auto& addr : *list) {
          if (res::IsSystemDnsBlacklisted({addr}) || dnsClients_.count(addr)) continue;
          auto c = transform({NameServer{"udp", JoinHostPort(addr, "53"), nullptr, "", {}, false}}, nullptr);
          if (!c.empty()) dnsClients_[addr] = systemDnsClient{0, c[0]};
        }
        bool counted = false;
        for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
          if (std::find(list->begin(), list->end(), it->first) != list->end()) {
            it->second.disableTimes = 0;
            // Without a listed address in the map the timer is not restarted, and the next call
            // reads again.
            counted = true;
          } else if (it->second.disableTimes > 12) {
            it = dnsClients_.erase(it);
            continue;
          } else {
            it->second.disableTimes++;
          }
          ++it;
        }
        if (counted) lastFlush_ = now;
      }
    }
    // Copies the pointers in map order, sorted by address text rather than by configured order, so
    // the exchange runs without holding mu_.
    std::vector<ClientPtr> out;
    for (const auto& [addr, e] : dnsClients_)
      if (e.disableTimes == 0) out.push_back(e.client);
    if (!out.empty()) return {out, Error()};
    return {out, err};
  }

  std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  std::chrono::steady_clock::time_point lastFlush_{};
  std::vector<ClientPtr> defaultNS_;
};

}  // namespace

void SetSystemDNSReaderForTesting(SystemDNSReader r) {
  std::lock_guard lk(reader_mu);
  reader = std::move(r);
}

Result<std::vector<std::string>> dnsReadConfig() {
  SystemDNSReader r;
  {
    std::lock_guard lk(reader_mu);
    // Copied so that the reader runs outside the lock.
    r = reader;
  }
  if (r) return r();
  return PlatformReadConfig();
}

ClientPtr newSystemClient() { return std::make_shared<systemClient>(std::vector<ClientPtr>{}); }
ClientPtr newSystemClientWithDefaults(std::vector<ClientPtr> defaults) {
  return std::make_shared<systemClient>(std::move(defaults));
}

void InitSystemResolver() {
  auto defaults = transform({NameServer{"udp", "223.5.5.5:53", nullptr, "", {}, false},
                             NameServer{"udp", "119.29.29.29:53", nullptr, "", {}, false}},
                            nullptr);
  auto rs = NewResolver(Config{});
  rs.Resolver->SetMainForSystem({newSystemClientWithDefaults(std::move(defaults))});
  res::SetSystemResolver(std::make_shared<Resolvers>(rs));
}

}  // namespace engine::dns
