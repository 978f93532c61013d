/*
 * Holds the tunnel's process-wide state and carries a TCP connection from arrival to relay.
 * Settings and tables are swapped as a whole, so a connection works from a stable snapshot while
 * an update goes on. A TCP connection has its metadata completed, may be sniffed, is matched to an
 * outbound, dialled with retries, and then passed with a tracker to the relay. Until that last
 * step the set-up frame owns the client stream and closes it on any early return.
 */
#include "core/engine/tunnel/tunnel.h"

#include <functional>
#include <mutex>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/context/context.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/rule_index.h"
#include "core/engine/tunnel/statistic/tracker.h"

namespace engine::tunnel {
namespace {

// Starts suspended, so connections are refused until OnInnerLoading or OnRunning is called.
std::atomic<int32_t> status{static_cast<int32_t>(TunnelStatus::Suspend)};
std::atomic<int32_t> mode{TunnelMode::Rule};
std::atomic<int32_t> find_process_mode{component::process::FindProcessMode::kStrict};

// Writers serialise on this lock; readers only load the published snapshot.
std::mutex tables_mu;
// Starts as empty tables, never null, so readers can use a loaded pointer without a check.
std::shared_ptr<const Tables> tables = std::make_shared<Tables>();

std::mutex hooks_mu;
// Held by shared pointer so that a caller in the middle of a lookup keeps its hook alive when
// another one is set.
std::shared_ptr<const internal::ResolveFn> resolve_hook;
std::vector<Error> stop_errors;
std::function<Result<component::process::ProcessOwner>(std::string, IP, uint16_t)> find_hook;

std::shared_ptr<SnifferDispatcher> sniffer;  // under tables_mu
// The run-time switch, separate from the dispatcher's own Enable; sniffing takes place only when
// both are on.
std::atomic<bool> sniffing{false};

// Copies the current tables, changes the copy and swaps it in, so readers hold either the old set
// or the new one, never a mix. The change runs with tables_mu held and must not publish, update
// the sniffer or set sniffing itself, as the lock isn't recursive.
void Publish(const std::function<void(Tables&)>& change) {
  std::lock_guard lock(tables_mu);
  auto next = std::make_shared<Tables>(*std::atomic_load(&tables));
  change(*next);
  std::atomic_store(&tables, std::shared_ptr<const Tables>(std::move(next)));
}

constexpr auto kPeekWait = std::chrono::milliseconds(200);

// A pair nobody uses any more (a peer gone without a FIN, a client that half-closed and a
// server that never answers) is closed instead of holding its descriptors for good.
std::atomic<SteadyClock::duration::rep> tcp_idle{
    std::chrono::duration_cast<SteadyClock::duration>(std::chrono::minutes(30)).count()};
std::atomic<SteadyClock::duration::rep> tcp_half_close{
    std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(60)).count()};

}  // namespace

namespace internal {
// Applies to relays started afterwards; a running relay keeps the limits it was started with.
void SetTCPRelayTimeouts(SteadyClock::duration idle, SteadyClock::duration half_close) {
  tcp_idle.store(idle.count());
  tcp_half_close.store(half_close.count());
}
}  // namespace internal

std::string_view ToString(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

std::string TunnelMode::String() const {
  switch (v_) {
    case Global:
      return "global";
    case Rule:
      return "rule";
    case Direct:
      return "direct";
    default:
      return "Unknown";
  }
}

// Ignores ASCII case, so "Global" and "GLOBAL" both work. On an unknown word the present mode is
// kept and an error returned.
Result<void> TunnelMode::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "global") v_ = Global;
  else if (lower == "rule") v_ = Rule;
  else if (lower == "direct") v_ = Direct;
  else return NewError("invalid mode");
  return {};
}

// Load once and use that snapshot for a whole decision: two calls may return different tables if
// an update falls between them.
std::shared_ptr<const Tables> CurrentTables() { return std::atomic_load(&tables); }

void UpdateProxies(std::shared_ptr<const ProxyTable> proxies,
                   std::shared_ptr<const adapter::provider::ProxyProviderMap> providers) {
  // Leaving out providers clears them; the earlier map is not carried over.
  if (!providers) providers = std::make_shared<adapter::provider::ProxyProviderMap>();
  Publish([&](Tables& t) {
    t.proxies = std::move(proxies);
    t.providers = std::move(providers);
  });
}

common::utils::Callback<adapter::provider::RuleProviderPtr>& RuleUpdateCallback() {
  // Allocated once and never freed, so it can still be used while other static objects are being
  // destroyed.
  static auto* cb = new common::utils::Callback<adapter::provider::RuleProviderPtr>();
  return *cb;
}

