/*
 * Runs a Tailscale node inside the process and offers it for TCP, UDP and DNS. NewTailscale claims
 * the state directory and builds the node without starting it; the first dial, UDP listen or DNS
 * query goes through ensureStarted, which runs start once and then waits until watchBackendState
 * reports a backend state or an error. Traffic of the node itself leaves through the adapter's
 * configured dialer, while proxied traffic enters the node's stack. ctx_ spans the adapter's life,
 * and cancelling it in Close or the destructor ends the waits. Callbacks handed to the node hold
 * no strong reference to the adapter; running coroutines do.
 */
#include "core/engine/adapter/outbound/tailscale.h"

#include <map>
#include <mutex>

#include "core/engine/adapter/outbound/util.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/dns/client.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

namespace ts = tailscale;
using namespace std::chrono_literals;

// The error for work that reaches the adapter after it was closed or destroyed.
const Error ErrTailscaleClosed = NewError("tailscale outbound closed");

const common::structure::Table<TailscaleOption>& StructureFields(const TailscaleOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const common::structure::Table<TailscaleOption> t{
      "outbound.TailscaleOption",
      "proxy",
      {
          Embedded(&TailscaleOption::basic, "BasicOption"),
          F("name", &TailscaleOption::Name),
          F("hostname,omitempty", &TailscaleOption::Hostname),
          F("auth-key,omitempty", &TailscaleOption::AuthKey),
          F("control-url,omitempty", &TailscaleOption::ControlURL),
          F("state-dir,omitempty", &TailscaleOption::StateDir),
          F("ephemeral,omitempty", &TailscaleOption::Ephemeral),
          F("udp,omitempty", &TailscaleOption::UDP),
          F("accept-routes,omitempty", &TailscaleOption::AcceptRoutes),
          F("exit-node,omitempty", &TailscaleOption::ExitNode),
          F("exit-node-allow-lan-access,omitempty", &TailscaleOption::ExitNodeAllowLANAccess),
      }};
  return t;
}

namespace {

// Counts as automatic selection only with text behind it; "auto:" alone is handled like any other
// exit node value.
constexpr std::string_view kAutoPrefix = "auto:";
// Applies separately to the preferences set during start and to the later exit node lookup.
constexpr Duration kPrefsTimeout = 30s;

// An error as the node's debug lines print it: its text, or <nil>.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The type's mnemonic in the codec's registry; none for a number it only writes generically.
std::optional<std::string> TypeMnemonic(uint16_t type) {
  // A number N without a name comes back as TYPE followed by N, which is exactly the text compared
  // below; type 1 comes back as "A" and passes.
  std::string text = dns::msg::TypeToString(type);
  if (text == "TYPE" + std::to_string(type)) return std::nullopt;
  return text;
}

}  // namespace

// Tells whether the exit node can be set only with the status of a running node. "auto:any" needs
// none and goes in with the first preferences; a value such as "gateway" has to be matched against
// the status, so watchBackendState applies it later.
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  return !(o.ExitNode.starts_with(kAutoPrefix) && o.ExitNode.size() > kAutoPrefix.size());
}

// Collects the preferences that can be set before the node runs. Each value travels with its Set
// flag, and only flagged fields are changed: accept-routes given as false sends RouteAll false
// with RouteAllSet true, while leaving it out keeps what the node has stored. With nothing to
// change the result is empty and applyPrefs skips the edit.
std::optional<ts::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o) {
  ts::MaskedPrefs p;
  bool any = false;
  if (o.AcceptRoutes) {
    p.RouteAll = *o.AcceptRoutes;
    p.RouteAllSet = true;
    any = true;
  }
  if (o.ExitNode.starts_with(kAutoPrefix) && o.ExitNode.size() > kAutoPrefix.size()) {
    // "auto:any" leaves "any".
    p.AutoExitNode = o.ExitNode.substr(kAutoPrefix.size());
    p.AutoExitNodeSet = true;
    any = true;
  }
  // With an exit node still to be looked up, its LAN preference goes with it, once it runs.
  if (o.ExitNodeAllowLANAccess && !tailscaleExitNodeNeedsStatus(o)) {
    p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
    p.ExitNodeAllowLANAccessSet = true;
    any = true;
  }
  if (!any) return std::nullopt;
  return p;
}

