/*
 * Turns a decoded proxy entry into a Trojan adapter and opens streams and UDP flows through it.
 * NewTrojan fills in defaults and rejects bad settings before any connection exists, so the dial
 * methods work from a finished option, key and cipher. DialContext and ListenPacketContext both
 * give the carrier chain a step that runs streamConnContext on the stream it has set up; they
 * differ in the UDP resolve beforehand and in the wrapper put on the result. The command byte
 * follows metadata.NetWork, not the method that was called.
 */
#include "core/engine/adapter/outbound/trojan.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/relay.h"

namespace engine::adapter::outbound {

namespace trojan = transport::trojan;
namespace sscore = transport::shadowsocks::core;
using common::structure::Embedded;
using common::structure::F;
using common::structure::Table;

// The pointer parameter is never read; its type alone selects the overload. The table is a
// function-local static, built on the first call and shared by later ones.
const Table<TrojanSSOption>& StructureFields(const TrojanSSOption*) {
  static const Table<TrojanSSOption> t{"outbound.TrojanSSOption",
                                       "proxy",
                                       {
                                           F("enabled,omitempty", &TrojanSSOption::Enabled),
                                           F("method,omitempty", &TrojanSSOption::Method),
                                           F("password,omitempty", &TrojanSSOption::Password),
                                       }};
  return t;
}

// Each row ties a config key to the member it fills, so a new TrojanOption member stays out of
// reach of the config until it has a row here.
const Table<TrojanOption>& StructureFields(const TrojanOption*) {
  static const Table<TrojanOption> t{"outbound.TrojanOption",
                                     "proxy",
                                     {
                                         Embedded(&TrojanOption::basic, "BasicOption"),
                                         F("name", &TrojanOption::Name),
                                         F("server", &TrojanOption::Server),
                                         F("port", &TrojanOption::Port),
                                         F("password", &TrojanOption::Password),
                                         F("alpn,omitempty", &TrojanOption::ALPN),
                                         F("sni,omitempty", &TrojanOption::SNI),
                                         F("skip-cert-verify,omitempty", &TrojanOption::SkipCertVerify),
                                         F("name-cert-verify,omitempty", &TrojanOption::NameCertVerify),
                                         F("fingerprint,omitempty", &TrojanOption::Fingerprint),
                                         F("certificate,omitempty", &TrojanOption::Certificate),
                                         F("private-key,omitempty", &TrojanOption::PrivateKey),
                                         F("udp,omitempty", &TrojanOption::UDP),
                                         F("network,omitempty", &TrojanOption::Network),
                                         F("ech-opts,omitempty", &TrojanOption::ECHOpts),
                                         F("shadow-tls-opts,omitempty", &TrojanOption::ShadowTLSOpts),
                                         F("restls-opts,omitempty", &TrojanOption::RestlsOpts),
                                         F("jls-opts,omitempty", &TrojanOption::JLSOpts),
                                         F("reality-opts,omitempty", &TrojanOption::RealityOpts),
                                         F("grpc-opts,omitempty", &TrojanOption::GrpcOpts),
                                         F("ws-opts,omitempty", &TrojanOption::WSOpts),
                                         F("ss-opts,omitempty", &TrojanOption::SSOpts),
                                         F("client-fingerprint,omitempty", &TrojanOption::ClientFingerprint),
                                     }};
  return t;
}

namespace {

// The UDP frames of one flow, readable without a copy through the adapter's wait reader.
class TrojanFlow final : public trojan::PacketConn, public PacketWaitReader {
 public:
  using trojan::PacketConn::PacketConn;
  // The qualified name is needed: a plain WaitReadFrom() would resolve to this override and
  // recurse without end.
  awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom() override { return trojan::PacketConn::WaitReadFrom(); }
};

}  // namespace

// The base class is initialised before the members, so DialerProxy is read while option is still
// whole. The key is taken from option_, not from the moved-from parameter, which relies on option_
// being declared ahead of hexPassword_.
Trojan::Trojan(Base base, TrojanOption option, sscore::CipherPtr ssCipher, CarrierChain carrier)
    : ChainAdapter(std::move(base), std::move(carrier), option.basic.DialerProxy),
      option_(std::move(option)),
      hexPassword_(trojan::Key(option_.Password)),
      ssCipher_(std::move(ssCipher)) {}

Trojan::~Trojan() = default;

// Entry for a bare carrier stream: the chain adds its own layers first, then the private overload
// adds the rest. ctx is copied into the first call because the second still needs it.
awaitable<Result<ConnPtr>> Trojan::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  auto s = co_await carrier_.Stream(ctx, std::move(c));
  if (!s) co_return s.error();
  co_return co_await streamConnContext(std::move(ctx), std::move(*s), metadata);
}