void UpdateRules(std::shared_ptr<const std::vector<RulePtr>> rules, rules::common::SubRuleTablePtr sub_rules,
                 std::shared_ptr<const adapter::provider::RuleProviderMap> rule_providers) {
  if (!rule_providers) rule_providers = std::make_shared<adapter::provider::RuleProviderMap>();
  // Built outside the writers' lock: a large list takes a while.
  auto index = internal::RuleIndex::Build(*rules);
  std::map<std::string, std::shared_ptr<const internal::RuleIndex>> sub_index;
  if (sub_rules) {
    for (const auto& [name, list] : *sub_rules) {
      // A list for which Build returns null gets no entry, so a missing name in sub_index means no
      // index, not a missing list.
      if (auto i = internal::RuleIndex::Build(list)) sub_index.emplace(name, std::move(i));
    }
  }
  // Lists and their indexes change in one step, because an index is only valid for the list it was
  // built from.
  Publish([&](Tables& t) {
    t.rules = std::move(rules);
    t.sub_rules = std::move(sub_rules);
    t.index = std::move(index);
    t.sub_index = std::move(sub_index);
    t.rule_providers = std::move(rule_providers);
  });
}

void SetMode(TunnelMode m) { mode.store(m.Raw()); }
TunnelMode Mode() { return TunnelMode::FromRaw(mode.load()); }
void SetFindProcessMode(component::process::FindProcessMode m) { find_process_mode.store(m.Raw()); }
component::process::FindProcessMode FindProcessMode() {
  return component::process::FindProcessMode::FromRaw(find_process_mode.load());
}
void OnSuspend() { status.store(static_cast<int32_t>(TunnelStatus::Suspend)); }
void OnInnerLoading() { status.store(static_cast<int32_t>(TunnelStatus::Inner)); }
void OnRunning() { status.store(static_cast<int32_t>(TunnelStatus::Running)); }
TunnelStatus Status() { return static_cast<TunnelStatus>(status.load()); }

void SetResolveHook(std::function<awaitable<Result<IP>>(std::string host)> hook) {
  std::lock_guard lock(hooks_mu);
  // An empty function becomes a null pointer, so callers need to test only the pointer.
  resolve_hook = hook ? std::make_shared<const internal::ResolveFn>(std::move(hook)) : nullptr;
}

void RegisterStopRetryError(Error err) {
  std::lock_guard lock(hooks_mu);
  stop_errors.push_back(std::move(err));
}

void SetFindProcessHook(std::function<Result<component::process::ProcessOwner>(std::string, IP, uint16_t)> hook) {
  std::lock_guard lock(hooks_mu);
  find_hook = std::move(hook);
}

namespace internal {
std::shared_ptr<const ResolveFn> ResolveHook() {
  std::lock_guard lock(hooks_mu);
  return resolve_hook;
}
Result<component::process::ProcessOwner> FindProcess(const std::string& network, const IP& ip, uint16_t port) {
  std::function<Result<component::process::ProcessOwner>(std::string, IP, uint16_t)> hook;
  {
    std::lock_guard lock(hooks_mu);
    // Copied under the lock and called outside it, so a slow lookup doesn't block other users of
    // the lock, and a hook may replace itself without deadlocking.
    hook = find_hook;
  }
  if (hook) return hook(network, ip, port);
  return component::process::FindProcessName(network, ip, port);
}
}  // namespace internal

bool ShouldStopRetry(const Error& err) {
  std::lock_guard lock(hooks_mu);
  for (const auto& e : stop_errors) {
    if (Is(err, e)) return true;
  }
  return false;
}

// Also resets the run-time switch to the new dispatcher's Enable, so an earlier SetSniffing(false)
// doesn't survive an update. A null dispatcher turns sniffing off.
void UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher) {
  std::lock_guard lock(tables_mu);
  sniffing.store(dispatcher && dispatcher->Enable());
  // Writers are already serialised by the lock, but ActiveSniffer reads without it, so the pointer
  // still has to be stored atomically.
  std::atomic_store(&sniffer, std::move(dispatcher));
}

void SetSniffing(bool on) {
  std::lock_guard lock(tables_mu);
  auto d = std::atomic_load(&sniffer);
  // Without an enabled dispatcher the request is dropped, not remembered for a later one.
  if (d && d->Enable()) sniffing.store(on);
}

bool IsSniffing() { return sniffing.load(); }

namespace internal {
std::shared_ptr<SnifferDispatcher> ActiveSniffer() {
  if (!sniffing.load()) return nullptr;
  auto d = std::atomic_load(&sniffer);
  // The flag and the pointer are read separately and an update may fall between them, so the
  // dispatcher is checked again.
  return d && d->Enable() ? d : nullptr;
}
}  // namespace internal

// While inner loading is on, only INNER connections pass; when suspended, nothing does.
bool IsHandle(constant::Type t) {
  switch (Status()) {
    case TunnelStatus::Running:
      return true;
    case TunnelStatus::Inner:
      return t == constant::Type::INNER;
    default:
      return false;
  }
}

