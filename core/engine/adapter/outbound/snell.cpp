/*
 * Turns SnellOption settings into an adapter and opens streams and datagram flows through it.
 * NewSnell checks the options, settles the effective version and the reuse flag, and calls
 * MakePool once the object is shared. A stream is built in a fixed order: dial, disguise, cipher
 * layer, then the request header. The unpooled path runs all of it per connection, while the
 * pool's factory stops before the header, which DialContext writes for each request. UDP flows
 * never use the pool; ListenPacketContext dials a stream of its own for each.
 */
#include "core/engine/adapter/outbound/snell.h"

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/relay.h"

namespace engine::adapter::outbound {

const common::structure::Table<SnellOption>& StructureFields(const SnellOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  // Static, so the table is built once and the returned reference stays valid after the call.
  static const common::structure::Table<SnellOption> t{
      "outbound.SnellOption",
      "proxy",
      {
          Embedded(&SnellOption::basic, "BasicOption"),
          F("name", &SnellOption::Name),
          F("server", &SnellOption::Server),
          F("port", &SnellOption::Port),
          F("psk,omitempty", &SnellOption::Psk),
          F("udp,omitempty", &SnellOption::UDP),
          F("version,omitempty", &SnellOption::Version),
          F("reuse,omitempty", &SnellOption::Reuse),
          F("obfs-opts,omitempty", &SnellOption::ObfsOpts),
          F("client-fingerprint,omitempty", &SnellOption::ClientFingerprint),
      }};
  return t;
}

constant::ProxyInfo Snell::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  // Overrides whatever the base reports, so this adapter is never shown as multiplexed by smux.
  info.SMUX = false;
  return info;
}

awaitable<Result<transport::snell::SnellPtr>> Snell::streamConnContext(Context ctx, ConnPtr c) {
  // The disguise has to be the inner wrapper: the cipher layer writes into it, so the server meets
  // the disguise first and the Snell bytes inside it.
  auto d = co_await DisguiseStream(ctx, std::move(c), disguise_);
  if (!d) co_return d.error();
  co_return transport::snell::ClientStreamConn(std::move(*d), psk_, version_);
}

awaitable<Result<void>> Snell::writeHeaderContext(Context ctx, const ConnPtr& c, const Metadata& metadata) {
  auto done = common::net::SetupContextForConn(ctx, c);
  // Both branches store their failure here instead of returning, so that the call to done below is
  // reached on every path.
  Error err;
  if (metadata.NetWork == constant::NetWork::UDP) {
    if (auto r = co_await transport::snell::WriteUDPHeader(*c, version_); !r) {
      err = r.error();
    } else if (version_ > 3) {
      // Above version 3 the server's answer to the UDP header is awaited here, so a refusal fails
      // the listen itself rather than the first datagram read. Version 3 skips this wait.
      if (auto* s = dynamic_cast<transport::snell::Snell*>(c.get())) {
        if (auto rr = co_await s->ReadReply(); !rr) err = rr.error();
      }
    }
  } else {
    std::string host = metadata.Host;
    if (host.empty()) host = metadata.DstIP.IsValid() ? metadata.DstIP.String() : "<nil>";
    if (auto r = co_await transport::snell::WriteHeaderWithReuse(*c, host, metadata.DstPort, version_, reuse_); !r)
      err = r.error();
  }
  // Must be awaited before err is looked at, since it takes a pointer to err and may put the
  // context's error there.
  co_await done(&err);
  if (err) co_return err;
  co_return Ok();
}

awaitable<Result<ConnPtr>> Snell::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  auto s = co_await streamConnContext(ctx, std::move(c));
  if (!s) co_return s.error();
  ConnPtr conn = *s;
  if (auto r = co_await writeHeaderContext(ctx, conn, metadata); !r) co_return r.error();
  co_return conn;
}

void Snell::MakePool() {
  if (!reuse_) return;
  // The adapter owns the pool and the pool owns this factory, so a strong pointer here would form
  // a cycle that keeps both alive. It also means the adapter must already be held by a shared_ptr
  // when this runs.
  std::weak_ptr<Snell> weak = std::static_pointer_cast<Snell>(shared_from_this());
  pool_ = transport::snell::Pool::New([weak](Context ctx) -> awaitable<Result<transport::snell::SnellPtr>> {
    auto self = weak.lock();
    if (!self) co_return NewError("snell: the adapter is gone");
    auto c = co_await self->base_.dialer->DialContext(ctx, "tcp", self->base_.Addr());
    if (!c) co_return c.error();
    auto s = co_await self->streamConnContext(ctx, *c);
    if (!s) {
      (void)(*c)->Close();
      co_return s.error();
    }
    co_return *s;
  });
}

