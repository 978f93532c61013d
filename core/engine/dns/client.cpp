/*
 * Builds DNS clients from name server entries and queries several of them at once. transform picks
 * a transport for each entry, and rewrapClient then puts the entry's wrappers around it, with the
 * type filter outside the client-subnet option. batchExchange runs the finished clients side by
 * side and keeps the first usable answer. Overlay network clients are looked up by name at query
 * time in process-wide registries, so they may be registered after the entry was turned into a
 * client. The name server list parser is likewise installed at run time, behind a lock.
 */
#include "core/engine/dns/client.h"

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/resolver/log.h"
#include "core/engine/dns/util.h"

namespace engine::dns {
namespace {

using component::resolver::Debugln;
using component::resolver::Warnln;
using Params = std::map<std::string, std::string>;

// Parameters that only choose wrappers and leave the transport alone. A new one read by the wrap
// functions below belongs here too, or transportEqual will treat entries that differ in it as
// different transports.
bool IsWrapperKey(const std::string& k) {
  return k == "disable-ipv4" || k == "disable-ipv6" || (k.size() >= 14 && k.starts_with("disable-qtype-")) ||
         k == "ecs" || k == "ecs-override";
}

// Equal counts plus finding each counted pair of `a` in `b` is enough, since map keys are unique.
// With wrappers skipped, {ecs, x=1} equals {x=1}: both count one, and x matches.
bool ParamsEqual(const Params& a, const Params& b, bool skip_wrappers) {
  auto count = [&](const Params& p) {
    size_t n = 0;
    for (const auto& [k, v] : p)
      if (!skip_wrappers || !IsWrapperKey(k)) n++;
    return n;
  };
  if (count(a) != count(b)) return false;
  for (const auto& [k, v] : a) {
    if (skip_wrappers && IsWrapperKey(k)) continue;
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

std::string Get(const Params& p, const std::string& k) {
  auto it = p.find(k);
  return it == p.end() ? std::string() : it->second;
}

// Keeps barred record types away from the caller in two steps: a question for such a type is
// answered empty without asking the inner client, and for other questions such records are removed
// from the reply.
class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(ClientPtr c, std::set<uint16_t> types) : c_(std::move(c)), types_(std::move(types)) {}
  std::string Address() const override { return c_->Address(); }
  void ResetConnection() override { c_->ResetConnection(); }
  ClientPtr Unwrap() const override { return c_; }
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // One barred question is enough to answer the whole message empty.
    for (const auto& q : m.question)
      if (types_.count(q.qtype)) co_return handleMsgWithEmptyAnswer(m);
    auto r = co_await c_->ExchangeContext(std::move(ctx), std::move(m));
    // A failed result has no message to filter, so it leaves before the sections are touched.
    if (!r) co_return r;
    auto in = [&](const RR& rr) { return types_.count(rr.type) != 0; };
    std::erase_if(r->answer, in);
    std::erase_if(r->ns, in);
    std::erase_if(r->extra, in);
    co_return r;
  }

 private:
  ClientPtr c_;
  std::set<uint16_t> types_;
};

// Puts the client-subnet option on each query before handing it on. If the query already carries
// one and override is off, it travels with its own option.
class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(ClientPtr c, Prefix p, bool override_existing)
      : c_(std::move(c)), prefix_(p), override_(override_existing) {}
  std::string Address() const override { return c_->Address(); }
  void ResetConnection() override { c_->ResetConnection(); }
  ClientPtr Unwrap() const override { return c_; }
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // m is this call's own copy already; the caller's message is untouched.
    setEdns0Subnet(m, prefix_, override_);
    co_return co_await c_->ExchangeContext(std::move(ctx), std::move(m));
  }

 private:
  ClientPtr c_;
  Prefix prefix_;
  bool override_;
};

// Sends the question back as a response with a fixed code and does no network work. batchExchange
// recognizes it through IsRCodeClient.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  void ResetConnection() override {}
  bool IsRCodeClient() const override { return true; }
  awaitable<Result<Msg>> ExchangeContext(Context, Msg m) override {
    m.response = true;
    m.rcode = rcode_;
    co_return m;
  }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// Maps a name to the client last registered under it; registering a name again replaces the entry.
struct Registry {
  struct Entry {
    uint64_t id;
    ClientPtr client;
  };
  std::shared_mutex mu;
  std::map<std::string, Entry> m;
  std::atomic<uint64_t> ids{0};