IP tailscaleDialLocalAddr(const IP& remote, const IP& v4, const IP& v6) {
  // An IPv4-mapped destination counts as IPv6: the stack sends it from the IPv6 address.
  return remote.Is6() ? v6 : v4;
}

std::string tailscaleIPNVersion(std::string_view libraryVersion, std::string_view engineVersion) {
  auto trimmed = libraryVersion;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  // For blank text the search gives npos, which min turns into the full length, so the view
  // becomes empty instead of being cut past its end. As an example, " a.b\n" with engine version
  // "c" gives "a.b-dravik-c".
  trimmed.remove_prefix(std::min(trimmed.size(), trimmed.find_first_not_of(kSpace)));
  const auto last = trimmed.find_last_not_of(kSpace);
  trimmed = last == std::string_view::npos ? std::string_view() : trimmed.substr(0, last + 1);
  return Sprintf("%s-%s-%s", trimmed, "dravik", engineVersion);
}

void initTailscaleLibrary(const ts::LibraryPtr& library) {
  // Each library gets its hook and its environment once, before its first node is made.
  static std::mutex mu;
  // Weak pointers, so that this list does not keep a library loaded after its last user is gone.
  static std::vector<std::weak_ptr<ts::Library>> done;
  std::lock_guard lock(mu);
  for (const auto& w : done) {
    if (w.lock() == library) return;
  }
  std::erase_if(done, [](const auto& w) { return w.expired(); });
  done.push_back(library);
  // The library keeps the hook, so a strong pointer captured in it would make the library own
  // itself and never be freed.
  std::weak_ptr<ts::Library> weak = library;
  library->AddHostinfoHook([weak](ts::Hostinfo& h) {
    if (auto lib = weak.lock()) h.IPNVersion = tailscaleIPNVersion(lib->Version(), ts::EngineVersion());
  });
  // A failure is only logged; the node is made all the same.
  if (auto r = library->Setenv("TS_NO_LOGS_NO_SUPPORT", "true"); !r)
    log::Warnln("[Tailscale] set TS_NO_LOGS_NO_SUPPORT failed: %v", r.error());
}

// The adapter's DNS client: the node's DNS through its local API.
class tailscaleDNSTransport final : public dns::dnsClient {
 public:
  // The adapter owns the resolver that holds this client, so the pointer back must be weak or
  // neither would be freed.
  tailscaleDNSTransport(std::string name, std::weak_ptr<Tailscale> tailscale)
      : name_(std::move(name)), tailscale_(std::move(tailscale)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  // Nothing to reset: the client has no connection of its own and hands each query to the adapter.
  void ResetConnection() override {}
  awaitable<Result<dns::Msg>> ExchangeContext(Context ctx, dns::Msg m) override {
    // The locked pointer stays in the coroutine frame and keeps the adapter alive until the reply
    // is there.
    auto t = tailscale_.lock();
    if (!t) co_return ErrTailscaleClosed;
    co_return co_await t->exchangeDNS(std::move(ctx), std::move(m));
  }

 private:
  std::string name_;
  std::weak_ptr<Tailscale> tailscale_;
};

// Live adapters' resolved state directories with the name that holds each. Two nodes of
// different names must never write one state; a reload builds the same name again before
// the old adapter closes, so a name may hold its directory more than once.
class Tailscale::StateDirClaim {
 public:
  // Counts one more holder of dir under this name, or fails if another name has it. On a reload,
  // proxy "a" goes from count 1 to 2 when its successor is built and back to 1 when the old
  // adapter closes, so the directory is not free for another name in between.
  static Result<std::unique_ptr<StateDirClaim>> Take(std::string dir, std::string name) {
    std::lock_guard lock(mu());
    auto& holders = table();
    auto it = holders.find(dir);
    if (it != holders.end() && it->second.name != name)
      return Errorf("tailscale state directory %s is used by proxy %q; give each tailscale proxy its own state-dir",
                    dir, it->second.name);
    auto& h = holders[dir];
    h.name = name;
    h.count++;
    // The constructor is private, which rules out make_unique. dir is moved only now, after the
    // map has used it as key.
    return std::unique_ptr<StateDirClaim>(new StateDirClaim(std::move(dir)));
  }
  // Gives back one hold; the entry goes with the last one, and then another name may take the
  // directory.
  ~StateDirClaim() {
    std::lock_guard lock(mu());
    auto& holders = table();
    auto it = holders.find(dir_);
    if (it != holders.end() && --it->second.count <= 0) holders.erase(it);
  }

