/*
 * Builds the hysteria2 outbound from its options and opens its streams and UDP flows through one
 * client. NewHysteria2 checks and converts the settings step by step, optionally adds a realm, and
 * gives the client callbacks for dialing QUIC and for setting congestion control. Those callbacks
 * outlive the construction, so they hold their own copies of what they use. The client is attached
 * to the adapter last, before the adapter is handed out, and the dial methods rely on that.
 * Closing or destroying the adapter closes the client with a fixed reason.
 */
#include "core/engine/adapter/outbound/hysteria2.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/utils/bps.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria2/realm/realm.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace engine::adapter::outbound {

namespace hy2 = transport::hysteria2;
namespace utls = component::tls::utls;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// Describes the block nested under realm-opts in the main table below. The pointer parameter only
// selects the overload and is never read.
const Table<Hysteria2RealmOption>& StructureFields(const Hysteria2RealmOption*) {
  static const Table<Hysteria2RealmOption> t{
      "outbound.Hysteria2RealmOption",
      "proxy",
      {
          F("enable,omitempty", &Hysteria2RealmOption::Enable),
          F("server-url,omitempty", &Hysteria2RealmOption::ServerURL),
          F("token,omitempty", &Hysteria2RealmOption::Token),
          F("realm-id,omitempty", &Hysteria2RealmOption::RealmID),
          F("stun-servers,omitempty", &Hysteria2RealmOption::STUNServers),
          F("sni,omitempty", &Hysteria2RealmOption::SNI),
          F("skip-cert-verify,omitempty", &Hysteria2RealmOption::SkipCertVerify),
          F("name-cert-verify,omitempty", &Hysteria2RealmOption::NameCertVerify),
          F("fingerprint,omitempty", &Hysteria2RealmOption::Fingerprint),
          F("certificate,omitempty", &Hysteria2RealmOption::Certificate),
          F("private-key,omitempty", &Hysteria2RealmOption::PrivateKey),
          F("alpn,omitempty", &Hysteria2RealmOption::ALPN),
      }};
  return t;
}

// The table is built on first use and then shared. The realm-opts row refers to a struct with its
// own table, the one above.
const Table<Hysteria2Option>& StructureFields(const Hysteria2Option*) {
  static const Table<Hysteria2Option> t{
      "outbound.Hysteria2Option",
      "proxy",
      {
          Embedded(&Hysteria2Option::basic, "BasicOption"),
          F("name", &Hysteria2Option::Name),
          F("server", &Hysteria2Option::Server),
          F("port,omitempty", &Hysteria2Option::Port),
          F("ports,omitempty", &Hysteria2Option::Ports),
          F("hop-interval,omitempty", &Hysteria2Option::HopInterval),
          F("up,omitempty", &Hysteria2Option::Up),
          F("down,omitempty", &Hysteria2Option::Down),
          F("password,omitempty", &Hysteria2Option::Password),
          F("obfs,omitempty", &Hysteria2Option::Obfs),
          F("obfs-password,omitempty", &Hysteria2Option::ObfsPassword),
          F("obfs-min-packet-size,omitempty", &Hysteria2Option::ObfsMinPacketSize),
          F("obfs-max-packet-size,omitempty", &Hysteria2Option::ObfsMaxPacketSize),
          F("sni,omitempty", &Hysteria2Option::SNI),
          F("ech-opts,omitempty", &Hysteria2Option::ECHOpts),
          F("skip-cert-verify,omitempty", &Hysteria2Option::SkipCertVerify),
          F("name-cert-verify,omitempty", &Hysteria2Option::NameCertVerify),
          F("fingerprint,omitempty", &Hysteria2Option::Fingerprint),
          F("certificate,omitempty", &Hysteria2Option::Certificate),
          F("private-key,omitempty", &Hysteria2Option::PrivateKey),
          F("alpn,omitempty", &Hysteria2Option::ALPN),
          F("cwnd,omitempty", &Hysteria2Option::CWND),
          F("bbr-profile,omitempty", &Hysteria2Option::BBRProfile),
          F("udp-mtu,omitempty", &Hysteria2Option::UdpMTU),
          F("handshake-timeout,omitempty", &Hysteria2Option::HandshakeTimeout),
          F("realm-opts,omitempty", &Hysteria2Option::RealmOpts),
          F("initial-stream-receive-window,omitempty", &Hysteria2Option::InitialStreamReceiveWindow),
          F("max-stream-receive-window,omitempty", &Hysteria2Option::MaxStreamReceiveWindow),
          F("initial-connection-receive-window,omitempty", &Hysteria2Option::InitialConnectionReceiveWindow),
          F("max-connection-receive-window,omitempty", &Hysteria2Option::MaxConnectionReceiveWindow),
      }};
  return t;
}

