/*
 * Opens outgoing TCP and UDP connections and listening sockets, with per-call options laid over
 * process-wide settings. DialContextWithOption turns the host into addresses: one goes straight to
 * dialContext, several go to dialAddresses, which races the families, races the addresses or tries
 * them in turn. dialContext settles interface, multipath and fast open on a StdDialer and returns
 * the awaitable of the step that follows. The tasks of a race share one Race, through which late
 * connections get closed. Listening starts with listenConfig, because it may change the address
 * that ListenAddr then parses.
 */
#include "core/engine/component/dialer/dialer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/component/dialer/socket.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/constant/features/features.h"
#include "core/engine/log/log.h"

namespace engine::component::dialer {

namespace sockopt = engine::common::sockopt;

// Returned for a network other than tcp, udp and their 4 and 6 forms, after the host has been
// looked up.
const Error ErrInvalidNetworkStack = NewError("invalided network stack");
const Error ErrNoIPAddress = NewError("no ip address");
const ContextKey<bool> kSendsAtOnceKey;
// WithoutTestMarks sets this mark and the next to false before a context goes to a foreign dialer
// or to the lookup of a host name.
const ContextKey<bool> kEndsWithContextKey;
const ContextKey<bool> kWritesAfterAnswersKey;

namespace {

// How long the preferred family may still win once the other has connected, counted in steps from
// the start of the race: an IPv6 connection ready at 100 ms waits for IPv4 until 300 ms.
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr auto kFastOpenTimeout = std::chrono::seconds(5);

std::atomic<bool> tcp_concurrent{false};
std::atomic<int32_t> global_mark{0};
// Guards global_iface and global_finder. Their getters return copies, so nobody holds a reference
// into them after the lock is released.
std::mutex globals_mu;
std::string global_iface;
InterfaceFinderPtr global_finder;
// Whether either is set, read without the lock on every dial.
std::atomic<bool> global_iface_set{false};
std::atomic<bool> global_finder_set{false};
std::once_flag mark_once;
std::atomic<int> mark_warnings{0};

// The counter is raised inside call_once, so it is 0 or 1 however many dials and listens carry a
// mark.
void printMarkWarn() {
  std::call_once(mark_once, [] {
    mark_warnings++;
    log::Warnln("Routing mark on socket is not supported on current platform");
  });
}

// substr stops at the end of s, so a text shorter than the prefix compares as unequal: "tc"
// against "tcp" is false.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The interface a socket towards `remote` goes out of: the option, the process-wide name,
// or the installed finder's answer.
std::string InterfaceFor(const option& opt, const std::optional<IP>& remote) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  if (global_iface_set.load()) {
    // The name may have been cleared between the flag's load and this locked read, hence the
    // second check; an empty name falls through to the finder.
    std::string name = GlobalInterfaceName();
    if (!name.empty()) return name;
  }
  if (!global_finder_set.load()) return {};
  // The finder decides by destination, so without a remote address there is no name and the socket
  // stays unbound.
  if (auto f = GlobalInterfaceFinder(); f && remote) return f->FindInterfaceName(*remote);
  return {};
}

// A bind step for the interface index; `remote` decides the tolerated IPv6 failure of a
// dual-stack UDP socket.
Control BindControl(int index, IP remote) {
  return [index, remote](const std::string& network, const std::string& address, int fd) -> Result<void> {
    if (!sockopt::BindApplies(address)) return Ok();
    Error e;
    if (auto r = sockopt::BindToInterfaceIndex(fd, index); !r) e = r.error();
    // One bind call stands for both families: its error is wrapped once as the IPv4 and once as
    // the IPv6 outcome, and BindDecision picks what counts. After a successful bind both are
    // empty.
    Error b4 = e ? Wrap(e, "bind4") : Error();
    Error b6 = e ? Wrap(e, "bind6") : Error();
    auto ap = AddrPort::Parse(address);
    // An address that does not parse is treated like an unspecified one.
    bool unset = !ap || ap->Addr().IsUnspecified();
    if (Error d = sockopt::BindDecision(network, unset, remote, b4, b6)) return d;
    return Ok();
  };
}

// The name is resolved now, so an unknown interface fails before a socket exists; the bind itself
// is queued as a control that runs on the descriptor later.
Result<void> bindIfaceToDialer(const std::string& name, StdDialer& d, IP destination) {
  auto i = iface::ResolveInterface(name);
  if (!i) return i.error();
  d.controls.push_back(BindControl((*i)->Index, destination));
  return Ok();
}

// Instead of binding to the interface's index, this gives the socket one of the interface's
// addresses as its source. A port already set in d.local is kept; otherwise port 0 leaves the
// choice to the system. For a destination that is not global unicast the dialer stays as it was.
Result<void> fallbackBindIfaceToDialer(const std::string& name, StdDialer& d, const std::string& network,
                                       IP destination) {
  if (!destination.Unmap().IsGlobalUnicast()) return Ok();
  uint16_t port = d.local ? d.local->Port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, destination, port);
  if (!local) return local.error();
  d.local = local->AddrPortValue();
  return Ok();
}

