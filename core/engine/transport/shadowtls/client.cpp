/*
 * Opens a client connection with a real TLS handshake to a camouflage host, then hands back a
 * stream for the caller's own data. NewShadowTLS turns the options into a TLS config and a
 * handshake callback, and Client::DialContextConn runs that callback over a reader chosen by
 * version. The TLS session is then dropped: data goes over the raw connection, and only what the
 * reader gathered during the handshake carries on into the data stream. The handshake must
 * therefore finish before the reader is queried.
 */
#include <openssl/rand.h>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/shadowtls/internal.h"

namespace engine::transport::shadowtls {

using namespace internal;
namespace tlsb = component::tls;
namespace utls = component::tls::utls;

namespace {

Error VersionError(int v) { return Errorf("shadow-tls: unknown protocol version: %d", v); }

// The camouflage TLS client handshake of a version: the plain client up to TLS 1.2 for
// version 1 or without a known browser profile, else the profile's hello with its edits.
awaitable<Result<void>> CamouflageHandshake(std::shared_ptr<const component::tls::stdtls::Config> std_cfg, int version,
                                            std::string fingerprint, bool httpOnly, Context ctx, ConnPtr c,
                                            TLSSessionIDGeneratorFunc gen) {
  auto ucfg = tlsb::UConfig(*std_cfg);
  if (gen) ucfg->session_id_generator = std::move(gen);
  if (version == 1) {
    ucfg->max_version = utls::VersionTLS12;
    auto plain = tlsb::Client(c, ucfg);
    co_return co_await plain->Handshake(ctx);
  }
  auto [id, found] = tlsb::GetFingerprint(fingerprint);
  // An unknown profile name is not an error; it falls back to the plain client, and the hello
  // edits below are skipped.
  if (!found) {
    auto plain = tlsb::Client(c, ucfg);
    co_return co_await plain->Handshake(ctx);
  }
  auto uc = tlsb::UClient(c, ucfg, id);
  if (!uc) co_return uc.error();
  if (httpOnly) {
    if (auto r = tlsb::BuildWebsocketHandshakeState(**uc); !r) co_return r.error();
  }
  if (version == 2) {
    if (auto r = tlsb::BuildRemovedX25519MLKEM768HandshakeState(**uc); !r) co_return r.error();
  }
  co_return co_await (*uc)->Handshake(ctx);
}

}  // namespace

Result<Config> NewConfig(std::string password, int version) {
  // Only here does 0 mean version 2; NewClient and NewShadowTLS refuse it.
  if (version == 0) version = 2;
  if (version < 1 || version > 3) return VersionError(version);
  return Config{std::move(password), version};
}

Result<std::shared_ptr<Client>> NewClient(int version, std::string password, bool strict, TLSHandshakeFunc hs) {
  if (version < 1 || version > 3) return VersionError(version);
  return std::make_shared<Client>(version, std::move(password), strict, std::move(hs));
}

namespace internal {

// The hello starts at the handshake header: type 1, length 3, version 2 and random 32 bytes, then
// the id's length byte, make 39. The 32-byte id fills offsets 39 to 70, so hashing resumes at 71.
Result<void> generateSessionID(std::string_view password, std::span<const uint8_t> hello, std::span<uint8_t> sid) {
  if (hello.size() <= 70 || sid.size() < 32) return NewError("shadow-tls: unexpected ClientHello length");
  if (RAND_bytes(sid.data(), 28) != 1) return NewError("shadow-tls: random source failed");
  // The tag cannot cover itself, so its four bytes are hashed as zeros; a verifier must zero them
  // too.
  std::fill_n(sid.begin() + 28, 4, 0);
  HMAC h(password);
  h.Write(hello.first(39));
  h.Write(sid.first(32));
  h.Write(hello.subspan(71));
  auto sum = h.Sum();
  std::copy_n(sum.begin(), 4, sid.begin() + 28);
  return Ok();
}

}  // namespace internal

awaitable<Result<ConnPtr>> Client::DialContextConn(Context ctx, ConnPtr conn) const {
  if (!conn || !tlsHandshake_) co_return NewError("shadow-tls: connection and TLS handshake are required");
  switch (version_) {
    case 1: {
      if (auto r = co_await tlsHandshake_(ctx, conn, nullptr); !r) co_return r.error();
      log::Debugln("[ShadowTLS] client handshake finished");
      co_return conn;
    }
    case 2: {
      // The handshake reads through hashConn, but ShadowConn wraps the raw conn, so data read
      // later does not alter the hash behind the proof.
      auto hashConn = std::make_shared<HashReadConn>(conn, password_);
      if (auto r = co_await tlsHandshake_(ctx, hashConn, nullptr); !r) co_return r.error();
      log::Debugln("[ShadowTLS] client handshake finished");
      co_return ConnPtr(std::make_shared<ShadowConn>(conn, std::vector<uint8_t>{}, std::move(hashConn)));
    }
    // NewClient admits only 1 to 3, so this is version 3.
    default: {
      auto wrapper = std::make_shared<StreamWrapper>(conn, password_);
      std::string pw = password_;
      TLSSessionIDGeneratorFunc gen = [pw](std::span<const uint8_t> hello, std::span<uint8_t> sid) {
        return generateSessionID(pw, hello, sid);
      };
      if (auto r = co_await tlsHandshake_(ctx, wrapper, std::move(gen)); !r) co_return r.error();
      log::Debugln("[ShadowTLS] handshake success");
      if (strictMode_ && !wrapper->isTLS13()) co_return NewError("shadow-tls: TLS 1.3 is not supported");
      // A completed TLS handshake does not show that the peer knows the password; the tags checked
      // by the wrapper do.
      if (!wrapper->authorized()) co_return NewError("shadow-tls: traffic hijacked");
      const auto& sr = wrapper->serverRandom();
      if (log::Level() == log::LogLevel::kDebug)
        log::Debugln("[ShadowTLS] authorized, server random extracted: %s", Hex(sr));
      // The letters keep the directions apart: a record tagged for sending does not verify as a
      // received one. The wrapper's handshake HMAC goes along as the one to ignore.
      HMAC add(password_), verify(password_);
      add.Write(sr);
      add.Write("C");
      verify.Write(sr);
      verify.Write("S");
      co_return ConnPtr(std::make_shared<VerifiedConn>(conn, add, verify, wrapper->readHMAC()));
    }
  }
}

awaitable<Result<ConnPtr>> NewShadowTLS(Context ctx, ConnPtr conn, std::optional<ShadowTLSOption> option) {
  if (!option) co_return NewError("shadow-tls: nil client option");
  const ShadowTLSOption o = std::move(*option);
  if (o.Version < 1 || o.Version > 3) co_return VersionError(o.Version);

  auto base = std::make_shared<component::tls::stdtls::Config>();
  base->next_protos = o.ALPN;
  base->min_version = utls::VersionTLS12;
  base->insecure_skip_verify = o.SkipCertVerify;
  base->server_name = o.Host;
  auto cfg = component::ca::GetTLSConfig({base, o.Fingerprint, o.NameCertVerify, false, o.Certificate, o.PrivateKey});
  if (!cfg) co_return cfg.error();
  // With the minimum above, version 1 negotiates exactly TLS 1.2.
  if (o.Version == 1) (*cfg)->max_version = utls::VersionTLS12;

  std::shared_ptr<const component::tls::stdtls::Config> std_cfg = *cfg;
  const int version = o.Version;
  const std::string fingerprint = o.ClientFingerprint;
  // True for {http/1.1} alone; an empty list or {h2, http/1.1} gives false.
  const bool httpOnly = o.ALPN.size() == 1 && o.ALPN[0] == "http/1.1";
  TLSHandshakeFunc hs = [std_cfg, version, fingerprint, httpOnly](Context hctx, ConnPtr c, TLSSessionIDGeneratorFunc gen) {
    // The coroutine takes its arguments by value, so its frame does not depend on the lambda's
    // captures.
    return CamouflageHandshake(std_cfg, version, fingerprint, httpOnly, std::move(hctx), std::move(c), std::move(gen));
  };
  auto client = NewClient(version, o.Password, false, std::move(hs));
  if (!client) co_return client.error();
  co_return co_await (*client)->DialContextConn(std::move(ctx), std::move(conn));
}

}  // namespace engine::transport::shadowtls
