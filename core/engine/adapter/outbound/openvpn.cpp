/*
 * Turns a parsed OpenVPN proxy entry into an outbound whose tunnel is opened on demand. NewOpenVPN
 * checks the options and builds the shared config; run then hands startLocked to lazy_, which
 * opens the link, shakes hands, creates the IP stack from the pushed prefixes and publishes
 * client, tunDevice and running together. startPacketLoops then spawns coroutines that share one
 * Session: two carry packets between stack and client, and two optional ones watch idle time. A
 * loop that breaks out calls Session::Stop, which closes both ends and marks the outbound idle, so
 * that a later run can start afresh.
 */
#include "core/engine/adapter/outbound/openvpn.h"

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;
namespace ovpn = transport::openvpn;

// The pointer parameter is unnamed and unread: its type alone selects this overload. The table is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const Table<OpenVPNOption>& StructureFields(const OpenVPNOption*) {
  using O = OpenVPNOption;
  static const Table<O> t{"outbound.OpenVPNOption",
                          "proxy",
                          {
                              Embedded(&O::basic, "BasicOption"),
                              F("name", &O::Name),
                              F("server", &O::Server),
                              F("port", &O::Port),
                              F("proto,omitempty", &O::Proto),
                              F("dev,omitempty", &O::Dev),
                              F("cipher,omitempty", &O::Cipher),
                              F("data-ciphers,omitempty", &O::DataCiphers),
                              F("data-ciphers-fallback,omitempty", &O::DataCiphersFallback),
                              F("auth,omitempty", &O::Auth),
                              F("comp-lzo,omitempty", &O::CompLZO),
                              F("ca", &O::CA),
                              F("cert,omitempty", &O::Cert),
                              F("key,omitempty", &O::Key),
                              F("tls-auth,omitempty", &O::TLSAuth),
                              F("key-direction,omitempty", &O::KeyDirection),
                              F("tls-crypt,omitempty", &O::TLSCrypt),
                              F("tls-crypt-v2,omitempty", &O::TLSCryptV2),
                              F("username,omitempty", &O::Username),
                              F("password,omitempty", &O::Password),
                              F("peer-info,omitempty", &O::PeerInfo),
                              F("ping,omitempty", &O::Ping),
                              F("ping-restart,omitempty", &O::PingRestart),
                              F("tran-window,omitempty", &O::TranWindow),
                              F("handshake-timeout,omitempty", &O::HandshakeTimeout),
                              F("mtu,omitempty", &O::MTU),
                              F("udp,omitempty", &O::UDP),
                              F("ip-stack,omitempty", &O::IPStack),
                              F("remote-dns-resolve,omitempty", &O::RemoteDnsResolve),
                              F("dns,omitempty", &O::Dns),
                          }};
  return t;
}

namespace {

// int64 ends at 9223372036854775807, so 9223372036 s still fits as nanoseconds while 9223372037 s
// would overflow.
constexpr int64_t kMaxWholeSeconds = 9223372036;  // the most whole seconds in int64 nanoseconds

// There is no range check here. An int64 argument has to be bounded first, as TranWindow is; the
// options of type int stop at 2147483647 where int has 32 bits, well below kMaxWholeSeconds.
Duration Seconds(int64_t s) { return std::chrono::duration_cast<Duration>(std::chrono::seconds(s)); }

// A list as the log lines show it: [a b c].
template <typename T>
std::string List(const std::vector<T>& v) {
  // An empty vector gives "[]". The space goes before each element except the first, so none
  // trails.
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i].String();
  }
  return out + "]";
}

