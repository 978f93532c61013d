/*
 * Builds the hysteria outbound from its options and carries its traffic over one client that lives
 * as long as the adapter. Construction turns the option texts into TLS, ECH, QUIC, rate and
 * authentication settings and stops at the first that fails. Each TCP dial or UDP request then
 * asks the shared client for a stream or a session, passing a packet dialer made for that call,
 * through which the client resolves the server and opens sockets. The result is wrapped for the
 * engine, with UDP sessions first adapted from text addresses to the engine's address type.
 * Closing or destroying the adapter closes the client.
 */
#include "core/engine/adapter/outbound/hysteria.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/bps.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/tuic/congestion/pacer.h"

namespace engine::adapter::outbound {

namespace hy = transport::hysteria;
namespace hycore = transport::hysteria::core;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// The pointer parameter is unnamed and never read; it only selects the overload for this option
// type. The table is built once, on the first call, and the returned reference stays valid
// afterwards. A new option needs both a member in the struct and a row here.
const Table<HysteriaOption>& StructureFields(const HysteriaOption*) {
  static const Table<HysteriaOption> t{"outbound.HysteriaOption",
                                       "proxy",
                                       {
                                           Embedded(&HysteriaOption::basic, "BasicOption"),
                                           F("name", &HysteriaOption::Name),
                                           F("server", &HysteriaOption::Server),
                                           F("port,omitempty", &HysteriaOption::Port),
                                           F("ports,omitempty", &HysteriaOption::Ports),
                                           F("protocol,omitempty", &HysteriaOption::Protocol),
                                           F("obfs-protocol,omitempty", &HysteriaOption::ObfsProtocol),
                                           F("up", &HysteriaOption::Up),
                                           F("up-speed,omitempty", &HysteriaOption::UpSpeed),
                                           F("down", &HysteriaOption::Down),
                                           F("down-speed,omitempty", &HysteriaOption::DownSpeed),
                                           F("auth,omitempty", &HysteriaOption::Auth),
                                           F("auth-str,omitempty", &HysteriaOption::AuthString),
                                           F("obfs,omitempty", &HysteriaOption::Obfs),
                                           F("sni,omitempty", &HysteriaOption::SNI),
                                           F("ech-opts,omitempty", &HysteriaOption::ECHOpts),
                                           F("skip-cert-verify,omitempty", &HysteriaOption::SkipCertVerify),
                                           F("name-cert-verify,omitempty", &HysteriaOption::NameCertVerify),
                                           F("fingerprint,omitempty", &HysteriaOption::Fingerprint),
                                           F("certificate,omitempty", &HysteriaOption::Certificate),
                                           F("private-key,omitempty", &HysteriaOption::PrivateKey),
                                           F("alpn,omitempty", &HysteriaOption::ALPN),
                                           F("recv-window-conn,omitempty", &HysteriaOption::ReceiveWindowConn),
                                           F("recv-window,omitempty", &HysteriaOption::ReceiveWindow),
                                           F("disable-mtu-discovery,omitempty", &HysteriaOption::DisableMTUDiscovery),
                                           F("fast-open,omitempty", &HysteriaOption::FastOpen),
                                           F("hop-interval,omitempty", &HysteriaOption::HopInterval),
                                       }};
  return t;
}

// A rate of 0 from StringToBps counts as a failure, so a text that really means zero is refused as
// well. Upload is checked first, so when both texts are bad only the upload error is reported.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = common::utils::StringToBps(Up);
  if (up == 0) return Errorf("invaild upload speed: %s", Up);
  const uint64_t down = common::utils::StringToBps(Down);
  if (down == 0) return Errorf("invaild download speed: %s", Down);
  return std::pair<uint64_t, uint64_t>{up, down};
}

std::unique_ptr<component::quic::CongestionControl> NewHysteriaCongestion(uint64_t bps) {
  // 1252-byte datagrams, an acknowledgement rate of 1.0 and a pacer starting with ten
  // datagrams (12 520 bytes) at bps / 1.0: the sender's own figures.
  return hy::congestion::NewBrutalSender(bps);
}

