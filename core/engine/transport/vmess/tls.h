#pragma once
// The TLS layer every TLS-based outbound shares: one TLSConfig per configured proxy, and
// StreamTLSConn, which puts exactly one security layer over a connected stream. The first
// rule that matches wins: a camouflage layer (ShadowTLS, Restls, JLS, the TLS mirror, in that
// order), REALITY (needs a browser profile), the browser-profile hello, standard TLS.
//
//   TLSConfig cfg{.Host = "example.com", .NextProtos = {{"h2"}}};
//   auto c = co_await StreamTLSConn(ctx, tcp, cfg);
//
// The record is only read: each call builds fresh settings, and the camouflage dispatch fills
// each layer's own record per call. The camouflage clients are reached through a table of
// entry points (CamouflageLayers) that their packages install; a layer not installed fails
// with an error naming it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/tlsmirror/config.h"

namespace engine::transport::vmess {

namespace stdtls = component::tls::stdtls;

struct ShadowTLSSettings {
  std::string Password;
  int Version = 0;
};
// The layers' own settings are opaque here: their packages define them and read them back.
struct RestlsSettings {
  virtual ~RestlsSettings() = default;
  virtual std::shared_ptr<RestlsSettings> Clone() const = 0;
  std::string ServerName;
  std::optional<std::vector<std::string>> NextProtos;
  bool InsecureSkipVerify = false;
  // Installed by SetNameCertVerify on the clone.
  std::function<Result<void>(const std::vector<stdtls::Cert>&)> VerifyPeerCertificate;
};
struct JLSSettings {
  std::string UserName, Password;
};
// The mirror's settings record, filled by the adapter on every use.
struct TLSMirrorSettings {
  virtual ~TLSMirrorSettings() = default;
  tlsmirror::Config Config;
};

using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context, std::string network, std::string address)>;

struct TLSConfig {
  std::string Host;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string FingerPrint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  // Absent and empty differ: ShadowTLS offers its default pair only when absent.
  std::optional<std::vector<std::string>> NextProtos;
  component::ech::ConfigPtr ECH;
  std::shared_ptr<const ShadowTLSSettings> ShadowTLS;
  std::shared_ptr<const RestlsSettings> Restls;
  std::shared_ptr<const JLSSettings> JLS;
  std::shared_ptr<const component::tls::RealityConfig> Reality;
  std::shared_ptr<const TLSMirrorSettings> TLSMirror;
  DialFunc TLSMirrorDialer;

  // Standard client settings from this record: a fresh record per call.
  Result<std::shared_ptr<stdtls::Config>> ToStdConfig() const;
};

// The per-call records the camouflage dispatch fills for each layer.
struct ShadowTLSOption {
  std::string Password;
  int Version = 0;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate, PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::vector<std::string> ALPN;
};
struct JLSClientOption {
  JLSSettings Settings;
  std::string ServerName;
  std::optional<std::vector<std::string>> ALPN;
  std::string ClientFingerprint;
};
struct TLSMirrorClientOption {
  std::shared_ptr<const TLSMirrorSettings> Settings;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::optional<std::vector<std::string>> ALPN;
  std::string Fingerprint;
  std::string Certificate, PrivateKey;
  std::string ClientFingerprint;
  std::string ForwardAddressHint;
  component::ech::ConfigPtr ECH;  // null: the ECH handle does nothing
  DialFunc EnrollmentDialer;
};

// The entry points of the camouflage layers. Empty entries fail with "<layer> is not
// available in this build".
struct CamouflageLayers {
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, ShadowTLSOption)> NewShadowTLS;
  // Applies a certificate pin (and the name to verify) to the Restls clone.
  std::function<Result<void>(RestlsSettings&, std::string fingerprint, std::string name)> RestlsSetFingerprint;
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, std::shared_ptr<RestlsSettings>)> NewRestls;
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, JLSClientOption)> NewJLSClient;
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, TLSMirrorClientOption)> TLSMirrorDial;
};
// The installed table (copied per call). Installing replaces the whole table; it is done at
// start, before any dial.
CamouflageLayers GetCamouflageLayers();
void SetCamouflageLayers(CamouflageLayers layers);

// The error of REALITY without a browser profile.
inline constexpr std::string_view kRealityNeedsProfile = "REALITY is based on uTLS, please set a client-fingerprint";

awaitable<Result<ConnPtr>> StreamTLSConn(Context ctx, ConnPtr conn, TLSConfig cfg);

// Turns the standard check off and verifies the chain against name instead, with the
// settings' roots and clock as they are now.
void SetNameCertVerify(stdtls::Config& cfg, std::string name);
// The same check for a Restls clone, with the shared roots.
void SetNameCertVerify(RestlsSettings& cfg, std::string name);

// TLS over conn with standard settings: the browser profile named by fingerprint (ALPN forced
// to "http/1.1" alone when websocket is set), else the engine's own client with its plain
// hello when ECH is asked (the standard library cannot send ECH), else standard TLS.
awaitable<Result<ConnPtr>> ClientTLSHandshake(Context ctx, ConnPtr conn, std::shared_ptr<stdtls::Config> cfg,
                                              component::ech::ConfigPtr ech, std::string fingerprint, bool websocket);

}  // namespace engine::transport::vmess