// An idle time rounded to whole seconds.
std::string Idle(int64_t nanos) { return std::to_string((nanos + 500'000'000) / 1'000'000'000) + "s"; }

// A close can surface as either kind of error. The loops use this test to tell an ordinary
// shutdown from a failure worth logging.
bool ClosedError(const Error& e) { return IsClosed(e) || Is(e, ErrNetClosing); }

}  // namespace

// One session's loops: their context, the stop action run once, and what it closes.
struct OpenVPN::Session {
  // Weak, so that running loops do not keep the outbound alive and its destructor can run while
  // they are suspended.
  std::weak_ptr<OpenVPN> owner;
  std::string name;
  // The session holds its own references to client and stack: the loops go on using the pair they
  // were started with even after the outbound has dropped or replaced its members.
  ovpn::ClientPtr client;
  std::shared_ptr<ipstack::Stack> stack;
  Context ctx;
  CancelFunc cancel;
  bool stopped = false;

  void Stop() {
    if (stopped) return;
    // Set before anything is closed: closing makes the other loops fail, and each of them ends in
    // Stop too.
    stopped = true;
    // Cancelled before the closes, so that a loop woken by a closed client or stack finds ctx done
    // and keeps quiet about it.
    cancel();
    client->Close();
    (void)stack->Close();
    // Only this session's state is cleared: a newer session may be running already.
    if (auto o = owner.lock(); o && o->client == client) {
      // These three change together, mirroring startLocked. With running false, the next run no
      // longer sees a live session.
      o->client = nullptr;
      o->tunDevice = nullptr;
      o->running = false;
    }
  }
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption o) {
  if (o.HandshakeTimeout < 0) return NewError("openvpn handshake timeout must be non-negative");
  auto cfg = std::make_shared<ovpn::ClientConfig>();
  // An absent value and an explicit 0 differ: absent leaves TransitionWindowSet alone, while 0
  // sets it along with a zero window.
  if (o.TranWindow) {
    if (*o.TranWindow < 0) return NewError("openvpn tran-window must be non-negative");
    if (*o.TranWindow > kMaxWholeSeconds) return NewError("openvpn tran-window is too large");
    cfg->TransitionWindow = Seconds(*o.TranWindow);
    cfg->TransitionWindowSet = true;
  }
  if (auto v = o.IPStack.validate(); !v) return v.error();
  cfg->RemoteHost = o.Server;
  cfg->RemotePort = uint16_t(o.Port);
  cfg->Proto = o.Proto;
  cfg->Dev = o.Dev;
  cfg->Cipher = o.Cipher;
  cfg->DataCiphers = o.DataCiphers;
  cfg->FallbackCipher = o.DataCiphersFallback;
  cfg->Auth = o.Auth;
  cfg->CompLZO = o.CompLZO;
  cfg->CA = o.CA;
  cfg->Cert = o.Cert;
  cfg->Key = o.Key;
  cfg->TLSAuth = o.TLSAuth;
  cfg->KeyDirection = o.KeyDirection;
  cfg->TLSCrypt = o.TLSCrypt;
  cfg->TLSCryptV2 = o.TLSCryptV2;
  cfg->Username = o.Username;
  cfg->Password = o.Password;
  cfg->PeerInfo = o.PeerInfo;
  cfg->PingInterval = Seconds(o.Ping);
  cfg->PingRestart = Seconds(o.PingRestart);
  // Prepare takes the config while it is still mutable, and has to come before RemoteAddress reads
  // it below. Once stored in the outbound it is const and shared by successive sessions.
  if (auto r = ovpn::Prepare(cfg.get()); !r) return r.error();

  const auto& b = o.basic;
  Base base(o.Name, ovpn::RemoteAddress(*cfg), AdapterType::OpenVPN, b.ProviderName, true, false, b.TFO, b.MPTCP,
            b.Interface, b.RoutingMark, b.IPVersion);
  std::vector<dns::NameServer> servers;
  // The server list is parsed only when remote resolution is on, so a malformed dns entry fails
  // construction in that case alone.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto parsed = dns::NameServerListParser(o.Dns);
    if (!parsed) return parsed.error();
    servers = std::move(*parsed);
  }
  base.dialer = b.NewDialer(base.GetDialOptions());
  // The object must be owned by a shared_ptr, since run, startLocked and others call
  // shared_from_this.
  auto v = std::make_shared<OpenVPN>(std::move(base), b.DialerProxy);
  v->systemSocket = b.DialerProxy.empty() && !b.DialerForAPI;
  v->dns = std::move(servers);
  v->config = std::move(cfg);
  // Moved last, because b refers into o.basic and is used until just above.
  v->option = std::move(o);
  return v;
}