  // The returned function holds a plain pointer to this registry, which must therefore outlive it.
  // The two instances below are never freed.
  Unregister Register(std::string name, ClientPtr c) {
    uint64_t id = ++ids;
    {
      std::unique_lock lk(mu);
      m[name] = Entry{id, std::move(c)};
    }
    return [this, name, id] {
      std::unique_lock lk(mu);
      auto it = m.find(name);
      // The id shows whether the entry is still this registration's own. If a name is registered
      // as 1 and again as 2, running the first function finds 2 and leaves the newer client in
      // place.
      if (it != m.end() && it->second.id == id) m.erase(it);
    };
  }
  // Hands out a shared pointer copied under the lock, so a client unregistered during an exchange
  // stays alive until that exchange ends.
  ClientPtr Find(const std::string& name) {
    std::shared_lock lk(mu);
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second.client;
  }
};

// Allocated once and never deleted, so an unregister function that runs during program exit still
// finds a live registry.
Registry& EasyTier() {
  static Registry* r = new Registry;
  return *r;
}
Registry& Tailscale() {
  static Registry* r = new Registry;
  return *r;
}

// Holds the name and not the client, so each exchange sees the current registration and fails with
// an error while there is none.
class overlayClient final : public dnsClient {
 public:
  overlayClient(Registry& reg, std::string scheme, std::string what, std::string name)
      : reg_(reg), scheme_(std::move(scheme)), what_(std::move(what)), name_(std::move(name)) {}
  std::string Address() const override { return scheme_ + "://" + name_; }
  void ResetConnection() override {}
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    auto c = reg_.Find(name_);
    if (!c) co_return Errorf("proxy %q does not provide %s DNS", name_, what_);
    co_return co_await c->ExchangeContext(std::move(ctx), std::move(m));
  }

 private:
  Registry& reg_;
  std::string scheme_, what_, name_;
};

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         ParamsEqual(Params, o.Params, false) && PreferH3 == o.PreferH3;
}

// Entries equal in this sense differ at most in their wrappers, which rewrapClient can replace
// around the same inner client.
bool NameServer::transportEqual(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         ParamsEqual(Params, o.Params, true) && PreferH3 == o.PreferH3;
}

// Collects the barred types and wraps only if there are some. Only the exact value "true" counts:
// "disable-qtype-16" set to "true" bars type 16, while "1" or "TRUE" does nothing.
ClientPtr wrapClientWithDisableTypes(ClientPtr c, const Params& params) {
  std::set<uint16_t> types;
  if (Get(params, "disable-ipv4") == "true") types.insert(msg::TypeA);
  if (Get(params, "disable-ipv6") == "true") types.insert(msg::TypeAAAA);
  for (const auto& [k, v] : params) {
    if (!k.starts_with("disable-qtype-") || v != "true") continue;
    std::string num = k.substr(14);
    // Five digits at most keep n at or below 99999, far from overflow; values above 65535 are
    // sorted out after the loop.
    if (num.empty() || num.size() > 5) continue;
    uint32_t n = 0;
    bool ok = true;
    for (char ch : num) {
      if (ch < '0' || ch > '9') ok = false;
      // A non-digit spoils n, but `ok` is false by then and unsigned arithmetic merely wraps.
      n = n * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (!ok || n > 65535 || !msg::IsKnownType(static_cast<uint16_t>(n))) continue;
    types.insert(static_cast<uint16_t>(n));
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

// Accepts a prefix or a bare address, which becomes a prefix of its full length: 32 bits for IPv4.
// Text that is neither is logged and the client comes back unwrapped, so a bad value does not stop
// the server from being used.
ClientPtr wrapClientWithEdns0Subnet(ClientPtr c, const Params& params) {
  std::string ecs = Get(params, "ecs");
  if (ecs.empty()) return c;
  std::optional<Prefix> prefix = Prefix::Parse(ecs);
  if (!prefix) {
    if (auto ip = IP::Parse(ecs)) prefix = Prefix(ip->WithZone(""), ip->BitLen());
  }
  if (!prefix) {
    Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), ecs);
    return c;
  }
  Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix->String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), *prefix, Get(params, "ecs-override") == "true");
}