// A stream whose connect waits for the first write, so that write's bytes travel in the
// connection opening. The connect has 5 s from the dial.
// Opens with the first write, which rides on the SYN; the tunnel sees it as an early layer and
// writes the client's first bytes (or nothing, after its short wait) so that protocols where
// the server speaks first still connect.
class TFOConn final : public Conn, public common::buf::EarlyConn, public common::buf::ReadDeadlineAware {
 public:
  // The clock starts here and not at the first write: if that write comes after 2 s, 3 s are left
  // for the connect. The context descends from a fresh one, so it ends by this timeout or by
  // Close, not with the caller's context.
  TFOConn(std::shared_ptr<StdDialer> d, std::string network, std::string address)
      : d_(std::move(d)), network_(std::move(network)), address_(std::move(address)) {
    auto [ctx, cancel] = WithTimeout(Context(), kFastOpenTimeout);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TFOConn() override { cancel_(); }

  // The first call dials and counts its bytes as written when the dial succeeds; later calls go to
  // the connection. The bytes are copied because the dial owns its data. After a failed dial conn_
  // stays null, so another Write dials again within what remains of the 5 s.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrClosedPipe;
    if (conn_) co_return co_await conn_->Write(b);
    auto c = co_await d_->DialEarly(ctx_, network_, address_, std::vector<uint8_t>(b.begin(), b.end()));
    if (!c) co_return c.error();
    // Close may have run while the dial was suspended. It found no conn_ to close then, so the
    // fresh connection has to be closed here or it would stay open.
    if (closed_) {
      (void)(*c)->Close();
      co_return ErrClosedPipe;
    }
    conn_ = *c;
    // conn_ is set before the waiting readers are woken, since they check it on waking.
    dialed_.NotifyAll();
    co_return b.size();
  }
  // Waits until the first Write has connected. If the 5 s run out first the reader gets
  // ErrUnexpectedEOF, and after Close it gets ErrClosedPipe.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (!conn_) {
      if (closed_) co_return ErrClosedPipe;
      auto w = co_await dialed_.Wait(ctx_);
      // The wait can end with an error just as conn_ was set; in that case the loop ends and the
      // read goes on.
      if (!w && !conn_) co_return closed_ ? Error(ErrClosedPipe) : Error(ErrUnexpectedEOF);
    }
    if (closed_) co_return ErrClosedPipe;
    co_return co_await conn_->Read(b);
  }
  Result<void> Close() override {
    // Set before the cancel and the wake-up, so that a reader they resume reports ErrClosedPipe
    // and a Write still dialing drops its connection.
    closed_ = true;
    cancel_();
    dialed_.NotifyAll();
    if (conn_) return conn_->Close();
    return Ok();
  }
  NetAddr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : NetAddr("tcp", AddrPort()); }
  NetAddr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : NetAddr("tcp", AddrPort()); }
  // Before the connect a deadline is answered with Ok and not stored; NeedAdditionalReadDeadline
  // returns true during that time.
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_ ? conn_->SetReadDeadline(t) : Ok(); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_ ? conn_->SetWriteDeadline(t) : Ok(); }
  std::shared_ptr<Conn> Upstream() const override { return conn_; }
  // Until the connect, Upstream is null and the first write has to pass through this object,
  // because that write starts the dial. Neither direction may be bypassed earlier.
  bool ReaderReplaceable() const override { return conn_ != nullptr; }
  bool WriterReplaceable() const override { return conn_ != nullptr; }
  Result<void> CloseWrite() override { return conn_ ? conn_->CloseWrite() : Result<void>(ErrClosedPipe); }
  bool NeedHandshake() const override { return conn_ == nullptr; }
  bool NeedAdditionalReadDeadline() const override { return conn_ == nullptr; }

 private:
  std::shared_ptr<StdDialer> d_;
  std::string network_, address_;
  Context ctx_;
  CancelFunc cancel_;
  ConnPtr conn_;
  bool closed_ = false;
  WaitQueue dialed_;
};

// One address: IP4P, the socket dialer, keep-alive, multipath TCP, the interface, the mark
// and fast open.
// The port of a decimal text as AddrPort::Parse reads it back from JoinHostPort's form; none
// for anything else (leading zeros, signs, out of range), which then takes the text's road.
std::optional<uint16_t> PlainPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return std::nullopt;
  // Five digits at most keep this at 99999 or less, so it cannot overflow. "443" builds 4, 44,
  // 443; "70000" passes the loop and is refused by the range check after it.
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The context for a dial made for someone else: their connection may outlive ours and
// carry writes of theirs.
Context WithoutTestMarks(Context ctx) {
  for (const ContextKey<bool>* key : {&kEndsWithContextKey, &kWritesAfterAnswersKey}) {
    const bool* v = ctx.Value(*key);
    // A context without a true mark comes back as it was, with no extra layer.
    if (v && *v) ctx = WithValue(ctx, *key, false);
  }
  return ctx;
}