namespace {

// The packet dialer of one call: sockets through the adapter's dialer, the server's name
// through the proxy-server resolver, and ECH applied for every new connection.
class hyDialerWithContext final : public hy::utils::PacketDialer {
 public:
  hyDialerWithContext(engine::Context ctx, constant::DialerPtr dialer, DNSPrefer prefer,
                      std::shared_ptr<component::tls::utls::Config> tls, component::ech::ConfigPtr ech)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), prefer_(prefer), tls_(std::move(tls)), ech_(std::move(ech)) {}

  // The background context: a connection opened for one request outlives it.
  engine::Context Context() override { return engine::Context(); }

  awaitable<Result<PacketConnPtr>> ListenPacket(NetAddr remote) override {
    // The remote must already be resolved, which is the form RemoteAddr returns. A name is refused
    // here rather than looked up.
    if (!remote.IsIP()) co_return Errorf("hysteria: %s is not an IP address", remote.String());
    // Hops open sockets long after the request that connected: the background context, so
    // an ended request does not stop every later hop.
    auto pc = co_await dialer_->ListenPacket(engine::Context(), "udp", "", remote.AddrPortValue());
    if (!pc) co_return pc.error();
    // The adapter's dialer returns the richer connection type, which is narrowed here to the plain
    // one this interface promises.
    co_return PacketConnPtr(*pc);
  }

  // The lookup runs under the context of the call that asked for it, unlike the sockets above,
  // because its result matters only to that call.
  awaitable<Result<NetAddr>> RemoteAddr(std::string host) override {
    auto ap = co_await ResolveUDPAddr(ctx_, std::move(host), prefer_);
    if (!ap) co_return ap.error();
    if (ech_) {
      if (auto r = co_await component::ech::ClientHandleUTLS(ech_, ctx_, *tls_); !r) co_return r.error();
    }
    co_return NetAddr("udp", *ap);
  }

 private:
  engine::Context ctx_;
  constant::DialerPtr dialer_;
  DNSPrefer prefer_;
  std::shared_ptr<component::tls::utls::Config> tls_;
  component::ech::ConfigPtr ech_;
};

// The session as the engine's packet flow; payloads stay in the session's buffers.
class hyPacketConn final : public engine::PacketConn, public PacketWaitReader {
 public:
  explicit hyPacketConn(hycore::UDPConnPtr c) : conn_(std::move(c)) {}
  // Dropping the last reference ends the session even if nobody called Close. The result is
  // discarded because a destructor has no one to report it to.
  ~hyPacketConn() override { (void)conn_->Close(); }

  // The session hands over whole messages, and what does not fit in the buffer is lost. A
  // 1200-byte message read into 512 bytes returns 512, and the other 688 go away with the local
  // message.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto m = co_await conn_->ReadFrom();
    if (!m) co_return m.error();
    const size_t n = std::min(b.size(), m->data.size());
    // The length test keeps an empty payload, whose pointer may be null, away from memmove. The
    // pointer test skips the copy when the data already lies at the start of the buffer.
    if (n && m->data.data() != b.data()) std::memmove(b.data(), m->data.data(), n);
    co_return Datagram{n, Source(m->addr)};
  }
  // This path avoids the copy made by ReadFrom: the returned packet points into last_. The next
  // call replaces that storage, so a caller must be done with one packet before waiting for
  // another.
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom() override {
    auto m = co_await conn_->ReadFrom();
    if (!m) co_return m.error();
    // The message has to move into the member before the packet is formed, as a view of the local
    // one would dangle once the coroutine returns.
    last_ = std::move(*m);
    co_return constant::PacketConn::Packet{last_.data, {}, Source(last_.addr)};
  }
  // The session takes its target as text, so the address is formatted for every datagram. On
  // success the full payload length is reported, whatever value the session returned.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto w = co_await conn_->WriteTo(b, addr.String());
    if (!w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }

 private:
  // An address that does not parse becomes an empty NetAddr instead of an error, so the payload is
  // still delivered, only without a usable source.
  static NetAddr Source(const std::string& text) {
    auto a = NetAddr::Parse("udp", text);
    return a ? *a : NetAddr();
  }
  hycore::UDPConnPtr conn_;
  hycore::UDPConn::Message last_;  // the payload WaitReadFrom handed out, until the next read
};

}  // namespace

