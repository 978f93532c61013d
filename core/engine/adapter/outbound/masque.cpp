/*
 * Builds the MASQUE outbound adapter from its options and moves traffic through its tunnel.
 * NewMasque validates the options and prepares one of two paths: with network "h3-l4proxy" TCP
 * connections go through an L4 client over QUIC, otherwise a user-space IP stack exchanges whole
 * packets with a tunnel over QUIC or HTTP/2. For the stack path, run starts the stack, connects
 * the tunnel and spawns two pumps, one per direction. Either pump ending cancels the context they
 * share, which clears running_ and closes the carrier, so a later run no longer returns early.
 */
#include "core/engine/adapter/outbound/masque.h"

#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/tls/utls/utls.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/masque/tls.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace engine::adapter::outbound {

using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;
namespace masque = transport::masque;
namespace quic = component::quic;
namespace utls = component::tls::utls;

// The table is a function-local static: it is built on the first call, and later calls return a
// reference to the same one.
const Table<MasqueOption>& StructureFields(const MasqueOption*) {
  using M = MasqueOption;
  static const Table<M> t{"outbound.MasqueOption",
                          "proxy",
                          {
                              Embedded(&M::basic, "BasicOption"),
                              F("name", &M::Name),
                              F("server", &M::Server),
                              F("port", &M::Port),
                              F("private-key", &M::PrivateKey),
                              F("public-key", &M::PublicKey),
                              F("ip,omitempty", &M::Ip),
                              F("ipv6,omitempty", &M::Ipv6),
                              F("uri,omitempty", &M::URI),
                              F("sni,omitempty", &M::SNI),
                              F("mtu,omitempty", &M::MTU),
                              F("udp,omitempty", &M::UDP),
                              F("handshake-timeout,omitempty", &M::HandshakeTimeout),
                              F("skip-cert-verify,omitempty", &M::SkipCertVerify),
                              F("name-cert-verify,omitempty", &M::NameCertVerify),
                              F("network,omitempty", &M::Network),
                              F("congestion-controller,omitempty", &M::CongestionController),
                              F("cwnd,omitempty", &M::CWND),
                              F("bbr-profile,omitempty", &M::BBRProfile),
                              F("ip-stack,omitempty", &M::IPStack),
                              F("remote-dns-resolve,omitempty", &M::RemoteDnsResolve),
                              F("dns,omitempty", &M::Dns),
                          }};
  return t;
}

// Collects the stack's local prefixes, IPv4 option first. Either option may be left out but not
// both, and the first one that fails to parse ends the call with an error naming its family.
Result<std::vector<Prefix>> MasqueOption::Prefixes() const {
  std::vector<Prefix> out;
  auto one = [&](std::string text, const char* all_bits, const char* what) -> Result<void> {
    if (text.find('/') == std::string::npos) text += all_bits;
    auto p = Prefix::Parse(text);
    if (!p) return Wrap(Errorf("netip.ParsePrefix(%q): invalid prefix", text), what);
    out.push_back(*p);
    return Ok();
  };
  if (!Ip.empty()) {
    if (auto r = one(Ip, "/32", "ip address parse error"); !r) return r.error();
  }
  if (!Ipv6.empty()) {
    if (auto r = one(Ipv6, "/128", "ipv6 address parse error"); !r) return r.error();
  }
  if (out.empty()) return NewError("missing local address");
  return out;
}

namespace {

// The L4 client's dial function is a plain lambda that returns an awaitable, so its failure case
// needs a coroutine that yields the error.
awaitable<Result<quic::ConnectionPtr>> ClosedDial() { co_return ErrNetClosing; }

// Tells the pumps which errors are final. With any other tunnel error they log a warning and go on
// to the next packet.
bool ClosedConnError(const Error& e) { return Is(e, ErrNetClosing) || Is(e, ErrClosedPipe) || IsClosed(e); }

}  // namespace