// A lookup's context: the lookup of an address's text dials nothing, any other may.
Context LookupContext(const Context& ctx, const std::string& host) {
  if (IP::Parse(host)) return ctx;
  return WithoutTestMarks(ctx);
}

// The single-address dial hands its outcome to one of these, so that the dial itself is no
// coroutine frame of its own: the socket's connect runs in the frame of the step it needs.
awaitable<Result<ConnPtr>> DialFailed(Error e) { co_return e; }
awaitable<Result<ConnPtr>> DialReady(ConnPtr c) { co_return c; }
// Parameters are taken by value so that the coroutine's frame owns them: dialContext has returned,
// and its locals are gone, by the time the dial runs.
awaitable<Result<ConnPtr>> DialThrough(NetDialerPtr through, Context ctx, std::string network, std::string address) {
  co_return co_await through->DialContext(std::move(ctx), std::move(network), std::move(address));
}
// The dialer lives in this frame because its member coroutine works through `this` until the
// connect ends.
awaitable<Result<ConnPtr>> DialStd(StdDialer d, Context ctx, std::string network, std::string address) {
  co_return co_await d.DialContext(std::move(ctx), std::move(network), std::move(address));
}

// Not a coroutine: it returns the awaitable of the step that dials, which owns copies of what
// it needs, so the arguments are taken by reference.
awaitable<Result<ConnPtr>> dialContext(const Context& ctx, const std::string& network, const IP& ip,
                                       const std::string& port, const option& opt) {
  // Both the address and the port may differ from the ones passed in, so everything below uses dst
  // and dst_port.
  auto [dst, dst_port] = resolver::LookupIP4P(ip, port);
  StdDialer d;
  if (opt.netDialer) {
    auto s = std::dynamic_pointer_cast<StdDialer>(opt.netDialer);
    // A foreign dialer gets the network and the address text and nothing else: interface, mark,
    // multipath and fast open from the options are not applied to it. A StdDialer is copied
    // instead and goes on through the steps below, so the shared original stays unchanged.
    if (!s) return DialThrough(opt.netDialer, WithoutTestMarks(ctx), network, JoinHostPort(dst.String(), dst_port));
    d = *s;
  }
  keepalive::SetNetDialer(d.keep_alive);
  d.mptcp = opt.mpTcp;
  std::string name = InterfaceFor(opt, dst);
  if (!name.empty()) {
    auto r = opt.fallbackBind ? fallbackBindIfaceToDialer(name, d, network, dst) : bindIfaceToDialer(name, d, dst);
    if (!r) return DialFailed(r.error());
  }
  // The option's mark wins over the process-wide one, and 0 stands for unset in both. A nonzero
  // mark leads to the warning and the dial goes on.
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark();
  if (mark != 0) printMarkWarn();
  if (opt.tfo && !FastOpenUnsupported() && StartsWith(network, "tcp")) {
    // Nothing has been connected at this point. The caller gets a connection at once, and an
    // unreachable peer shows up as an error of the first Write; in a race of addresses such a
    // result counts as a success.
    return DialReady(ConnPtr(std::make_shared<TFOConn>(std::make_shared<StdDialer>(std::move(d)), network,
                                                       JoinHostPort(dst.String(), dst_port))));
  }
  // A stream to an address we hold as an IP and port goes to the socket without the round
  // trip through its text.
  if (auto p = PlainPort(dst_port); p && !StartsWith(network, "udp"))
    return internal::ConnectStream(ctx, std::move(d), network, AddrPort(dst, *p), {});
  // Left for this road are UDP and ports that PlainPort refuses.
  return DialStd(std::move(d), ctx, network, JoinHostPort(dst.String(), dst_port));
}

// Adapts dialContext to the DialFn form. It reads ips.front(), so the list must not be empty; the
// parallel and serial dials check that and hand over lists of one.
internal::DialFn SingleDial() {
  return [](Context ctx, std::vector<IP> ips, std::string network, std::string port, option opt) {
    return dialContext(ctx, network, ips.front(), port, opt);
  };
}

struct DialResult {
  Result<ConnPtr> conn = Error();
  // In a race of two families, prefer 4 makes only the IPv4 task primary, prefer 6 only the IPv6
  // task, and 0 both. A primary success ends the race at once.
  bool primary = false;
};