awaitable<Result<constant::ConnPtr>> Snell::DialContext(Context ctx, MetadataPtr metadata) {
  // With reuse set but MakePool not yet called, this falls back to a fresh stream per connection.
  if (!reuse_ || !pool_) {
    co_return co_await DialStream(std::move(ctx), std::move(metadata), std::bind_front(&Snell::StreamConnContext, this));
  }
  auto pc = co_await pool_->GetContext(Context{});
  if (!pc) co_return pc.error();
  ConnPtr c = *pc;
  // A pooled stream arrives without a header for this request. If writing it fails the stream is
  // closed, and MarkHeaderSent is reached only after success.
  if (auto r = co_await writeHeaderContext(ctx, c, *metadata); !r) {
    (void)(*pc)->Close();
    co_return r.error();
  }
  (*pc)->MarkHeaderSent();
  co_return NewConn(c, *this);
}

awaitable<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto c = co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
  if (!c) co_return c.error();
  auto s = co_await streamConnContext(ctx, *c);
  if (!s) {
    (void)(*c)->Close();
    co_return s.error();
  }
  ConnPtr conn = *s;
  // Writes the UDP header only if the metadata's NetWork is UDP; otherwise writeHeaderContext
  // would send a connect request.
  if (auto r = co_await writeHeaderContext(ctx, conn, *metadata); !r) {
    (void)(*c)->Close();
    co_return r.error();
  }
  auto pc = std::make_shared<transport::snell::PacketConn>(*s);
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption o) {
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  auto obfs = DecodeSimpleObfs(o.ObfsOpts);
  if (!obfs) return Errorf("snell %s initialize obfs error: %w", addr, obfs.error());
  StreamDisguise d;
  d.mode = obfs->Mode;
  d.obfsHost = obfs->Host;
  if (d.mode == "http") {
    auto hp = SplitHostPort(addr);
    d.port = hp ? hp->second : "";
  }
  if (d.mode == "jls") {
    auto j = DecodeJLS(o.ObfsOpts, o.ClientFingerprint);
    if (!j) return Errorf("snell %s initialize jls-plugin error: %w", addr, j.error());
    d.jls = std::move(*j);
  } else if (d.mode == "restls") {
    auto r = DecodeRestls(o.ObfsOpts, o.ClientFingerprint);
    if (!r) return Errorf("snell %s initialize restls-plugin error: %w", addr, r.error());
    d.restls = std::move(*r);
  } else if (d.mode == "shadow-tls") {
    auto s = DecodeShadowTLS(o.ObfsOpts, o.ClientFingerprint);
    if (!s) return Errorf("snell %s initialize shadow-tls-plugin error: %w", addr, s.error());
    d.shadowTLS = std::move(*s);
  } else if (!d.mode.empty() && d.mode != "tls" && d.mode != "http") {
    // Modes are matched by exact case, so "TLS" ends here. This check comes before the version
    // checks, so a bad mode is the error reported when both are wrong.
    return Errorf("snell %s obfs mode error: %s", addr, d.mode);
  }
  // An absent version (0) becomes 1 and 5 is handled as 4; other values pass through to the range
  // check, so 6 is refused under the number the user wrote.
  int version = o.Version == 0 ? 1 : o.Version == 5 ? 4 : o.Version;
  // Version 2 reuses streams whatever the option says, version 4 on request, and versions 1 and 3
  // ignore the option.
  const bool reuse = version == 2 || (version == 4 && o.Reuse);
  if ((version == 1 || version == 2) && o.UDP) return Errorf("snell version %d not support UDP", version);
  if (version < 1 || version > 4) return Errorf("snell version error: %d", o.Version);
  const auto& b = o.basic;
  // Everything read through b must be read before o is moved into the adapter below, because b
  // refers to a member of o.
  Base base(o.Name, addr, AdapterType::Snell, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  auto a = std::make_shared<Snell>(std::move(base), std::move(o), std::move(d), version, reuse);
  a->MakePool();
  return a;
}

}  // namespace engine::adapter::outbound
