/*
 * Builds a relay outbound from its options and passes its TCP and UDP dials to a relay dialer.
 * NewGostRelay checks the server and port, prepares the base with its own dialer, then gives that
 * dialer and a copy of the settings to the relay dialer. The adapter's methods add the engine's
 * side: UDP targets are resolved first, errors start with the relay's address, and results are
 * wrapped together with the adapter.
 */
#include "core/engine/adapter/outbound/gostrelay.h"

#include "core/engine/adapter/outbound/option.h"

namespace engine::adapter::outbound {

// The pointer is never read; its type alone selects this overload.
const common::structure::Table<GostRelayOption>& StructureFields(const GostRelayOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  static const common::structure::Table<GostRelayOption> t{
      "outbound.GostRelayOption",
      "proxy",
      {
          Embedded(&GostRelayOption::basic, "BasicOption"),
          F("name", &GostRelayOption::Name),
          F("server", &GostRelayOption::Server),
          F("port", &GostRelayOption::Port),
          F("forward,omitempty", &GostRelayOption::Forward),
          F("udp,omitempty", &GostRelayOption::UDP),
          F("tls,omitempty", &GostRelayOption::TLS),
          F("mux,omitempty", &GostRelayOption::Mux),
          F("sni,omitempty", &GostRelayOption::SNI),
          F("username,omitempty", &GostRelayOption::Username),
          F("password,omitempty", &GostRelayOption::Password),
          F("skip-cert-verify,omitempty", &GostRelayOption::SkipCertVerify),
          F("name-cert-verify,omitempty", &GostRelayOption::NameCertVerify),
          F("fingerprint,omitempty", &GostRelayOption::Fingerprint),
          F("certificate,omitempty", &GostRelayOption::Certificate),
          F("private-key,omitempty", &GostRelayOption::PrivateKey),
          F("client-fingerprint,omitempty", &GostRelayOption::ClientFingerprint),
      }};
  return t;
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  info.SMUX = option_.Mux;
  return info;
}

awaitable<Result<constant::ConnPtr>> GostRelay::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialer_->DialContext(ctx, "tcp", metadata->RemoteAddress());
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  co_return NewConn(std::move(*c), *this);
}

awaitable<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Has to come first, since the target below is built from DstIP and not from the host name.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
  if (!pc) co_return Errorf("%s udp connect error: %w", base_.Addr(), pc.error());
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewGostRelay arranges.
  co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption o) {
  // The range check also keeps the cast below exact; 65536 would wrap to 0.
  if (o.Server.empty() || o.Port < 1 || o.Port > 65535)
    return Errorf("gost-relay %s requires a valid server and port", o.Name);
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::GostRelay, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  // The dial options are read from the base, so it must be filled in before its dialer is made.
  base.dialer = b.NewDialer(base.GetDialOptions());
  // Values are matched by position, so this order must follow RelayOption's. They are copied
  // because the whole option is moved into the adapter below.
  transport::gost::RelayOption r{o.Server,         o.Port,          o.Forward,     o.TLS,         o.Mux,
                                 o.SNI,            o.Username,      o.Password,    o.SkipCertVerify,
                                 o.NameCertVerify, o.Fingerprint,   o.Certificate, o.PrivateKey,
                                 o.ClientFingerprint};
  auto dialer = std::make_shared<transport::gost::relayDialer>(base.dialer, std::move(r));
  return std::make_shared<GostRelay>(std::move(base), std::move(o), std::move(dialer));
}

}  // namespace engine::adapter::outbound