// The client is not a parameter, so client_ is still empty after construction; NewHysteria2 fills
// it in. Close and the destructor test for that state, while the dial methods do not.
Hysteria2::Hysteria2(Base base, Hysteria2Option option) : BaseAdapter(std::move(base)), option_(std::move(option)) {}

Hysteria2::~Hysteria2() {
  if (client_) (void)client_->CloseWithError(NewError("proxy removed"));
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<constant::ConnPtr>> Hysteria2::DialContext(Context ctx, MetadataPtr metadata) {
  // Keeps the adapter, and with it the client, alive across the suspension, since this object is
  // used again after the dial returns.
  auto self = shared_from_this();
  // A name is preferred and sent on unresolved, then the address. With neither, the text "<nil>"
  // stands in as the host.
  const std::string host = !metadata->Host.empty()     ? metadata->Host
                           : metadata->DstIP.IsValid() ? metadata->DstIP.String()
                                                       : std::string("<nil>");
  auto c = co_await client_->DialConn(ctx, JoinHostPort(host, metadata->DstPort));
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

awaitable<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // An unresolvable target ends the call here, before the client is asked for a session.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto pc = co_await client_->ListenPacket(ctx);
  if (!pc) co_return pc.error();
  // A success that carries an empty pointer is turned into an error, so the wrappers below always
  // receive a real connection.
  if (!*pc) co_return NewError("packetConn is nil");
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(*pc)), self);
}

// Without a client there is nothing to shut down, and that counts as success.
Result<void> Hysteria2::Close() {
  if (client_) return client_->CloseWithError(NewError("proxy removed"));
  return Ok();
}