// Peels off the existing wrappers first, so repeated calls replace them instead of stacking them
// up.
ClientPtr rewrapClient(ClientPtr c, const Params& params) {
  while (auto inner = c->Unwrap()) c = inner;
  // The type filter goes outermost, so a barred question is answered before any subnet option is
  // added.
  return wrapClientWithDisableTypes(wrapClientWithEdns0Subnet(std::move(c), params), params);
}

// Returns true when the option was written, and false when an existing one was kept or the new one
// could not be encoded.
bool setEdns0Subnet(Msg& m, const Prefix& prefix, bool override_existing) {
  msg::RR* opt = m.IsEdns0();
  std::vector<msg::EdnsOption> opts;
  // Index of the option to replace; -1 means that a new one is appended.
  int at = -1;
  msg::ClientSubnet cs;
  if (opt) {
    opts = msg::OptOptions(*opt);
    for (size_t i = 0; i < opts.size(); i++) {
      if (opts[i].code != msg::EDNS0Subnet) continue;
      if (!override_existing) return false;
      at = static_cast<int>(i);
      // The scope of the old option is carried over; only family, length and address are replaced
      // below.
      if (auto old = msg::DecodeClientSubnet(opts[i].data)) cs.source_scope = old->source_scope;
      break;
    }
  } else {
    m.extra.push_back(msg::RR{".", msg::TypeOPT, 0, 0, {}});
    // Taken after push_back, which may move the records and would leave an earlier pointer
    // dangling.
    opt = &m.extra.back();
  }
  cs.family = prefix.Addr().Is4() ? 1 : 2;
  cs.source_netmask = static_cast<uint8_t>(prefix.Bits());
  cs.address = prefix.Addr();
  auto data = msg::EncodeClientSubnet(cs);
  if (!data) return false;
  if (at < 0) {
    opts.push_back(msg::EdnsOption{msg::EDNS0Subnet, std::move(*data)});
  } else {
    opts[static_cast<size_t>(at)].data = std::move(*data);
  }
  msg::SetOptOptions(*opt, opts);
  return true;
}

// A name missing from the table answers with server failure, while the address still shows the
// text as given.
ClientPtr newRCodeClient(std::string name) {
  static const std::map<std::string, uint16_t> codes = {
      {"success", msg::RcodeSuccess},           {"format_error", msg::RcodeFormatError},
      {"server_failure", msg::RcodeServerFailure}, {"name_error", msg::RcodeNameError},
      {"not_implemented", msg::RcodeNotImplemented}, {"refused", msg::RcodeRefused},
  };
  auto it = codes.find(name);
  uint16_t code = it == codes.end() ? msg::RcodeServerFailure : it->second;
  return std::make_shared<rcodeClient>(code, "rcode://" + name);
}

Unregister RegisterEasyTierDnsClient(std::string name, ClientPtr client) {
  return EasyTier().Register(std::move(name), std::move(client));
}
Unregister RegisterTailscaleDnsClient(std::string name, ClientPtr client) {
  return Tailscale().Register(std::move(name), std::move(client));
}
ClientPtr newEasyTierClient(std::string name) {
  return std::make_shared<overlayClient>(EasyTier(), "easytier", "EasyTier", std::move(name));
}
ClientPtr newTailscaleClient(std::string name) {
  return std::make_shared<overlayClient>(Tailscale(), "tailscale", "Tailscale", std::move(name));
}