// Checks the options and assembles the adapter without connecting; the first QUIC or TCP dial
// happens later, on demand. Both keys are base64 text around DER: an EC private key and a PKIX
// public key, which must be an EC key too.
Result<std::shared_ptr<Masque>> NewMasque(MasqueOption o) {
  if (o.HandshakeTimeout < 0) return NewError("masque handshake timeout must be non-negative");
  if (auto v = o.IPStack.validate(); !v) return v.error();
  const bool l4 = o.Network == "h3-l4proxy";
  const auto& b = o.basic;
  // The base never uses TCP fast open or MPTCP; the L4 mode offers no UDP.
  Base base(o.Name, JoinHostPort(o.Server, std::to_string(o.Port)), AdapterType::Masque, b.ProviderName,
            o.UDP && !l4, false, false, false, b.Interface, b.RoutingMark, b.IPVersion);
  // The dialer is built from the base's dial options, so the base has to exist first, and it must
  // be set before the base is moved into the adapter.
  base.dialer = b.NewDialer(base.GetDialOptions());
  auto m = std::make_shared<Masque>(std::move(base), b.DialerProxy);
  m->l4_ = l4;
  m->h2_ = o.Network == "h2";

  auto priv_der = common::encoding::base64::StdEncoding.DecodeString(o.PrivateKey);
  if (!priv_der) return Errorf("failed to decode private key: %v", priv_der.error().Message());
  auto priv = masque::ParseECPrivateKeyDER(*priv_der);
  if (!priv) return Errorf("failed to parse private key: %v", priv.error().Message());
  auto pub_der = common::encoding::base64::StdEncoding.DecodeString(o.PublicKey);
  if (!pub_der) return Errorf("failed to decode public key: %v", pub_der.error().Message());
  auto pub = masque::ParsePKIXPublicKeyDER(*pub_der);
  if (!pub) return Errorf("failed to parse public key: %v", pub.error().Message());
  if (!masque::IsECKey(*pub)) return NewError("failed to assert public key as ECDSA");

  // No built-in provider endpoints: the request URI and the server name are the user's.
  if (o.URI.empty()) return NewError("masque: uri is required");
  m->uri = o.URI;
  if (o.SNI.empty()) return NewError("masque: sni is required");
  if (!o.NameCertVerify.empty())
    log::Warnln("[Masque](%s) name-cert-verify has no effect: the server is checked by its pinned public key", o.Name);
  auto tls = masque::PrepareTlsConfig(*priv, *pub, o.SNI, o.SkipCertVerify);
  if (!tls) return Errorf("failed to prepare TLS config: %v\n", tls.error().Message());
  // Over HTTP/2 the TLS handshake has to offer "h2" through ALPN, so the protocol list from
  // PrepareTlsConfig is replaced.
  if (m->h2_) (*tls)->next_protos = {"h2"};
  m->tls_ = *tls;

  m->quic_.max_datagram_frame_size = 65535;
  m->quic_.initial_packet_size = 1242;
  m->quic_.keep_alive_period = std::chrono::seconds(30);
  m->quic_.connection_id_length = 20;

  bool v6 = false;
  if (l4) {
    // The adapter owns the L4 client, and the client owns this dial function. A strong pointer
    // here would close the circle and keep both alive forever.
    std::weak_ptr<Masque> weak = m;
    m->l4Client_ = std::make_shared<masque::L4Client>(
        [weak](Context ctx) -> awaitable<Result<quic::ConnectionPtr>> {
          auto self = weak.lock();
          if (!self) return ClosedDial();
          return self->dialQuic(std::move(ctx));
        },
        m->lazy_.RunCtx());
    if (o.UDP) log::Warnln("[Masque](%s) L4 proxy mode is not supported for UDP", o.Name);
    v6 = true;
  } else {
    auto prefixes = o.Prefixes();
    if (!prefixes) return prefixes.error();
    if (prefixes->empty()) return NewError("missing local address");
    m->prefixes_ = *prefixes;
    // An MTU of zero or less counts as unset: 0 gives 1280, while 1400 stays 1400.
    m->mtu_ = o.MTU > 0 ? uint32_t(o.MTU) : 1280;
    auto stack = ipstack::NewIPStack(o.IPStack.Mode, o.IPStack.CongestionController, m->prefixes_, m->mtu_);
    if (!stack) return Wrap(stack.error(), "create device");
    m->stack_ = *stack;
    for (const auto& p : m->prefixes_) v6 = v6 || !(p.Addr().Is4() || p.Addr().Is4In6());
  }
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto servers = dns::NameServerListParser(o.Dns);
    if (!servers) {
      (void)m->Close();
      return servers.error();
    }
    // IPv6 answers only where the tunnel has an IPv6 address (an IPv4-mapped one counts as
    // IPv4); the layer-4 mode reaches both families.
    std::vector<Prefix> families;
    if (v6) families.push_back(*Prefix::Parse("::1/128"));
    // The adapter holds the resolver, so the resolver gets a weak pointer back to the adapter and
    // does not prolong its life.
    m->resolver_ = NewTunnelResolver(std::weak_ptr<constant::ProxyAdapter>(m), std::move(*servers), families);
  }
  // The options are moved last because the lines above still read them; run and dialQuic use the
  // stored copy later.
  m->option = std::move(o);
  return m;
}

