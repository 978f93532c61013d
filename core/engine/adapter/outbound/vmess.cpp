/*
 * Turns a VMess proxy configuration into an outbound adapter and opens streams and UDP flows
 * through it. NewVmess normalises the options, builds the protocol client, the dialer and the
 * carrier settings, then creates the adapter and fills the weak slots its own callbacks read. At
 * run time the carrier chain supplies a connection and streamConnContext writes the VMess request
 * over it, giving back either a stream or a packet flow. DialContext and ListenPacketContext wrap
 * that result for the rest of the engine. The dial helpers for mKCP, mekya and the TLS mirror lock
 * a weak reference to the adapter first, so they fail with ErrNetClosing once it is gone.
 */
#include "core/engine/adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/mkcp/mkcp.h"
#include "core/engine/transport/packetaddr/packetaddr.h"

namespace engine::adapter::outbound {

namespace vmess = transport::vmess;
namespace vmessproto = transport::vmessproto;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// The extern declaration in the header gives this const external linkage; without it the constant
// would be private to this translation unit. vmessPacketConn::WriteTo returns it.
const Error ErrVmessMismatchedRemote = NewError("udp packet dropped due to mismatched remote address");

// The pointer parameter is unnamed and unread: it serves to pick the overload by type. The table
// is a function-local static, so it is built once, on first use, and the returned reference stays
// valid after the call.
const Table<MKCPOptions>& StructureFields(const MKCPOptions*) {
  static const Table<MKCPOptions> t{"outbound.MKCPOptions",
                                    "proxy",
                                    {
                                        F("mtu,omitempty", &MKCPOptions::MTU),
                                        F("tti,omitempty", &MKCPOptions::TTI),
                                        F("uplink-capacity,omitempty", &MKCPOptions::UplinkCapacity),
                                        F("downlink-capacity,omitempty", &MKCPOptions::DownlinkCapacity),
                                        F("congestion,omitempty", &MKCPOptions::Congestion),
                                        F("write-buffer,omitempty", &MKCPOptions::WriteBuffer),
                                        F("read-buffer,omitempty", &MKCPOptions::ReadBuffer),
                                        F("seed,omitempty", &MKCPOptions::Seed),
                                        F("header,omitempty", &MKCPOptions::Header),
                                    }};
  return t;
}

// The kcp entry is itself an MKCPOptions, so a key added to that struct's table concerns this
// block as well as mkcp-opts.
const Table<MekyaOptions>& StructureFields(const MekyaOptions*) {
  static const Table<MekyaOptions> t{
      "outbound.MekyaOptions",
      "proxy",
      {
          F("url,omitempty", &MekyaOptions::URL),
          F("h2-pool-size,omitempty", &MekyaOptions::H2PoolSize),
          F("max-write-delay,omitempty", &MekyaOptions::MaxWriteDelay),
          F("max-request-size,omitempty", &MekyaOptions::MaxRequestSize),
          F("polling-interval-initial,omitempty", &MekyaOptions::PollingIntervalInitial),
          F("max-write-size,omitempty", &MekyaOptions::MaxWriteSize),
          F("max-write-duration-ms,omitempty", &MekyaOptions::MaxWriteDurationMs),
          F("max-simultaneous-write-connection,omitempty", &MekyaOptions::MaxSimultaneousWriteConnection),
          F("packet-writing-buffer,omitempty", &MekyaOptions::PacketWritingBuffer),
          F("kcp,omitempty", &MekyaOptions::KCP),
      }};
  return t;
}

// Keys are matched to members by hand here, and the two names can differ: h2-opts fills HTTP2Opts.
// A new option needs both a member in VmessOption and an entry in this list. The entries without
// omitempty are name, server, port, uuid, alterId and cipher.
const Table<VmessOption>& StructureFields(const VmessOption*) {
  static const Table<VmessOption> t{"outbound.VmessOption",
                                    "proxy",
                                    {
                                        Embedded(&VmessOption::basic, "BasicOption"),
                                        F("name", &VmessOption::Name),
                                        F("server", &VmessOption::Server),
                                        F("port", &VmessOption::Port),
                                        F("uuid", &VmessOption::UUID),
                                        F("alterId", &VmessOption::AlterID),
                                        F("cipher", &VmessOption::Cipher),
                                        F("udp,omitempty", &VmessOption::UDP),
                                        F("network,omitempty", &VmessOption::Network),
                                        F("tls,omitempty", &VmessOption::TLS),
                                        F("alpn,omitempty", &VmessOption::ALPN),
                                        F("skip-cert-verify,omitempty", &VmessOption::SkipCertVerify),
                                        F("name-cert-verify,omitempty", &VmessOption::NameCertVerify),
                                        F("fingerprint,omitempty", &VmessOption::Fingerprint),
                                        F("certificate,omitempty", &VmessOption::Certificate),
                                        F("private-key,omitempty", &VmessOption::PrivateKey),
                                        F("servername,omitempty", &VmessOption::ServerName),
                                        F("ech-opts,omitempty", &VmessOption::ECHOpts),
                                        F("shadow-tls-opts,omitempty", &VmessOption::ShadowTLSOpts),
                                        F("restls-opts,omitempty", &VmessOption::RestlsOpts),
                                        F("jls-opts,omitempty", &VmessOption::JLSOpts),
                                        F("reality-opts,omitempty", &VmessOption::RealityOpts),
                                        F("tlsmirror-opts,omitempty", &VmessOption::TLSMirrorOpts),
                                        F("mekya-opts,omitempty", &VmessOption::MekyaOpts),
                                        F("mkcp-opts,omitempty", &VmessOption::MKCPOpts),
                                        F("http-opts,omitempty", &VmessOption::HTTPOpts),
                                        F("h2-opts,omitempty", &VmessOption::HTTP2Opts),
                                        F("grpc-opts,omitempty", &VmessOption::GrpcOpts),
                                        F("ws-opts,omitempty", &VmessOption::WSOpts),
                                        F("packet-addr,omitempty", &VmessOption::PacketAddr),
                                        F("xudp,omitempty", &VmessOption::XUDP),
                                        F("packet-encoding,omitempty", &VmessOption::PacketEncoding),
                                        F("global-padding,omitempty", &VmessOption::GlobalPadding),
                                        F("authenticated-length,omitempty", &VmessOption::AuthenticatedLength),
                                        F("client-fingerprint,omitempty", &VmessOption::ClientFingerprint),
                                    }};
  return t;
}

namespace {

std::string VmessLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char with the high bit set
  // has to pass through unsigned char first.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The destination a stream asks for: the host name when the metadata has one, else its IP.
NetAddr VmessTCPDestination(const Metadata& m) {
  // Sending the name rather than an address leaves its resolution to the far end of the tunnel.
  if (!m.Host.empty()) return NetAddr::Host("tcp", m.Host, m.DstPort);
  return NetAddr("tcp", AddrPort(m.DstIP, m.DstPort));
}

// The TLS mirror's enrolment connections go out through this same adapter, without
// statistics. The adapter is held weakly: its own settings carry this dialer.
awaitable<Result<ConnPtr>> VmessEnrolmentDial(std::weak_ptr<const BaseAdapter> weak, Context ctx, std::string network,
                                              std::string address) {
  // The slot holds a pointer to const while the proxy dialer is given a mutable adapter, hence the
  // cast. Locking also keeps the adapter alive in this coroutine's frame until the dial finishes.
  auto self = std::const_pointer_cast<BaseAdapter>(weak.lock());
  if (!self) co_return ErrNetClosing;
  auto dialer = component::proxydialer::New(self, false);
  co_return co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

transport::mkcp::Config VmessMKCPConfig(const MKCPOptions& o) {
  // The values are positional, so their order must follow the field order of mkcp::Config. Several
  // neighbours share the type uint32_t, and swapping two of them would still compile.
  return {o.MTU, o.TTI, o.UplinkCapacity, o.DownlinkCapacity, o.Congestion, o.WriteBuffer, o.ReadBuffer, o.Seed, o.Header};
}

// The "mkcp" carrier: a connected UDP socket through the adapter's dialer, mKCP over it, and
// the adapter's TLS layer (TLS, REALITY or the TLS mirror) on top.
awaitable<Result<ConnPtr>> VmessMKCPDial(std::weak_ptr<const Vmess> weak, constant::DialerPtr dialer, std::string addr,
                                         transport::mkcp::Config cfg, Context ctx) {
  // The strong reference lives in the coroutine frame across the awaits below, so the adapter and
  // its carrier chain can't be destroyed in the middle of a dial.
  auto self = weak.lock();
  if (!self) co_return ErrNetClosing;
  auto udp = co_await dialer->DialContext(ctx, "udp", addr);
  if (!udp) co_return udp.error();
  auto k = transport::mkcp::Dial(ctx, *udp, cfg);
  if (!k) {
    (void)(*udp)->Close();
    // The UDP socket was opened here, so a failed mKCP setup closes it before leaving. The close
    // result is discarded to report the setup error, which is the cause.
    co_return k.error();
  }
  co_return co_await self->Carrier().StreamTLS(std::move(ctx), *k, false);
}

transport::mekya::Config VmessMekyaConfig(const MekyaOptions& o) {
  transport::mekya::Config c;
  // The nested block goes through the same conversion as mkcp-opts, so both carriers read these
  // settings alike.
  c.KCP = VmessMKCPConfig(o.KCP);
  c.URL = o.URL;
  c.H2PoolSize = o.H2PoolSize;
  c.MaxWriteDelay = o.MaxWriteDelay;
  c.MaxRequestSize = o.MaxRequestSize;
  c.PollingIntervalInitial = o.PollingIntervalInitial;
  c.MaxWriteSize = o.MaxWriteSize;
  c.MaxWriteDurationMs = o.MaxWriteDurationMs;
  c.MaxSimultaneousWriteConnection = o.MaxSimultaneousWriteConnection;
  c.PacketWritingBuffer = o.PacketWritingBuffer;
  return c;
}

// The mekya client's connections: TCP to the server through the adapter's dialer and the
// adapter's TLS layer (not the HTTP/2-only variant: the server's answer picks the protocol).
awaitable<Result<ConnPtr>> VmessMekyaDial(std::weak_ptr<const Vmess> weak, constant::DialerPtr dialer, std::string addr,
                                          Context ctx) {
  auto self = weak.lock();
  if (!self) co_return ErrNetClosing;
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c) co_return c.error();
  auto t = co_await self->Carrier().StreamTLS(std::move(ctx), *c, false);
  // If the TLS layer fails, the TCP connection opened above is closed here and the TLS error is
  // what the mekya client receives.
  if (!t) (void)(*c)->Close();
  co_return t;
}

NetAddr VmessUDPDestination(const Metadata& m) {
  // The preference is the reverse of the TCP one: an address from the metadata wins, and the host
  // name is used when UDPAddr gives none.
  if (auto a = m.UDPAddr()) return NetAddr("udp", *a);
  return NetAddr::Host("udp", m.Host, m.DstPort);
}

}  // namespace

// The base class is initialised before the members, so option.basic.DialerProxy is read while
// option is still intact; it is moved into option_ afterwards.
Vmess::Vmess(Base base, VmessOption option, vmessproto::ClientPtr client, CarrierChain carrier)
    : ChainAdapter(std::move(base), std::move(carrier), option.basic.DialerProxy),
      option_(std::move(option)),
      client_(std::move(client)) {}

// A carrier error is stored rather than returned at once, so the mekya client is still closed when
// the carrier chain fails to close.
Result<void> Vmess::Close() {
  std::vector<Error> errs;
  if (auto r = carrier_.Close(); !r) errs.push_back(r.error());
  if (mekya) mekya->Close();
  if (errs.empty()) return Ok();
  return Join(std::move(errs));
}

// Takes a connection the caller already has, puts the carrier layers on it, then makes the VMess
// request. DialContext instead has the carrier chain obtain the connection and run the request
// step on it.
awaitable<Result<ConnPtr>> Vmess::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  auto carried = co_await carrier_.Stream(ctx, std::move(c));
  if (!carried) co_return carried.error();
  auto r = co_await streamConnContext(std::move(ctx), std::move(*carried), metadata);
  if (!r) co_return r.error();
  if (r->conn) co_return r->conn;
  // A packet flow asked through the stream entry: as a stream of datagrams to its destination.
  co_return ConnPtr(std::make_shared<common::net::bindPacketConn>(common::net::packet::NewEnhancePacketConn(r->packet),
                                                                   VmessUDPDestination(metadata)));
}