void FixMetadata(constant::Metadata& m) {
  m.DstIP = m.DstIP.Unmap();
  if (auto ip = IP::Parse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

namespace {
bool NeedLookupIP(const constant::Metadata& m) {
  auto mapper = component::resolver::DefaultHostMapper();
  return mapper && mapper->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}
}  // namespace

// Fills in what the client left out. With only an address, the mapper is asked for the host; with
// a host, the hosts table may rename it. The one error is a fake address that has no record.
Result<void> PreHandleMetadata(constant::Metadata& m) {
  namespace res = component::resolver;
  if (NeedLookupIP(m)) {
    auto mapper = res::DefaultHostMapper();
    auto [host, found] = mapper->FindHostByIP(m.DstIP);
    if (found) {
      m.Host = host;
      m.DNSMode = constant::DNSMode::Mapping;
      if (mapper->IsFakeIP(m.DstIP)) {
        // A fake address stands only for its host and can't be dialled, so it is cleared and the
        // host alone identifies the destination.
        m.DstIP = IP();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else {
        auto [value, ok] = res::DefaultHosts().Search(host, false);
        if (ok && value) {
          // For a real address the hosts table wins over what the client asked for, either with
          // another address or, in the branch below, with another name.
          if (auto ip = value->RandIP()) m.DstIP = *ip;
        } else if (value && value->IsDomain) {
          m.Host = value->Domain;
        }
      }
    } else if (mapper->IsFakeIP(m.DstIP)) {
      return Errorf("fake DNS record %s missing", m.DstIP.String());
    }
  } else if (!m.Host.empty()) {
    auto [value, ok] = res::DefaultHosts().Search(m.Host, true);
    // Only renames are applied here. A host pinned to an address is handled just before dialling,
    // after the rules have seen the name.
    if (ok && value && value->IsDomain) m.Host = value->Domain;
  }
  return {};
}

namespace {
// Runs `f` when the set-up ends without handing the pair to a relay (after the stream's close).
struct EndOnExit {
  std::function<void()> f;
  ~EndOnExit() {
    if (f) f();
  }
};

// Routes, dials and hands the pair to a relay that runs without this frame; `ended` is
// called once the stream is closed, however the connection ends.
awaitable<void> ServeTCPConn(std::shared_ptr<engine::Conn> raw, MetadataPtr metadata, std::function<void()> ended) {
  // Declared first so that it is destroyed last: on an early return close_client closes the stream
  // before ended is called.
  EndOnExit end_on_exit{std::move(ended)};
  if (!IsHandle(metadata->Type)) {
    raw->Close();
    co_return;
  }
  auto conn_ctx = context::NewConnContext(std::move(raw), metadata);
  const auto& conn = conn_ctx->Buffered();
  struct CloseOnExit {
    std::shared_ptr<engine::Conn> c;
    ~CloseOnExit() {
      if (c) c->Close();
    }
  } close_client{conn};
  // The wait for early data is measured from here, so time spent on sniffing and routing counts
  // against it.
  const auto started = SteadyClock::now();

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: %s", metadata->GoString());
    co_return;
  }
  FixMetadata(*metadata);
  bool pre_failed = false;
  if (auto pre = PreHandleMetadata(*metadata); !pre) {
    log::Debugln("[Metadata PreHandle] error: %s", pre.error().Message());
    // Not final yet: a fake address without a record can still be served if the sniffer finds a
    // domain in the client's first bytes.
    pre_failed = true;
  }
  // Clears the mark before sniffing, so that Peeked() in the dial step tells only of peeks made
  // from here on.
  conn->ResetPeeked();
  if (auto d = internal::ActiveSniffer()) {
    if (co_await d->TCPSniff(conn, metadata)) pre_failed = false;
  }
  if (pre_failed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return;
  }

  auto resolved = co_await ResolveMetadata(metadata);
  if (!resolved) {
    log::Warnln("[Metadata] parse failed: %s", resolved.error().Message());
    co_return;
  }
  ProxyPtr proxy = resolved->proxy;
  RulePtr rule = resolved->rule;
  if (!proxy) {
    log::Warnln("[Metadata] parse failed: %s", "no outbound");
    co_return;
  }

  // A host the hosts table pins to an address is dialled by that address; the record shown in
  // logs and statistics keeps its host.
  MetadataPtr dial_metadata = metadata;
  if (!metadata->Host.empty()) {
    auto [value, ok] = component::resolver::DefaultHosts().Search(metadata->Host, false);
    if (ok && value) {
      // A fake address in the hosts answer is skipped, since nothing could be reached at it; the
      // host is then dialled as usual.
      if (auto ip = value->RandIP(); ip && !component::resolver::IsFakeIP(*ip)) {
        metadata->DstIP = *ip;
        metadata->DNSMode = constant::DNSMode::Hosts;
        dial_metadata = std::make_shared<constant::Metadata>(metadata->Pure());
      }
    }
  }

  // The deadline is created once, outside the retry loop, so the attempts share it instead of each
  // getting a new one.
  auto [dial_ctx, cancel] = WithTimeout(Context::Background(), internal::kDialTimeout);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  int64_t peek_len = 0;
  auto dialed = co_await RetryDial(
      dial_ctx,
      [&](Context ctx) -> awaitable<Result<constant::ConnPtr>> {
        auto c = co_await proxy->DialContext(ctx, dial_metadata);
        if (!c) co_return c.error();
        // An outbound that needs no handshake is ready as it is; the client's bytes stay buffered
        // for the relay and peek_len remains 0.
        if (!common::net::NeedHandshake(*c)) co_return c;
        // Early data: the outbound's handshake goes out with the client's first bytes, so wait
        // for them up to 200 ms from the connection's arrival and send what has arrived.
        Result<void> wrote;
        if (!conn->Peeked()) {
          // If routing took 150 ms, 50 ms of waiting are left; if it took 250 ms, the deadline has
          // already passed. The peek's result is ignored, as a client that waits for the server to
          // speak first sends nothing. The deadline must be lifted again, or it would cut off the
          // relay's reads.
          conn->SetReadDeadline(started + kPeekWait);
          co_await conn->Peek(1);
          conn->SetReadDeadline(kNoDeadline);
        }
        const size_t n = conn->Buffered();
        std::span<const uint8_t> head;
        if (n > 0) {
          auto p = co_await conn->Peek(n);
          if (p) head = *p;
        }
        // Written even when head is empty, because the write is what sends the handshake. The
        // bytes are only peeked so far and are discarded after success, so after a failed write
        // the next attempt can send the same ones.
        auto w = co_await (*c)->Write(head);
        if (!w) {
          (*c)->Close();
          // A failed write on a REJECT chain is returned as a connection, not an error, so it goes
          // on to be logged and tracked like a normal match.
          for (const auto& name : (*c)->Chains()) {
            if (name == "REJECT") co_return c;
          }
          co_return w.error();
        }
        // These bytes leave before the tracker exists, so they are passed to it as its starting
        // upload: a head of 300 bytes makes the record begin at 300.
        peek_len = static_cast<int64_t>(head.size());
        if (peek_len > 0) co_await conn->Discard(head.size());
        co_return c;
      },
      [&](const Error& err) { internal::LogMetadataErr(*metadata, rule, proxy, err); });
  if (!dialed) {
    // The inbound learns of the failure while the stream is still open; close_client closes it
    // when the frame ends.
    if (auto r = common::net::FindUpstream<common::net::HandshakeReporter>(conn)) r->HandshakeFailure(dialed.error());
    co_return;
  }

  internal::LogMetadata(*metadata, rule, **dialed);
  auto tracker = statistic::NewTCPTracker(*dialed, statistic::GlobalManager(), metadata, rule.get(), peek_len, 0,
                                          true);
  common::net::RelayOptions relay_opts;
  relay_opts.idle = SteadyClock::duration(tcp_idle.load());
  relay_opts.half_close = SteadyClock::duration(tcp_half_close.load());
  // The relay owns the pair from here and closes both; this frame (and its task) ends now, so
  // a quiet connection keeps none of the set-up's state.
  close_client.c = nullptr;
  // Taking f out of end_on_exit moves the duty to call ended from this frame to the relay. Left in
  // place, it would fire as the frame returns, while the relay is still running. The captured
  // tracker stays alive until the relay ends, and its Close removes it from the manager.
  common::net::StartRelay(conn, tracker, relay_opts, [tracker, ended = std::exchange(end_on_exit.f, nullptr)] {
    tracker->Close();
    if (ended) ended();
  });
}
}  // namespace

// Returns without waiting for the connection and gives no sign of its end; use HandleTCPConn where
// the caller has to know.
void StartTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata) {
  Spawn(ServeTCPConn(std::move(conn), std::move(metadata), nullptr));
}

awaitable<void> HandleTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata) {
  struct Ended {
    bool done = false;
    WaitQueue waiters;
  };
  // Shared with the callback because the relay may outlive this frame, which happens when the wait
  // below fails.
  auto ended = std::make_shared<Ended>();
  std::function<void()> on_end = [ended] {
    ended->done = true;
    ended->waiters.NotifyAll();
  };
  co_await ServeTCPConn(std::move(conn), std::move(metadata), on_end);
  // ServeTCPConn returns once the relay has started or the set-up has failed, so the end may
  // already have come. The flag is tested before each wait because a notification sent earlier
  // would have found no waiter.
  while (!ended->done) {
    auto r = co_await ended->waiters.Wait();
    if (!r) break;
  }
}

}  // namespace engine::tunnel
