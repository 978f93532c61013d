/*
 * Carries TCP and UDP flows to a sudoku server. NewSudoku checks the options once and folds them
 * into a base config, which an operation copies and completes with its own target.
 * dialAndHandshake then goes over a plain TCP connection or an HTTP tunnel, and the first message
 * on the result says whether a TCP target or a UDP session follows. With multiplex "on", TCP dials
 * become streams of a shared mux whose base connections come from the same dialAndHandshake, while
 * UDP listens still open a connection of their own.
 */
#include "core/engine/adapter/outbound/sudoku.h"

#include <cctype>

#include "core/engine/common/net/relay.h"
#include "core/engine/transport/sudoku/early.h"
#include "core/engine/transport/sudoku/handshake.h"
#include "core/engine/transport/sudoku/kip.h"
#include "core/engine/transport/sudoku/mux.h"
#include "core/engine/transport/sudoku/uot.h"

namespace engine::adapter::outbound {
namespace {

namespace sudoku = transport::sudoku;

// Text of nothing but blanks ends with a == b and gives an empty string, which NewSudoku treats as
// not set. The casts matter because std::isspace is undefined for negative char values.
std::string TrimText(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Ignores case and outer blanks, so " WS " counts as a tunnel mode. The default "legacy" does not,
// and stays on the plain TCP path.
bool httpTunnelModeEnabled(std::string_view mode) {
  std::string m = TrimText(mode);
  for (char& c : m) c = char(std::tolower(static_cast<unsigned char>(c)));
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

}  // namespace

const common::structure::Table<SudokuHTTPMaskOptions>& StructureFields(const SudokuHTTPMaskOptions*) {
  using common::structure::F;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The unnamed pointer parameter only selects the overload.
  static const common::structure::Table<SudokuHTTPMaskOptions> t{
      "outbound.SudokuHTTPMaskOptions",
      "proxy",
      {
          F("disable,omitempty", &SudokuHTTPMaskOptions::Disable),
          F("mode,omitempty", &SudokuHTTPMaskOptions::Mode),
          F("tls,omitempty", &SudokuHTTPMaskOptions::TLS),
          F("host,omitempty", &SudokuHTTPMaskOptions::Host),
          F("path-root,omitempty", &SudokuHTTPMaskOptions::PathRoot),
          F("multiplex,omitempty", &SudokuHTTPMaskOptions::Multiplex),
      }};
  return t;
}

const common::structure::Table<SudokuOption>& StructureFields(const SudokuOption*) {
  using common::structure::Embedded;
  using common::structure::F;
  // Mask settings can arrive twice, as flat `http-mask-*` keys and in the nested `httpmask` block;
  // NewSudoku decides which one counts.
  static const common::structure::Table<SudokuOption> t{
      "outbound.SudokuOption",
      "proxy",
      {
          Embedded(&SudokuOption::basic, "BasicOption"),
          F("name", &SudokuOption::Name),
          F("server", &SudokuOption::Server),
          F("port", &SudokuOption::Port),
          F("key", &SudokuOption::Key),
          F("aead-method,omitempty", &SudokuOption::AEADMethod),
          F("padding-min,omitempty", &SudokuOption::PaddingMin),
          F("padding-max,omitempty", &SudokuOption::PaddingMax),
          F("table-type,omitempty", &SudokuOption::TableType),
          F("enable-pure-downlink,omitempty", &SudokuOption::EnablePureDownlink),
          F("http-mask,omitempty", &SudokuOption::HTTPMask),
          F("http-mask-mode,omitempty", &SudokuOption::HTTPMaskMode),
          F("http-mask-tls,omitempty", &SudokuOption::HTTPMaskTLS),
          F("http-mask-host,omitempty", &SudokuOption::HTTPMaskHost),
          F("path-root,omitempty", &SudokuOption::PathRoot),
          F("multiplex,omitempty", &SudokuOption::Multiplex),
          F("http-mask-multiplex,omitempty", &SudokuOption::HTTPMaskMultiplex),
          F("httpmask,omitempty", &SudokuOption::HTTPMaskOptions),
          F("custom-table,omitempty", &SudokuOption::CustomTable),
          F("custom-tables,omitempty", &SudokuOption::CustomTables),
      }};
  return t;
}

constant::ProxyInfo Sudoku::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

// Works on a copy of the base config, so dials running side by side do not overwrite each other's
// target. Port 0 is refused before anything is dialled.
Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const Metadata& metadata) const {
  if (metadata.DstPort == 0 || !metadata.Valid()) return NewError("invalid metadata for sudoku outbound");
  sudoku::ProtocolConfig cfg = baseConf_;
  cfg.TargetAddress = metadata.RemoteAddress();
  if (auto v = cfg.ValidateClient(); !v) return v.error();
  return cfg;
}

sudoku::httpmask::DialFunc Sudoku::dialFunc() {
  auto dialer = base_.dialer;
  // Captures the dialer and not the adapter: the shared tunnel client is given this function and
  // is itself held by the adapter, so a strong reference here could form a cycle.
  return [dialer](Context ctx, std::string network, std::string address) -> awaitable<Result<ConnPtr>> {
    co_return co_await dialer->DialContext(ctx, network, address);
  };
}

// The tunnel path: a shared client for multiplex "auto" (its dials handshake directly over the
// tunnel stream), else a tunnel of its own whose first exchange carries the handshake.
awaitable<Result<ConnPtr>> Sudoku::dialTunnel(Context ctx, sudoku::ProtocolConfig cfg) {
  auto self = shared_from_this();
  sudoku::httpmask::UpgradeFunc upgrade = [cfg](ConnPtr c) -> awaitable<Result<ConnPtr>> {
    sudoku::ProtocolConfig direct = cfg;
    // The stream handed in already runs inside the HTTP tunnel, so the handshake must not put a
    // second mask on it. Only this copy of the config is changed.
    direct.DisableHTTPMask = true;
    auto rc = co_await sudoku::ClientHandshake(c, &direct);
    if (!rc) co_return rc.error();
    co_return ConnPtr(*rc);
  };
  const std::string mode = sudoku::httpmask::normalizeTunnelMode(cfg.HTTPMaskMode);
  // Sharing a client needs both multiplex "auto" and a mode other than "ws"; any other mix dials a
  // tunnel for this connection alone.
  if (cfg.MultiplexMode() == "auto" && mode != "ws") {
    // Made on first use. Nothing is awaited between this check and the assignment, so two dials on
    // one loop cannot both create a client.
    if (!tunnelClient_) {
      auto tc = sudoku::httpmask::NewTunnelClient(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost,
                                                  dialFunc(), 32);
      if (!tc) co_return tc.error();
      tunnelClient_ = *tc;
    }
    // The local copy keeps the client alive over the await, even if another dial that failed
    // clears the member meanwhile.
    auto tc = tunnelClient_;
    sudoku::httpmask::TunnelDialOptions o;
    o.Mode = cfg.HTTPMaskMode;
    o.PathRoot = cfg.HTTPMaskPathRoot;
    o.AuthKey = sudoku::ClientAEADSeed(cfg.Key);
    o.Upgrade = upgrade;
    auto c = co_await tc->DialTunnel(ctx, std::move(o));
    if (!c) {
      tc->CloseIdleConnections();
      // Drops the client only if it is still the one this dial used; a later dial may have put a
      // fresh one in its place during the await. The next dial then builds a new client.
      if (tunnelClient_ == tc) tunnelClient_ = nullptr;
      co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
    }
    co_return *c;
  }
  auto c = co_await sudoku::DialHTTPMaskTunnel(ctx, cfg.ServerAddress, cfg, dialFunc(), upgrade);
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  co_return *c;
}

// Tunnel modes leave here at once. Otherwise the mask settings in cfg go to ClientHandshake, which
// runs on the raw TCP connection.
awaitable<Result<ConnPtr>> Sudoku::dialAndHandshake(Context ctx, sudoku::ProtocolConfig cfg) {
  if (!cfg.DisableHTTPMask && httpTunnelModeEnabled(cfg.HTTPMaskMode)) co_return co_await dialTunnel(ctx, std::move(cfg));
  auto raw = co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
  if (!raw) co_return Errorf("%s connect error: %w", base_.Addr(), raw.error());
  ConnPtr c = *raw;
  auto done = common::net::SetupContextForConn(ctx, c);
  auto hs = co_await sudoku::ClientHandshake(c, &cfg);
  Error err = hs ? Error() : hs.error();
  // Has to finish before the connection is handed out. It gets `err` by pointer, so the check
  // below comes after it and sees any change it makes.
  co_await done(&err);
  if (err) {
    (void)c->Close();
    co_return err;
  }
  co_return ConnPtr(*hs);
}

// Gives the mux its base connections. The adapter owns the mux, so a strong reference in the
// callback would keep both alive forever. The base config carries no target, as each stream names
// its own.
awaitable<Result<ConnPtr>> Sudoku::muxBaseDial(std::weak_ptr<Sudoku> weak, Context ctx) {
  auto self = weak.lock();
  if (!self) co_return ErrNetClosing;
  sudoku::ProtocolConfig cfg = self->baseConf_;
  co_return co_await self->dialAndHandshake(std::move(ctx), std::move(cfg));
}

// The mux is shut down here at the latest, so an adapter that is dropped without Close() does not
// leave it running.
Sudoku::~Sudoku() { (void)Close(); }

Result<void> Sudoku::Close() {
  if (mux_) return mux_->Shutdown();
  return Ok();
}

awaitable<Result<constant::ConnPtr>> Sudoku::DialContext(Context ctx, MetadataPtr metadata) {
  auto cfg = buildConfig(*metadata);
  if (!cfg) co_return cfg.error();
  // Copied out first, because cfg is moved into the handshake below while the target is still
  // needed for the open message.
  const std::string target = cfg->TargetAddress;
  if (mux_) {
    // A copy of its own keeps the mux valid while the dial is suspended.
    auto mux = mux_;
    auto stream = co_await mux->Dial(ctx, target);
    if (!stream) co_return stream.error();
    co_return NewConn(*stream, *this);
  }
  auto c = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!c) co_return c.error();
  auto addr = sudoku::EncodeAddress(target);
  if (!addr) {
    (void)(*c)->Close();
    co_return Errorf("encode target address failed: %w", addr.error());
  }
  // Must be the first message after the handshake, since it tells the server where to connect. On
  // failure the connection is closed here, as the caller never gets to see it.
  if (auto w = co_await sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeOpenTCP, *addr); !w) {
    (void)(*c)->Close();
    co_return Errorf("send target address failed: %w", w.error());
  }
  co_return NewConn(*c, *this);
}

