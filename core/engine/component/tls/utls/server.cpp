// The TLS 1.3 server handshake: ClientHello in, ServerHello (or one HelloRetryRequest), the
// encrypted flight, the client's Finished; secrets handed to the record layer.

#include "core/engine/component/tls/utls/server.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls {

using crypto::Bytes;
using crypto::Reader;
using crypto::Writer;
namespace mlkem = common::crypto::mlkem;

namespace server_half {

// The first byte of a handshake message. Run compares it with the incoming message's first byte to
// enforce the order in which the client may speak, and each builder here writes it ahead of a
// 3-byte length.
enum ServerMsgType : uint8_t {
  kSrvClientHello = 1,
  kSrvServerHello = 2,
  kSrvNewSessionTicket = 4,
  kSrvEncryptedExtensions = 8,
  kSrvCertificate = 11,
  kSrvCertificateRequest = 13,
  kSrvCertificateVerify = 15,
  kSrvFinished = 20,
  kSrvKeyUpdate = 24,
  kSrvMessageHash = 254,
};

// Goes into the random field of a HelloRetryRequest. That message has ServerHello's type byte, so
// clients tell the two apart by this fixed value alone.
constexpr uint8_t kSrvRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// One type byte and three length bytes. Message bodies start at this offset, and it also anchors
// the fixed positions inside ServerHello.
constexpr size_t kSrvMsgHeader = 4;
constexpr std::string_view kServerSignContext = "TLS 1.3, server CertificateVerify";
constexpr std::string_view kClientSignContext = "TLS 1.3, client CertificateVerify";
// The schemes a client's CertificateVerify may use: every TLS 1.3 one we can check.
const uint16_t kClientSchemes[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0809, 0x080a, 0x080b, 0x0807};

const uint16_t kAllSuites[] = {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256};
// The default groups outside QUIC. The order has no effect on the choice, since PickShare and
// PickRetryGroup both walk the client's lists and only test membership here.
const uint16_t kAllGroups[] = {X25519MLKEM768, X25519};
// QUIC clients offer NIST curves more often (GnuTLS-based ones put P-256 and P-384 first).
const uint16_t kQuicGroups[] = {X25519MLKEM768, X25519, CurveP256, CurveP384};

bool SrvHas(std::span<const uint16_t> v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

constexpr uint8_t kPSKDHEKE = 1;  // psk_dhe_ke, the only mode we resume with

}  // namespace server_half

using namespace server_half;

// Holds one handshake from hello to Finished. Run drives it in a fixed order: TakeHello picks the
// hello, Check settles the suite, PickShare or HelloRetry the group, Resume the PSK, then
// ServerHello and Flight answer and ClientFinished closes. The steps communicate through these
// fields, above all the transcript, whose content at each moment decides what a derived secret,
// signature or MAC covers. Moving a Send or Add across a TH() call therefore changes the keys.
struct ServerHandshake::Impl {
  std::shared_ptr<const ServerConfig> cfg;
  RecordLayer& rl;
  // Belongs to the owning ServerHandshake. Results are written here while the handshake runs, so
  // until handshake_complete is set some of its fields may describe a handshake that later fails.
  ServerState& state;

  // The raw handshake messages in order, headers included. After a HelloRetryRequest it begins
  // with a synthetic hash message in place of the first hello.
  Bytes transcript;
  // Null until Check accepts the first hello, then unchanged. md is set with it, so nothing that
  // hashes or derives may run before Check.
  const crypto::SuiteInfo* suite = nullptr;
  const EVP_MD* md = nullptr;
  // Keeps the compatibility change_cipher_spec to one per handshake: if HelloRetry has sent it,
  // ServerHello does not.
  bool ccs_sent = false;
  Bytes hello_msg;  // the hello being answered
  ParsedClientHello hello;
  std::array<uint8_t, 32> client_random{};
  // Key schedule values, each wiped as soon as later steps no longer need it. c_ap and s_ap
  // outlive the handshake because a later KeyUpdate works from them.
  Bytes shared, hs_secret, master, c_hs, s_hs, c_ap, s_ap, exp_master;
  // Resumption: the ticket's PSK, and the resumption master secret for our tickets.
  Bytes psk, res_master;
  // Both are set only by Resume, before ServerHello reads them. early_accepted implies resumed.
  bool resumed = false, early_accepted = false;
  // Client certificates: asked for in this handshake, and the chain the client sent.
  bool cert_requested = false;
  std::vector<Cert> client_certs;
  // Encrypted Client Hello: the keys, the HPKE context of the first hello, what it was.
  std::vector<stdtls::EncryptedClientHelloKey> ech_keys;
  // Filled on the first hello and passed to OpenECH again for the second, so both hellos of a
  // retried handshake go through the same context.
  std::optional<common::crypto::hpke::Context> ech_ctx;
  internal::ECHOpened ech;
  // Source of the ticket nonce. It must not repeat within a connection, or two tickets would share
  // a PSK.
  uint64_t tickets_made = 0;
  bool wiped = false;

  Impl(std::shared_ptr<const ServerConfig> c, RecordLayer& r, ServerState& s) : cfg(std::move(c)), rl(r), state(s) {}
  ~Impl() { WipeSecrets(); }
  // Secret buffers added to this class must be added to this list too, because the destructor
  // relies on it. The flag makes HandlePostHandshake refuse further messages once the traffic
  // secrets are gone.
  void WipeSecrets() {
    for (Bytes* b : {&shared, &hs_secret, &master, &c_hs, &s_hs, &c_ap, &s_ap, &exp_master, &psk, &res_master}) {
      crypto::Cleanse(*b);
    }
    wiped = true;
  }

