/*
 * Turns a connected stream into a secured one according to a TLSConfig. StreamTLSConn sends a
 * config with a camouflage record to CamouflageDispatch, which fills that layer's options and
 * calls its entry in a process-wide table. Other configs become standard settings through
 * ToStdConfig and continue to REALITY or to ClientTLSHandshake. The table is the only state shared
 * between calls and is guarded by a mutex.
 */
#include "core/engine/transport/vmess/tls.h"

#include <mutex>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"

namespace engine::transport::vmess {

namespace tlsb = component::tls;
namespace ca = component::ca;
namespace ech = component::ech;

namespace {
std::mutex g_layers_mu;
// Callers must hold g_layers_mu, as the reference is to the shared table itself. Being a local
// static, the table is built at first use, whatever the order in which other static objects start.
CamouflageLayers& LayersLocked() {
  static CamouflageLayers layers;
  return layers;
}
Error TLSLayerMissing(std::string_view layer) { return Errorf("%s is not available in this build", layer); }
}  // namespace

CamouflageLayers GetCamouflageLayers() {
  std::lock_guard lk(g_layers_mu);
  return LayersLocked();
}

void SetCamouflageLayers(CamouflageLayers layers) {
  std::lock_guard lk(g_layers_mu);
  LayersLocked() = std::move(layers);
}

Result<std::shared_ptr<stdtls::Config>> TLSConfig::ToStdConfig() const {
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = Host;
  cfg->insecure_skip_verify = SkipCertVerify;
  // Absent protocols leave the fresh record's own default in place.
  if (NextProtos) cfg->next_protos = *NextProtos;
  // FingerPrint concerns the server's certificate; it is ClientFingerprint that selects the shape
  // of the hello.
  return ca::GetTLSConfig({cfg, FingerPrint, NameCertVerify, false, Certificate, PrivateKey});
}

void SetNameCertVerify(stdtls::Config& cfg, std::string name) {
  cfg.insecure_skip_verify = true;
  auto verify = ca::NewNameCertVerifier(cfg.root_cas, std::move(name), cfg.time);
  cfg.verify_peer_certificate = [verify](const std::vector<stdtls::Cert>& chain) -> Result<void> {
    // The standard check is off, so this callback decides alone, and an empty chain has to be an
    // error here.
    if (chain.empty()) return NewError("tls: no peer certificates");
    return verify(chain);
  };
}

void SetNameCertVerify(RestlsSettings& cfg, std::string name) {
  cfg.InsecureSkipVerify = true;
  // A Restls record has neither roots nor a clock of its own, hence the shared pool and the null
  // clock.
  auto verify = ca::NewNameCertVerifier(ca::GetCertPool(), std::move(name), nullptr);
  cfg.VerifyPeerCertificate = [verify](const std::vector<stdtls::Cert>& chain) -> Result<void> {
    if (chain.empty()) return NewError("tls: no peer certificates");
    return verify(chain);
  };
}

awaitable<Result<ConnPtr>> ClientTLSHandshake(Context ctx, ConnPtr conn, std::shared_ptr<stdtls::Config> cfg,
                                              ech::ConfigPtr echc, std::string fingerprint, bool websocket) {
  auto [id, found] = tlsb::GetFingerprint(fingerprint);
  // The standard library cannot send ECH, so ECH without a profile runs the engine's own client
  // with its plain hello rather than leak the real name.
  if (found || echc) {
    // The handshake runs on this separate record, and ECH is applied to it before the client is
    // built from it.
    auto ucfg = tlsb::UConfig(*cfg);
    auto eh = co_await ech::ClientHandleUTLS(echc, ctx, *ucfg);
    if (!eh) co_return eh.error();
    Result<component::tls::utls::UConnPtr> uc = found ? tlsb::UClient(conn, ucfg, id) : tlsb::Client(conn, ucfg);
    if (!uc) co_return uc.error();
    if (found && websocket) {
      // Has to come before Handshake, since it changes the hello that Handshake sends.
      if (auto b = tlsb::BuildWebsocketHandshakeState(**uc); !b) co_return b.error();
    }
    auto hs = co_await (*uc)->Handshake(ctx);
    if (!hs) co_return hs.error();
    co_return ConnPtr(*uc);
  }
  // echc is null on this path, because a set one takes the branch above.
  auto eh = co_await ech::ClientHandle(echc, ctx, *cfg);
  if (!eh) co_return eh.error();
  auto c = stdtls::Client(conn, cfg);
  if (!c) co_return c.error();
  auto hs = co_await (*c)->Handshake(ctx);
  if (!hs) co_return hs.error();
  co_return ConnPtr(*c);
}

namespace {

// cfg is held by reference across suspensions. That works because StreamTLSConn awaits this call
// while its own frame owns the record.
awaitable<Result<ConnPtr>> CamouflageDispatch(Context ctx, ConnPtr conn, const TLSConfig& cfg) {
  // A private copy, so the lock is not held while a handshake is suspended and a later install
  // does not affect this dial.
  CamouflageLayers layers = GetCamouflageLayers();
  if (cfg.ShadowTLS) {
    ShadowTLSOption o;
    o.Password = cfg.ShadowTLS->Password;
    o.Version = cfg.ShadowTLS->Version;
    o.Host = cfg.Host;
    o.Fingerprint = cfg.FingerPrint;
    o.Certificate = cfg.Certificate;
    o.PrivateKey = cfg.PrivateKey;
    o.ClientFingerprint = cfg.ClientFingerprint;
    o.SkipCertVerify = cfg.SkipCertVerify;
    o.NameCertVerify = cfg.NameCertVerify;
    o.ALPN = cfg.NextProtos ? *cfg.NextProtos : std::vector<std::string>{"h2", "http/1.1"};
    if (!layers.NewShadowTLS) co_return TLSLayerMissing("shadow-tls");
    co_return co_await layers.NewShadowTLS(ctx, conn, std::move(o));
  }
  if (cfg.Restls) {
    // Restls has no published wire format to build from; its entry stays empty.
    auto clone = cfg.Restls->Clone();
    // The configured record is const and shared between dials, so the per-call values go into the
    // clone.
    clone->ServerName = cfg.Host;
    clone->NextProtos = cfg.NextProtos;
    clone->InsecureSkipVerify = cfg.SkipCertVerify;
    // A pin takes the name along with it, so the separate name check is installed only when there
    // is a name but no pin.
    if (!cfg.FingerPrint.empty()) {
      if (!layers.RestlsSetFingerprint) co_return TLSLayerMissing("restls");
      if (auto r = layers.RestlsSetFingerprint(*clone, cfg.FingerPrint, cfg.NameCertVerify); !r) co_return r.error();
    } else if (!cfg.NameCertVerify.empty()) {
      SetNameCertVerify(*clone, cfg.NameCertVerify);
    }
    if (!layers.NewRestls) co_return TLSLayerMissing("restls");
    co_return co_await layers.NewRestls(ctx, conn, std::move(clone));
  }
  if (cfg.JLS) {
    JLSClientOption o{*cfg.JLS, cfg.Host, cfg.NextProtos, cfg.ClientFingerprint};
    if (!layers.NewJLSClient) co_return TLSLayerMissing("jls");
    co_return co_await layers.NewJLSClient(ctx, conn, std::move(o));
  }
  // Reached only with TLSMirror set: the caller checked that one of the four records exists, and
  // the other three have returned by now.
  TLSMirrorClientOption o;
  o.Settings = cfg.TLSMirror;
  o.ServerName = cfg.Host;
  o.SkipCertVerify = cfg.SkipCertVerify;
  o.NameCertVerify = cfg.NameCertVerify;
  o.ALPN = cfg.NextProtos;
  o.Fingerprint = cfg.FingerPrint;
  o.Certificate = cfg.Certificate;
  o.PrivateKey = cfg.PrivateKey;
  o.ClientFingerprint = cfg.ClientFingerprint;
  o.ForwardAddressHint = cfg.Host;
  o.ECH = cfg.ECH;
  o.EnrollmentDialer = cfg.TLSMirrorDialer;
  if (!layers.TLSMirrorDial) co_return TLSLayerMissing("tlsmirror");
  co_return co_await layers.TLSMirrorDial(ctx, conn, std::move(o));
}

}  // namespace

awaitable<Result<ConnPtr>> StreamTLSConn(Context ctx, ConnPtr conn, TLSConfig cfg) {
  if (cfg.ShadowTLS || cfg.Restls || cfg.JLS || cfg.TLSMirror) co_return co_await CamouflageDispatch(ctx, conn, cfg);
  auto std_cfg = cfg.ToStdConfig();
  if (!std_cfg) co_return std_cfg.error();
  auto [id, found] = tlsb::GetFingerprint(cfg.ClientFingerprint);
  if (cfg.Reality) {
    // REALITY has no fallback to a plain hello, so an unknown or unset profile is an error here,
    // while ClientTLSHandshake below would go on without one.
    if (!found) co_return NewError(std::string(kRealityNeedsProfile));
    auto rc = co_await tlsb::GetRealityConn(ctx, conn, (*std_cfg)->server_name, *cfg.Reality, id);
    if (!rc) co_return rc.error();
    co_return ConnPtr(*rc);
  }
  // Passing false for websocket keeps the profile's protocol list from being narrowed to HTTP/1.1.
  co_return co_await ClientTLSHandshake(ctx, conn, *std_cfg, cfg.ECH, cfg.ClientFingerprint, false);
}

}  // namespace engine::transport::vmess
