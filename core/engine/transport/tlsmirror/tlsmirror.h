#pragma once
// The TLS mirror: a proxied stream hidden in a genuine TLS session. The client runs a real TLS
// handshake and real traffic with a real server (the carrier) through the mirror server, which
// forwards the carrier to that server; both ends re-frame the carrier record by record, add
// hidden records of their own, and take the other end's hidden records out before the real
// TLS endpoints see them. Hidden records are sealed with keys bound to the carrier's two
// handshake randoms.
//
//   auto c = co_await tlsmirror::Dial(ctx, tcp, cfg);              // client: the hidden stream
//   auto h = co_await tlsmirror::ServeConnReady(ctx, in, real, cfg); // server: once it is used
//
// Everything runs on the engine loop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/transport/tlsmirror/config.h"

namespace engine::transport::tlsmirror {

// The control host's fixed end, the same at both ends.
inline constexpr std::string_view kControlHostSuffix = ".tlsmirror-enrollment-control.home.arpa";
static_assert(kControlHostSuffix.size() == 39);

using EnrollmentDialer = std::function<awaitable<Result<ConnPtr>>(Context, std::string network, std::string address)>;

struct ClientConfig {
  Config config;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  std::string Certificate, PrivateKey;
  std::string ClientFingerprint;
  std::string ForwardAddressHint;
  component::ech::ConfigPtr ECH;
  EnrollmentDialer Dialer;
};

// "missing tlsmirror primary key" / "tlsmirror primary key must be standard base64 and decode
// to 32 bytes".
Result<std::vector<uint8_t>> DecodePrimaryKey(std::string_view text);

// The carrier handshake through the mirror server, then the hidden stream.
awaitable<Result<ConnPtr>> Dial(Context ctx, ConnPtr conn, ClientConfig cfg);

// The fixed error a failed carrier handshake is wrapped under.
extern const Error ErrCarrierHandshake;  // "tlsmirror: carrier handshake failed"

// Mirrors client (the accepted connection) with server (the real TLS server); the hidden
// stream once the client's first hidden record has arrived.
awaitable<Result<ConnPtr>> ServeConnReady(Context ctx, ConnPtr client, ConnPtr server, Config cfg);

// The enrolment control host for a primary key: 26 base32hex characters and the suffix.
Result<std::string> ServerIdentifierHost(std::span<const uint8_t> primaryKey);
// Serves the control protocol on one control connection until it is done.
awaitable<Result<void>> ServeEnrollmentControlConnection(Context ctx, ConnPtr conn, std::string primaryKey);

}  // namespace engine::transport::tlsmirror