awaitable<Result<ConnPtr>> Trojan::streamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // Wrapping comes before the header write, so key, command and address travel inside the
  // Shadowsocks layer. A null cipher means ss-opts is off and the stream passes through unchanged.
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));
  // Serialised before the context guard is set up, so this early return leaves no guard waiting
  // for its done call.
  auto dest = SerializesSocksAddr(metadata);
  if (!dest) co_return dest.error();
  const uint8_t command = metadata.NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  // Ties the stream to ctx while the header is written. done must be awaited on success and
  // failure alike, or the guard would stay on a stream that the caller goes on to use.
  auto done = common::net::SetupContextForConn(ctx, c);
  auto w = co_await trojan::WriteHeader(*c, hexPassword_, command, *dest);
  // done gets a pointer to err and may put the context's error in place of the write's. The
  // outcome is therefore judged by err after done has run, not by w.
  Error err = w ? Error() : w.error();
  co_await done(&err);
  if (err) co_return err;
  co_return c;
}

awaitable<Result<constant::ConnPtr>> Trojan::DialContext(Context ctx, MetadataPtr metadata) {
  // The step borrows ctx and metadata by reference. Both live in this coroutine's frame, which
  // lasts until the awaited Connect has finished.
  auto step = [&](ConnPtr c) { return streamConnContext(ctx, std::move(c), *metadata); };
  auto s = co_await carrier_.Connect<ConnPtr>(ctx, step);
  if (!s) co_return s.error();
  co_return NewConn(*s, *this);
}

awaitable<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Comes before Connect: a failed resolve costs no carrier connection, and the step serialises
  // *metadata only when it runs, so it sees whatever the resolve left there.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto step = [&](ConnPtr c) { return streamConnContext(ctx, std::move(c), *metadata); };
  auto s = co_await carrier_.Connect<ConnPtr>(ctx, step);
  if (!s) co_return s.error();
  // shared_from_this requires the adapter to be owned by a shared_ptr, as NewTrojan creates it; an
  // instance on the stack could not open a UDP flow.
  co_return NewPacketConn(std::make_shared<TrojanFlow>(*s), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption o) {
  std::string addr = JoinHostPort(o.Server, o.Port);
  // Must precede the security parse and the carrier spec, which both read o.SNI. With server
  // proxy.example and no sni, proxy.example is the name presented.
  if (o.SNI.empty()) o.SNI = o.Server;
  const auto& b = o.basic;
  // b refers into o, so its uses have to stay ahead of the move of o into the adapter.
  Base base(o.Name, addr, AdapterType::Trojan, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());

  // Trojan's TLS family is always on.
  auto sec = ParseCarrierSecurity(o, o.SNI, true);
  // Conflicting or malformed security settings, such as Restls together with REALITY, end
  // construction here rather than at the first dial.
  if (!sec) return sec.error();

  sscore::CipherPtr ssCipher;
  // Enabled gates all the checks below: a disabled block with the unknown method rot13 is
  // accepted, while an enabled one without a password is refused.
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return NewError("empty password");
    // The default is written back into o, so Option() later reports the method really in use.
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto c = sscore::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!c) return c.error();
    ssCipher = std::move(*c);
  }

  // Every layer presents sni; the TLS layer offers h2 and http/1.1 unless alpn says otherwise,
  // and a WebSocket's own TLS (from TLS 1.2 on) http/1.1 unless alpn says otherwise.
  CarrierSpec spec{CarrierNetworkOf(o.Network, kTrojanCarriers),
                   addr,
                   CarrierTLSOf(o, true, o.SNI, o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"},
                                std::move(*sec)),
                   {o.WSOpts, o.SNI, o.SNI, o.ALPN ? *o.ALPN : std::vector<std::string>{"http/1.1"}, true},
                   {},
                   {},
                   o.GrpcOpts,
                   o.SNI,
                   nullptr};
  // Copies base.dialer before the next line moves base away; swapping the two would hand the chain
  // a moved-from dialer.
  CarrierChain carrier(std::move(spec), base.dialer);
  auto t = std::make_shared<Trojan>(std::move(base), std::move(o), std::move(ssCipher), std::move(carrier));
  return t;
}

}  // namespace engine::adapter::outbound