// shared_from_this no longer works at this point, so Close must not come to depend on it.
OpenVPN::~OpenVPN() { (void)Close(); }

// Only the first call does the work; later ones return Ok. Client and stack are moved out of the
// members before being closed, so code that looks at the outbound meanwhile finds it idle. A
// Session::Stop that follows sees a client other than its own and leaves the members alone. Of the
// two closes, only the stack's result is returned.
Result<void> OpenVPN::Close() {
  if (closed_) return Ok();
  closed_ = true;
  lazy_.Close();
  auto c = std::move(client);
  auto s = std::move(tunDevice);
  client = nullptr;
  tunDevice = nullptr;
  running = false;
  if (c) c->Close();
  if (s) return s->Close();
  return Ok();
}

awaitable<Result<void>> OpenVPN::ResolveUDP(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  // ctx is copied here because the base call below still needs it. The session must be up first,
  // as the base class works on this outbound's stack and resolver.
  if (auto r = co_await run(ctx); !r) co_return r.error();
  co_return co_await StackBackedAdapter::ResolveUDP(std::move(ctx), std::move(metadata));
}

awaitable<Result<void>> OpenVPN::run(Context ctx) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  // Both callbacks capture a weak pointer: they are handed to lazy_, a member of this very object,
  // and a strong one held there would form a cycle.
  std::weak_ptr<OpenVPN> weak = self;
  std::function<bool()> is_running = [weak] {
    auto o = weak.lock();
    return o && o->running;
  };
  ipstack::LazyStart::StartFn start = [weak](Context c) -> awaitable<Result<void>> {
    auto o = weak.lock();
    if (!o) co_return ErrNetClosing;
    co_return co_await o->startLocked(std::move(c));
  };
  const Duration timeout = Seconds(option.HandshakeTimeout);
  auto r = co_await lazy_.Run(std::move(ctx), timeout, std::move(is_running), std::move(start));
  co_return r;
}

// Opens the link with the outbound's own dialer and wraps it by transport: a stream for "tcp",
// datagrams for "udp". The match is exact, so another spelling reaches the error at the end.
awaitable<Result<ovpn::PacketIOPtr>> OpenVPN::openPacketIO(Context ctx) {
  auto self = shared_from_this();
  const std::string& proto = config->Proto;
  if (proto == "tcp") {
    auto c = co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
    if (!c) co_return c.error();
    co_return ovpn::NewStreamPacketIO(*c);
  }
  if (proto == "udp") {
    auto c = co_await base_.dialer->DialContext(ctx, "udp", base_.Addr());
    if (!c) co_return c.error();
    co_return ovpn::NewDatagramPacketIO(*c, systemSocket);
  }
  co_return Errorf("unsupported openvpn proto %q", proto);
}

// Reached through lazy_.Run and has no guard of its own against a parallel start, so don't call it
// directly. Members are assigned only after every fallible step has succeeded; a failure closes
// what was made so far and leaves the outbound idle.
awaitable<Result<void>> OpenVPN::startLocked(Context ctx) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  auto io = co_await openPacketIO(ctx);
  if (!io) co_return Errorf("connect OpenVPN server: %w", io.error());
  auto c = ovpn::Client::New(config, *io);
  // No client exists to take charge of the link, so it is closed here. On the later failure paths
  // cleanup goes through the client instead.
  if (!c) {
    (void)(*io)->Close();
    co_return c.error();
  }
  ovpn::ClientPtr cl = *c;
  auto push = co_await cl->Handshake(ctx);
  if (!push) {
    cl->Close();
    co_return Errorf("make OpenVPN handshake: %w", push.error());
  }
  log::Debugln("[OpenVPN](%s) handshake complete: prefixes=%s routes=%s peer-id=%d dns=%s redirect=%t block-ipv6=%t",
               Name(), List(push->Prefixes), List(push->Routes), int64_t(push->PeerID), List(push->DNS),
               push->Redirect, push->BlockIPv6);
  // An MTU of 0 or less falls back to 1500; 1400, say, is passed on as it is.
  auto stack = ipstack::NewIPStack(option.IPStack.Mode, option.IPStack.CongestionController, push->Prefixes,
                                   option.MTU > 0 ? uint32_t(option.MTU) : 1500);
  if (!stack) {
    cl->Close();
    co_return Errorf("create OpenVPN stack device: %w", stack.error());
  }
  if (auto r = (*stack)->Start(); !r) {
    cl->Close();
    (void)(*stack)->Close();
    co_return r.error();
  }
  // From here to the end nothing suspends, so on the single loop no other coroutine sees the
  // members half set or a session without its packet loops.
  client = cl;
  tunDevice = *stack;
  running = true;
  ++sessions_;
  // Made once and kept across sessions. It holds the outbound weakly, since the outbound owns the
  // resolver.
  if (option.RemoteDnsResolve && !dns.empty() && !resolver) {
    resolver = NewTunnelResolver(std::weak_ptr<constant::ProxyAdapter>(self), dns, push->Prefixes);
  }
  startPacketLoops();
  co_return Ok();
}