// Keeps the order of the entries but may return fewer clients than entries, since one without a
// client is left out.
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, ResolverPtr resolver) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "tls") {
      c = newDoTClient(s.Addr, resolver, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = newDoHClient(s.Addr, resolver, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "quic") {
      c = newDoQ(s.Addr, resolver, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "dhcp") {
      c = newDHCPClient(s.Addr);
    } else if (s.Net == "rcode") {
      c = newRCodeClient(s.Addr);
    } else if (s.Net == "system") {
      c = newSystemClient();
    } else if (s.Net == "easytier") {
      c = newEasyTierClient(s.Addr);
    } else if (s.Net == "tailscale") {
      c = newTailscaleClient(s.Addr);
    } else {
      // Any other Net value, the empty one included, is passed on to newClient to interpret.
      c = newClient(s.Addr, resolver, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    // Has to come before rewrapClient, which calls Unwrap on the pointer straight away.
    if (!c) continue;
    out.push_back(rewrapClient(std::move(c), s.Params));
  }
  return out;
}

// Starts the clients in list order and returns the first usable reply with the flag true. A
// fixed-code client ends the loop at once and its reply carries false. The arguments are taken by
// value because the coroutine outlives the caller's expression when it suspends.
awaitable<Result<BatchResult>> batchExchange(Context ctx, std::vector<ClientPtr> clients, std::shared_ptr<const Msg> m) {
  auto [pctx, cancel] = WithTimeout(ctx, kDefaultDNSTimeout);
  // Shared ownership keeps this state alive for the spawned tasks as well as for the waiting
  // coroutine.
  struct Shared {
    std::optional<Msg> success;
    Error first_err;
    int running = 0;
    WaitQueue done;
  };
  auto sh = std::make_shared<Shared>();
  std::string domain = msgToDomain(*m);
  std::string qtype = m->question.empty() ? "" : msg::TypeToString(m->question[0].qtype);
  auto wait_all = [](std::shared_ptr<Shared> sh) -> awaitable<void> {
    while (sh->running > 0) (void)co_await sh->done.Wait();
  };
  for (auto& c : clients) {
    if (c->IsRCodeClient()) {
      // A fixed-code client answers at once; exchanges started before it are dropped.
      cancel();
      auto r = co_await c->ExchangeContext(pctx, *m);
      // The exchanges already started are waited for, so none is left running when the fixed reply
      // goes back.
      co_await wait_all(sh);
      if (!r) co_return r.error();
      co_return BatchResult{std::move(*r), false};
    }
    // Counted before the task starts; otherwise wait_all could see zero and return too early.
    sh->running++;
    // All values go in as parameters and none as captures. Parameters are copied into the
    // coroutine's frame, whereas captures would live in this temporary lambda, which is gone at
    // the end of the statement while the task may still be suspended.
    Spawn(pctx, [](ClientPtr c, Context pctx, CancelFunc cancel, std::shared_ptr<Shared> sh,
                   std::shared_ptr<const Msg> m, std::string domain, std::string qtype) -> awaitable<void> {
      if (component::resolver::DebugEnabled()) Debugln("[DNS] resolve %s %s from %s", domain, qtype, c->Address());
      auto r = co_await c->ExchangeContext(pctx, *m);
      Error err;
      if (!r) {
        err = r.error();
      } else if (r->rcode == msg::RcodeServerFailure || r->rcode == msg::RcodeRefused) {
        // Server failure and refusal count as errors so that another server can still win. Other
        // codes, such as name error, are accepted as answers.
        err = NewError("server failure: " + msg::RcodeToString(r->rcode));
      }
      if (err) {
        if (!sh->first_err) sh->first_err = err;
      } else {
        if (component::resolver::DebugEnabled()) Debugln("[DNS] %s --> %s from %s", domain, msgToLogString(*r), c->Address());
        // The first success is kept and cancels the rest; a later one is dropped.
        if (!sh->success) {
          sh->success = std::move(*r);
          cancel();
        }
      }
      sh->running--;
      sh->done.NotifyAll();
    }(c, pctx, cancel, sh, m, domain, qtype));
  }
  // Waits for the cancelled tasks too, not just for the winner.
  co_await wait_all(sh);
  cancel();
  if (sh->success) co_return BatchResult{std::move(*sh->success), true};
  Error all = NewError("all DNS requests failed");
  // Wraps both errors, so callers can match either one. With an empty client list nothing ran, and
  // the plain error below is returned.
  if (sh->first_err) co_return Errorf("%w, first error: %w", all, sh->first_err);
  co_return all;
}

namespace {
// Made on first use, so a parser can be installed even from another file's static initializer.
std::mutex& NameServerListParserLock() {
  static std::mutex m;
  return m;
}
NameServerListParserFunc& NameServerListParserCell() {
  static NameServerListParserFunc f;
  return f;
}
}  // namespace

void SetNameServerListParser(NameServerListParserFunc parser) {
  std::lock_guard lock(NameServerListParserLock());
  NameServerListParserCell() = std::move(parser);
}

Result<std::vector<NameServer>> NameServerListParser(const std::vector<std::string>& servers) {
  // Copied under the lock but called after its release, so a slow parser blocks nobody and one
  // that installs another parser does not deadlock.
  NameServerListParserFunc f;
  {
    std::lock_guard lock(NameServerListParserLock());
    f = NameServerListParserCell();
  }
  if (!f) return NewError("no DNS server list parser installed");
  return f(servers);
}

}  // namespace engine::dns