awaitable<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Runs before buildConfig, which checks the metadata and takes the target address from it.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto cfg = buildConfig(*metadata);
  if (!cfg) co_return cfg.error();
  auto c = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!c) co_return c.error();
  // Switches the connection to UDP mode with an empty payload, before the packet wrapper may read
  // or write on it.
  if (auto w = co_await sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeStartUoT, {}); !w) {
    (void)(*c)->Close();
    co_return Errorf("start uot failed: %w", w.error());
  }
  auto pc = std::make_shared<sudoku::UoTPacketConn>(*c);
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Settles defaults and overrides first, validates the finished config, and creates the adapter
// last, so a bad option fails before any adapter exists.
Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption o) {
  if (o.Server.empty()) return NewError("server is required");
  if (o.Port < 1 || o.Port > 65535) return Errorf("invalid port: %d", o.Port);
  if (o.Key.empty()) return NewError("key is required");
  auto table_type = sudoku::NormalizeTableType(o.TableType);
  if (!table_type) return table_type.error();

  int pmin = o.PaddingMin.value_or(10), pmax = o.PaddingMax.value_or(30);
  // A single given bound pulls the other default along, so the range cannot turn around: only
  // padding-max 5 gives 5 to 5 and not 10 to 5, and only padding-min 40 gives 40 to 40. When both
  // are given they are left as they are.
  if (!o.PaddingMin && o.PaddingMax && *o.PaddingMax < 10) pmin = *o.PaddingMax;
  if (o.PaddingMin && !o.PaddingMax && *o.PaddingMin > 30) pmax = *o.PaddingMin;

  sudoku::ProtocolConfig cfg;
  cfg.ServerAddress = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  cfg.Key = o.Key;
  cfg.AEADMethod = "chacha20-poly1305";
  cfg.PaddingMin = pmin;
  cfg.PaddingMax = pmax;
  cfg.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  cfg.HandshakeTimeoutSeconds = 5;
  // The option says "enable" and the config says "disable", hence the negation; left unset, the
  // mask is on.
  cfg.DisableHTTPMask = o.HTTPMask ? !*o.HTTPMask : false;
  cfg.HTTPMaskMode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  cfg.HTTPMaskTLSEnabled = o.HTTPMaskTLS;
  cfg.HTTPMaskHost = o.HTTPMaskHost;
  cfg.HTTPMaskPathRoot = TrimText(o.PathRoot);
  const std::string mask_mux = TrimText(o.HTTPMaskMultiplex), mux = TrimText(o.Multiplex);
  // The mask's own key goes before the general `multiplex`, and blank text counts as not set in
  // both.
  cfg.Multiplex = !mask_mux.empty() ? mask_mux : !mux.empty() ? mux : "off";
  // The nested block wins over the flat keys. Disable, TLS and host are taken over even when the
  // block leaves them out, so an `httpmask` with only a mode resets a flat host to empty; mode,
  // path-root and multiplex replace the earlier value only when filled.
  if (o.HTTPMaskOptions) {
    const SudokuHTTPMaskOptions& m = *o.HTTPMaskOptions;
    cfg.DisableHTTPMask = m.Disable;
    cfg.HTTPMaskTLSEnabled = m.TLS;
    cfg.HTTPMaskHost = m.Host;
    if (!m.Mode.empty()) cfg.HTTPMaskMode = m.Mode;
    if (!TrimText(m.PathRoot).empty()) cfg.HTTPMaskPathRoot = TrimText(m.PathRoot);
    if (!TrimText(m.Multiplex).empty()) cfg.Multiplex = TrimText(m.Multiplex);
  }
  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(o.Key), *table_type, o.CustomTable,
                                                    o.CustomTables);
  if (!tables) return Errorf("build table(s) failed: %w", tables.error());
  // A single table goes into Table and several into Tables, so just one of the two fields is set
  // here.
  if (tables->size() == 1) {
    cfg.Table = tables->front();
  } else {
    cfg.Tables = std::move(*tables);
  }
  if (!o.AEADMethod.empty()) cfg.AEADMethod = o.AEADMethod;
  // Comes after the last override, so it judges the values that the dials will really use.
  if (auto v = cfg.Validate(); !v) return v.error();
  // Read now, because cfg is moved into the adapter below.
  const bool multiplex = cfg.MultiplexMode() == "on";

  // Refers into `o`, so its last use must come before `o` is moved into the adapter.
  const auto& b = o.basic;
  Base base(o.Name, cfg.ServerAddress, AdapterType::Sudoku, b.ProviderName, true, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  auto adapter = std::make_shared<Sudoku>(std::move(base), std::move(o), std::move(cfg));
  if (multiplex) {
    // The callback needs a weak pointer to a finished adapter, so the mux is made after it and
    // stored into it afterwards. If that fails, the adapter is freed on return.
    std::weak_ptr<Sudoku> weak = adapter;
    auto mux = sudoku::NewMultiplexDialer([weak](Context ctx) { return Sudoku::muxBaseDial(weak, std::move(ctx)); });
    if (!mux) return mux.error();
    adapter->mux_ = std::move(*mux);
  }
  return adapter;
}

}  // namespace engine::adapter::outbound