// Chooses the client call from three facts: UDP or stream metadata, the UDP encoding, and whether
// the carrier still owes its handshake. On success one member of Layered is set and the other is
// null, which callers use to tell the two kinds apart. XUDP is tested before the packet-address
// encoding, so it wins if both flags are set.
awaitable<Result<Vmess::Layered>> Vmess::streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // A carrier that still owes its handshake (WebSocket early data) sends the request with
  // the first write: nothing is written here, so the context needs no guard.
  const bool early = common::net::NeedHandshake(c);
  common::net::ContextDoneFunc done;
  // While the request is being written, the guard ties the connection to the context. It is set up
  // when there is a handshake-ready carrier and the context can end.
  if (!early && ctx.Done()) done = common::net::SetupContextForConn(ctx, c);

  // Failures are gathered in out instead of being returned from the branches, because the guard
  // must be awaited on the failing paths too.
  Result<Layered> out = Layered{};
  if (metadata.NetWork == constant::NetWork::UDP) {
    Result<PacketConnPtr> pc = PacketConnPtr();
    if (option_.XUDP) {
      vmessproto::GlobalID gid{};
      // The identifier is derived from the flow's source address and keeps its initial value when
      // the metadata has no valid source.
      if (metadata.SourceValid()) gid = common::utils::GlobalID(metadata.SourceAddress());
      NetAddr dest = VmessUDPDestination(metadata);
      if (early) {
        pc = client_->DialEarlyXUDPPacketConn(c, dest, gid);
      } else {
        pc = co_await client_->DialXUDPPacketConn(c, dest, gid);
      }
    } else if (option_.PacketAddr) {
      // The request names a fixed marker destination. The real address travels with the datagrams,
      // which is the job of the wrapper put on below, so one stream can serve several
      // destinations.
      NetAddr dest = transport::packetaddr::MagicDestination();
      if (early) {
        pc = client_->DialEarlyPacketConn(c, dest);
      } else {
        pc = co_await client_->DialPacketConn(c, dest);
      }
      if (pc) pc = transport::packetaddr::NewConn(*pc);
    } else {
      // With neither encoding the request itself names the destination, so the flow is bound to
      // that single address.
      NetAddr dest = VmessUDPDestination(metadata);
      if (early) {
        pc = client_->DialEarlyPacketConn(c, dest);
      } else {
        pc = co_await client_->DialPacketConn(c, dest);
      }
    }
    if (!pc) {
      out = pc.error();
    } else {
      out = Layered{nullptr, *pc};
    }
  } else {
    NetAddr dest = VmessTCPDestination(metadata);
    Result<ConnPtr> sc = ConnPtr();
    if (early) {
      sc = client_->DialEarlyConn(c, dest);
    } else {
      sc = co_await client_->DialConn(c, dest);
    }
    if (!sc) {
      out = sc.error();
    } else {
      out = Layered{*sc, nullptr};
    }
  }
  if (done) {
    Error err = out ? Error() : out.error();
    // The guard receives a pointer to the error and may change it, so err is tested again
    // afterwards: a request that succeeded can still end as a failure here.
    co_await done(&err);
    if (err) co_return err;
  }
  co_return out;
}