Hysteria::Hysteria(Base base, HysteriaOption option, std::shared_ptr<hycore::Client> client,
                   std::shared_ptr<component::tls::utls::Config> tlsConfig, component::ech::ConfigPtr echConfig)
    : BaseAdapter(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      tlsConfig_(std::move(tlsConfig)),
      echConfig_(std::move(echConfig)) {}

// The client may be null, which the constructor does not rule out. After an explicit Close this
// closes the client a second time.
Hysteria::~Hysteria() {
  if (client_) (void)client_->Close();
}

// A new dialer is made for each call because it carries that call's context. The underlying
// dialer, TLS settings and ECH settings are the adapter's own, shared by pointer.
hy::utils::PacketDialerPtr Hysteria::PacketDialer(Context ctx) const {
  return std::make_shared<hyDialerWithContext>(std::move(ctx), base_.dialer, base_.Prefer(), tlsConfig_, echConfig_);
}

awaitable<Result<constant::ConnPtr>> Hysteria::DialContext(Context ctx, MetadataPtr metadata) {
  // Holds a reference to the adapter while the coroutine is suspended. Without it the adapter
  // could be destroyed during the dial, and both the client and the final use of this object would
  // dangle.
  auto self = shared_from_this();
  // A host name is passed on unresolved and takes precedence over the address. With neither
  // present, the literal text "<nil>" goes out as the host.
  std::string host = !metadata->Host.empty()       ? metadata->Host
                     : metadata->DstIP.IsValid()   ? metadata->DstIP.String()
                                                   : std::string("<nil>");
  auto c = co_await client_->DialTCP(std::move(host), metadata->DstPort, PacketDialer(ctx));
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

awaitable<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  // Resolving comes first, so a target that cannot be resolved fails before any session is opened.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto u = co_await client_->DialUDP(PacketDialer(ctx));
  if (!u) co_return u.error();
  // The flow is given an owning pointer to the adapter, where the stream case above passes a plain
  // reference.
  co_return NewPacketConn(std::make_shared<hyPacketConn>(*u), std::static_pointer_cast<ProxyAdapter>(self));
}

Result<void> Hysteria::Close() {
  if (client_) return client_->Close();
  return Ok();
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

// The options are taken by value because defaults are written into them on the way. The adapter
// stores the completed copy, so Option() reports, for example, the protocol "udp" where the
// setting was blank. They are moved out only in the last statement, after everything else has read
// them.
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption o) {
  // 1. The address.
  const std::string addr = JoinHostPort(o.Server, o.Port);
  // 2. TLS: TLS 1.3 at least, completed by the trust store's settings.
  auto std_cfg = std::make_shared<component::tls::stdtls::Config>();
  // The server's own address doubles as the TLS name unless sni gives another, which allows a
  // certificate issued for a different name than the one dialed.
  std_cfg->server_name = o.SNI.empty() ? o.Server : o.SNI;
  std_cfg->insecure_skip_verify = o.SkipCertVerify;
  // QUIC is defined on top of TLS 1.3, so nothing lower could complete a handshake.
  std_cfg->min_version = 0x0304;
  auto completed = component::ca::GetTLSConfig({.TLSConfig = std_cfg,
                                                .Fingerprint = o.Fingerprint,
                                                .NameCertVerify = o.NameCertVerify,
                                                .ZeroTrust = false,
                                                .Certificate = o.Certificate,
                                                .PrivateKey = o.PrivateKey});
  if (!completed) return completed.error();
  auto tls = component::tls::UConfig(**completed);
  // The optional separates an unset alpn, which gets "hysteria", from a list written as empty,
  // which is kept empty.
  tls->next_protos = o.ALPN ? *o.ALPN : std::vector<std::string>{"hysteria"};
  // 3. ECH.
  ECHLookup lookup = [](Context ctx, std::string name) -> awaitable<Result<std::vector<uint8_t>>> {
    // The resolver is fetched at each lookup rather than captured once, so a lookup uses the one
    // in force at that moment.
    auto r = component::resolver::ProxyServerHostResolver();
    co_return co_await component::resolver::ResolveECHWithResolver(std::move(ctx), std::move(name), std::move(r));
  };
  auto ech = o.ECHOpts.Parse(lookup);
  if (!ech) return ech.error();
  // 4. QUIC.
  component::quic::Config quic;
  // Negative settings are raised to 0 before the cast. Without that, -1 would turn into
  // 18446744073709551615, an absurdly large window.
  quic.initial_stream_receive_window = uint64_t(std::max(o.ReceiveWindowConn, 0));
  quic.max_stream_receive_window = uint64_t(std::max(o.ReceiveWindowConn, 0));
  quic.initial_connection_receive_window = uint64_t(std::max(o.ReceiveWindow, 0));
  quic.max_connection_receive_window = uint64_t(std::max(o.ReceiveWindow, 0));
  quic.keep_alive_period = std::chrono::seconds(10);
  // The options give no handshake time-out; 10 s leaves room for a slow first flight.
  quic.handshake_idle_timeout = std::chrono::seconds(10);
  quic.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  // In QUIC's datagram extension a limit of 0 means that datagrams are not accepted, while 65535
  // takes in any that fits a packet.
  quic.max_datagram_frame_size = 65535;
  // 5. Carrier and hop interval.
  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  // By now obfs-protocol has replaced protocol if it was set, so this default applies only when
  // both are blank.
  if (o.Protocol.empty()) o.Protocol = "udp";
  if (o.HopInterval == 0) o.HopInterval = 10;
  // 6. Window defaults.
  if (o.ReceiveWindowConn == 0) {
    // Only an unset option gets a window that can grow, here from 1.5 MiB to 15 MiB. A configured
    // value was stored above as both the initial and the maximum size.
    quic.initial_stream_receive_window = 1'572'864;
    quic.max_stream_receive_window = 15'728'640;
  }
  if (o.ReceiveWindow == 0) {
    // The same tenfold spread for the whole connection: 64 MiB is 67108864 bytes, and a tenth of
    // it rounded down is 6710886.
    quic.initial_connection_receive_window = 6'710'886;
    quic.max_connection_receive_window = 67'108'864;
  }
  // 7. Authentication.
  std::vector<uint8_t> auth;
  // The Base64 form wins when both settings are present. If it does not decode, construction fails
  // instead of falling back to auth-str, whose bytes are used as written.
  if (!o.Auth.empty()) {
    auto d = common::encoding::base64::StdEncoding.DecodeString(o.Auth);
    if (!d) return d.error();
    auth = std::move(*d);
  } else {
    auth.assign(o.AuthString.begin(), o.AuthString.end());
  }
  // 8. XPlus.
  hy::obfs::ObfuscatorPtr obfuscator;
  if (!o.Obfs.empty())
    obfuscator = std::make_shared<hy::obfs::XPlusObfuscator>(std::vector<uint8_t>(o.Obfs.begin(), o.Obfs.end()));
  // 9. Rates: the texts are checked even when the speeds replace them.
  auto speed = o.Speed();
  if (!speed) return speed.error();
  uint64_t up = speed->first, down = speed->second;
  // One megabit per second is 125000 bytes per second, so an up-speed of 100 gives 12500000. Zero
  // means unset and keeps the rate read from the text.
  if (o.UpSpeed != 0) up = uint64_t(o.UpSpeed) * 125'000;
  if (o.DownSpeed != 0) down = uint64_t(o.DownSpeed) * 125'000;
  // 10. The client.
  hycore::Client::Options co;
  co.serverAddr = addr;
  co.serverPorts = o.Ports;
  co.protocol = o.Protocol;
  co.sendBPS = up;
  co.recvBPS = down;
  co.auth = std::move(auth);
  co.congestionFactory = NewHysteriaCongestion;
  co.obfuscator = std::move(obfuscator);
  // The pointer is copied, not moved, because the adapter needs the same object for TLSConfig()
  // and for its packet dialers.
  co.tlsConfig = tls;
  co.quicConfig = quic;
  co.hopInterval = std::chrono::seconds(o.HopInterval);
  co.fastOpen = o.FastOpen;
  auto client = std::make_shared<hycore::Client>(std::move(co));
  // 11. Base.
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Hysteria, b.ProviderName, true, false, o.FastOpen, false, b.Interface,
            b.RoutingMark, b.IPVersion);
  // The dialer can be made only once the base exists, since its options are read from there.
  base.dialer = b.NewDialer(base.GetDialOptions());
  return std::make_shared<Hysteria>(std::move(base), std::move(o), std::move(client), std::move(tls), std::move(*ech));
}

}  // namespace engine::adapter::outbound