void OpenVPN::startPacketLoops() {
  auto s = std::make_shared<Session>();
  s->owner = std::static_pointer_cast<OpenVPN>(shared_from_this());
  s->name = Name();
  s->client = client;
  s->stack = tunDevice;
  // Derived from lazy_'s run context and not from the ctx of the dial that triggered the start,
  // because the session serves later dials as well.
  auto [ctx, cancel] = WithCancel(lazy_.RunCtx());
  s->ctx = ctx;
  s->cancel = cancel;
  Spawn(stackToTunnel(s));
  Spawn(tunnelToStack(s));
  // A zero interval means the loop is not started at all, which switches off pings here and the
  // watchdog below.
  if (config->PingInterval > Duration::zero()) Spawn(pingLoop(s));
  if (config->PingRestart > Duration::zero()) Spawn(watchdogLoop(s));
}

awaitable<void> OpenVPN::stackToTunnel(std::shared_ptr<Session> s) {
  // An IP packet's 16-bit length allows at most 65535 bytes, so one packet always fits.
  std::vector<uint8_t> buf(65536);
  const std::span<uint8_t> one[1] = {std::span<uint8_t>(buf)};
  size_t size[1] = {0};
  while (!s->ctx.Done()) {
    auto n = s->stack->Read(one, size, 0);
    if (!n) {
      if (!s->ctx.Done() && !ClosedError(n.error()))
        log::Errorln("[OpenVPN](%s) error reading from stack device: %s", s->name, n.error().Message());
      break;
    }
    // Zero packets means the stack has nothing to send yet, not that it ended: wait for output and
    // read again.
    if (*n == 0) {
      auto w = co_await s->stack->WaitOutput();
      if (!w) {
        if (!s->ctx.Done() && !ClosedError(w.error()))
          log::Errorln("[OpenVPN](%s) error reading from stack device: %s", s->name, w.error().Message());
        break;
      }
      continue;
    }
    // The buffer is reused for the next packet, so this write has to finish before the loop reads
    // again.
    auto w = co_await s->client->writeDataPacket(s->ctx, std::span<const uint8_t>(buf.data(), size[0]), true);
    if (!w) {
      if (!IsCanceled(w.error()) && !ClosedError(w.error()))
        log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %s", s->name, w.error().Message());
      break;
    }
  }
  s->Stop();
}