awaitable<Result<constant::ConnPtr>> Vmess::DialContext(Context ctx, MetadataPtr metadata) {
  // The step captures ctx and metadata by reference. That holds because Connect is awaited in this
  // same frame, so both outlive the step. It hands on conn, which is set for stream metadata; UDP
  // metadata would fill packet instead and belongs to ListenPacketContext.
  auto step = [&](ConnPtr c) -> awaitable<Result<ConnPtr>> {
    auto r = co_await streamConnContext(ctx, std::move(c), *metadata);
    if (!r) co_return r.error();
    co_return r->conn;
  };
  auto s = co_await carrier_.Connect<ConnPtr>(ctx, step);
  if (!s) co_return s.error();
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Resolution comes first, so a destination that can't be resolved ends the call before a carrier
  // connection is opened.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto step = [&](ConnPtr c) { return streamConnContext(ctx, std::move(c), *metadata); };
  auto s = co_await carrier_.Connect<Layered>(ctx, step);
  if (!s) co_return s.error();
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // A packet flow from the protocol client already handles datagrams and gets a thread-safe
  // wrapper. The line after it covers a plain stream, where vmessPacketConn supplies the datagram
  // view and its own write lock.
  if (s->packet) co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(s->packet), self);
  co_return NewPacketConn(std::make_shared<vmessPacketConn>(s->conn, VmessUDPDestination(*metadata)), self);
}