  // Hashes everything sent and received so far, so the result depends on when it is called.
  // Callers take it right after the last message it should cover.
  Bytes TH() const { return crypto::Hash(md, transcript); }
  void Add(std::span<const uint8_t> m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
  // Adds the message to the transcript only once the record layer has taken it. Post-handshake
  // messages must not go through here, since the transcript ends with the client's Finished.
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
  // Lines are keyed by the random of the hello being answered. With an accepted ECH that is the
  // inner hello's random, because Check copies it from the parsed hello_msg.
  void KeyLog(std::string_view label, std::span<const uint8_t> secret) const {
    if (cfg->key_log_writer) cfg->key_log_writer(Sprintf("%s %s %s\n", label, crypto::Hex(client_random), crypto::Hex(secret)));
  }
  // An empty setting means the built-in list, not "no suites". The span points into the config or
  // a static array, so it stays valid while cfg is held and unchanged.
  std::span<const uint16_t> Suites() const {
    if (cfg->cipher_suites.empty()) return kAllSuites;
    return cfg->cipher_suites;
  }
  std::span<const uint16_t> Groups() const {
    if (cfg->groups.empty()) return cfg->quic ? std::span<const uint16_t>(kQuicGroups) : std::span<const uint16_t>(kAllGroups);
    return cfg->groups;
  }

  int64_t NowMs() const {
    const SystemTime now = cfg->time ? cfg->time() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  }
  // The protocol we answer with: our first one the client offered.
  std::string PickProtocol() const {
    for (const auto& p : cfg->next_protos) {
      if (std::find(hello.alpn.begin(), hello.alpn.end(), p) != hello.alpn.end()) return p;
    }
    return "";
  }

  awaitable<Result<void>> Run(std::span<const uint8_t> first);
  // Resumption from the hello's first PSK identity; prefix: the transcript before the hello.
  Result<void> Resume(std::span<const uint8_t> prefix);
  Result<void> Check(bool second);
  // The index of the client's key share that is used; -1 when none fits.
  int PickShare() const;
  uint16_t PickRetryGroup() const;
  Result<void> HelloRetry(uint16_t group);
  Result<void> ServerHello(int share);
  awaitable<Result<void>> Flight();
  awaitable<Result<void>> CertificateFlight();
  Result<void> FinishedFlight();
  Result<void> ClientFinished(std::span<const uint8_t> msg);
  Result<void> CertificateRequest();
  // The hello to answer: m itself, or the inner hello it carries.
  Result<void> TakeHello(std::span<const uint8_t> m, bool second);
  Bytes RetryConfigs() const;
  // The client's Certificate and CertificateVerify, judged by the policy.
  Result<void> ClientCertificate(std::span<const uint8_t> msg);
  Result<void> ClientCertificateVerify(std::span<const uint8_t> msg);
  Result<void> VerifyClientChain(const std::vector<Cert>& chain) const;
  SystemTime Now() const { return cfg->time ? cfg->time() : std::chrono::system_clock::now(); }
  // Builds the bytes a CertificateVerify signs: 64 spaces, the context string, a zero byte, the
  // transcript hash. With SHA-256 that is 64 + 33 + 1 + 32 = 130 bytes. The differing contexts
  // stop a signature by one side from passing as the other's. It must be called after the signer's
  // Certificate is in the transcript and before its CertificateVerify is.
  Bytes SignedContent(std::string_view context) const {
    Bytes content(64, 0x20);
    content.insert(content.end(), context.begin(), context.end());
    content.push_back(0);
    Bytes th = TH();
    content.insert(content.end(), th.begin(), th.end());
    return content;
  }
  Result<Bytes> KeyExchange(uint16_t group, std::span<const uint8_t> client_share, Bytes* server_share);
};

ServerHandshake::ServerHandshake(std::shared_ptr<const ServerConfig> cfg, RecordLayer& rl)
    : impl_(std::make_unique<Impl>(std::move(cfg), rl, state_)) {}
ServerHandshake::~ServerHandshake() = default;
void ServerHandshake::WipeSecrets() { impl_->WipeSecrets(); }
bool ServerHandshake::SecretsWiped() const { return impl_->wiped; }

// Wraps the handshake proper so that each failure path inside can simply return an error, and the
// alert is sent from this one place.
awaitable<Result<void>> ServerHandshake::Run(std::span<const uint8_t> client_hello) {
  auto r = co_await impl_->Run(client_hello);
  if (!r) {
    const AlertError* a = As<AlertError>(r.error());
    // No alert goes out when the peer sent one itself or when the connection has ended or timed
    // out, as nobody is there to read it. Errors that carry no alert of their own are reported to
    // the client as internal_error.
    if (!(a && a->remote) && !Is(r.error(), ErrEOF) && !Is(r.error(), ErrUnexpectedEOF) && !IsTimeout(r.error()) &&
        !IsClosed(r.error())) {
      co_await impl_->rl.SendAlert(a ? a->alert : alert::kInternalError);
    }
  }
  co_return r;
}

// Parses hello_msg into hello and validates it, choosing the suite on the first pass. It runs once
// per hello, and on the second pass it holds the client to what the first hello and the
// HelloRetryRequest fixed.
Result<void> ServerHandshake::Impl::Check(bool second) {
  auto p = ParseClientHello(hello_msg);
  if (!p) return AlertErr(alert::kDecodeError, p.error().Message());
  // At this point hello still holds the first hello, so the comparison has to come before the move
  // below overwrites it.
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
  // The outer loop follows the client's list, so the client's preference decides: if it offers
  // ChaCha20 before AES-128 and we allow both, ChaCha20 is used. On the second hello the suite is
  // already set and must stay, since the HelloRetryRequest named it and the transcript was
  // rewritten with its hash.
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
  // QUIC does without the TLS compatibility mode, so a session id is an error there. It also makes
  // the transport parameters and a shared ALPN protocol mandatory, whereas without QUIC a missing
  // ALPN match is tolerated.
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

// Takes the first share in the client's order whose group we support and which the client also
// lists among its supported groups. The index is valid for both key_share_groups and key_shares,
// which ServerHello reads in parallel.
int ServerHandshake::Impl::PickShare() const {
  for (size_t i = 0; i < hello.key_share_groups.size(); i++) {
    if (SrvHas(Groups(), hello.key_share_groups[i]) && SrvHas(hello.groups, hello.key_share_groups[i])) {
      return int(i);
    }
  }
  return -1;
}

// Called when no share fits, to find a group the client supports but sent no usable share for.
// Take a client with groups {P-256, X25519} and a share for P-256 only: against the non-QUIC
// defaults P-256 is skipped and X25519 is returned. Zero means nothing in common, which Run turns
// into a handshake failure.
uint16_t ServerHandshake::Impl::PickRetryGroup() const {
  for (uint16_t g : hello.groups) {
    if (SrvHas(Groups(), g)) return g;
  }
  return 0;
}

// Makes our ephemeral key, writes our public part to server_share and returns the raw shared
// secret, which feeds the handshake secret. Bad client input gives illegal_parameter, while a
// failure to generate our own key is passed on as it is.
Result<Bytes> ServerHandshake::Impl::KeyExchange(uint16_t group, std::span<const uint8_t> client_share,
                                                 Bytes* server_share) {
  if (group != X25519MLKEM768) {
    // X25519 and the NIST curves: our share of the same group, the secret of both.
    auto key = crypto::GenerateKeyShare(group);
    if (!key) return key.error();
    auto secret = crypto::SharedSecret(*key, client_share);
    // Wiped before the result is looked at, so that the failing path below also leaves no private
    // key behind.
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
    // The hybrid secret starts with the ML-KEM key and the X25519 secret is appended further down,
    // 32 + 32 = 64 bytes. Both sides must join them in this order or their keys differ.
    out.assign(enc->key.begin(), enc->key.end());
    OPENSSL_cleanse(enc->key.data(), enc->key.size());
    x_peer = client_share.subspan(mlkem::kEncapsulationKeySize768);
  }
  auto x = crypto::X25519Shared(*key, x_peer);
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

// Asks the client for a new hello with a share for the given group. It expects the transcript to
// hold exactly the first hello, and leaves it as the hash message followed by this one.
Result<void> ServerHandshake::Impl::HelloRetry(uint16_t group) {
  // The first hello is replaced in the transcript by its hash.
  Bytes h = crypto::Hash(md, transcript);
  // A message header for the hash: with SHA-256 the bytes are 254, 0, 0, 32 and then the 32 hash
  // bytes. The length fits the last byte, as the TLS 1.3 suites use hashes of 32 or 48 bytes.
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
  // Zero stands for "no confirmation". It cannot be a real offset, since the message header and
  // fixed fields always come first.
  size_t confirm_at = 0;
  if (ech.kind == internal::ECHOpened::kAccepted) {
    // The acceptance, over the first inner hello's hash and this message with it zeroed.
    w.U16(kExtECH);
    w.U16(8);
    confirm_at = m.size();
    w.Put(std::array<uint8_t, 8>{});
  }
  w.End(exts);
  w.End(l);
  // Done after both End calls, because the confirmation covers the message with its final lengths,
  // and before Send, so that the client and the transcript get the filled-in bytes.
  if (confirm_at) {
    Bytes c = internal::ECHConfirmation(md, hello.random, transcript, m, confirm_at, "hrr ech accept confirmation");
    std::copy(c.begin(), c.end(), m.begin() + confirm_at);
  }
  auto s = Send(m);
  if (!s) return s;
  if (!hello.session_id.empty()) {
    rl.WriteChangeCipherSpec();
    ccs_sent = true;
  }
  state.hello_retry = true;
  return Ok();
}

// Runs the key exchange, sends ServerHello and installs the handshake keys. Resume must have run
// before it, as the result decides both the pre_shared_key extension and the input of the early
// secret. This message still goes out unencrypted; the write key changes only at the end.
Result<void> ServerHandshake::Impl::ServerHello(int share) {
  const uint16_t group = hello.key_share_groups[share];
  Bytes server_share;
  auto ss = KeyExchange(group, hello.key_shares[share], &server_share);
  if (!ss) return ss.error();
  crypto::Replace(shared, std::move(*ss));
  state.group = group;

  std::array<uint8_t, 32> random{};
  // With a server_random callback the field stays zero for now, because the callback is given the
  // nearly finished message and computes the random from it.
  if (!cfg->server_random) Rand(random);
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
  if (resumed) {
    w.U16(kExtPreSharedKey);
    w.U16(2);
    w.U16(0);  // the first identity
  }
  w.End(exts);
  w.End(l);
  if (w.Overflowed()) return NewError("tls: ServerHello too large");
  if (cfg->server_random) {
    auto r = cfg->server_random(hello, m);
    if (!r) return AlertErr(alert::kInternalError, r.error().Message());
    // The random starts at offset 6, after the 4-byte header and the 2-byte version. This comes
    // before the ECH confirmation, which then replaces its last 8 bytes.
    std::copy(r->begin(), r->end(), m.begin() + kSrvMsgHeader + 2);
  }
  if (ech.kind == internal::ECHOpened::kAccepted) {
    // The acceptance in the random's last 8 bytes, over the inner transcript and this
    // message with them zeroed.
    constexpr size_t kConfirmAt = kSrvMsgHeader + 2 + 32 - 8;
    // The offset is 4 + 2 + 32 - 8 = 30, so bytes 30 to 37 of the message are replaced. The
    // transcript passed in must not contain this ServerHello yet, hence the place before Send.
    Bytes c = internal::ECHConfirmation(md, hello.random, transcript, m, kConfirmAt, "ech accept confirmation");
    std::copy(c.begin(), c.end(), m.begin() + kConfirmAt);
    state.ech_accepted = true;
  }
  auto s = Send(m);
  if (!s) return s;
  // Middlebox compatibility: a client that sent a session id gets one change_cipher_spec.
  if (!ccs_sent && !hello.session_id.empty()) {
    rl.WriteChangeCipherSpec();
    ccs_sent = true;
  }

  const size_t hl = EVP_MD_get_size(md);
  Bytes zeros(hl, 0);
  // The key schedule always starts with a PSK. In a full handshake a string of zeros as long as
  // the hash takes its place.
  Bytes early = crypto::HkdfExtract(md, {}, resumed ? std::span<const uint8_t>(psk) : std::span<const uint8_t>(zeros));
  crypto::Cleanse(psk);
  if (early_accepted) {
    // 0-RTT: the client's early secret over its (only) hello.
    Bytes c_e = crypto::DeriveSecret(md, early, "c e traffic", crypto::Hash(md, hello_msg));
    KeyLog("CLIENT_EARLY_TRAFFIC_SECRET", c_e);
    auto es = rl.SetReadSecret(Level::kEarly, suite->id, c_e);
    crypto::Cleanse(c_e);
    if (!es) {
      crypto::Cleanse(early);
      return es;
    }
  }
  Bytes derived = crypto::DeriveSecret(md, early, "derived", crypto::Hash(md, {}));
  // The ECDHE secret enters here, salted with a value derived from the early secret. Thus even a
  // resumed session gets keys that the ticket's PSK alone cannot reproduce.
  crypto::Replace(hs_secret, crypto::HkdfExtract(md, derived, shared));
  crypto::Cleanse(early);
  crypto::Cleanse(derived);
  crypto::Cleanse(shared);
  // Covers the hellos through our ServerHello. Both handshake traffic secrets need this one hash,
  // so nothing may be sent between the ServerHello and this line.
  Bytes th = TH();
  crypto::Replace(c_hs, crypto::DeriveSecret(md, hs_secret, "c hs traffic", th));
  crypto::Replace(s_hs, crypto::DeriveSecret(md, hs_secret, "s hs traffic", th));
  KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);
  // We read with the client's secret and write with our own. From here on the whole flight is
  // encrypted.
  auto rs = rl.SetReadSecret(Level::kHandshake, suite->id, c_hs);
  if (!rs) return rs;
  return rl.SetWriteSecret(Level::kHandshake, suite->id, s_hs);
}

// Sends EncryptedExtensions, an optional CertificateRequest, our Certificate and
// CertificateVerify, and Finished, in that order. A resumed handshake skips the certificate
// messages, since the PSK already ties it to the earlier authenticated session.
awaitable<Result<void>> ServerHandshake::Impl::Flight() {
  // EncryptedExtensions: ALPN, the server's first protocol that the client offered.
  {
    state.negotiated_protocol = PickProtocol();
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
    if (early_accepted) {
      w.U16(kExtEarlyData);
      w.U16(0);
    }
    if (ech.kind == internal::ECHOpened::kRejected) {
      // The configurations to try again with.
      Bytes list = RetryConfigs();
      // With no configuration marked for retry the extension is left out entirely instead of being
      // sent with an empty list.
      if (!list.empty()) {
        w.U16(kExtECH);
        w.Block(2, list);
      }
    }
    w.End(exts);
    w.End(l);
    auto s = Send(m);
    if (!s) co_return s;
  }
  if (!resumed && cfg->client_auth != stdtls::ClientAuthType::NoClientCert) {
    auto c = CertificateRequest();
    if (!c) co_return c;
  }
  if (!resumed) {
    auto c = co_await CertificateFlight();
    if (!c) co_return c;
  }
  co_return FinishedFlight();
}

// Sends the chain and then a signature over the transcript including it, which proves possession
// of the key. It is a coroutine only because an RSA signature is awaited.
awaitable<Result<void>> ServerHandshake::Impl::CertificateFlight() {
  if (!cfg->get_certificate) co_return AlertErr(alert::kInternalError, "tls: no certificates configured");
  auto cert = cfg->get_certificate(hello);
  if (!cert) co_return AlertErr(alert::kHandshakeFailure, cert.error().Message());
  if (cert->chain.empty() || !cert->key) co_return AlertErr(alert::kInternalError, "tls: no certificates configured");
  // A scheme set along with the certificate takes precedence. Otherwise one is picked that suits
  // the key and is in the client's signature_algorithms, with zero meaning none.
  uint16_t scheme = cert->scheme ? cert->scheme : crypto::PickScheme(cert->key.get(), hello.signature_algorithms, true);
  if (!scheme) co_return AlertErr(alert::kHandshakeFailure, "tls: client offered no signature scheme the certificate can make");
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
    if (w.Overflowed()) co_return NewError("tls: certificate chain too large");
    auto s = Send(m);
    if (!s) co_return s;
  }
  {
    Bytes content = SignedContent(kServerSignContext);
    // An RSA signature takes a millisecond or more: made on the blocking pool, so the loop's
    // other connections go on meanwhile.
    std::shared_ptr<EVP_PKEY> key = cert->key;
    const int type = EVP_PKEY_get_base_id(key.get());
    Result<Bytes> sig = NewError("tls: signing failed");
    // The lambda holds its own reference to the key and its own copy of the content, so the pool
    // thread does not depend on this frame's variables. Other key types are signed directly on the
    // loop.
    if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) {
      // Named: GCC frees a temporary lambda argument of a coroutine twice.
      auto sign = [key, scheme, content]() { return crypto::Sign(key.get(), scheme, content); };
      auto made = co_await RunBlocking(sign);
      sig = std::move(made);
    } else {
      sig = crypto::Sign(key.get(), scheme, content);
    }
    if (!sig) co_return AlertErr(alert::kInternalError, sig.error().Message());
    Bytes m;
    Writer w(m);
    w.U8(kSrvCertificateVerify);
    auto l = w.Begin(3);
    w.U16(scheme);
    w.Block(2, *sig);
    w.End(l);
    if (w.Overflowed()) co_return NewError("tls: signature too large");
    auto s = Send(m);
    if (!s) co_return s;
  }
  co_return Ok();
}

// Sends our Finished, then derives the application secrets. Only the write side moves to
// application keys here; reading stays on the client's handshake secret until ClientFinished has
// checked the client's Finished.
Result<void> ServerHandshake::Impl::FinishedFlight() {
  {
    const size_t hl = EVP_MD_get_size(md);
    Bytes fk = crypto::HkdfExpandLabel(md, s_hs, "finished", {}, hl);
    // The MAC covers everything before this message, so it is computed before Send adds the
    // Finished itself.
    Bytes vd = crypto::Hmac(md, fk, TH());
    crypto::Cleanse(fk);
    Bytes m = {kSrvFinished, 0, 0, uint8_t(vd.size())};
    m.insert(m.end(), vd.begin(), vd.end());
    auto s = Send(m);
    if (!s) return s;
  }
  // The application secrets follow the server's Finished.
  const size_t hl = EVP_MD_get_size(md);
  // The master secret takes no new key material. Zeros of the hash length fill the input, and the
  // strength comes from the salt derived from hs_secret.
  Bytes zeros(hl, 0);
  Bytes derived = crypto::DeriveSecret(md, hs_secret, "derived", crypto::Hash(md, {}));
  crypto::Replace(master, crypto::HkdfExtract(md, derived, zeros));
  crypto::Cleanse(derived);
  // Now includes our Finished but nothing from the client's side of the flight. A client
  // certificate therefore has no influence on the application traffic secrets.
  Bytes th = TH();
  crypto::Replace(c_ap, crypto::DeriveSecret(md, master, "c ap traffic", th));
  crypto::Replace(s_ap, crypto::DeriveSecret(md, master, "s ap traffic", th));
  crypto::Replace(exp_master, crypto::DeriveSecret(md, master, "exp master", th));
  KeyLog("CLIENT_TRAFFIC_SECRET_0", c_ap);
  KeyLog("SERVER_TRAFFIC_SECRET_0", s_ap);
  KeyLog("EXPORTER_SECRET", exp_master);
  return rl.SetWriteSecret(Level::kApplication, suite->id, s_ap);
}

// Sets hello_msg to the hello that the rest of the handshake works on. Without an ECH key callback
// that is always the message as received. A rejected ECH is no error here: the outer hello is
// answered and Flight offers retry configurations.
Result<void> ServerHandshake::Impl::TakeHello(std::span<const uint8_t> m, bool second) {
  hello_msg.assign(m.begin(), m.end());
  if (!cfg->get_encrypted_client_hello_keys) return Ok();
  if (!second) {
    stdtls::ClientHelloInfo info;
    // Only the outer server name is available for choosing keys, since the inner one is still
    // encrypted. A hello that does not parse leaves the name unset instead of failing here.
    if (auto p = ParseClientHello(m)) info.server_name = p->server_name;
    auto k = cfg->get_encrypted_client_hello_keys(info);
    if (!k) return AlertErr(alert::kInternalError, "tls: ECH keys: " + k.error().Message());
    ech_keys = std::move(*k);
  }
  std::vector<internal::ECHServerKey> keys;
  for (const auto& k : ech_keys) keys.push_back({k.Config, k.PrivateKey});
  auto o = internal::OpenECH(m, keys, &ech_ctx, second ? &ech : nullptr);
  if (!o) return o.error();
  // The verdict on ECH is made once, on the first hello. The second only supplies a fresh inner
  // hello when the first was accepted.
  if (!second) {
    ech = std::move(*o);
  } else if (ech.kind == internal::ECHOpened::kAccepted) {
    ech.inner = std::move(o->inner);
  }
  // Check, the transcript and the PSK binder all work from hello_msg, so from here on the
  // handshake is about the inner hello.
  if (ech.kind == internal::ECHOpened::kAccepted) hello_msg = ech.inner;
  return Ok();
}

// Joins the configurations marked SendAsRetry into one length-prefixed list. Returns nothing at
// all when none is marked, so the caller can tell that from a list holding only its own length.
Bytes ServerHandshake::Impl::RetryConfigs() const {
  Bytes list;
  Writer w(list);
  auto l = w.Begin(2);
  bool any = false;
  for (const auto& k : ech_keys) {
    if (!k.SendAsRetry) continue;
    w.Put(k.Config);
    any = true;
  }
  w.End(l);
  if (!any || w.Overflowed()) return {};
  return list;
}

Result<void> ServerHandshake::Impl::CertificateRequest() {
  Bytes m;
  Writer w(m);
  w.U8(kSrvCertificateRequest);
  auto l = w.Begin(3);
  w.U8(0);  // request context: empty in the handshake
  auto exts = w.Begin(2);
  w.U16(kExtSignatureAlgorithms);
  auto e = w.Begin(2);
  auto list = w.Begin(2);
  for (uint16_t s : kClientSchemes) w.U16(s);
  w.End(list);
  w.End(e);
  w.End(exts);
  w.End(l);
  // Makes Run expect a client Certificate before the Finished. It stays false for resumed
  // handshakes, where Flight does not call this.
  cert_requested = true;
  return Send(m);
}

// Parses the client's chain into client_certs and applies the policy. It does not prove that the
// client owns the key; ClientCertificateVerify does that afterwards.
Result<void> ServerHandshake::Impl::ClientCertificate(std::span<const uint8_t> msg) {
  Reader r(msg.subspan(kSrvMsgHeader));
  std::span<const uint8_t> ctx, list;
  if (!r.Block(1, &ctx) || !r.Block(3, &list) || !r.Empty()) return AlertErr(alert::kDecodeError, "tls: malformed client Certificate");
  if (!ctx.empty()) return AlertErr(alert::kIllegalParameter, "tls: client Certificate with a request context we did not send");
  Reader l(list);
  while (!l.Empty()) {
    std::span<const uint8_t> der, ext;
    // Per-certificate extensions are read past to reach the next entry, and their content is not
    // used.
    if (!l.Block(3, &der) || !l.Block(2, &ext)) return AlertErr(alert::kDecodeError, "tls: malformed client Certificate");
    auto c = Cert::ParseDER(der);
    if (!c) return AlertErr(alert::kBadCertificate, "tls: failed to parse client certificate: " + c.error().Message());
    client_certs.push_back(std::move(*c));
  }
  // An empty Certificate belongs to the transcript as well, so this comes before the early
  // returns. The client's signature and Finished both cover this message.
  Add(msg);
  using Policy = stdtls::ClientAuthType;
  const Policy p = cfg->client_auth;
  // An empty list is how a client declines. Policies that only request or verify if given let it
  // pass, and Run then goes straight on to the Finished, without a CertificateVerify.
  if (client_certs.empty()) {
    if (p == Policy::RequireAnyClientCert || p == Policy::RequireAndVerifyClientCert) {
      return AlertErr(alert::kCertificateRequired, "tls: client didn't provide a certificate");
    }
    return Ok();
  }
  if (p == Policy::VerifyClientCertIfGiven || p == Policy::RequireAndVerifyClientCert) {
    if (auto v = VerifyClientChain(client_certs); !v) return v;
    state.peer_verified = true;
  }
  // Runs for every non-empty chain under any policy, after the built-in verification where that
  // applies. An error that carries an alert is passed on unchanged, and any other is reported as
  // bad_certificate with its message kept.
  if (cfg->verify_client_chain) {
    if (auto v = cfg->verify_client_chain(client_certs); !v) {
      if (As<AlertError>(v.error())) return v;
      return WithDetail(v.error().Message(), AlertError{alert::kBadCertificate}, {v.error()});
    }
  }
  return Ok();
}

// Checks a chain against client_cas at the current time. Besides ClientCertificate, Resume uses it
// to judge the chain kept in a ticket.
Result<void> ServerHandshake::Impl::VerifyClientChain(const std::vector<Cert>& chain) const {
  // Without roots nothing verifies (an empty pool would mean the system's here).
  if (!cfg->client_cas) return AlertErr(alert::kBadCertificate, "tls: no client certificate authorities configured");
  stdtls::VerifyOptions o;
  o.roots = cfg->client_cas.get();
  // The chain must not be empty, or begin() + 1 and front() are undefined; both callers check that
  // first. The first entry is the client's own certificate and the rest only help to build a path.
  o.intermediates.assign(chain.begin() + 1, chain.end());
  o.time = Now();
  o.client_auth = true;
  auto v = stdtls::VerifyCert(chain.front(), o);
  if (!v) {
    const auto* invalid = As<stdtls::CertificateInvalidError>(v.error());
    const uint8_t a = invalid && invalid->reason == stdtls::CertificateInvalidError::kExpired ? alert::kCertificateExpired
                                                                                             : alert::kBadCertificate;
    return WithDetail(Sprintf("tls: failed to verify client certificate: %s", v.error().Message()), AlertError{a},
                      {v.error()});
  }
  return Ok();
}

// Checks the signature with the key of the first client certificate. Run calls this only when
// client_certs is not empty, which front() depends on.
Result<void> ServerHandshake::Impl::ClientCertificateVerify(std::span<const uint8_t> msg) {
  Reader r(msg.subspan(kSrvMsgHeader));
  uint16_t scheme = 0;
  std::span<const uint8_t> sig;
  if (!r.U16(&scheme) || !r.Block(2, &sig) || !r.Empty()) return AlertErr(alert::kDecodeError, "tls: malformed client CertificateVerify");
  if (!SrvHas(kClientSchemes, scheme)) {
    return AlertErr(alert::kIllegalParameter, "tls: client certificate used with invalid signature algorithm");
  }
  EVP_PKEY* key = X509_get0_pubkey(client_certs.front().get());
  if (!key) return AlertErr(alert::kUnsupportedCertificate, "tls: client certificate contains an unsupported public key");
  // The client signed the transcript up to its Certificate, so msg may be added only after this
  // has been computed.
  Bytes content = SignedContent(kClientSignContext);
  auto ok = crypto::VerifySignature(key, scheme, content, sig);
  if (!ok) {
    const auto* a = As<AlertError>(ok.error());
    return AlertErr(a ? a->alert : alert::kDecryptError, "tls: invalid signature by the client certificate");
  }
  Add(msg);
  return Ok();
}

// Last step of the handshake: checks the client's MAC, switches reading to the application keys
// and publishes the results in state. Nothing is marked complete unless the MAC matches and the
// new read key is installed.
Result<void> ServerHandshake::Impl::ClientFinished(std::span<const uint8_t> msg) {
  const size_t hl = EVP_MD_get_size(md);
  Bytes fk = crypto::HkdfExpandLabel(md, c_hs, "finished", {}, hl);
  Bytes want = crypto::Hmac(md, fk, TH());
  crypto::Cleanse(fk);
  auto got = msg.subspan(kSrvMsgHeader);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  // It takes the same time wherever the bytes differ, so the timing does not reveal how much of a
  // guess was right.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return AlertErr(alert::kDecryptError, "tls: invalid client finished hash");
  }
  Add(msg);
  // Covers the client's Finished, so it must follow Add, and it needs master, which is wiped just
  // below. Without a ticket store it is not derived at all.
  if (cfg->tickets) crypto::Replace(res_master, crypto::DeriveSecret(md, master, "res master", TH()));
  auto rs = rl.SetReadSecret(Level::kApplication, suite->id, c_ap);
  if (!rs) return rs;
  // The handshake secrets are spent once both sides use the application keys.
  for (Bytes* b : {&hs_secret, &c_hs, &s_hs, &master}) crypto::Cleanse(*b);
  state.version = VersionTLS13;
  state.cipher_suite = suite->id;
  state.server_name = hello.server_name;
  state.client_hello = hello;
  state.handshake_complete = true;
  state.did_resume = resumed;
  state.early_data_accepted = early_accepted;
  // After a resumption state already has the chain from the ticket, and client_certs is empty;
  // copying it would erase the client's identity.
  if (!resumed) state.peer_certificates = client_certs;
  state.export_keying_material = crypto::Exporter13(md, exp_master);
  crypto::Cleanse(exp_master);
  return Ok();
}