// Takes the options by value because the UDP MTU default is written into them before the adapter
// stores them. The first step that fails returns its error, and no adapter is created.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option o) {
  // 1. The address and the base.
  const std::string addr = JoinHostPort(o.Server, uint16_t(o.Port));
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Hysteria2, b.ProviderName, true, false, false, false, b.Interface, b.RoutingMark,
            b.IPVersion);
  // This must be in place before the realm and client steps, which both copy the pointer.
  base.dialer = b.NewDialer(base.GetDialOptions());
  // 2. Obfuscation, before any TLS work.
  std::string salamander, gecko;
  // At most one of the two passwords ends up filled, and that is how the client learns which
  // scheme applies. An obfs-password without obfs is ignored, while obfs without a password is an
  // error.
  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return NewError("missing obfs password");
    if (o.Obfs == "gecko") {
      gecko = o.ObfsPassword;
    } else if (o.Obfs == "salamander") {
      salamander = o.ObfsPassword;
    } else {
      return Errorf("unknown obfs type: %s", o.Obfs);
    }
  }
  // 3. The main TLS settings: TLS 1.3 at least.
  auto tls = hy2::realm::ClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, 0x0304, o.Fingerprint,
                                         o.NameCertVerify, o.Certificate, o.PrivateKey,
                                         o.ALPN ? *o.ALPN : std::vector<std::string>{});
  if (!tls) return tls.error();
  // 4. ECH.
  ECHLookup lookup = [](Context ctx, std::string name) -> awaitable<Result<std::vector<uint8_t>>> {
    // Asking for the resolver inside the lambda means each ECH lookup uses the current one, not
    // the one present at construction.
    auto r = component::resolver::ProxyServerHostResolver();
    co_return co_await component::resolver::ResolveECHWithResolver(std::move(ctx), std::move(name), std::move(r));
  };
  auto ech = o.ECHOpts.Parse(lookup);
  if (!ech) return ech.error();
  // 5. The UDP MTU.
  if (o.UdpMTU == 0) o.UdpMTU = int(hy2::kDefaultUDPMTU);
  // 6. QUIC: the four windows as given.
  component::quic::Config quic;
  // No defaults are filled in here, so a window left at 0 reaches the client as 0.
  quic.initial_stream_receive_window = o.InitialStreamReceiveWindow;
  quic.max_stream_receive_window = o.MaxStreamReceiveWindow;
  quic.initial_connection_receive_window = o.InitialConnectionReceiveWindow;
  quic.max_connection_receive_window = o.MaxConnectionReceiveWindow;
  // 7. Rates: unreadable texts give 0.
  const uint64_t up = common::utils::StringToBps(o.Up), down = common::utils::StringToBps(o.Down);
  // 8. Ports in written order, repeats kept; the hop interval with them.
  std::vector<uint16_t> ports;
  // These values stand when no port list is given; equal bounds leave no spread between the
  // shortest and longest interval.
  std::chrono::nanoseconds hop = std::chrono::seconds(30), hopMax = std::chrono::seconds(30);
  if (!o.Ports.empty()) {
    auto ranges = common::utils::NewUnsignedRanges<uint16_t>(o.Ports);
    if (!ranges) return ranges.error();
    // Ranges are expanded into single ports, so 3000 to 3002 adds three entries. Returning true
    // asks for the next port.
    ranges->Range([&](uint16_t p) {
      ports.push_back(p);
      return true;
    });
  }
  // The hop interval is parsed only when there are ports to hop between, so a malformed one goes
  // unreported otherwise.
  if (!ports.empty()) {
    auto r = common::utils::NewUnsignedRange<uint64_t>(o.HopInterval);
    if (!r) return r.error();
    const uint64_t a = r->Start(), bmax = r->End();
    // A start of 0 means the default of 30 seconds, and anything from 1 to 4 is raised to 5. A
    // start of 12 stays 12.
    const uint64_t secs = a == 0 ? 30 : a < 5 ? 5 : a;
    hop = std::chrono::seconds(secs);
    // The upper bound never falls below the adjusted lower one. A range of 3 to 8 becomes 5 and 8,
    // while 3 to 4 becomes 5 and 5.
    hopMax = std::chrono::seconds(std::max(bmax, secs));
  }
  // 9. A port from somewhere.
  if (o.Port == 0 && ports.empty()) return NewError("invalid port");
  // 10. The realm.
  std::optional<hy2::RealmClientOptions> realm;
  // The port check has already passed, so enabling a realm does not remove the need for a port or
  // a port list.
  if (o.RealmOpts.Enable) {
    const auto& r = o.RealmOpts;
    // The realm has TLS settings separate from the main connection's. It sets no minimum version
    // of its own, and its sni has no fallback to the server address.
    auto rtls = hy2::realm::ClientTLSConfig(r.SNI, r.SkipCertVerify, 0, r.Fingerprint, r.NameCertVerify, r.Certificate,
                                            r.PrivateKey, r.ALPN);
    if (!rtls) return rtls.error();
    hy2::RealmClientOptions ro;
    ro.serverURL = r.ServerURL;
    ro.token = r.Token;
    ro.realmID = r.RealmID;
    ro.stunServers = r.STUNServers;
    // A local copy of the pointer for the lambda below, which outlives this function and the base
    // that is moved away at the end.
    auto dialer = base.dialer;
    ro.http.dial = [dialer](Context ctx, std::string network, std::string address) -> awaitable<Result<ConnPtr>> {
      auto c = co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    };
    ro.http.tls = *rtls;
    ro.resolver = [](Context ctx, std::string host, bool v4, bool v6) -> awaitable<Result<std::vector<IP>>> {
      auto res = component::resolver::ProxyServerHostResolver();
      // Exactly one flag set restricts the lookup to that address family. Both or neither falls
      // through to the general lookup.
      if (v4 && !v6) co_return co_await component::resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), res);
      if (v6 && !v4) co_return co_await component::resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), res);
      co_return co_await component::resolver::LookupIPWithResolver(std::move(ctx), std::move(host), res);
    };
    realm = std::move(ro);
  }
  // 11. The client, with the two hooks.
  hy2::ClientOptions co;
  // Taken before the base is moved into the adapter, then captured by value along with the ECH
  // settings, because the client calls the hook long after this function returns.
  const auto dialOptions = ToDialerOptions(base.GetDialOptions());
  const auto echConfig = *ech;
  co.quicDialer = [dialOptions, echConfig](Context ctx, std::string address, constant::DialerPtr packetDialer,
                                           std::shared_ptr<const utls::Config> tlsConfig, component::quic::Config cfg,
                                           bool early)
      -> awaitable<Result<std::pair<PacketConnPtr, component::quic::ConnectionPtr>>> {
    // Without ECH the client's shared TLS settings are passed through untouched.
    if (echConfig) {
      // Dials run concurrently: each works on its own copy of the TLS settings.
      auto own = std::make_shared<utls::Config>(*tlsConfig);
      // If ECH cannot be prepared the dial fails; it does not go ahead with plain TLS settings.
      if (auto r = co_await component::ech::ClientHandleUTLS(echConfig, ctx, *own); !r) co_return r.error();
      tlsConfig = std::move(own);
    }
    transport::tuic::common::DialQuicOption opt;
    opt.Early = early;
    co_return co_await transport::tuic::common::DialQuic(std::move(ctx), std::move(address), dialOptions,
                                                         std::move(packetDialer), std::move(tlsConfig), std::move(cfg),
                                                         opt);
  };
  co.packetDialer = base.dialer;
  co.serverAddr = addr;
  co.serverPorts = std::move(ports);
  co.hopInterval = hop;
  co.hopIntervalMax = hopMax;
  co.sendBPS = up;
  co.recvBPS = down;
  co.salamanderPassword = salamander;
  co.geckoPassword = gecko;
  if (!gecko.empty()) {
    co.geckoMinPacketSize = o.ObfsMinPacketSize;
    co.geckoMaxPacketSize = o.ObfsMaxPacketSize;
  }
  co.password = o.Password;
  co.tls = *tls;
  co.quic = quic;
  co.realm = std::move(realm);
  // Local copies are captured because the options are moved into the adapter below, while the hook
  // may still run for later connections.
  const int cwnd = o.CWND;
  const std::string profile = o.BBRProfile;
  co.setBBR = [cwnd, profile](component::quic::Connection& c) {
    transport::tuic::common::SetCongestionController(c, "bbr", cwnd, profile);
  };
  co.udpMTU = size_t(o.UdpMTU);
  // A negative time-out is raised to 0, and 0 is passed on as it is, leaving its meaning to the
  // client.
  co.handshakeTimeout = std::chrono::seconds(std::max(o.HandshakeTimeout, 0));
  auto client = hy2::NewClient(std::move(co));
  if (!client) return client.error();
  auto a = std::make_shared<Hysteria2>(std::move(base), std::move(o));
  // Attached only after the client was created successfully, so a returned adapter has one from
  // the start.
  a->client_ = std::move(*client);
  return a;
}

}  // namespace engine::adapter::outbound
