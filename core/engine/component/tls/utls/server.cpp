// The TLS 1.3 server handshake: ClientHello in, ServerHello (or one HelloRetryRequest), the
// encrypted flight, the client's Finished; secrets handed to the record layer.

#include "core/engine/component/tls/utls/server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls {

using crypto::Bytes;
using crypto::Reader;
using crypto::Writer;
namespace mlkem = common::crypto::mlkem;

namespace server_half {

enum ServerMsgType : uint8_t {
  kSrvClientHello = 1,
  kSrvServerHello = 2,
  kSrvEncryptedExtensions = 8,
  kSrvCertificate = 11,
  kSrvCertificateVerify = 15,
  kSrvFinished = 20,
  kSrvKeyUpdate = 24,
  kSrvMessageHash = 254,
};

constexpr uint8_t kSrvRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr size_t kSrvMsgHeader = 4;
constexpr std::string_view kServerSignContext = "TLS 1.3, server CertificateVerify";

const uint16_t kAllSuites[] = {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256};
const uint16_t kAllGroups[] = {X25519MLKEM768, X25519};
// QUIC clients offer NIST curves more often (GnuTLS-based ones put P-256 and P-384 first).
const uint16_t kQuicGroups[] = {X25519MLKEM768, X25519, CurveP256, CurveP384};

bool SrvHas(std::span<const uint16_t> v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace server_half

using namespace server_half;

struct ServerHandshake::Impl {
  std::shared_ptr<const ServerConfig> cfg;
  RecordLayer& rl;
  ServerState& state;

  Bytes transcript;
  const crypto::SuiteInfo* suite = nullptr;
  const EVP_MD* md = nullptr;
  bool ccs_sent = false;
  Bytes hello_msg;  // the hello being answered
  ParsedClientHello hello;
  std::array<uint8_t, 32> client_random{};
  Bytes shared, hs_secret, master, c_hs, s_hs, c_ap, s_ap, exp_master;
  bool wiped = false;

  Impl(std::shared_ptr<const ServerConfig> c, RecordLayer& r, ServerState& s) : cfg(std::move(c)), rl(r), state(s) {}
  ~Impl() { WipeSecrets(); }
  void WipeSecrets() {
    for (Bytes* b : {&shared, &hs_secret, &master, &c_hs, &s_hs, &c_ap, &s_ap, &exp_master}) crypto::Cleanse(*b);
    wiped = true;
  }

  Bytes TH() const { return crypto::Hash(md, transcript); }
  void Add(std::span<const uint8_t> m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
  Result<void> Send(std::span<const uint8_t> m) {
    auto w = rl.WriteHandshake(m);
    if (!w) return w;
    Add(m);
    return Ok();
  }
  void Rand(std::span<uint8_t> out) const {
    if (cfg->rand) {
      cfg->rand(out);
      return;
    }
    crypto::Random(out);
  }
  void KeyLog(std::string_view label, std::span<const uint8_t> secret) const {
    if (cfg->key_log_writer) cfg->key_log_writer(Sprintf("%s %s %s\n", label, crypto::Hex(client_random), crypto::Hex(secret)));
  }
  std::span<const uint16_t> Suites() const {
    if (cfg->cipher_suites.empty()) return kAllSuites;
    return cfg->cipher_suites;
  }
  std::span<const uint16_t> Groups() const {
    if (cfg->groups.empty()) return cfg->quic ? std::span<const uint16_t>(kQuicGroups) : std::span<const uint16_t>(kAllGroups);
    return cfg->groups;
  }

  awaitable<Result<void>> Run(std::span<const uint8_t> first);
  Result<void> Check(bool second);
  // The index of the client's key share that is used; -1 when none fits.
  int PickShare() const;
  uint16_t PickRetryGroup() const;
  Result<void> HelloRetry(uint16_t group);
  Result<void> ServerHello(int share);
  Result<void> Flight();
  Result<void> ClientFinished(std::span<const uint8_t> msg);
  Result<Bytes> KeyExchange(uint16_t group, std::span<const uint8_t> client_share, Bytes* server_share);
};

ServerHandshake::ServerHandshake(std::shared_ptr<const ServerConfig> cfg, RecordLayer& rl)
    : impl_(std::make_unique<Impl>(std::move(cfg), rl, state_)) {}
ServerHandshake::~ServerHandshake() = default;
void ServerHandshake::WipeSecrets() { impl_->WipeSecrets(); }
bool ServerHandshake::SecretsWiped() const { return impl_->wiped; }

awaitable<Result<void>> ServerHandshake::Run(std::span<const uint8_t> client_hello) {
  auto r = co_await impl_->Run(client_hello);
  if (!r) {
    const AlertError* a = As<AlertError>(r.error());
    if (!(a && a->remote) && !Is(r.error(), ErrEOF) && !Is(r.error(), ErrUnexpectedEOF) && !IsTimeout(r.error()) &&
        !IsClosed(r.error())) {
      co_await impl_->rl.SendAlert(a ? a->alert : alert::kInternalError);
    }
  }
  co_return r;
}

Result<void> ServerHandshake::Impl::Check(bool second) {
  auto p = ParseClientHello(hello_msg);
  if (!p) return AlertErr(alert::kDecodeError, p.error().Message());
  if (second && (p->random != hello.random || p->session_id != hello.session_id)) {
    return AlertErr(alert::kIllegalParameter, "tls: client changed its hello after the HelloRetryRequest");
  }
  hello = std::move(*p);
  if (!SrvHas(hello.versions, VersionTLS13)) {
    return AlertErr(alert::kProtocolVersion, "tls: client offered only unsupported versions");
  }
  if (hello.compression_methods.size() != 1 || hello.compression_methods[0] != 0) {
    return AlertErr(alert::kIllegalParameter, "tls: client offered compression methods other than null");
  }
  if (!suite) {
    for (uint16_t s : hello.cipher_suites) {
      if (SrvHas(Suites(), s) && crypto::Suite(s) && crypto::Suite(s)->tls13) {
        suite = crypto::Suite(s);
        break;
      }
    }
    if (!suite) return AlertErr(alert::kHandshakeFailure, "tls: no cipher suite supported by both client and server");
    md = suite->md;
  } else if (!SrvHas(hello.cipher_suites, suite->id)) {
    return AlertErr(alert::kIllegalParameter, "tls: client dropped the chosen cipher suite after the HelloRetryRequest");
  }
  if (cfg->quic) {
    if (!hello.session_id.empty()) return AlertErr(alert::kIllegalParameter, "tls: legacy_session_id in a QUIC hello");
    if (!hello.quic_transport_parameters) {
      return AlertErr(alert::kMissingExtension, "tls: client sent no quic_transport_parameters");
    }
    // Before the ServerHello: the refusal must go where the client can still read it.
    if (std::none_of(cfg->next_protos.begin(), cfg->next_protos.end(),
                     [&](const std::string& p) { return std::find(hello.alpn.begin(), hello.alpn.end(), p) != hello.alpn.end(); })) {
      return AlertErr(alert::kNoApplicationProtocol, "tls: no application protocol shared with the client");
    }
  }
  std::copy(hello.random.begin(), hello.random.end(), client_random.begin());
  return Ok();
}

int ServerHandshake::Impl::PickShare() const {
  for (size_t i = 0; i < hello.key_share_groups.size(); i++) {
    if (SrvHas(Groups(), hello.key_share_groups[i]) && SrvHas(hello.groups, hello.key_share_groups[i])) {
      return int(i);
    }
  }
  return -1;
}

uint16_t ServerHandshake::Impl::PickRetryGroup() const {
  for (uint16_t g : hello.groups) {
    if (SrvHas(Groups(), g)) return g;
  }
  return 0;
}

Result<Bytes> ServerHandshake::Impl::KeyExchange(uint16_t group, std::span<const uint8_t> client_share,
                                                 Bytes* server_share) {
  if (group != X25519MLKEM768) {
    // X25519 and the NIST curves: our share of the same group, the secret of both.
    auto key = crypto::GenerateKeyShare(group);
    if (!key) return key.error();
    auto secret = crypto::SharedSecret(*key, client_share);
    OPENSSL_cleanse(key->x25519_priv.data(), key->x25519_priv.size());
    if (!secret) return AlertErr(alert::kIllegalParameter, "tls: invalid client key share");
    *server_share = std::move(key->public_key);
    return std::move(*secret);
  }
  auto key = crypto::GenerateKeyShare(X25519);
  if (!key) return key.error();
  std::span<const uint8_t> x_peer = client_share;
  Bytes out;
  if (group == X25519MLKEM768) {
    // The client's share is the encapsulation key then its X25519 key; ours the ciphertext
    // then our X25519 key; the secret the ML-KEM key then the X25519 one.
    if (client_share.size() != mlkem::kEncapsulationKeySize768 + 32) {
      return AlertErr(alert::kIllegalParameter, "tls: invalid client key share");
    }
    auto enc = mlkem::Encaps768(client_share.first(mlkem::kEncapsulationKeySize768));
    if (!enc) return AlertErr(alert::kIllegalParameter, "tls: invalid client key share");
    *server_share = std::move(enc->ciphertext);
    out.assign(enc->key.begin(), enc->key.end());
    OPENSSL_cleanse(enc->key.data(), enc->key.size());
    x_peer = client_share.subspan(mlkem::kEncapsulationKeySize768);
  }
  auto x = crypto::X25519Shared(key->x25519_priv, x_peer);
  OPENSSL_cleanse(key->x25519_priv.data(), key->x25519_priv.size());
  if (!x) {
    crypto::Cleanse(out);
    return AlertErr(alert::kIllegalParameter, "tls: invalid client key share");
  }
  server_share->insert(server_share->end(), key->public_key.begin(), key->public_key.end());
  out.insert(out.end(), x->begin(), x->end());
  crypto::Cleanse(*x);
  return out;
}

Result<void> ServerHandshake::Impl::HelloRetry(uint16_t group) {
  // The first hello is replaced in the transcript by its hash.
  Bytes h = crypto::Hash(md, transcript);
  transcript = {kSrvMessageHash, 0, 0, uint8_t(h.size())};
  Add(h);
  Bytes m;
  Writer w(m);
  w.U8(kSrvServerHello);
  auto l = w.Begin(3);
  w.U16(VersionTLS12);
  w.Put(std::span<const uint8_t>(kSrvRetryRandom));
  w.Block(1, hello.session_id);
  w.U16(suite->id);
  w.U8(0);
  auto exts = w.Begin(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(VersionTLS13);
  w.U16(kExtKeyShare);
  w.U16(2);
  w.U16(group);
  w.End(exts);
  w.End(l);
  auto s = Send(m);
  if (!s) return s;
  if (!hello.session_id.empty()) {
    rl.WriteChangeCipherSpec();
    ccs_sent = true;
  }
  state.hello_retry = true;
  return Ok();
}

Result<void> ServerHandshake::Impl::ServerHello(int share) {
  const uint16_t group = hello.key_share_groups[share];
  Bytes server_share;
  auto ss = KeyExchange(group, hello.key_shares[share], &server_share);
  if (!ss) return ss.error();
  crypto::Replace(shared, std::move(*ss));
  state.group = group;

  std::array<uint8_t, 32> random{};
  Rand(random);
  Bytes m;
  Writer w(m);
  w.U8(kSrvServerHello);
  auto l = w.Begin(3);
  w.U16(VersionTLS12);
  w.Put(random);
  w.Block(1, hello.session_id);
  w.U16(suite->id);
  w.U8(0);
  auto exts = w.Begin(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(VersionTLS13);
  w.U16(kExtKeyShare);
  auto ks = w.Begin(2);
  w.U16(group);
  w.Block(2, server_share);
  w.End(ks);
  w.End(exts);
  w.End(l);
  if (w.Overflowed()) return NewError("tls: ServerHello too large");
  auto s = Send(m);
  if (!s) return s;
  // Middlebox compatibility: a client that sent a session id gets one change_cipher_spec.
  if (!ccs_sent && !hello.session_id.empty()) {
    rl.WriteChangeCipherSpec();
    ccs_sent = true;
  }

  const size_t hl = EVP_MD_get_size(md);
  Bytes zeros(hl, 0);
  Bytes early = crypto::HkdfExtract(md, {}, zeros);
  Bytes derived = crypto::DeriveSecret(md, early, "derived", crypto::Hash(md, {}));
  crypto::Replace(hs_secret, crypto::HkdfExtract(md, derived, shared));
  crypto::Cleanse(early);
  crypto::Cleanse(derived);
  crypto::Cleanse(shared);
  Bytes th = TH();
  crypto::Replace(c_hs, crypto::DeriveSecret(md, hs_secret, "c hs traffic", th));
  crypto::Replace(s_hs, crypto::DeriveSecret(md, hs_secret, "s hs traffic", th));
  KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);
  auto rs = rl.SetReadSecret(Level::kHandshake, suite->id, c_hs);
  if (!rs) return rs;
  return rl.SetWriteSecret(Level::kHandshake, suite->id, s_hs);
}

Result<void> ServerHandshake::Impl::Flight() {
  // EncryptedExtensions: ALPN, the server's first protocol that the client offered.
  {
    for (const auto& p : cfg->next_protos) {
      if (std::find(hello.alpn.begin(), hello.alpn.end(), p) != hello.alpn.end()) {
        state.negotiated_protocol = p;
        break;
      }
    }
    Bytes m;
    Writer w(m);
    w.U8(kSrvEncryptedExtensions);
    auto l = w.Begin(3);
    auto exts = w.Begin(2);
    if (!state.negotiated_protocol.empty()) {
      w.U16(kExtALPN);
      auto e = w.Begin(2);
      auto list = w.Begin(2);
      w.Block(1, state.negotiated_protocol);
      w.End(list);
      w.End(e);
    }
    for (const auto& [type, body] : cfg->extra_encrypted_extensions) {
      w.U16(type);
      w.Block(2, body);
    }
    w.End(exts);
    w.End(l);
    auto s = Send(m);
    if (!s) return s;
  }
  if (!cfg->get_certificate) return AlertErr(alert::kInternalError, "tls: no certificates configured");
  auto cert = cfg->get_certificate(hello);
  if (!cert) return AlertErr(alert::kHandshakeFailure, cert.error().Message());
  if (cert->chain.empty() || !cert->key) return AlertErr(alert::kInternalError, "tls: no certificates configured");
  uint16_t scheme = cert->scheme ? cert->scheme : crypto::PickScheme(cert->key.get(), hello.signature_algorithms, true);
  if (!scheme) return AlertErr(alert::kHandshakeFailure, "tls: client offered no signature scheme the certificate can make");
  {
    Bytes m;
    Writer w(m);
    w.U8(kSrvCertificate);
    auto l = w.Begin(3);
    w.U8(0);  // request context
    auto list = w.Begin(3);
    for (const auto& der : cert->chain) {
      w.Block(3, der);
      w.U16(0);  // entry extensions
    }
    w.End(list);
    w.End(l);
    if (w.Overflowed()) return NewError("tls: certificate chain too large");
    auto s = Send(m);
    if (!s) return s;
  }
  {
    Bytes content(64, 0x20);
    content.insert(content.end(), kServerSignContext.begin(), kServerSignContext.end());
    content.push_back(0);
    Bytes th = TH();
    content.insert(content.end(), th.begin(), th.end());
    auto sig = crypto::Sign(cert->key.get(), scheme, content);
    if (!sig) return AlertErr(alert::kInternalError, sig.error().Message());
    Bytes m;
    Writer w(m);
    w.U8(kSrvCertificateVerify);
    auto l = w.Begin(3);
    w.U16(scheme);
    w.Block(2, *sig);
    w.End(l);
    if (w.Overflowed()) return NewError("tls: signature too large");
    auto s = Send(m);
    if (!s) return s;
  }
  {
    const size_t hl = EVP_MD_get_size(md);
    Bytes fk = crypto::HkdfExpandLabel(md, s_hs, "finished", {}, hl);
    Bytes vd = crypto::Hmac(md, fk, TH());
    crypto::Cleanse(fk);
    Bytes m = {kSrvFinished, 0, 0, uint8_t(vd.size())};
    m.insert(m.end(), vd.begin(), vd.end());
    auto s = Send(m);
    if (!s) return s;
  }
  // The application secrets follow the server's Finished.
  const size_t hl = EVP_MD_get_size(md);
  Bytes zeros(hl, 0);
  Bytes derived = crypto::DeriveSecret(md, hs_secret, "derived", crypto::Hash(md, {}));
  crypto::Replace(master, crypto::HkdfExtract(md, derived, zeros));
  crypto::Cleanse(derived);
  Bytes th = TH();
  crypto::Replace(c_ap, crypto::DeriveSecret(md, master, "c ap traffic", th));
  crypto::Replace(s_ap, crypto::DeriveSecret(md, master, "s ap traffic", th));
  crypto::Replace(exp_master, crypto::DeriveSecret(md, master, "exp master", th));
  KeyLog("CLIENT_TRAFFIC_SECRET_0", c_ap);
  KeyLog("SERVER_TRAFFIC_SECRET_0", s_ap);
  KeyLog("EXPORTER_SECRET", exp_master);
  return rl.SetWriteSecret(Level::kApplication, suite->id, s_ap);
}

Result<void> ServerHandshake::Impl::ClientFinished(std::span<const uint8_t> msg) {
  const size_t hl = EVP_MD_get_size(md);
  Bytes fk = crypto::HkdfExpandLabel(md, c_hs, "finished", {}, hl);
  Bytes want = crypto::Hmac(md, fk, TH());
  crypto::Cleanse(fk);
  auto got = msg.subspan(kSrvMsgHeader);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return AlertErr(alert::kDecryptError, "tls: invalid client finished hash");
  }
  Add(msg);
  auto rs = rl.SetReadSecret(Level::kApplication, suite->id, c_ap);
  if (!rs) return rs;
  // The handshake secrets are spent once both sides use the application keys.
  for (Bytes* b : {&hs_secret, &c_hs, &s_hs, &master}) crypto::Cleanse(*b);
  state.version = VersionTLS13;
  state.cipher_suite = suite->id;
  state.server_name = hello.server_name;
  state.client_hello = hello;
  state.handshake_complete = true;
  state.export_keying_material = crypto::Exporter13(md, exp_master);
  crypto::Cleanse(exp_master);
  return Ok();
}

awaitable<Result<void>> ServerHandshake::Impl::Run(std::span<const uint8_t> first) {
  rl.SetPlaintextVersion(VersionTLS12);
  if (first.empty()) {
    auto m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
    first = *m;
  }
  if (first.empty() || first[0] != kSrvClientHello) {
    co_return AlertErr(alert::kUnexpectedMessage, "tls: unexpected message, expected ClientHello");
  }
  hello_msg.assign(first.begin(), first.end());
  if (auto c = Check(false); !c) co_return c.error();
  Add(hello_msg);
  int share = PickShare();
  if (share < 0) {
    uint16_t group = PickRetryGroup();
    if (!group) co_return AlertErr(alert::kHandshakeFailure, "tls: no ECDHE curve supported by both client and server");
    if (auto h = HelloRetry(group); !h) co_return h.error();
    if (auto f = co_await rl.Flush(); !f) co_return f.error();
    auto m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
    if ((*m)[0] != kSrvClientHello) co_return AlertErr(alert::kUnexpectedMessage, "tls: unexpected message, expected ClientHello");
    hello_msg.assign(m->begin(), m->end());
    if (auto c = Check(true); !c) co_return c.error();
    Add(hello_msg);
    share = PickShare();
    if (share < 0 || hello.key_share_groups.size() != 1 || hello.key_share_groups[0] != group) {
      co_return AlertErr(alert::kIllegalParameter, "tls: client sent invalid key share in second ClientHello");
    }
  }
  if (auto s = ServerHello(share); !s) co_return s.error();
  if (auto f = Flight(); !f) co_return f.error();
  if (auto f = co_await rl.Flush(); !f) co_return f.error();
  auto m = co_await rl.ReadHandshake();
  if (!m) co_return m.error();
  if ((*m)[0] != kSrvFinished) {
    co_return AlertErr(alert::kUnexpectedMessage,
                       Sprintf("tls: unexpected message %d, expected %d", int((*m)[0]), int(kSrvFinished)));
  }
  co_return ClientFinished(*m);
}

Result<void> ServerHandshake::HandlePostHandshake(std::span<const uint8_t> msg, bool* reply) {
  *reply = false;
  Impl& d = *impl_;
  if (d.wiped) return ErrNetClosing;
  if (msg[0] != kSrvKeyUpdate || d.cfg->quic) return AlertErr(alert::kUnexpectedMessage, "tls: unexpected handshake message after the handshake");
  return internal::KeyUpdate(d.rl, d.md, state_.cipher_suite, msg.subspan(kSrvMsgHeader), &d.c_ap, &d.s_ap, reply);
}

}  // namespace engine::component::tls::utls