// Takes a ClientHello the caller has already read, or reads it itself when given an empty span.
// Each step must succeed before the next one runs, and errors go to ServerHandshake::Run, which
// sends the alert.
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
  if (auto t = TakeHello(first, false); !t) co_return t.error();
  if (auto c = Check(false); !c) co_return c.error();
  // Stays empty unless there is a retry. Resume needs the transcript without the current hello,
  // because a binder covers that hello only in part.
  Bytes prefix;
  Add(hello_msg);
  int share = PickShare();
  if (share < 0) {
    uint16_t group = cfg->no_hello_retry ? 0 : PickRetryGroup();
    if (!group) co_return AlertErr(alert::kHandshakeFailure, "tls: no ECDHE curve supported by both client and server");
    if (auto h = HelloRetry(group); !h) co_return h.error();
    // The retry has to reach the client before we wait, or both sides would wait for each other.
    if (auto f = co_await rl.Flush(); !f) co_return f.error();
    auto m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
    if ((*m)[0] != kSrvClientHello) co_return AlertErr(alert::kUnexpectedMessage, "tls: unexpected message, expected ClientHello");
    if (auto t = TakeHello(*m, true); !t) co_return t.error();
    if (auto c = Check(true); !c) co_return c.error();
    prefix = transcript;
    Add(hello_msg);
    share = PickShare();
    // The second hello must contain exactly one share, for the group we asked for. A share for
    // another group is refused even if we support it, since it ignores the request and could lead
    // to endless retries.
    if (share < 0 || hello.key_share_groups.size() != 1 || hello.key_share_groups[0] != group) {
      co_return AlertErr(alert::kIllegalParameter, "tls: client sent invalid key share in second ClientHello");
    }
  }
  if (auto p = Resume(prefix); !p) co_return p.error();
  if (auto s = ServerHello(share); !s) co_return s.error();
  if (auto f = co_await Flight(); !f) co_return f.error();
  if (auto f = co_await rl.Flush(); !f) co_return f.error();
  auto m = co_await rl.ReadHandshake();
  if (!m) co_return m.error();
  // After a request the client must send a Certificate, even an empty one, then a
  // CertificateVerify only if it named a certificate. Each branch leaves the following message in
  // m, so the check below always looks at the expected Finished.
  if (cert_requested) {
    if ((*m)[0] != kSrvCertificate) {
      co_return AlertErr(alert::kUnexpectedMessage,
                         Sprintf("tls: unexpected message %d, expected %d", int((*m)[0]), int(kSrvCertificate)));
    }
    if (auto c = ClientCertificate(*m); !c) co_return c.error();
    if (!client_certs.empty()) {
      m = co_await rl.ReadHandshake();
      if (!m) co_return m.error();
      if ((*m)[0] != kSrvCertificateVerify) {
        co_return AlertErr(alert::kUnexpectedMessage,
                           Sprintf("tls: unexpected message %d, expected %d", int((*m)[0]), int(kSrvCertificateVerify)));
      }
      if (auto c = ClientCertificateVerify(*m); !c) co_return c.error();
    }
    m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
  }
  if ((*m)[0] != kSrvFinished) {
    co_return AlertErr(alert::kUnexpectedMessage,
                       Sprintf("tls: unexpected message %d, expected %d", int((*m)[0]), int(kSrvFinished)));
  }
  co_return ClientFinished(*m);
}