Masque::~Masque() { (void)Close(); }

// May be called repeatedly: after the first call closed_ makes it return at once, so an explicit
// Close followed by the destructor is fine. It also runs from the destructor, where
// shared_from_this would no longer work.
Result<void> Masque::Close() {
  if (closed_) return Ok();
  closed_ = true;
  lazy_.Close();
  if (stack_) (void)stack_->Close();
  // The client is passed as a parameter, not captured, so the coroutine frame holds its own
  // reference. The closing can then finish after this adapter and the temporary lambda are gone.
  if (l4Client_) Spawn([](masque::L4ClientPtr c) -> awaitable<void> { co_await c->Close(); }(l4Client_));
  return Ok();
}

// Opens one QUIC connection to the server, both for the packet tunnel and for the L4 client.
awaitable<Result<quic::ConnectionPtr>> Masque::dialQuic(Context ctx) {
  // Keeps the adapter alive across the suspension below, as the dial works with its members.
  auto self = shared_from_this();
  transport::tuic::common::DialQuicOption o;
  o.Early = false;
  o.ConnectionIDLength = 20;
  auto r = co_await transport::tuic::common::DialQuic(ctx, base_.Addr(), ToDialerOptions(base_.GetDialOptions()),
                                                      base_.dialer, tls_, quic_, o);
  // A refusal by the server is turned into ErrLoginFailed, so callers see a login problem and not
  // a bare transport error; other errors pass unchanged.
  if (!r) co_return masque::IsAccessDenied(r.error()) ? masque::ErrLoginFailed : r.error();
  transport::tuic::common::SetCongestionController(*r->second, option.CongestionController, option.CWND,
                                                   option.BBRProfile);
  co_return r->second;
}

// Makes sure the tunnel is up before the stack is used. A running tunnel costs one atomic load;
// otherwise lazy_ receives the check, the start function and the handshake timeout in seconds.
awaitable<Result<void>> Masque::run(Context ctx) {
  if (running_.load()) co_return Ok();
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  // Named first: temporaries in a co_await's arguments are not safe with this compiler.
  std::function<bool()> running = [self] { return self->running_.load(); };
  // Not a coroutine itself: the start may outlive this function object.
  ipstack::LazyStart::StartFn start = [self](Context c) { return self->startLocked(std::move(c)); };
  const Duration timeout = std::chrono::seconds(option.HandshakeTimeout);
  auto r = co_await lazy_.Run(ctx, timeout, std::move(running), std::move(start));
  co_return r;
}