awaitable<Result<size_t>> vmessPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // Addresses are compared as text. If rAddr holds a host name, a datagram addressed to that
  // host's IP counts as a mismatch. The check runs before the lock, so a refused datagram doesn't
  // wait for other writers.
  if (addr.String() != rAddr.String()) co_return ErrVmessMismatchedRemote;
  // Concurrent writers take turns, so one datagram's write can't interleave with another's on the
  // shared stream.
  auto guard = co_await access_.Lock();
  co_return co_await Conn->Write(b);
}

awaitable<Result<Datagram>> vmessPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto n = co_await Conn->Read(b);
  if (!n) co_return n.error();
  // The stream carries no sender address, so what one read returned is reported as a datagram from
  // the fixed remote.
  co_return Datagram{*n, rAddr};
}

// Order matters throughout: options are normalised before Base and the carrier spec read them, and
// o is moved into the adapter near the end. Callbacks made on the way therefore capture copies of
// what they need. Failures return before the adapter exists.
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption o) {
  // An empty id would silently become the name-based id of the empty text and fail only as
  // a refused login at the server.
  if (o.UUID.empty()) return NewError("vmess: uuid is empty");
  vmessproto::ClientOptions copts;
  copts.GlobalPadding = o.GlobalPadding;
  copts.AuthenticatedLength = o.AuthenticatedLength;
  copts.Now = [] { return ntp::Now(); };
  // The cipher name is lower-cased first, so "AES-128-GCM" and "aes-128-gcm" select the same
  // security.
  auto client = vmessproto::Client::New(o.UUID, VmessLower(o.Cipher), o.AlterID, std::move(copts));
  if (!client) return client.error();

  // packet-encoding is folded into the two flags that streamConnContext reads. Other values leave
  // the flags as configured.
  if (o.PacketEncoding == "xudp") {
    o.XUDP = true;
  } else if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
  }
  // XUDP takes precedence: with xudp true and packet-encoding "packetaddr", both flags are set for
  // a moment, then PacketAddr is cleared and the flow uses XUDP.
  if (o.XUDP) o.PacketAddr = false;

  std::string addr = JoinHostPort(o.Server, o.Port);
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Vmess, b.ProviderName, o.UDP, o.XUDP, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  // The dialer takes its options from base, so base must be constructed first. The reference b
  // points into o and must not be used after o is moved.
  base.dialer = b.NewDialer(base.GetDialOptions());

  const bool mirror = !o.TLSMirrorOpts.PrimaryKey.empty();
  // Without a servername the server's own address stands in as the name for the TLS layer.
  auto sec = ParseCarrierSecurity(o, o.ServerName.empty() ? o.Server : o.ServerName, o.TLS, mirror);
  if (!sec) return sec.error();
  if (o.Network == "mkcp" || o.Network == "kcp") {
    // mKCP runs over a UDP socket, so security modes that depend on TCP are refused now rather
    // than at the first dial.
    if (auto m = CheckTCPOnlyModes(*sec); !m) return m.error();
  }
  if (o.Network == "mekya") {
    // Absent and empty lists are treated alike for this network, and both protocols are offered
    // because the server's answer decides which one is used. This must precede V2rayCarrierSpec,
    // which reads o.
    if (!o.ALPN || o.ALPN->empty()) o.ALPN = std::vector<std::string>{"h2", "http/1.1"};
    if (o.MekyaOpts.URL.empty()) o.MekyaOpts.URL = "https://" + addr;
  }

  if (o.Network == "h2") o.HTTP2Opts.Host = H2Hosts(o.HTTP2Opts);
  // The security settings are moved into the spec, so checks on them have to come before this
  // line.
  CarrierSpec spec = V2rayCarrierSpec(o, addr, std::move(*sec));
  // The TLS mirror rides under a clear WebSocket; its settings are built on every use, and its
  // enrolment connections go out through this adapter, which exists only once the chain does:
  // the slot is filled right below.
  std::shared_ptr<std::weak_ptr<const BaseAdapter>> self;
  if (mirror) {
    spec.ws.tlsBelow = true;
    self = std::make_shared<std::weak_ptr<const BaseAdapter>>();
    // The lambda outlives this function, so it owns a copy of the mirror options and shares the
    // slot. The weak pointer inside the slot is read when an enrolment connection is dialled, by
    // which time it has been filled.
    spec.tls.extend = [opts = o.TLSMirrorOpts, self](vmess::TLSConfig& cfg) {
      auto m = opts.Build();
      if (!m) return;
      auto s = std::make_shared<vmess::TLSMirrorSettings>();
      s->Config = std::move(*m);
      cfg.TLSMirror = std::move(s);
      cfg.TLSMirrorDialer = [self](Context ctx, std::string network, std::string address) {
        return VmessEnrolmentDial(*self, std::move(ctx), std::move(network), std::move(address));
      };
    };
  }
  // A strong pointer here would form a cycle: the adapter owns the carrier chain, which owns the
  // dial callback, which would own the adapter. The extra shared_ptr lets callbacks created now
  // see the value assigned after construction.
  auto owner = std::make_shared<std::weak_ptr<const Vmess>>();
  if (o.Network == "mkcp" || o.Network == "kcp") {
    // kOwn goes with ownDial: the connection comes from this callback instead of a plain TCP dial.
    // TLS is applied inside VmessMKCPDial, above mKCP.
    spec.network = CarrierNetwork::kOwn;
    spec.ownDial = [owner, dialer = base.dialer, addr, cfg = VmessMKCPConfig(o.MKCPOpts)](Context ctx) {
      return VmessMKCPDial(*owner, dialer, addr, cfg, std::move(ctx));
    };
  }
  std::shared_ptr<transport::mekya::Client> mekya;
  if (o.Network == "mekya") {
    auto m = transport::mekya::Client::New(
        Context(),
        [owner, dialer = base.dialer, addr](Context ctx) { return VmessMekyaDial(*owner, dialer, addr, std::move(ctx)); },
        VmessMekyaConfig(o.MekyaOpts));
    if (!m) return m.error();
    mekya = *m;
    spec.network = CarrierNetwork::kOwn;
    // The callback and the adapter's mekya member share ownership of the client. The member is
    // what lets Vmess::Close reach it.
    spec.ownDial = [mekya](Context ctx) { return mekya->Dial(std::move(ctx)); };
  }
  // base.dialer is copied into the chain before the next statement moves base away.
  CarrierChain carrier(std::move(spec), base.dialer);
  auto v = std::make_shared<Vmess>(std::move(base), std::move(o), std::move(*client), std::move(carrier));
  v->mekya = std::move(mekya);
  // Both slots can be filled only now, since a weak pointer needs the finished shared_ptr. Until
  // then the dial helpers would see an expired adapter and return ErrNetClosing.
  if (self) *self = v;
  *owner = v;
  return v;
}

}  // namespace engine::adapter::outbound