// Tries to resume from a ticket. Unusable tickets return Ok with resumed still false, and the
// handshake goes on in full; a wrong binder is the one case that fails the connection. It must run
// after Check, which sets md, and before ServerHello.
Result<void> ServerHandshake::Impl::Resume(std::span<const uint8_t> prefix) {
  if (!cfg->tickets || hello.psk_identities.empty()) return Ok();
  if (std::find(hello.psk_modes.begin(), hello.psk_modes.end(), kPSKDHEKE) == hello.psk_modes.end()) return Ok();
  // Only the first identity is tried: it is the only one that may carry early data, and the
  // clients we meet offer one.
  auto t = cfg->tickets->Open(hello.psk_identities[0].identity);
  if (!t) return Ok();
  const crypto::SuiteInfo* ts = crypto::Suite(t->cipher_suite);
  const int64_t now = NowMs();
  const int64_t age = now - t->issued_ms;
  // The PSK is tied to a hash, not to a suite: an AES-128-GCM-SHA256 ticket may resume under
  // ChaCha20-Poly1305-SHA256 but not under AES-256-GCM-SHA384. A slightly negative age is allowed,
  // as the clock that issued the ticket may run ahead of ours.
  if (!ts || ts->md != md || t->server_name != hello.server_name || age < -kEarlyDataAgeSkewMs ||
      age > kTicketLifetimeMs) {
    return Ok();  // a full handshake instead
  }
  // The binder proves the client holds the ticket's PSK, over its hello up to the binders.
  const size_t hl = EVP_MD_get_size(md);
  Bytes covered(prefix.begin(), prefix.end());
  // The hello is cut where its binders begin, since a binder cannot cover itself. After a retry
  // the prefix adds the hash message and the HelloRetryRequest in front.
  covered.insert(covered.end(), hello_msg.begin(), hello_msg.begin() + hello.psk_binders_at);
  Bytes early = crypto::HkdfExtract(md, {}, t->psk);
  Bytes binder_key = crypto::DeriveSecret(md, early, "res binder", crypto::Hash(md, {}));
  Bytes fk = crypto::HkdfExpandLabel(md, binder_key, "finished", {}, hl);
  Bytes want = crypto::Hmac(md, fk, crypto::Hash(md, covered));
  crypto::Cleanse(early);
  crypto::Cleanse(binder_key);
  crypto::Cleanse(fk);
  const auto& got = hello.psk_binders[0];
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return AlertErr(alert::kDecryptError, "tls: invalid PSK binder");
  }
  // A ticket keeps the chain the client proved; under a policy that needs one, a ticket
  // without it (made under a laxer policy) is not taken.
  using Policy = stdtls::ClientAuthType;
  std::vector<Cert> chain;
  for (const auto& der : t->client_chain) {
    auto c = Cert::ParseDER(der);
    if (!c) return Ok();
    chain.push_back(std::move(*c));
  }
  const Policy p = cfg->client_auth;
  if (chain.empty() && (p == Policy::RequireAnyClientCert || p == Policy::RequireAndVerifyClientCert)) return Ok();
  // A kept chain is checked again now under a verifying policy (it may have expired since).
  const bool verify = !chain.empty() && (p == Policy::VerifyClientCertIfGiven || p == Policy::RequireAndVerifyClientCert);
  // A kept chain that no longer verifies leads to a full handshake, in which the client can
  // present another certificate, instead of ending the connection.
  if (verify && !VerifyClientChain(chain)) return Ok();
  state.peer_verified = verify;
  // State and psk change only from this point on, so each earlier return leaves a full handshake
  // unaffected.
  resumed = true;
  state.peer_certificates = std::move(chain);
  crypto::Replace(psk, t->psk);
  // Early data: the first hello only, under the ticket's suite and protocol, its age as the
  // client tells it close to ours, and the transport's own checks last (they may use up the
  // ticket).
  const int64_t client_age = int64_t(uint32_t(hello.psk_identities[0].obfuscated_age - t->age_add));
  // Stricter than resumption itself: the suite must be the same, not just its hash, because early
  // data is encrypted before we have answered. The callback stands last so that it is reached only
  // when all else agrees. A refusal still leaves the session resumed.
  if (hello.early_data && !state.hello_retry && cfg->early_data && t->early_data && t->cipher_suite == suite->id &&
      std::abs(client_age - age) <= kEarlyDataAgeSkewMs && t->alpn == PickProtocol() &&
      (!cfg->accept_early_data || cfg->accept_early_data(*t))) {
    early_accepted = true;
  }
  return Ok();
}