awaitable<void> OpenVPN::tunnelToStack(std::shared_ptr<Session> s) {
  // The packets already received go into the stack in one write, so that it acknowledges a
  // burst once rather than each of its segments.
  constexpr size_t kBatch = 64;
  std::vector<ovpn::Packet> batch;
  std::vector<std::span<uint8_t>> spans;
  batch.reserve(kBatch);
  spans.reserve(kBatch);
  while (!s->ctx.Done()) {
    // Suspends for the first packet only; the inner loop then takes what is already queued without
    // waiting. With 100 packets queued, the first round writes 1 + 63 = 64 and the second the
    // other 36.
    auto p = co_await s->client->ReadIPPacket(s->ctx);
    // The error is kept rather than acted on at once, so packets received before it still reach
    // the stack. If two packets arrive and the next try fails, both are written and then the loop
    // ends.
    Error err = p ? Error() : p.error();
    if (p) batch.push_back(std::move(*p));
    while (!err && batch.size() < kBatch) {
      auto more = s->client->TryReadIPPacket();
      // Three outcomes: an error, a packet, or an empty optional, which means the queue is drained
      // for now.
      if (!more) {
        err = more.error();
      } else if (*more) {
        batch.push_back(std::move(**more));
      } else {
        break;
      }
    }
    if (!batch.empty()) {
      spans.clear();
      for (auto& b : batch) {
        auto bytes = b.Bytes();
        // Write takes mutable spans, hence the cast. The spans point at bytes reached through
        // batch, so batch must stay untouched until Write returns.
        spans.emplace_back(const_cast<uint8_t*>(bytes.data()), bytes.size());
      }
      auto w = s->stack->Write(spans, 0);
      batch.clear();
      if (!w) {
        if (!ClosedError(w.error()))
          log::Errorln("[OpenVPN](%s) error writing to stack device: %s", s->name, w.error().Message());
        break;
      }
    }
    if (err) {
      // A closed link while ctx is still live means the session did not end through Stop, so it is
      // worth a warning. After cancellation the same error is expected and passes silently.
      if (!s->ctx.Done() && ClosedError(err))
        log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %s", s->name, err.Message());
      else if (!IsCanceled(err) && !ClosedError(err))
        log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %s", s->name, err.Message());
      break;
    }
  }
  s->Stop();
}

awaitable<void> OpenVPN::pingLoop(std::shared_ptr<Session> s) {
  static constexpr uint8_t kPing[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                        0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
  auto o = s->owner.lock();
  if (!o) co_return;
  const Duration period = o->config->PingInterval;
  // The strong reference is dropped before the first sleep; kept, it would hold the outbound alive
  // for as long as the loop runs.
  o.reset();
  const int64_t period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  while (!s->ctx.Done()) {
    if (auto r = co_await Sleep(s->ctx, period); !r) break;
    const int64_t idle = ovpn::Client::NowNano() - s->client->lastSendNano();
    // Recent traffic makes a ping needless. Since the check comes once per period, the silence can
    // reach nearly two: with a 10 s period and a last send at 1 s, the check at 10 s sees 9 s and
    // skips, and the one at 20 s sees 19 s and pings.
    if (idle < period_ns) continue;
    auto w = co_await s->client->writeDataPacket(s->ctx, kPing, false);
    if (!w) {
      if (!IsCanceled(w.error()) && !ClosedError(w.error()))
        log::Warnln("[OpenVPN](%s) error writing ping packet: %s", s->name, w.error().Message());
      break;
    }
    // Idle rounds half up: 1499999999 ns prints as "1s" and 1500000000 ns as "2s".
    log::Debugln("[OpenVPN](%s) sent ping packet after %s idle", s->name, Idle(idle));
  }
  s->Stop();
}

// Ends a session whose peer has gone quiet. It reconnects nothing itself: Stop clears the
// outbound's state and the next use opens a new session.
awaitable<void> OpenVPN::watchdogLoop(std::shared_ptr<Session> s) {
  auto o = s->owner.lock();
  if (!o) co_return;
  const Duration period = o->config->PingRestart;
  o.reset();
  const int64_t period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  while (!s->ctx.Done()) {
    if (auto r = co_await Sleep(s->ctx, period); !r) break;
    const int64_t idle = ovpn::Client::NowNano() - s->client->lastReceiveNano();
    // With a 3 s period and the last packet at 0.5 s, the check at 3 s sees 2.5 s and goes on; the
    // one at 6 s sees 5.5 s and gives up. Silence is thus noticed between one and two periods
    // after the last packet, timer delays aside.
    if (idle < period_ns) continue;
    log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %s", s->name, Idle(idle));
    break;
  }
  s->Stop();
}

}  // namespace engine::adapter::outbound