// What the dialing tasks and their caller share: once `returned` is set, a task closes the
// connection it got instead of handing it over.
struct Race {
  // n must be the number of tasks spawned. Each sends at most one result, so a channel of n has
  // room for all of them, and the count reaches 0 exactly when the last task ends.
  explicit Race(size_t n) : ch(n), running(n) {}
  // This flag and the running count are plain values without a lock, so the tasks and their caller
  // must not run at the same time on different threads.
  bool returned = false;
  Channel<DialResult> ch;
  size_t running;

  // The flag goes up before the queue is drained, and there is no suspension in between, so a
  // result is either closed here or closed by its own task. The winner must already have been
  // taken out of the channel.
  void Finish() {
    returned = true;
    while (auto left = ch.TryReceive()) {
      if (left->conn) (void)(*left->conn)->Close();
    }
  }
};

// Losers are not cancelled when the race is decided: each runs its dial to the end and then closes
// what it got. The shared pointer keeps the Race alive for them after the caller has returned.
awaitable<void> RaceTask(std::shared_ptr<Race> race, internal::DialFn dial, Context ctx, std::vector<IP> ips,
                         std::string network, std::string port, option opt, bool primary) {
  auto r = co_await dial(ctx, std::move(ips), std::move(network), std::move(port), std::move(opt));
  if (race->returned) {
    if (r) (void)(*r)->Close();
  } else {
    race->ch.TrySend(DialResult{std::move(r), primary});
  }
  // The last task closes the channel, which tells the receiver that no further result will come.
  if (--race->running == 0) race->ch.Close();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

option applyOptions(const std::vector<Option>& options) {
  // Options run in list order, so a later one overrides an earlier one for the same field; null
  // entries are skipped.
  option o;
  for (const auto& f : options)
    if (f) f(o);
  return o;
}

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool on) {
  return [on](option& o) { o.fallbackBind = on; };
}
// Takes effect in listenConfig; the dial path does not read it.
Option WithAddrReuse(bool on) {
  return [on](option& o) { o.addrReuse = on; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
// Only a preference: the other family is still dialed and wins if this one fails or is too slow.
// WithOnlySingleStack excludes a family.
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
// DialContextWithOption rewrites the network from this, for example tcp to tcp4.
Option WithOnlySingleStack(bool ipv4) {
  return [ipv4](option& o) { o.network = ipv4 ? 4 : 6; };
}
Option WithTFO(bool on) {
  return [on](option& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](option& o) { o.mpTcp = on; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
// Replaces the whole set, so options placed before it in the list are lost and those after it
// still apply.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option& o) {
    for (const auto& f : options)
      if (f) f(o);
  };
}

// ---------------------------------------------------------------------------------------------
// Process-wide settings

void SetTcpConcurrent(bool on) { tcp_concurrent.store(on); }
bool GetTcpConcurrent() { return tcp_concurrent.load(); }

void SetGlobalInterfaceName(std::string name) {
  std::lock_guard lock(globals_mu);
  global_iface = std::move(name);
  // Updated under the same lock as the name, so the flag matches it; an empty name switches the
  // setting off.
  global_iface_set.store(!global_iface.empty());
}
std::string GlobalInterfaceName() {
  std::lock_guard lock(globals_mu);
  return global_iface;
}
void SetGlobalRoutingMark(int32_t mark) { global_mark.store(mark); }
int32_t GlobalRoutingMark() { return global_mark.load(); }
// The exchange writes the value it found into old_mark, which is a local copy, so the caller
// learns only whether the swap took place.
bool CompareAndSwapGlobalRoutingMark(int32_t old_mark, int32_t new_mark) {
  return global_mark.compare_exchange_strong(old_mark, new_mark);
}
InterfaceFinderPtr GlobalInterfaceFinder() {
  std::lock_guard lock(globals_mu);
  return global_finder;
}
// Compares by pointer identity, so a caller can replace or remove a finder only if it names the
// one installed. A null old_finder succeeds only while none is set, and a null new_finder clears
// the flag.
bool CompareAndSwapGlobalInterfaceFinder(const InterfaceFinderPtr& old_finder, InterfaceFinderPtr new_finder) {
  std::lock_guard lock(globals_mu);
  if (global_finder != old_finder) return false;
  global_finder = std::move(new_finder);
  global_finder_set.store(global_finder != nullptr);
  return true;
}

// Worked out once per process and then remembered. A major version of 0 skips the version test; 10
// with build 10586 is below 14393 and gives true without a probe. Otherwise the probe decides.
bool FastOpenUnsupported() {
  static const bool unsupported = [] {
    uint32_t major = constant::features::WindowsMajorVersion();
    if (major != 0 && (major < 10 || (major == 10 && constant::features::WindowsBuildNumber() < 14393))) return true;
    return !internal::ProbeFastOpen();
  }();
  return unsupported;
}

// ---------------------------------------------------------------------------------------------
// Dialing

awaitable<Result<ConnPtr>> StdDialer::DialContext(Context ctx, std::string network, std::string address) {
  // The address must already be an IP and port; host names are resolved earlier, in
  // DialContextWithOption.
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Errorf("dial %s %s: address is not an IP address and port", network, address);
  if (!StartsWith(network, "udp")) co_return co_await internal::ConnectStream(ctx, *this, network, *ap, {});
  bool v4 = ap->Addr().Is4();
  SocketOptions so;
  std::string sock_net = v4 ? "udp4" : "udp6";
  std::vector<Control> controls = this->controls;
  so.control = [controls, sock_net, address](int fd, int) -> Result<void> {
    for (const auto& c : controls)
      if (auto r = c(sock_net, address, fd); !r) return r;
    return Ok();
  };
  AddrPort local = this->local ? *this->local : AddrPort(v4 ? IP::IPv4Unspecified() : IP::IPv6Unspecified(), 0);
  auto udp = ListenUDP(local, so);
  if (!udp) co_return Errorf("dial %s %s: %w", network, address, udp.error());
  sockaddr_storage ss;
  unsigned len = ap->ToSockaddr(&ss);
  // Connecting a UDP socket sends nothing: it fixes the peer, and the kernel then drops datagrams
  // from other senders.
  if (::connect((*udp)->NativeHandle(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is captured before Close, which could overwrite it.
    auto e = SysError("connect", std::error_code(errno, std::generic_category()));
    (void)(*udp)->Close();
    co_return Errorf("dial %s %s: %w", network, address, e);
  }
  // The socket connected to one peer, read and written as a stream.
  co_return common::net::NewBindPacketConn(*udp, NetAddr("udp", *ap));
}

awaitable<Result<ConnPtr>> StdDialer::DialEarly(Context ctx, std::string network, std::string address,
                                                std::vector<uint8_t> early) {
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Errorf("dial %s %s: address is not an IP address and port", network, address);
  // fast_open is changed on a copy, so a further DialEarly on the same dialer decides from its own
  // bytes.
  StdDialer copy = *this;
  // With nothing to send a fast-open socket would never send its SYN: connect plainly.
  copy.fast_open = !early.empty();
  co_return co_await internal::ConnectStream(ctx, std::move(copy), network, *ap, early);
}

namespace internal {

int MarkWarnings() { return mark_warnings.load(); }

// Races the two families, each with its whole address list handed to `dial`. A success of a
// primary family returns at once; one of the other family is held until the next tick or until the
// primary has failed.
awaitable<Result<ConnPtr>> dualStackDialContext(Context ctx, DialFn dial, std::string network, std::vector<IP> ips,
                                                std::string port, option opt) {
  std::vector<IP> v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return ErrNoIPAddress;
  if (v4.empty()) co_return co_await dial(ctx, v6, network, port, opt);
  if (v6.empty()) co_return co_await dial(ctx, v4, network, port, opt);

  auto race = std::make_shared<Race>(2);
  Spawn(RaceTask(race, dial, ctx, v4, network, port, opt, opt.prefer != 6));
  Spawn(RaceTask(race, dial, ctx, v6, network, port, opt, opt.prefer != 4));
  ConnPtr held;
  std::deque<Error> errs;
  SteadyTime tick = SteadyClock::now() + kFallbackDelay;
  for (;;) {
    // This deadline is just the tick. The end of the caller's context arrives through the tasks,
    // whose dials were given ctx.
    auto [tctx, tcancel] = WithDeadline(Context(), tick);
    auto item = co_await race->ch.Receive(tctx);
    tcancel();
    if (!item) {
      // No item means either that the tick passed or that both tasks have ended and the queue is
      // empty; only the second ends the loop.
      if (race->ch.Closed() && race->ch.Size() == 0) break;
      // The tick: a held connection of the other family wins now.
      if (held) {
        race->Finish();
        co_return held;
      }
      // Nothing is held yet, so the next step begins. With prefer 4 and IPv6 connecting at 350 ms,
      // the ticks fall at 300 and 600 ms, and IPv4 has until 600 ms to win.
      tick += kFallbackDelay;
      continue;
    }
    if (item->conn) {
      if (item->primary) {
        race->Finish();
        // The held connection has left the channel, so Finish does not reach it and it has to be
        // closed separately.
        if (held) (void)held->Close();
        co_return *item->conn;
      }
      // At most one connection is ever held: there are two tasks and at least one of them is
      // primary.
      held = *item->conn;
      continue;
    }
    Error e = Errorf("connect failed: %w", item->conn.error());
    // The primary family's error leads the joined text whichever failed first.
    if (item->primary)
      errs.push_front(e);
    else
      errs.push_back(e);
  }
  race->Finish();
  // Reached once both tasks have ended. If IPv6 is held at 50 ms and the preferred IPv4 fails at
  // 80 ms, IPv6 is returned then, without waiting for the tick at 300 ms.
  if (held) co_return held;
  co_return Join(std::vector<Error>(errs.begin(), errs.end()));
}

// Dials every address at the same time and returns the first success. If none succeeds, the errors
// are joined in the order in which they came in. A single address is dialed directly and its error
// stays unjoined.
awaitable<Result<ConnPtr>> parallelDialContext(Context ctx, std::string network, std::vector<IP> ips,
                                               std::string port, option opt, DialFn single) {
  if (!single) single = SingleDial();
  if (ips.empty()) co_return ErrNoIPAddress;
  if (ips.size() == 1) co_return co_await single(ctx, std::move(ips), network, port, opt);
  auto race = std::make_shared<Race>(ips.size());
  for (const auto& ip : ips) Spawn(RaceTask(race, single, ctx, std::vector<IP>(1, ip), network, port, opt, true));
  std::vector<Error> errs;
  for (;;) {
    // Needs no deadline of its own: the last task closes the channel, and the receive then ends
    // the loop.
    auto item = co_await race->ch.Receive();
    if (!item) break;
    if (item->conn) {
      race->Finish();
      co_return *item->conn;
    }
    errs.push_back(item->conn.error());
  }
  race->Finish();
  co_return Join(std::move(errs));
}

// Tries the addresses in list order, each only after the one before has failed. They share one
// context, so time spent on an early address is missing for later ones. Errors are reported only
// if every address fails.
awaitable<Result<ConnPtr>> serialDialContext(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                             option opt, DialFn single) {
  if (!single) single = SingleDial();
  if (ips.empty()) co_return ErrNoIPAddress;
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    std::vector<IP> one(1, ip);
    auto r = co_await single(ctx, std::move(one), network, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Join(std::move(errs));
}

}  // namespace internal

namespace {

// Several addresses, or a network the dual-stack rules do not cover: the strategies, in a
// frame of their own so that a dial of one address does not carry theirs.
awaitable<Result<ConnPtr>> dialAddresses(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                         option opt) {
  bool concurrent = GetTcpConcurrent();
  // These two adapters exist for the argument order: a DialFn takes the addresses before the
  // network, the strategies take the network first.
  internal::DialFn parallel = [](Context c, std::vector<IP> i, std::string n, std::string p, option o) {
    return internal::parallelDialContext(std::move(c), std::move(n), std::move(i), std::move(p), std::move(o));
  };
  internal::DialFn serial = [](Context c, std::vector<IP> i, std::string n, std::string p, option o) {
    return internal::serialDialContext(std::move(c), std::move(n), std::move(i), std::move(p), std::move(o));
  };
  // With both families allowed, concurrency without a preference puts all addresses into one race.
  // With a preference the families race and each races its own addresses. Without concurrency the
  // families still race, but each tries its addresses in turn.
  if (network == "tcp" || network == "udp") {
    if (concurrent && opt.prefer != 0)
      co_return co_await internal::dualStackDialContext(ctx, parallel, network, ips, port, opt);
    if (concurrent) co_return co_await internal::parallelDialContext(ctx, network, ips, port, opt);
    co_return co_await internal::dualStackDialContext(ctx, serial, network, ips, port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await internal::parallelDialContext(ctx, network, ips, port, opt);
    co_return co_await internal::serialDialContext(ctx, network, ips, port, opt);
  }
  co_return ErrInvalidNetworkStack;
}

using LookupFn = awaitable<Result<std::vector<IP>>> (*)(Context, std::string, resolver::ResolverPtr);

}  // namespace

awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  return DialContextWithOption(std::move(ctx), std::move(network), std::move(address), applyOptions(options));
}

// The frame of a dial stays small (one lookup, one single-address dial, one hand-over to the
// strategies), so the loop's frame recycler keeps it.
awaitable<Result<ConnPtr>> DialContextWithOption(Context ctx, std::string network, std::string address, option opt) {
  // The option overrides a family already in the name: with 4, tcp6 becomes tcp4. A network
  // without "tcp" in it becomes a udp one.
  if (opt.network == 4 || opt.network == 6)
    network = Sprintf("%s%d", network.find("tcp") != std::string::npos ? "tcp" : "udp", opt.network);
  // The host's addresses (resolved here rather than in a helper: one coroutine frame less
  // on every dial).
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  LookupFn lookup = resolver::LookupIPWithResolver;
  int family = 0;
  // Compared as views: against a literal that is a length check before any byte.
  const std::string_view net = network;
  if (net == "tcp4" || net == "udp4") {
    lookup = resolver::LookupIPv4WithResolver;
    family = 4;
  } else if (net == "tcp6" || net == "udp6") {
    lookup = resolver::LookupIPv6WithResolver;
    family = 6;
  }
  auto res = opt.resolver ? opt.resolver : resolver::ProxyServerHostResolver();
  // The text of an address is answered here, without the lookup's frames or a list.
  std::vector<IP> ips;
  std::optional<IP> one;
  // Two layers: nothing at all when the host is not the text of an address, otherwise either the
  // address or the reason it was refused.
  if (auto literal = resolver::LookupLiteral(hp->first, family, res)) {
    if (!*literal) co_return Errorf("dns resolve failed: %w", literal->error());
    one = **literal;
  } else {
    Result<std::vector<IP>> looked = co_await lookup(LookupContext(ctx, hp->first), hp->first, res);
    if (!looked) co_return Errorf("dns resolve failed: %w", looked.error());
    ips = std::move(*looked);
    // Mapped addresses become plain IPv4 here, so the single-address dial and the strategies see
    // the real family.
    for (auto& ip : ips) ip = ip.Unmap();
    if (ips.size() == 1) one = ips.front();
  }
  const bool concurrent = GetTcpConcurrent();
  // net is a view into network, so it must be read before network is moved into dialAddresses
  // below.
  const bool stack = net == "tcp" || net == "udp" || net == "tcp4" || net == "tcp6" || net == "udp4" || net == "udp6";
  if (stack && one) {
    // One address: every strategy dials it alone; the serial ones join its error.
    auto r = co_await dialContext(ctx, network, *one, hp->second, opt);
    // Keeps the error in the joined form that serialDialContext gives; with concurrency on,
    // parallelDialContext returns a lone address's error as it is, and so does this.
    if (!r && !concurrent) {
      std::vector<Error> errs(1, r.error());
      co_return Join(std::move(errs));
    }
    co_return r;
  }
  // A literal gets here only with a network outside the six names, which dialAddresses then
  // refuses. A lookup without addresses leaves the list empty and ends in ErrNoIPAddress for a
  // known network.
  if (ips.empty() && one) ips.push_back(*one);
  co_return co_await dialAddresses(std::move(ctx), std::move(network), std::move(ips), std::move(hp->second),
                                   std::move(opt));
}

// ---------------------------------------------------------------------------------------------
// Listening

namespace {

// The controls to run on the new socket and the address to listen on, which a fallback bind may
// have replaced.
struct ListenPlan {
  std::vector<Control> controls;
  std::string address;
};

Result<ListenPlan> listenConfig(const std::string& network, std::string address, std::optional<IP> remote,
                                const option& opt) {
  ListenPlan plan;
  plan.address = std::move(address);
  if (opt.addrReuse) {
    plan.controls.push_back([](const std::string&, const std::string&, int fd) {
      return sockopt::RawConnReuseaddr(sockopt::RawConnOf(fd));
    });
  }
  std::optional<IP> unmapped;
  if (remote && remote->IsValid()) unmapped = remote->Unmap();
  std::string name = InterfaceFor(opt, unmapped);
  std::string host = plan.address;
  // An address that does not split into host and port is tested as a whole.
  if (auto hp = SplitHostPort(plan.address)) host = hp->first;
  auto listen_ip = IP::Parse(host);
  if ((unmapped && unmapped->IsLoopback()) || (listen_ip && listen_ip->IsLoopback())) name.clear();
  if (!name.empty()) {
    if (opt.fallbackBind) {
      uint16_t port = 0;
      if (auto hp = SplitHostPort(plan.address)) port = static_cast<uint16_t>(std::atoi(hp->second.c_str()));
      auto local = LookupLocalAddrFromIfaceName(name, network, std::nullopt, port);
      if (!local) return local.error();
      plan.address = local->String();
    } else {
      auto i = iface::ResolveInterface(name);
      if (!i) return i.error();
      plan.controls.push_back(BindControl((*i)->Index, unmapped.value_or(IP())));
    }
  }
  int32_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark();
  if (mark != 0) printMarkWarn();
  return plan;
}

// An empty address means any host and port 0, and so does an empty port after the colon. The host
// must be an IP; nothing is looked up.
Result<AddrPort> ListenAddr(const std::string& network, const std::string& address) {
  std::string host, port = "0";
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    host = hp->first;
    port = hp->second.empty() ? "0" : hp->second;
  }
  int p = std::atoi(port.c_str());
  if (p < 0 || p > 65535) return Errorf("address %s: invalid port", address);
  if (host.empty()) {
    if (network.ends_with("4")) return AddrPort(IP::IPv4Unspecified(), static_cast<uint16_t>(p));
    if (network.ends_with("6")) return AddrPort(IP::IPv6Unspecified(), static_cast<uint16_t>(p));
    return AddrPort(IP(), static_cast<uint16_t>(p));
  }
  auto ip = IP::Parse(host);
  if (!ip) return Errorf("listen %s %s: address is not an IP address", network, address);
  return AddrPort(*ip, static_cast<uint16_t>(p));
}

// Builds the callback for the new socket, owning its copies because it runs later. The controls
// see the socket's real family, such as udp4 for AF_INET, and the first failure stops the rest.
std::function<Result<void>(int, int)> RunControls(std::vector<Control> controls, std::string proto, std::string address) {
  return [controls = std::move(controls), proto = std::move(proto), address = std::move(address)](int fd, int family) -> Result<void> {
    std::string net = proto + (family == AF_INET ? "4" : "6");
    for (const auto& c : controls)
      if (auto r = c(net, address, fd); !r) return r;
    return Ok();
  };
}

}  // namespace

awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string network, std::string address, AddrPort rAddrPort,
                                              std::vector<Option> options) {
  option opt = applyOptions(options);
  std::optional<IP> remote;
  // The remote only steers the choice of interface and the loopback test; the socket is not
  // connected to it. An invalid one counts as absent.
  if (rAddrPort.IsValid()) remote = rAddrPort.Addr();
  auto plan = listenConfig(network, address, remote, opt);
  if (!plan) co_return plan.error();
  auto local = ListenAddr(network, plan->address);
  if (!local) co_return local.error();
  SocketOptions so;
  so.control = RunControls(plan->controls, "udp", plan->address);
  auto udp = ListenUDP(*local, so);
  if (!udp) co_return udp.error();
  co_return PacketConnPtr(*udp);
}

awaitable<Result<std::shared_ptr<TCPListener>>> Listen(Context, std::string network, std::string address,
                                                       std::vector<Option> options) {
  option opt = applyOptions(options);
  // With no remote the finder is not asked, so a listener is bound only by its option or the
  // process-wide name.
  auto plan = listenConfig(network, address, std::nullopt, opt);
  if (!plan) co_return plan.error();
  auto local = ListenAddr(network, plan->address);
  if (!local) co_return local.error();
  SocketOptions so;
  so.control = RunControls(plan->controls, "tcp", plan->address);
  auto l = ListenTCP(*local, so);
  if (!l) co_return l.error();
  co_return std::shared_ptr<TCPListener>(std::move(*l));
}

// The family comes from the network's suffix, then from the destination, and is IPv4 when neither
// tells. For "tcp" towards 2001:db8::1 an IPv6 address is picked; a mapped IPv4 destination is
// unmapped first and gets an IPv4 one.
Result<NetAddr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                             std::optional<IP> destination, uint16_t port) {
  auto i = iface::ResolveInterface(name);
  if (!i) return i.error();
  if (destination) destination = destination->Unmap();
  Result<Prefix> p = Error();
  if (network == "tcp4" || network == "udp4") {
    p = (*i)->PickIPv4Addr(destination);
  } else if (network == "tcp6" || network == "udp6") {
    p = (*i)->PickIPv6Addr(destination);
  } else if (destination && !destination->Is4()) {
    p = (*i)->PickIPv6Addr(destination);
  } else {
    p = (*i)->PickIPv4Addr(destination);
  }
  if (!p) return p.error();
  if (StartsWith(network, "tcp")) return NetAddr("tcp", AddrPort(p->Addr(), port));
  if (StartsWith(network, "udp")) return NetAddr("udp", AddrPort(p->Addr(), port));
  // An address was found, but the network is neither tcp nor udp, so there is no form to return it
  // in.
  return iface::ErrAddrNotFound;
}

// Picks the interface once, from the process-wide name or the finder, since the options are empty.
// A failure to resolve it cannot be returned here, so it is stored and comes out each time the
// control runs. With no interface the control does nothing and succeeds.
Control ICMPControl(IP destination) {
  option none;
  std::string name = InterfaceFor(none, destination);
  Error err;
  // Serves only to collect the bind step that bindIfaceToDialer appends; it dials nothing.
  StdDialer scratch;
  if (!name.empty()) {
    if (auto r = bindIfaceToDialer(name, scratch, destination); !r) err = r.error();
  }
  if (GlobalRoutingMark() != 0) printMarkWarn();
  return [err, controls = scratch.controls](const std::string& network, const std::string& address,
                                            int fd) -> Result<void> {
    if (err) return err;
    for (const auto& c : controls)
      if (auto r = c(network, address, fd); !r) return r;
    return Ok();
  };
}

// ---------------------------------------------------------------------------------------------
// Dialer

awaitable<Result<ConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) {
  // Opt goes in as one finished set, copied for this call, so the dial does not change it.
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

awaitable<Result<PacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                      AddrPort rAddrPort) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort, {WithOption(Opt)});
}

std::shared_ptr<Dialer> NewDialer(std::vector<Option> options) {
  auto d = std::make_shared<Dialer>();
  // The options are applied once, here; later dials and listens start from the stored result.
  d->Opt = applyOptions(options);
  return d;
}

}  // namespace engine::component::dialer