 private:
  struct Holder {
    std::string name;
    int count = 0;
  };
  explicit StateDirClaim(std::string dir) : dir_(std::move(dir)) {}
  // The mutex and the table are function statics, so they exist on first use whatever the order of
  // static initialization.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, Holder>& table() {
    static std::map<std::string, Holder> t;
    return t;
  }
  std::string dir_;
};

Tailscale::Tailscale(Base base, TailscaleOption option) : BaseAdapter(std::move(base)), option_(std::move(option)) {
  // This context is the adapter's lifetime: start and the backend watch run under it, and waits
  // for the backend end with it.
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Covers an adapter dropped without Close. After a Close the unregister function is already empty,
// so it does not run twice.
Tailscale::~Tailscale() {
  if (cancel_) cancel_();
  if (unregisterDNSResolver_) unregisterDNSResolver_();
}

// Needs an adapter already owned by a shared_ptr, because of shared_from_this; that is why
// NewTailscale calls it and the constructor does not. The callbacks copy the name, so they can
// still log when the adapter is gone.
ts::ServerSettings Tailscale::nodeSettings(const std::string& stateDir) {
  std::weak_ptr<Tailscale> weak = std::static_pointer_cast<Tailscale>(shared_from_this());
  const std::string name = option_.Name;
  ts::ServerSettings s;
  s.Dir = stateDir;
  s.Hostname = option_.Hostname;
  s.AuthKey = option_.AuthKey;
  s.ControlURL = option_.ControlURL;
  s.Ephemeral = option_.Ephemeral;
  s.ExtraRootCAs = component::ca::GetCertPool();
  s.Dialer = [weak, name](Context ctx, std::string network, std::string address) -> awaitable<Result<ConnPtr>> {
    log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", name, network, address);
    // Stays the result if the adapter no longer exists. Otherwise self keeps the adapter alive
    // while the dial is awaited.
    Result<ConnPtr> c = ErrTailscaleClosed;
    if (auto self = weak.lock()) c = co_await self->base_.dialer->DialContext(ctx, network, address);
    log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %v", name, network, address, ErrorOf(c));
    co_return c;
  };
  s.PacketListener = [weak, name](Context ctx, std::string network,
                                  std::string address) -> awaitable<Result<PacketConnPtr>> {
    log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", name, network, address);
    Result<PacketConnPtr> pc = ErrTailscaleClosed;
    // The node's own UDP sockets take the same configured way out as its TCP connections.
    if (auto self = weak.lock()) pc = co_await self->base_.dialer->ListenPacket(ctx, network, address, AddrPort());
    log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %v", name, network, address,
                 ErrorOf(pc));
    co_return pc;
  };
  // Resolves with the resolver for proxy server hosts, not with dnsResolver_: that one asks this
  // node, which may still be starting and need the very name looked up here.
  s.Lookup = [name](Context ctx, std::string host) -> awaitable<Result<std::vector<IP>>> {
    log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", name, host);
    auto ips = co_await component::resolver::LookupIPWithResolver(ctx, host,
                                                                  component::resolver::ProxyServerHostResolver());
    std::vector<IP> found;
    if (ips) found = *ips;
    log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: %v, err: %v", name, host, found, ErrorOf(ips));
    co_return ips;
  };
  s.UserLogf = [name](std::string_view message) { log::Infoln("[Tailscale](%s) %s", name, message); };
  s.Logf = [name](std::string_view message) { log::Debugln("[Tailscale](%s) %s", name, message); };
  return s;
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

// The first outcome stands. With a named exit node the watch goes on after reporting success, and
// an error from a later Next must not turn a ready backend into a failed one. The result is stored
// before the waiters are woken, so they find it set.
void Tailscale::setBackendInitialized(Error err) {
  if (backendInitDone_) return;
  backendInitDone_ = true;
  backendInitErr_ = std::move(err);
  backendInitCh_.NotifyAll();
}

awaitable<Result<void>> Tailscale::waitBackendInitialized(Context ctx) {
  // Checked before the stored result, so a closed adapter fails even if its backend was ready
  // earlier.
  if (ctx_.Done()) co_return ctx_.Err();
  if (ctx.Done()) co_return ctx.Err();
  if (backendInitDone_) {
    if (backendInitErr_) co_return backendInitErr_;
    co_return Ok();
  }
  // One wait that ends with the caller's context or with the adapter's, whose error it takes.
  auto [wait, cancel] = WithCancelCause(ctx);
  auto reg = ctx_.AfterFunc([cancel = cancel, life = ctx_] { cancel(life.Err()); });
  // The flag decides, not the wake-up: a waiter goes back to waiting until an outcome is recorded.
  while (!backendInitDone_) {
    if (auto r = co_await backendInitCh_.Wait(wait); !r) {
      // Releases the derived context on this way out, as the call after the loop does on the
      // other.
      cancel(Error());
      co_return r.error();
    }
  }
  cancel(Error());
  if (backendInitErr_) co_return backendInitErr_;
  co_return Ok();
}

// Applies what can be set before the node runs. It runs within start, before the backend watch is
// spawned, and returns without touching the node when nothing is configured.
awaitable<Result<void>> Tailscale::applyPrefs(Context ctx) {
  auto prefs = buildTailscaleMaskedPrefs(option_);
  if (!prefs) co_return Ok();
  if (auto r = co_await server_->Start(); !r) co_return r.error();
  auto lc = server_->LocalClient();
  if (!lc) co_return lc.error();
  co_return co_await (*lc)->EditPrefs(std::move(ctx), std::move(*prefs));
}

awaitable<Result<void>> Tailscale::applyExitNodePrefs(Context parent) {
  auto [ctx, cancel] = WithTimeout(parent, kPrefsTimeout);
  // Cancels the timeout context on every co_return below.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  if (auto r = co_await server_->Start(); !r) co_return r.error();
  auto lc = server_->LocalClient();
  if (!lc) co_return lc.error();
  auto status = co_await (*lc)->GetStatus(ctx);
  if (!status) co_return status.error();
  ts::MaskedPrefs prefs;
  // Marks the field as changed; SetExitNodeIP then works out its value from the configured text
  // and the node's status.
  prefs.ExitNodeIPSet = true;
  if (option_.ExitNodeAllowLANAccess) {
    prefs.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLANAccess;
    prefs.ExitNodeAllowLANAccessSet = true;
  }
  if (auto r = library_->SetExitNodeIP(prefs, option_.ExitNode, *status); !r) co_return r.error();
  co_return co_await (*lc)->EditPrefs(ctx, std::move(prefs));
}

// The body that ensureStarted runs once. Each failure is stored in startErr_ for later callers and
// also passed to setBackendInitialized for waiters; success sets neither, since readiness is for
// watchBackendState to report.
awaitable<void> Tailscale::start() {
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  // Close came before the first use, so the node is not started at all.
  if (startNeverRuns_) {
    startErr_ = ErrTailscaleClosed;
    setBackendInitialized(startErr_);
    co_return;
  }
  if (auto r = co_await server_->Start(); !r) {
    startErr_ = r.error();
    setBackendInitialized(startErr_);
    co_return;
  }
  // Set before the check of ctx_, with no suspension in between. A Close during the start above
  // saw this flag unset and left the node alone, so stopping it falls to the branch below.
  serverStarted_ = true;
  if (ctx_.Done()) {
    // Closed while the node was starting: the close found nothing to stop yet.
    if (!serverClosed_) {
      // Shared with Close, so that the node is closed by one of the two and not by both.
      serverClosed_ = true;
      (void)server_->Close();
    }
    startErr_ = ErrTailscaleClosed;
    setBackendInitialized(startErr_);
    co_return;
  }
  // Derived from the adapter's context, not from a caller's: the start is shared, and one caller
  // giving up must not break it for the others.
  auto [ctx, cancel] = WithTimeout(ctx_, kPrefsTimeout);
  auto prefs = co_await applyPrefs(ctx);
  cancel();
  if (!prefs) {
    startErr_ = prefs.error();
    setBackendInitialized(startErr_);
    co_return;
  }
  // Comes last, so the preferences are in place before a reported state lets the waiting dials
  // through.
  Spawn(ctx_, watchBackendState(self));
}

// The gate for every use of the node. Callers share one run of start, and a failure kept in
// startErr_ is returned to later callers without another try. The caller's context limits only the
// wait for the backend.
awaitable<Result<void>> Tailscale::ensureStarted(Context ctx) {
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  // A named function: a converted temporary in the awaited call is destroyed twice by GCC 12.
  std::function<awaitable<void>()> run = [self]() -> awaitable<void> { co_await self->start(); };
  auto once = co_await startOnce_.Do(std::move(run));
  if (!once) co_return once.error();
  if (startErr_) co_return startErr_;
  co_return co_await waitBackendInitialized(std::move(ctx));
}

// Takes the adapter by value, which keeps it alive while the watch runs; cancelling ctx_ from
// Close ends a watch that would otherwise go on.
awaitable<void> Tailscale::watchBackendState(std::shared_ptr<Tailscale> self) {
  if (auto r = co_await self->server_->Start(); !r) {
    self->setBackendInitialized(r.error());
    co_return;
  }
  auto lc = self->server_->LocalClient();
  if (!lc) {
    self->setBackendInitialized(lc.error());
    co_return;
  }
  // Asks for the current state as the first message, so a state reached before the watch began is
  // not missed.
  auto watcher = co_await (*lc)->WatchIPNBus(self->ctx_, ts::kWatchInitialState);
  if (!watcher) {
    self->setBackendInitialized(watcher.error());
    co_return;
  }
  // Closes the watcher on each way out of the loop.
  struct CloseWatcher {
    ts::BusWatcherPtr w;
    ~CloseWatcher() { (void)w->Close(); }
  } closer{*watcher};
  const bool needsStatus = tailscaleExitNodeNeedsStatus(self->option_);
  for (;;) {
    auto n = co_await (*watcher)->Next();
    if (!n) {
      self->setBackendInitialized(n.error());
      co_return;
    }
    // Messages about other things carry no state, and NoState means the backend has not settled
    // yet.
    if (!n->State || *n->State == ts::kStateNoState) continue;
    // Any other state counts as initialized, not just running, so dials stop waiting here.
    self->setBackendInitialized(Error());
    if (!needsStatus) co_return;
    // A named exit node can be matched only once the node runs, so the loop goes on until then. If
    // setting it fails, that is logged and the adapter stays usable.
    if (*n->State == ts::kStateRunning) {
      if (auto r = co_await self->applyExitNodePrefs(self->ctx_); !r)
        log::Warnln("[Tailscale](%s) set exit node failed: %v", self->option_.Name, r.error());
      co_return;
    }
  }
}

awaitable<Result<constant::ConnPtr>> Tailscale::DialContext(Context ctx, MetadataPtr metadata) {
  // Keeps the adapter alive across the suspensions below.
  auto self = shared_from_this();
  if (auto r = co_await ensureStarted(ctx); !r) co_return r.error();
  auto stack = co_await server_->GetStack(ctx);
  if (!stack) co_return stack.error();
  // Read after the start, and copied into the dial function together with the stack.
  const auto [v4, v6] = server_->TailscaleIPs();
  auto dial = [stack = *stack, v4 = v4, v6 = v6](Context ctx, std::string, std::string address)
      -> awaitable<Result<ConnPtr>> {
    // The generic dialer has resolved the host through dnsResolver_ by now, so an address and port
    // are expected here; a name is an error.
    auto remote = AddrPort::Parse(address);
    if (!remote) co_return Errorf("ParseAddrPort(%q): not an IP address and port", address);
    co_return co_await stack->DialContextTCPWithBind(ctx, tailscaleDialLocalAddr(remote->Addr(), v4, v6), *remote);
  };
  auto opts = ToDialerOptions(base_.GetDialOptions());
  opts.push_back(component::dialer::WithResolver(dnsResolver_));
  opts.push_back(component::dialer::WithNetDialer(std::make_shared<component::dialer::NetDialerFunc>(dial)));
  auto c = co_await component::dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  if (!c) co_return c.error();
  // A success without a connection is turned into an error before it can be wrapped.
  if (!*c) co_return NewError("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

// Writes the address found into the metadata, where ListenPacketContext reads it to choose the
// address family. Without a host, DstIP is left as it came.
awaitable<Result<void>> Tailscale::ResolveUDP(Context ctx, MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Ok();
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), metadata->Host, base_.Prefer(), dnsResolver_);
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  metadata->DstIP = *ip;
  co_return Ok();
}

awaitable<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (auto r = co_await ensureStarted(ctx); !r) co_return r.error();
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  const auto [v4, v6] = server_->TailscaleIPs();
  const IP& dst = metadata->DstIP;
  // An unset destination falls to IPv4. An IPv4-mapped one is not Is4 and goes to IPv6, the same
  // choice tailscaleDialLocalAddr makes for TCP.
  const bool toV6 = dst.IsValid() && !dst.Is4();
  const IP local = toV6 ? v6 : v4;
  // Port 0 leaves the choice of port to the node. An IPv6 address needs brackets to keep its
  // colons apart from the port: ::1 becomes "[::1]:0".
  const std::string address = toV6 ? "[" + local.String() + "]:0" : local.String() + ":0";
  auto pc = co_await server_->ListenPacket("udp", address);
  if (!pc) co_return pc.error();
  if (!*pc) co_return NewError("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), std::move(self));
}

awaitable<Result<dns::Msg>> Tailscale::exchangeDNS(Context ctx, dns::Msg m) {
  auto self = shared_from_this();
  // Checked before ensureStarted, so an empty query does not start the node.
  if (m.question.empty()) co_return NewError("should have one question at least");
  if (auto r = co_await ensureStarted(ctx); !r) co_return r.error();
  const auto& q = m.question.front();
  auto mnemonic = TypeMnemonic(q.qtype);
  // The local API takes the type by name, so a type without one cannot be asked for.
  if (!mnemonic) co_return Errorf("unsupported query type: %d", q.qtype);
  if (auto r = co_await server_->Start(); !r) co_return r.error();
  auto lc = server_->LocalClient();
  if (!lc) co_return lc.error();
  auto raw = co_await (*lc)->QueryDNS(ctx, q.name, *mnemonic);
  if (!raw) co_return raw.error();
  auto reply = dns::msg::Unpack(*raw);
  if (!reply) co_return reply.error();
  // Only the name and type went to the node, so the raw reply cannot carry the caller's id; it is
  // put back here so the reply matches the query.
  reply->id = m.id;
  co_return std::move(*reply);
}

// Cancels first, which wakes whoever waits for the backend. Closed before any use, the adapter has
// no node to stop: startNeverRuns_ makes a later dial end in ErrTailscaleClosed. If the start is
// still under way, start itself closes the node once it sees the cancelled context.
Result<void> Tailscale::Close() {
  cancel_();
  // Emptied as it is called, so neither a second Close nor the destructor unregisters again.
  if (unregisterDNSResolver_) std::exchange(unregisterDNSResolver_, nullptr)();
  stateDir_.reset();
  if (!startOnce_.Done()) startNeverRuns_ = true;
  if (server_ && serverStarted_ && !serverClosed_) {
    serverClosed_ = true;
    return server_->Close();
  }
  return Ok();
}

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption o) {
  auto& home = constant::Path();
  // Without a state-dir the path is "tailscale", resolved by the home path object; two proxies of
  // different names that both leave it out therefore collide in the claim below.
  std::string stateDir = home.Resolve(o.StateDir.empty() ? std::string("tailscale") : o.StateDir);
  if (!home.IsSafePath(stateDir)) return home.ErrNotSafePath(stateDir);
  // Taken before the node is built, so a refused directory is left untouched. The claim is
  // released by its destructor if construction ends early.
  auto claim = Tailscale::StateDirClaim::Take(stateDir, o.Name);
  if (!claim) return claim.error();

  const auto& b = o.basic;
  Base base(o.Name, o.ControlURL.empty() ? std::string("tailscale") : o.ControlURL, AdapterType::Tailscale,
            b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface, b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  // Moves o away, and b refers into it, so neither is used from here on; the name is read from the
  // adapter's own option_.
  auto t = std::make_shared<Tailscale>(std::move(base), std::move(o));
  t->stateDir_ = std::move(*claim);

  t->library_ = ts::CurrentLibrary();
  initTailscaleLibrary(t->library_);
  // Builds the node but does not start it; that waits for the first use.
  t->server_ = t->library_->NewServer(t->nodeSettings(stateDir));

  auto transport = std::make_shared<tailscaleDNSTransport>(t->option_.Name, t);
  t->dnsResolver_ = dns::NewResolverWithClients({transport});
  // The returned function undoes the registration and is called by Close, or by the destructor if
  // there was no Close.
  t->unregisterDNSResolver_ = dns::RegisterTailscaleDnsClient(t->option_.Name, transport);
  return t;
}

}  // namespace engine::adapter::outbound