// Brings up one tunnel: stack, carrier, state, then pumps. A failure before running_ is set leaves
// it false, so a later run can try again.
awaitable<Result<void>> Masque::startLocked(Context ctx) {
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  // The stack outlives single tunnels and is started once. The flag is set after Start succeeds,
  // so a failed start is repeated, while a failed connection later on does not start the stack
  // again.
  if (!runDevice_.load()) {
    if (auto r = stack_->Start(); !r) co_return r.error();
    runDevice_ = true;
  }
  masque::IpConnPtr ip;
  // The two carriers have different tunnel types; this function hides the difference from the
  // cleanup below.
  std::function<void()> close_carrier;
  if (h2_) {
    masque::H2DialFunc dial = [self](Context c) -> awaitable<Result<ConnPtr>> {
      auto raw = co_await self->base_.dialer->DialContext(c, "tcp", self->base_.Addr());
      if (!raw) co_return raw.error();
      auto tc = utls::NewConn(*raw, self->tls_, std::nullopt);
      // The TLS handshake runs over the raw connection, which is closed here on failure because no
      // caller gets hold of it.
      if (auto h = co_await tc->Handshake(c); !h) {
        (void)(*raw)->Close();
        co_return h.error();
      }
      co_return std::static_pointer_cast<Conn>(tc);
    };
    transport::http2::ClientOptions ho;
    ho.read_idle_timeout = std::chrono::seconds(30);
    auto t = co_await masque::ConnectTunnelH2(ctx, std::move(dial), uri, ho);
    if (!t) co_return t.error();
    ip = t->ip;
    close_carrier = [tun = *t]() mutable { tun.Close(); };
  } else {
    auto qc = co_await dialQuic(ctx);
    if (!qc) co_return qc.error();
    auto t = co_await masque::ConnectTunnel(ctx, *qc, uri);
    if (!t) co_return t.error();
    ip = t->ip;
    close_carrier = [tun = *t]() mutable { tun.Close(); };
  }
  // Set before the cleanup is registered and the pumps are spawned. Set afterwards, it could
  // overwrite the false written by a tunnel that had already ended.
  running_ = true;
  tunnels_++;
  // Derived from the adapter's run context and not from ctx, which belongs to the start: the
  // tunnel must survive the dial that caused it.
  auto [tctx, cancel] = WithCancel(lazy_.RunCtx());
  // When the tunnel's context ends (a pump ended, or Close): the tunnel is down.
  std::weak_ptr<Masque> weak = self;
  // The callback holds the adapter weakly but the tunnel strongly, so the connection and its
  // carrier are closed even when the adapter is already gone.
  auto reg = std::make_shared<Registration>(tctx.AfterFunc([weak, ip, close_carrier] {
    Dispatch([weak, ip, close_carrier] {
      if (auto s = weak.lock()) s->running_ = false;
      (void)ip->Close();
      close_carrier();
    });
  }));
  // Capturing reg ties the registration's lifetime to this pump's cancel callback, beyond the end
  // of this function.
  Spawn(StackToTunnel(ip, tctx, [cancel, reg] { cancel(); }));
  Spawn(TunnelToStack(ip, tctx, cancel));
  co_return Ok();
}