// Builds a NewSessionTicket message and returns it for the caller to send. It needs a finished
// handshake and the resumption secret that ClientFinished derives, and may be called repeatedly.
Result<std::vector<uint8_t>> ServerHandshake::NewSessionTicket() {
  Impl& d = *impl_;
  if (!d.cfg->tickets) return NewError("tls: session tickets are not enabled");
  if (!state_.handshake_complete || d.res_master.empty()) return NewError("tls: no session to make a ticket of");
  TicketState t;
  t.cipher_suite = state_.cipher_suite;
  t.alpn = state_.negotiated_protocol;
  t.server_name = state_.server_name;
  // Each ticket of the connection gets its own nonce, so its own PSK.
  std::array<uint8_t, 8> nonce{};
  // Writes the counter in big-endian order: the first ticket's nonce is all zeros, and a count of
  // 258 ends in bytes 1, 2. The count rises before sealing, so a failed attempt uses up its nonce
  // and no later ticket reuses it.
  for (int i = 0; i < 8; i++) nonce[i] = uint8_t(d.tickets_made >> (56 - 8 * i));
  d.tickets_made++;
  t.psk = crypto::HkdfExpandLabel(d.md, d.res_master, "resumption", nonce, EVP_MD_get_size(d.md));
  t.issued_ms = d.NowMs();
  std::array<uint8_t, 4> aa{};
  // A random offset that the client adds to the ticket's age, so observers cannot read the age
  // from the hello. Resume subtracts it again.
  d.Rand(aa);
  t.age_add = uint32_t(aa[0]) << 24 | uint32_t(aa[1]) << 16 | uint32_t(aa[2]) << 8 | aa[3];
  d.Rand(t.id);
  t.early_data = d.cfg->early_data;
  t.app_data = d.cfg->ticket_app_data;
  // Taken from state, which after a resumption holds the chain of the earlier ticket. The client's
  // identity thus carries over through a series of resumptions.
  for (const auto& c : state_.peer_certificates) t.client_chain.push_back(c.Raw());
  auto sealed = d.cfg->tickets->Seal(t);
  if (sealed.empty()) return NewError("tls: ticket could not be sealed");
  Bytes m;
  Writer w(m);
  w.U8(kSrvNewSessionTicket);
  auto l = w.Begin(3);
  // The message gives the lifetime in seconds, while Resume compares the same constant in
  // milliseconds.
  w.U32(uint32_t(kTicketLifetimeMs / 1000));
  w.U32(t.age_add);
  w.Block(1, nonce);
  w.Block(2, sealed);
  auto exts = w.Begin(2);
  if (t.early_data) {
    w.U16(kExtEarlyData);
    w.U16(4);
    // The early data limit in bytes, set to the largest the field can hold, which is also the
    // value QUIC prescribes.
    w.U32(0xffffffff);
  }
  w.End(exts);
  w.End(l);
  if (w.Overflowed()) return NewError("tls: ticket too large");
  return m;
}

// Handles what arrives after the handshake, which here means KeyUpdate alone. The message must
// include its 4-byte header. reply is cleared first, so it is false on every refusal.
Result<void> ServerHandshake::HandlePostHandshake(std::span<const uint8_t> msg, bool* reply) {
  *reply = false;
  Impl& d = *impl_;
  if (d.wiped) return ErrNetClosing;
  // QUIC has its own way of changing keys and forbids the TLS KeyUpdate, so there it is refused
  // like any other message type.
  if (msg[0] != kSrvKeyUpdate || d.cfg->quic) return AlertErr(alert::kUnexpectedMessage, "tls: unexpected handshake message after the handshake");
  // Passes both application secrets by pointer so that the update can replace them in place, which
  // is why they are kept after the handshake.
  return internal::KeyUpdate(d.rl, d.md, state_.cipher_suite, msg.subspan(kSrvMsgHeader), &d.c_ap, &d.s_ap, reply);
}

}  // namespace engine::component::tls::utls