// Sends the stack's outgoing packets into the tunnel, one at a time. Each way out of the loop
// reaches the final cancel, which takes the other direction and the carrier down too.
awaitable<void> Masque::StackToTunnel(masque::IpConnPtr ip, Context tctx, CancelFunc cancel) {
  // The loop works on this copy of the stack pointer and of the name, not on the members.
  auto stack = stack_;
  const std::string name = Name();
  std::vector<uint8_t> buf(16384);
  std::vector<uint8_t> icmp;
  while (!tctx.Done()) {
    std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf)};
    size_t sizes[1] = {0};
    auto n = stack->Read(bufs, sizes, 0);
    if (!n) {
      log::Errorln("[Masque](%s) error reading from TUN device: %v", name, n.error().Message());
      break;
    }
    // Zero packets is not an error: the stack has nothing queued, so the pump sleeps until there
    // is output and then reads again.
    if (*n == 0) {
      if (auto w = co_await stack->WaitOutput(); !w) {
        log::Errorln("[Masque](%s) error reading from TUN device: %v", name, w.error().Message());
        break;
      }
      continue;
    }
    auto w = co_await ip->WritePacket(std::span<uint8_t>(buf.data(), sizes[0]), icmp);
    if (!w) {
      if (ClosedConnError(w.error())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", name, w.error().Message());
        break;
      }
      log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", name, w.error().Message());
      continue;
    }
    // Sending a packet can produce an ICMP message in answer. It is written into the stack as if
    // it had arrived through the tunnel; failing to deliver it costs a warning, not the tunnel.
    if (!icmp.empty()) {
      std::span<uint8_t> ib[1] = {std::span<uint8_t>(icmp)};
      if (auto r = stack->Write(ib, 0); !r)
        log::Warnln("[Masque](%s) error writing ICMP to TUN device: %v, continuing...", name, r.error().Message());
    }
  }
  cancel();
}

// The opposite direction: waits for a packet from the tunnel and hands it to the stack. Here a
// failed stack write ends the tunnel, as no later packet could be expected to get in.
awaitable<void> Masque::TunnelToStack(masque::IpConnPtr ip, Context tctx, CancelFunc cancel) {
  auto stack = stack_;
  const std::string name = Name();
  std::vector<uint8_t> buf(16384);
  while (!tctx.Done()) {
    auto n = co_await ip->ReadPacket(buf);
    if (!n) {
      if (ClosedConnError(n.error())) {
        log::Errorln("[Masque](%s) connection closed while reading from IP connection: %v", name, n.error().Message());
        break;
      }
      log::Warnln("[Masque](%s) error reading from IP connection: %v, continuing...", name, n.error().Message());
      continue;
    }
    std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf.data(), *n)};
    if (auto r = stack->Write(bufs, 0); !r) {
      log::Errorln("[Masque](%s) error writing to TUN device: %v", name, r.error().Message());
      break;
    }
  }
  cancel();
}

// In the stack modes the base class does the dialing. In L4 mode the connection is opened through
// the L4 client, either by way of the general dialer, which can resolve names, or directly by
// address.
awaitable<Result<constant::ConnPtr>> Masque::DialContext(Context ctx, MetadataPtr metadata) {
  if (!l4_) co_return co_await StackBackedAdapter::DialContext(std::move(ctx), std::move(metadata));
  auto self = shared_from_this();
  Result<ConnPtr> c = ErrNetClosing;
  // A tunnel resolver sends even targets with a known address through the general dialer. Without
  // one, that path is taken when there is no valid address, and the default resolver is used.
  if (!metadata->DstIP.IsValid() || resolver_) {
    auto opts = ToDialerOptions(base_.GetDialOptions());
    opts.push_back(component::dialer::WithResolver(resolver_ ? resolver_ : component::resolver::DefaultResolver()));
    opts.push_back(component::dialer::WithNetDialer(l4Client_));
    c = co_await component::dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  } else {
    const IP ip = metadata->DstIP.Is4In6() ? metadata->DstIP.Unmap() : metadata->DstIP;
    c = co_await l4Client_->DialContext(ctx, "tcp", JoinHostPort(ip.String(), std::to_string(metadata->DstPort)));
  }
  if (!c) co_return c.error();
  if (!*c) co_return NewError("conn is nil");
  co_return NewConn(*c, *this);
}

// L4 mode refuses packet flows, in line with the UDP flag that NewMasque clears in the base for
// it.
awaitable<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (l4_) co_return NewError("masque L4 proxy mode is not supported for UDP");
  co_return co_await StackBackedAdapter::ListenPacketContext(std::move(ctx), std::move(metadata));
}

}  // namespace engine::adapter::outbound
