// The client handshake state machine, TLS 1.3 and the TLS 1.2 ECDHE-AEAD subset. It talks
// to a RecordLayer only, so another transport can carry the same messages.

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls {

using crypto::Bytes;
using crypto::Reader;
using crypto::Writer;

namespace {

enum MsgType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// The server certificates this thread parsed last, by their exact DER: libcrypto's parse
// (above all the decoding of the public key) costs more than the rest of a client's
// handshake, and a client dials the same few servers again and again. An entry is only
// ever handed out for the same bytes; the certificates are shared, never changed.
class CertCache {
 public:
  // Compares sizes before bytes and skips slots that hold no certificate yet. A parse failure is
  // returned without being stored, so the same bad bytes are parsed again next time and cost no
  // good entry its slot.
  Result<stdtls::Cert> Parse(std::span<const uint8_t> der) {
    for (auto& e : entries_) {
      if (e.cert && e.der.size() == der.size() && std::equal(der.begin(), der.end(), e.der.begin())) return e.cert;
    }
    auto c = stdtls::Cert::ParseDER(der);
    if (!c) return c;
    Entry& e = entries_[next_];
    // Slots are refilled in the order they were filled, and a hit does not change that order.
    // After eight misses next_ goes from 7 back to 0, so the ninth distinct certificate replaces
    // the first.
    next_ = (next_ + 1) % kEntries;
    e.der.assign(der.begin(), der.end());
    e.cert = *c;
    return c;
  }

 private:
  static constexpr size_t kEntries = 8;
  struct Entry {
    std::vector<uint8_t> der;
    stdtls::Cert cert;
  };
  std::array<Entry, kEntries> entries_;
  size_t next_ = 0;
};

// One cache per thread means the entries and next_ need no lock. The price is that each thread
// parses a given certificate at least once for itself.
Result<stdtls::Cert> ParseServerCert(std::span<const uint8_t> der) {
  thread_local CertCache cache;
  return cache.Parse(der);
}

// A HelloRetryRequest has the same message type as a ServerHello, so Run tells them apart by
// comparing the whole random with these 32 bytes.
const uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
const uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};

constexpr size_t kMsgHeader = 4;            // handshake message: type, 24-bit length
// Offsets count from the start of the message, header included, so the random begins at byte 6 and
// ends before byte 38.
constexpr size_t kRandomAt = kMsgHeader + 2;  // after the legacy version
constexpr size_t kRandomLen = 32;
// A TLS 1.2 server that could do TLS 1.3 ends its random with the downgrade sentinel.
constexpr size_t kDowngradeAt = kRandomLen - sizeof(kDowngrade12);
constexpr uint8_t kNamedCurve = 3;  // ServerKeyExchange curve type
constexpr size_t kMasterSecretLen = 48;
constexpr size_t kFinished12Len = 12;

Error Decode(const char* what) { return AlertErr(alert::kDecodeError, Sprintf("tls: invalid %s message", what)); }
Error Unexpected(uint8_t got, uint8_t want) {
  return AlertErr(alert::kUnexpectedMessage, Sprintf("tls: unexpected message %d, expected %d", int(got), int(want)));
}

// Holds copies of the fields, not views, so it stays valid when the message buffer is reused. Zero
// or empty stands for absent in selected_version, key_share_group, cookie and ech_at. The has_
// flags exist where zero or empty is a real answer, such as selected_identity 0 or an empty
// renegotiation value.
struct ParsedServerHello {
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  uint16_t suite = 0;
  uint8_t compression = 0;
  uint16_t selected_version = 0;
  uint16_t key_share_group = 0;
  std::vector<uint8_t> key_share;
  std::vector<uint8_t> cookie;
  bool has_psk = false;
  uint16_t selected_identity = 0;
  bool ems = false;
  bool ticket_ext = false;
  std::string alpn;
  bool has_alpn = false;
  bool has_reneg = false;
  std::vector<uint8_t> reneg;
  size_t ech_at = 0;  // a HelloRetryRequest's ECH confirmation: its offset in the message
};

// The server must name exactly one protocol, so a second entry, an empty name or trailing bytes
// fail. The body 0 3 2 'h' '2' is a list of 3 bytes holding one name of 2 bytes, and yields "h2".
bool ParseALPN(std::span<const uint8_t> d, std::string* out) {
  Reader r(d);
  std::span<const uint8_t> list, p;
  if (!r.Block(2, &list) || !r.Empty()) return false;
  Reader l(list);
  if (!l.Block(1, &p) || !l.Empty() || p.empty()) return false;
  out->assign(p.begin(), p.end());
  return true;
}

// Takes the whole message with its 4-byte header and serves for a HelloRetryRequest as well. It
// checks the form alone; whether the values fit what the client offered is left to Run,
// HelloRetry, ServerHello13 and ServerHello12.
Result<ParsedServerHello> ParseServerHello(std::span<const uint8_t> msg) {
  ParsedServerHello sh;
  Reader r(msg.subspan(kMsgHeader));
  std::span<const uint8_t> rnd, sid, exts;
  if (!r.U16(&sh.legacy_version) || !r.Bytes(32, &rnd) || !r.Block(1, &sid) || !r.U16(&sh.suite) ||
      !r.U8(&sh.compression)) {
    return Decode("ServerHello");
  }
  std::copy(rnd.begin(), rnd.end(), sh.random.begin());
  sh.session_id.assign(sid.begin(), sid.end());
  // A TLS 1.2 ServerHello may end here without an extension block. selected_version then stays 0
  // and Run falls back on the legacy version.
  if (r.Empty()) return sh;
  if (!r.Block(2, &exts) || !r.Empty()) return Decode("ServerHello");
  Reader e(exts);
  std::vector<uint16_t> seen;
  while (!e.Empty()) {
    uint16_t type;
    std::span<const uint8_t> body;
    if (!e.U16(&type) || !e.Block(2, &body)) return Decode("ServerHello");
    // Rejecting a repeated type means each case below runs at most once per message, so no later
    // copy can overwrite a value already read.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return Decode("ServerHello");
    seen.push_back(type);
    Reader b(body);
    switch (type) {
      case kExtSupportedVersions:
        if (!b.U16(&sh.selected_version) || !b.Empty()) return Decode("ServerHello");
        break;
      case kExtKeyShare: {
        if (!b.U16(&sh.key_share_group)) return Decode("ServerHello");
        if (b.Empty()) break;  // HelloRetryRequest: the group alone
        std::span<const uint8_t> k;
        if (!b.Block(2, &k) || !b.Empty() || k.empty()) return Decode("ServerHello");
        sh.key_share.assign(k.begin(), k.end());
        break;
      }
      case kExtCookie: {
        std::span<const uint8_t> c;
        if (!b.Block(2, &c) || !b.Empty() || c.empty()) return Decode("ServerHello");
        sh.cookie.assign(c.begin(), c.end());
        break;
      }
      case kExtPreSharedKey:
        if (!b.U16(&sh.selected_identity) || !b.Empty()) return Decode("ServerHello");
        sh.has_psk = true;
        break;
      case kExtExtendedMasterSecret:
        sh.ems = true;
        break;
      case kExtECH:
        if (body.size() != 8) return Decode("ServerHello");
        // The offset is taken from the start of msg because the confirmation is later computed
        // over, and compared within, the whole message. It lies past the header, so it cannot be
        // 0, which leaves 0 free to mean absent.
        sh.ech_at = size_t(body.data() - msg.data());
        break;
      case kExtSessionTicket:
        sh.ticket_ext = true;
        break;
      case kExtALPN:
        if (!ParseALPN(body, &sh.alpn)) return Decode("ServerHello");
        sh.has_alpn = true;
        break;
      case kExtRenegotiationInfo: {
        std::span<const uint8_t> d;
        if (!b.Block(1, &d) || !b.Empty()) return Decode("ServerHello");
        sh.has_reneg = true;
        sh.reneg.assign(d.begin(), d.end());
        break;
      }
      default:
        break;
    }
  }
  return sh;
}

// Returns null when the extension is not in the hello. The pointer goes into s.extensions, so it
// must not be used after an insert or erase there, both of which HelloRetry does.
const Ext* FindExt(const HelloSpec& s, uint16_t type) {
  for (const auto& e : s.extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Carries the state of one handshake through Run and then Run13 or Run12. The message methods
// share it instead of passing values on, so they depend on being called in protocol order. rl,
// outer, state and sh_info are references and must outlive this object; HelloRetry also changes
// the hello behind outer.
struct ClientHandshake::Impl {
  std::shared_ptr<const Config> cfg;
  RecordLayer& rl;
  // The hello sent; with ECH the outer one.
  HandshakeState& outer;
  // The hello whose transcript the handshake follows: the inner one once ECH is accepted.
  HandshakeState* hello;
  std::shared_ptr<const ClientSession> session;
  ConnectionState& state;
  ServerHelloInfo& sh_info;

  // The raw messages are kept rather than a running hash. The hash function is not known until the
  // server picks a suite, a HelloRetryRequest rewrites the beginning, and the TLS 1.2 client
  // signature is made over the bytes themselves.
  Bytes transcript;
  const crypto::SuiteInfo* suite = nullptr;
  // Null until Run or HelloRetry has looked up the server's suite; TH must not be called before
  // that.
  const EVP_MD* md = nullptr;
  // Keeps the TLS 1.3 change cipher spec to one: HelloRetry sends it before the second hello, and
  // otherwise ClientFlight13 sends it before its first encrypted message.
  bool ccs_sent = false;
  // Set once the server has picked the offered ticket. Run13 then expects no certificate messages,
  // and FillState reports the connection as resumed.
  bool using_psk = false;
  // Set only after the early write key is installed. EncryptedExtensions13 uses it to refuse an
  // acceptance of early data that was never possible.
  bool early_offered = false;
  // The group a HelloRetryRequest asked for; 0 when it asked for none (a cookie alone).
  uint16_t retry_group = 0;
  // The TLS 1.3 key schedule. hs_secret, c_hs, s_hs and master are cleared by Finish13; c_ap and
  // s_ap stay for key updates and res_master for tickets.
  Bytes hs_secret, master, c_hs, s_hs, c_ap, s_ap, res_master, exp_master;
  Bytes master12;  // TLS 1.2
  bool ems12 = false;
  // server_point12 carries the server's public value from ServerKeyExchange12 to ClientFlight12.
  // client_vd12 keeps the client's Finished value, which Finish12 publishes as tls_unique.
  Bytes server_point12, client_vd12;
  std::vector<Cert> certs;
  std::vector<std::vector<uint8_t>> scts;
  std::vector<uint8_t> ocsp;
  bool cert_requested = false;
  CertificateRequestInfo cert_req;
  // Taken from the server's CertificateRequest and echoed unchanged at the head of the client's
  // TLS 1.3 Certificate.
  Bytes cert_req_context;
  // ECH: the inner transcript until the ServerHello decides, the HelloRetryRequest's
  // verdict, and the server's retry configurations when it rejected.
  bool ech = false;
  // A rejection does not stop the handshake at once. It runs to the end against the outer hello,
  // so that the certificate for the public name is checked before Rejected hands the retry
  // configurations to the caller.
  bool ech_rejected = false;
  bool ech_hrr_accepted = false;
  Bytes inner_transcript;
  Bytes retry_configs;

  Impl(std::shared_ptr<const Config> c, RecordLayer& r, HandshakeState& h, std::shared_ptr<const ClientSession> s,
       ConnectionState& st, ServerHelloInfo& shi)
      : cfg(std::move(c)), rl(r), outer(h), hello(&h), session(std::move(s)), state(st), sh_info(shi) {}
  ~Impl() { WipeSecrets(); }
  // May run more than once, as the destructor calls it again. After it HandlePostHandshake refuses
  // messages, because tickets and key updates would be derived from cleared secrets.
  void WipeSecrets() {
    for (Bytes* b : {&hs_secret, &master, &c_hs, &s_hs, &c_ap, &s_ap, &res_master, &exp_master, &master12}) {
      crypto::Cleanse(*b);
    }
    wiped = true;
  }
  bool wiped = false;

  // Hashes the whole transcript anew on each call, so the result depends on exactly which messages
  // have been added by then. Moving an Add across a TH call changes keys, signatures and Finished
  // values.
  Bytes TH() const { return crypto::Hash(md, transcript); }
  void Add(std::span<const uint8_t> m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
  // The message enters the transcript only when the record layer took it. Anything computed over
  // the transcript before a message, such as a Finished value, must be made before that message is
  // sent.
  Result<void> Send(std::span<const uint8_t> m) {
    auto w = rl.WriteHandshake(m);
    if (!w) return w;
    Add(m);
    return Ok();
  }
  void KeyLog(std::string_view label, std::span<const uint8_t> secret) const {
    if (!cfg->key_log_writer) return;
    // The random of the hello on the wire, which is what a capture shows.
    cfg->key_log_writer(Sprintf("%s %s %s\n", label, crypto::Hex(outer.random), crypto::Hex(secret)));
  }
  SystemTime Now() const { return cfg->time ? cfg->time() : std::chrono::system_clock::now(); }

  // The span points into the record layer's buffer and holds only until the next read. The message
  // is deliberately not added to the transcript here, since CertificateVerify and Finished are
  // checked against the transcript that precedes them.
  awaitable<Result<std::span<const uint8_t>>> Next(uint8_t want) {
    auto m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
    if ((*m)[0] != want) co_return Unexpected((*m)[0], want);
    co_return *m;
  }

  awaitable<Result<void>> Run();
  awaitable<Result<void>> HelloRetry(ParsedServerHello hrr, Bytes msg);
  awaitable<Result<void>> Run13(ParsedServerHello sh);
  // TLS 1.3, message by message.
  Result<void> ServerHello13(const ParsedServerHello& sh);
  Result<void> EncryptedExtensions13(std::span<const uint8_t> msg);
  awaitable<Result<void>> ServerAuth13();
  Result<void> CertificateRequest13(std::span<const uint8_t> msg);
  Result<void> Certificate13(std::span<const uint8_t> msg);
  Result<void> CertificateVerify13(std::span<const uint8_t> msg);
  Result<void> ServerFinished13(std::span<const uint8_t> msg);
  Result<void> ClientCertificate13();
  Result<void> ClientFlight13();
  Result<void> Finish13();
  Bytes SignedContent13(std::string_view context) const;
  awaitable<Result<void>> Run12(ParsedServerHello sh);
  // TLS 1.2, message by message.
  Result<void> ServerHello12(const ParsedServerHello& sh);
  awaitable<Result<void>> ServerFlight12(ParsedServerHello sh);
  Result<void> Certificate12(std::span<const uint8_t> msg);
  Result<void> ServerKeyExchange12(std::span<const uint8_t> msg, const ParsedServerHello& sh);
  Result<void> CertificateRequest12(std::span<const uint8_t> msg);
  Result<void> ClientFlight12(const ParsedServerHello& sh);
  Result<void> ServerFinished12(std::span<const uint8_t> msg);
  Result<void> Finish12(const ParsedServerHello& sh);
  Bytes ClientServerRandom(const ParsedServerHello& sh) const;
  Result<void> ParseCertificate13(std::span<const uint8_t> body);
  Result<void> ParseCertificate12(std::span<const uint8_t> body);
  Result<void> VerifyServer();
  Result<void> CheckChain(const std::string& name);
  Result<void> CheckALPN(bool has, const std::string& proto);
  Result<void> DecideECH(std::span<const uint8_t> sh_msg, uint16_t version);
  Error Rejected() const {
    return WithDetail("tls: server rejected ECH", ECHRejectionError{retry_configs});
  }
  Result<std::shared_ptr<const stdtls::KeyPair>> ClientCert();
  void FillState(uint16_t version);
};

// Impl gets state_ and sh_ by reference, so whatever it has written there stays visible through
// this object even when Run fails partway.
ClientHandshake::ClientHandshake(std::shared_ptr<const Config> cfg, RecordLayer& rl, HandshakeState& hello,
                                 std::shared_ptr<const ClientSession> session)
    : impl_(std::make_unique<Impl>(std::move(cfg), rl, hello, std::move(session), state_, sh_)) {}
ClientHandshake::~ClientHandshake() = default;

void ClientHandshake::WipeSecrets() { impl_->WipeSecrets(); }
bool ClientHandshake::SecretsWiped() const { return impl_->wiped; }

awaitable<Result<void>> ClientHandshake::Run() {
  auto r = co_await impl_->Run();
  if (!r) {
    const AlertError* a = As<AlertError>(r.error());
    // An ECH rejection takes precedence over an alert code carried by the error, and an error with
    // neither is sent as an internal error.
    uint8_t code = As<ECHRejectionError>(r.error()) ? alert::kECHRequired : a ? a->alert : alert::kInternalError;
    bool remote = a && a->remote;
    // No alert goes out when the peer sent one itself, or when the connection has ended, timed out
    // or been closed.
    if (!remote && !Is(r.error(), ErrEOF) && !Is(r.error(), ErrUnexpectedEOF) && !IsTimeout(r.error()) &&
        !IsClosed(r.error())) {
      co_await impl_->rl.SendAlert(code);
    }
  }
  co_return r;
}

awaitable<Result<void>> ClientHandshake::Impl::Run() {
  // The first hello goes out under the record version of the spec. After the flush the version is
  // set to TLS 1.2, which a second hello and other plaintext records then use.
  rl.SetPlaintextVersion(hello->spec.record_version);
  auto s = Send(hello->raw);
  if (!s) co_return s.error();
  if (outer.ech) {
    ech = true;
    // Two transcripts run side by side from here: Send has put the outer hello into transcript,
    // and this one starts with the inner hello. DecideECH keeps one of them.
    inner_transcript = outer.ech->inner.raw;
  }
  // Early keys are installed over QUIC alone, without ECH, and for a ticket whose max_early_data
  // is 0xffffffff, the value QUIC tickets use to allow 0-RTT. The suite and hash come from the
  // ticket, because the server has not chosen any yet.
  if (cfg->quic && !ech && session && hello->offered_psk && session->max_early_data == 0xffffffff &&
      FindExt(hello->spec, kExtEarlyData)) {
    // 0-RTT: client_early_traffic_secret over the hello, with the ticket's PSK and suite.
    const auto* es = crypto::Suite(session->cipher_suite);
    if (es && es->tls13) {
      Bytes early = crypto::HkdfExtract(es->md, {}, session->psk);
      Bytes c_e = crypto::DeriveSecret(es->md, early, "c e traffic", crypto::Hash(es->md, hello->raw));
      crypto::Cleanse(early);
      KeyLog("CLIENT_EARLY_TRAFFIC_SECRET", c_e);
      auto w = rl.SetWriteSecret(Level::kEarly, session->cipher_suite, c_e);
      crypto::Cleanse(c_e);
      if (!w) co_return w.error();
      early_offered = true;
    }
  }
  auto f = co_await rl.Flush();
  if (!f) co_return f.error();
  rl.SetPlaintextVersion(VersionTLS12);

  auto m = co_await Next(kServerHello);
  if (!m) co_return m.error();
  auto sh = ParseServerHello(*m);
  if (!sh) co_return sh.error();
  if (std::memcmp(sh->random.data(), kHelloRetryRandom, kRandomLen) == 0) {
    // Copied because HelloRetry is a coroutine that goes on using the message while it rebuilds
    // the transcripts and can suspend in Flush.
    Bytes hrr(m->begin(), m->end());
    auto r = co_await HelloRetry(*sh, hrr);
    if (!r) co_return r.error();
    m = co_await Next(kServerHello);
    if (!m) co_return m.error();
    auto sh2 = ParseServerHello(*m);
    if (!sh2) co_return sh2.error();
    if (std::memcmp(sh2->random.data(), kHelloRetryRandom, kRandomLen) == 0) {
      co_return AlertErr(alert::kUnexpectedMessage, "tls: server sent two HelloRetryRequest messages");
    }
    // A retry that named no group (a cookie alone) leaves the server the groups we sent.
    if (sh2->suite != sh_info.cipher_suite || (retry_group && sh2->key_share_group != retry_group)) {
      co_return AlertErr(alert::kIllegalParameter, "tls: server changed its choice after the HelloRetryRequest");
    }
    sh = std::move(sh2);
  }
  sh_info.random = sh->random;
  sh_info.session_id = sh->session_id;
  sh_info.cipher_suite = sh->suite;
  sh_info.raw.assign(m->begin(), m->end());

  // A TLS 1.3 server puts 0x0303 in the legacy field and 0x0304 in supported_versions, so the
  // extension decides when present. With the extension present, a legacy value other than TLS 1.2
  // is refused.
  uint16_t version = sh->selected_version ? sh->selected_version : sh->legacy_version;
  if (sh->selected_version && sh->legacy_version != VersionTLS12) {
    co_return AlertErr(alert::kIllegalParameter, "tls: server sent an incorrect legacy version");
  }
  // An unset minimum means TLS 1.2. The server's version must have been offered, be one of the two
  // implemented here and reach this minimum.
  uint16_t min = cfg->min_version ? cfg->min_version : VersionTLS12;
  if ((version == VersionTLS13 && !hello->offered_tls13) || (version == VersionTLS12 && !hello->offered_tls12) ||
      (version != VersionTLS13 && version != VersionTLS12) || version < min) {
    co_return AlertErr(alert::kProtocolVersion, Sprintf("tls: server selected unsupported protocol version %x", int(version)));
  }
  sh_info.version = version;
  rl.SetVersion(version);
  // The sentinel matters only when the client offered TLS 1.3 and got TLS 1.2. It is looked for in
  // bytes 24 to 31 of the random, the last eight.
  if (version == VersionTLS12 && hello->offered_tls13 &&
      std::memcmp(sh->random.data() + kDowngradeAt, kDowngrade12, sizeof(kDowngrade12)) == 0) {
    co_return AlertErr(alert::kIllegalParameter, "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
  }
  if (!Contains(hello->offered_suites, sh->suite)) {
    co_return AlertErr(alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite");
  }
  if (sh->compression != 0) co_return AlertErr(alert::kIllegalParameter, "tls: server selected unsupported compression format");
  // The suite must belong to the negotiated version. A TLS 1.3 suite in a TLS 1.2 ServerHello
  // fails here even if the hello offered it, since the two versions derive their keys differently.
  suite = crypto::Suite(sh->suite);
  if (!suite || suite->tls13 != (version == VersionTLS13)) {
    co_return AlertErr(alert::kHandshakeFailure, "tls: server chose an unsupported cipher suite");
  }
  md = suite->md;
  // Runs after md is set, which the confirmation needs, and before the ServerHello is added.
  // DecideECH works on the transcript up to the hello and may replace transcript, so an earlier
  // Add would be lost on acceptance.
  if (ech) {
    auto d = DecideECH(*m, version);
    if (!d) co_return d.error();
  }
  Add(*m);
  if (version == VersionTLS13) co_return co_await Run13(*sh);
  co_return co_await Run12(*sh);
}

// Answers a HelloRetryRequest with a second hello. It checks the request, folds the first hello
// into a hash, edits the spec, encodes it again and sends it. Run then holds the next ServerHello
// to the suite and group recorded here.
awaitable<Result<void>> ClientHandshake::Impl::HelloRetry(ParsedServerHello hrr, Bytes msg) {
  if (hrr.selected_version != VersionTLS13 || !hello->offered_tls13) {
    co_return AlertErr(alert::kIllegalParameter, "tls: server sent a HelloRetryRequest for another version");
  }
  const auto* s = crypto::Suite(hrr.suite);
  if (!s || !s->tls13 || !Contains(hello->offered_suites, hrr.suite)) {
    co_return AlertErr(alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite");
  }
  if (hrr.session_id != std::vector<uint8_t>(hello->SessionID().begin(), hello->SessionID().end())) {
    co_return AlertErr(alert::kIllegalParameter, "tls: server did not echo the legacy session ID");
  }
  // A retry must change something. With neither a group nor a cookie the second hello would have
  // no reason to differ from the first.
  if (!hrr.key_share_group && hrr.cookie.empty()) {
    co_return AlertErr(alert::kIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message");
  }
  md = s->md;
  sh_info.hello_retry = true;
  sh_info.cipher_suite = hrr.suite;
  // The first hello is replaced in the transcript by its hash.
  Bytes h = crypto::Hash(md, transcript);
  // The hash is wrapped as a handshake message of type 254 with a 24-bit length. For SHA-256 that
  // is 254 0 0 32 and then 32 bytes; for SHA-384 the length byte is 48.
  Bytes t = {kMessageHash, 0, 0, uint8_t(h.size())};
  t.insert(t.end(), h.begin(), h.end());
  t.insert(t.end(), msg.begin(), msg.end());
  transcript = std::move(t);
  if (ech) {
    Bytes hi = crypto::Hash(md, inner_transcript);
    Bytes ti = {kMessageHash, 0, 0, uint8_t(hi.size())};
    ti.insert(ti.end(), hi.begin(), hi.end());
    // Without the extension ech_hrr_accepted stays false, and a later acceptance in the
    // ServerHello is then an error. The confirmation is computed before msg is appended to ti,
    // because msg is passed separately.
    if (hrr.ech_at) {
      // The confirmation sits in the HelloRetryRequest's own extension.
      Bytes want = internal::ECHConfirmation(md, outer.ech->inner.random, ti, msg, hrr.ech_at,
                                             "hrr ech accept confirmation");
      ech_hrr_accepted = CRYPTO_memcmp(want.data(), msg.data() + hrr.ech_at, 8) == 0;
    }
    ti.insert(ti.end(), msg.begin(), msg.end());
    inner_transcript = std::move(ti);
  }

  auto& exts = hello->spec.extensions;
  if (hrr.key_share_group) {
    // The group must be one the hello listed and not a GREASE value, which is offered as filler
    // and has no key exchange behind it.
    const Ext* groups = FindExt(hello->spec, kExtSupportedGroups);
    if (!groups || !Contains(groups->list, hrr.key_share_group) || IsGrease(hrr.key_share_group)) {
      co_return AlertErr(alert::kIllegalParameter, "tls: server selected unsupported group");
    }
    for (const auto& k : hello->key_shares) {
      // If the hello already carried a key share for this group, the server could have used it, so
      // asking again is a protocol error.
      if (k.group == hrr.key_share_group) {
        co_return AlertErr(alert::kIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest key_share");
      }
    }
    retry_group = hrr.key_share_group;
    sh_info.group = hrr.key_share_group;
    for (auto& e : exts) {
      if (e.type == kExtKeyShare) e.list = {hrr.key_share_group};
    }
  }
  // A second hello must not offer early data again, so the extension goes before encoding.
  // References and iterators into exts taken earlier are invalid after this line.
  exts.erase(std::remove_if(exts.begin(), exts.end(), [](const Ext& e) { return e.type == kExtEarlyData; }), exts.end());
  if (!hrr.cookie.empty()) {
    auto it = std::find_if(exts.begin(), exts.end(), [](const Ext& e) { return e.type == kExtCookie; });
    // An existing cookie extension gets the new value in place. Otherwise one is inserted right
    // after key_share, or at the end if there is no key_share.
    if (it == exts.end()) {
      auto ks = std::find_if(exts.begin(), exts.end(), [](const Ext& e) { return e.type == kExtKeyShare; });
      it = exts.insert(ks == exts.end() ? exts.end() : ks + 1, Ext{.type = kExtCookie});
    }
    it->data = hrr.cookie;
  }
  // A ticket is bound to the hash of its suite. A SHA-384 ticket cannot be used once the server
  // has chosen a SHA-256 suite. Clearing the session also makes ServerHello13 refuse a PSK
  // selection later.
  if (session && (!crypto::Suite(session->cipher_suite) || crypto::Suite(session->cipher_suite)->md != md)) {
    session = nullptr;
  }
  // Encoding comes after the transcripts were rebuilt, because it is given the transcript up to
  // and including the HelloRetryRequest.
  auto r = ech ? internal::SealECH(outer, *cfg, session.get(), inner_transcript, true)
               : internal::Encode(outer, *cfg, session.get(), transcript);
  if (!r) co_return r.error();
  // A non-empty legacy session ID marks middlebox compatibility mode, in which the change cipher
  // spec goes ahead of the second hello.
  if (!hello->SessionID().empty()) {
    rl.WriteChangeCipherSpec();
    ccs_sent = true;
  }
  auto sent = Send(hello->raw);
  if (!sent) co_return sent.error();
  // Send recorded the outer hello only, so the inner one is appended by hand. Without this the
  // inner transcript would lack the second hello and the confirmation in the ServerHello would not
  // match.
  if (ech) inner_transcript.insert(inner_transcript.end(), outer.ech->inner.raw.begin(), outer.ech->inner.raw.end());
  co_return co_await rl.Flush();
}

// Settles which hello the handshake follows. m must not be in a transcript yet. The confirmation
// is read at byte 6 + 32 - 8 = 30 of the message, and a TLS 1.2 answer counts as a rejection
// because it cannot carry one.
Result<void> ClientHandshake::Impl::DecideECH(std::span<const uint8_t> m, uint16_t version) {
  // The last 8 bytes of the ServerHello's random.
  constexpr size_t kConfirmAt = kRandomAt + kRandomLen - 8;
  bool accepted = false;
  if (version == VersionTLS13) {
    Bytes want = internal::ECHConfirmation(md, outer.ech->inner.random, inner_transcript, m, kConfirmAt,
                                           "ech accept confirmation");
    accepted = CRYPTO_memcmp(want.data(), m.data() + kConfirmAt, 8) == 0;
  }
  // After a HelloRetryRequest both answers must agree: acceptance in one message and rejection in
  // the other ends the handshake.
  if (sh_info.hello_retry && accepted != ech_hrr_accepted) {
    return AlertErr(alert::kIllegalParameter, "tls: server changed its ECH answer after the HelloRetryRequest");
  }
  if (accepted) {
    // From here on the session ID, key shares, ALPN list and extensions are checked against the
    // inner hello. On a rejection hello and transcript stay with the outer one.
    hello = &outer.ech->inner;
    transcript = std::move(inner_transcript);
    state.ech_accepted = true;
  } else {
    ech_rejected = true;
  }
  inner_transcript.clear();
  return Ok();
}

// Checks against the hello in force, which is the inner one after ECH was accepted. No ALPN answer
// is fine here and leaves the protocol empty; EncryptedExtensions13 turns that into an error for
// QUIC.
Result<void> ClientHandshake::Impl::CheckALPN(bool has, const std::string& proto) {
  state.negotiated_protocol.clear();
  if (!has) return Ok();
  if (std::find(hello->alpn.begin(), hello->alpn.end(), proto) == hello->alpn.end()) {
    return AlertErr(alert::kUnsupportedExtension, "tls: server selected unadvertised ALPN protocol");
  }
  state.negotiated_protocol = proto;
  return Ok();
}

// Takes the body without the message header, because a decompressed certificate has none. The
// certificates are appended to certs in the server's order, leaf first.
Result<void> ClientHandshake::Impl::ParseCertificate13(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> ctx, list;
  if (!r.Block(1, &ctx) || !r.Block(3, &list) || !r.Empty()) return Decode("Certificate");
  Reader l(list);
  while (!l.Empty()) {
    std::span<const uint8_t> der, exts;
    if (!l.Block(3, &der) || !l.Block(2, &exts)) return Decode("Certificate");
    auto c = ParseServerCert(der);
    if (!c) return AlertErr(alert::kBadCertificate, "tls: failed to parse certificate from server: " + c.error().Message());
    // certs is still empty only while the first entry is handled, so just the leaf's OCSP response
    // and SCTs are kept; the extensions of later entries are skipped over.
    if (certs.empty()) {
      Reader e(exts);
      while (!e.Empty()) {
        uint16_t type;
        std::span<const uint8_t> d;
        if (!e.U16(&type) || !e.Block(2, &d)) return Decode("Certificate");
        Reader dr(d);
        if (type == kExtStatusRequest) {
          uint8_t st;
          std::span<const uint8_t> resp;
          // Status type 1 is OCSP. Another type leaves ocsp empty and does not fail the handshake.
          if (dr.U8(&st) && st == 1 && dr.Block(3, &resp)) ocsp.assign(resp.begin(), resp.end());
        } else if (type == kExtSCT) {
          std::span<const uint8_t> sl;
          if (dr.Block(2, &sl)) {
            Reader s(sl);
            std::span<const uint8_t> one;
            while (s.Block(2, &one)) scts.emplace_back(one.begin(), one.end());
          }
        }
      }
    }
    certs.push_back(std::move(*c));
  }
  if (certs.empty()) return AlertErr(alert::kDecodeError, "tls: received empty certificates message");
  return Ok();
}

// TLS 1.2 entries carry no extensions of their own, so ocsp and scts stay empty on this path.
Result<void> ClientHandshake::Impl::ParseCertificate12(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> list;
  if (!r.Block(3, &list) || !r.Empty()) return Decode("Certificate");
  Reader l(list);
  while (!l.Empty()) {
    std::span<const uint8_t> der;
    if (!l.Block(3, &der)) return Decode("Certificate");
    auto c = ParseServerCert(der);
    if (!c) return AlertErr(alert::kBadCertificate, "tls: failed to parse certificate from server: " + c.error().Message());
    certs.push_back(std::move(*c));
  }
  if (certs.empty()) return AlertErr(alert::kDecodeError, "tls: received empty certificates message");
  return Ok();
}

// Needs at least one certificate, which both parsers ensure. The first is verified as the leaf and
// the rest are passed as intermediates. The time comes from Now, so a configured clock also
// governs expiry.
Result<void> ClientHandshake::Impl::CheckChain(const std::string& name) {
  stdtls::VerifyOptions o;
  o.roots = cfg->root_cas.get();
  o.intermediates.assign(certs.begin() + 1, certs.end());
  o.dns_name = name;
  o.time = Now();
  auto r = stdtls::VerifyCert(certs.front(), o);
  if (!r) {
    const auto* invalid = As<stdtls::CertificateInvalidError>(r.error());
    // Expiry gets its own alert and other verification failures are sent as bad_certificate. The
    // original error is attached, so a caller can still find the precise reason.
    uint8_t a = invalid && invalid->reason == stdtls::CertificateInvalidError::kExpired ? alert::kCertificateExpired
                                                                                       : alert::kBadCertificate;
    return WithDetail(Sprintf("tls: failed to verify certificate: %s", r.error().Message()), AlertError{a},
                      {r.error()});
  }
  state.verified_chains = {certs};
  return Ok();
}

// Runs as soon as the certificates are parsed, before the server has proved that it holds the key;
// CertificateVerify13 or ServerKeyExchange12 checks that next. The order is the chain, then
// verify_peer_certificate, then verify_connection, and the first failure ends it.
Result<void> ClientHandshake::Impl::VerifyServer() {
  if (ech_rejected) {
    // The server answered for the public name: that name's certificate is checked (whatever
    // insecure_skip_verify says), and the caller's checks of the real server do not run.
    state.peer_certificates = certs;
    state.ocsp_response = ocsp;
    state.signed_certificate_timestamps = scts;
    const auto& pn = outer.ech->choice.config.PublicName;
    std::string public_name(pn.begin(), pn.end());
    // A configured rejection callback takes the place of the chain check for the public name; it
    // is not run in addition to it.
    if (!cfg->encrypted_client_hello_rejection_verify) return CheckChain(public_name);
    ConnectionState st = state;
    st.version = sh_info.version;
    st.cipher_suite = sh_info.cipher_suite;
    st.server_name = public_name;
    auto r = cfg->encrypted_client_hello_rejection_verify(st);
    if (!r) return WithDetail(r.error().Message(), AlertError{alert::kBadCertificate});
    return Ok();
  }
  if (!cfg->insecure_skip_verify) {
    auto r = CheckChain(cfg->server_name);
    if (!r) return r;
  }
  state.peer_certificates = certs;
  state.ocsp_response = ocsp;
  state.signed_certificate_timestamps = scts;
  if (cfg->verify_peer_certificate) {
    auto r = cfg->verify_peer_certificate(certs);
    if (!r) return WithDetail(r.error().Message(), AlertError{alert::kBadCertificate});
  }
  if (cfg->verify_connection) {
    // state gets its version, suite and server name only in FillState at the end of the handshake.
    // The callback therefore sees a copy with these filled in early, and state itself does not yet
    // look complete.
    ConnectionState st = state;
    st.version = sh_info.version;
    st.cipher_suite = sh_info.cipher_suite;
    st.server_name = cfg->server_name;
    auto r = cfg->verify_connection(st);
    if (!r) return WithDetail(r.error().Message(), AlertError{alert::kBadCertificate});
  }
  return Ok();
}

// A null pair is a valid result and means that an empty certificate list is sent. The callback,
// when set, takes precedence over the configured certificates, of which the first is used.
Result<std::shared_ptr<const stdtls::KeyPair>> ClientHandshake::Impl::ClientCert() {
  // A server that rejected ECH is not the one the certificate is for: an empty answer.
  if (ech_rejected) return std::shared_ptr<const stdtls::KeyPair>();
  if (cfg->get_client_certificate) {
    cert_req.version = sh_info.version;
    return cfg->get_client_certificate(cert_req);
  }
  if (!cfg->certificates.empty()) return std::make_shared<const stdtls::KeyPair>(cfg->certificates.front());
  return std::shared_ptr<const stdtls::KeyPair>();
}

// Setting version is also what opens HandlePostHandshake, which refuses messages unless the
// version is TLS 1.3.
void ClientHandshake::Impl::FillState(uint16_t version) {
  state.version = version;
  state.cipher_suite = sh_info.cipher_suite;
  state.server_name = cfg->server_name;
  state.handshake_complete = true;
  state.did_resume = using_psk;
}

// Checks the server's choices, computes the handshake secrets and installs the read key. The
// ServerHello must already be in the transcript, because both traffic secrets are derived over the
// hellos up to it.
Result<void> ClientHandshake::Impl::ServerHello13(const ParsedServerHello& sh) {
  if (sh.session_id != std::vector<uint8_t>(hello->SessionID().begin(), hello->SessionID().end())) {
    return AlertErr(alert::kIllegalParameter, "tls: server did not echo the legacy session ID");
  }
  if (sh.has_psk) {
    // Only identity 0 is accepted. session may have been dropped by HelloRetry when the hash
    // changed, and then no PSK can be selected.
    if (!hello->offered_psk || sh.selected_identity != 0 || !session) {
      return AlertErr(alert::kIllegalParameter, "tls: server selected an invalid PSK");
    }
    // The suite may differ from the ticket's as long as the hash is the same, so a ticket from an
    // AES-128-GCM SHA-256 connection can resume with ChaCha20-Poly1305 SHA-256.
    if (crypto::Suite(session->cipher_suite)->md != md) {
      return AlertErr(alert::kIllegalParameter, "tls: server selected an invalid PSK and cipher suite pair");
    }
    using_psk = true;
  }
  // The share must be for a group the client holds a private key for. The ServerHello must also
  // carry a key itself; a group alone is valid only in a HelloRetryRequest.
  const KeyShareKey* key = nullptr;
  for (const auto& k : hello->key_shares) {
    if (k.group == sh.key_share_group) key = &k;
  }
  if (!key || sh.key_share.empty()) return AlertErr(alert::kIllegalParameter, "tls: server selected unsupported group");
  sh_info.group = sh.key_share_group;
  auto ecdhe = crypto::SharedSecret(*key, sh.key_share);
  if (!ecdhe) return AlertErr(alert::kIllegalParameter, ecdhe.error().Message());

  size_t hl = EVP_MD_get_size(md);
  Bytes zeros(hl, 0);
  // Without a ticket the PSK input is a string of zeros as long as the hash, 32 bytes for SHA-256
  // and 48 for SHA-384. This keeps one key schedule for full and resumed handshakes.
  Bytes early = crypto::HkdfExtract(md, {}, using_psk ? std::span<const uint8_t>(session->psk) : std::span<const uint8_t>(zeros));
  Bytes derived = crypto::DeriveSecret(md, early, "derived", crypto::Hash(md, {}));
  crypto::Replace(hs_secret, crypto::HkdfExtract(md, derived, *ecdhe));
  crypto::Cleanse(early);
  crypto::Cleanse(derived);
  crypto::Cleanse(*ecdhe);
  Bytes th = TH();
  crypto::Replace(c_hs, crypto::DeriveSecret(md, hs_secret, "c hs traffic", th));
  crypto::Replace(s_hs, crypto::DeriveSecret(md, hs_secret, "s hs traffic", th));
  KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);
  // Everything after the ServerHello is encrypted, so the read key must be in place before the
  // next read. Outside QUIC the write key waits for ClientFlight13, which first sends its change
  // cipher spec in plaintext.
  auto rs = rl.SetReadSecret(Level::kHandshake, sh.suite, s_hs);
  if (!rs || !cfg->quic) return rs;
  // QUIC acknowledges the server's Handshake packets in Handshake packets of ours: the keys
  // to write them are there from the ServerHello on (the server's flight may come in parts,
  // its signature made later), not only with our Finished.
  return rl.SetWriteSecret(Level::kHandshake, sh.suite, c_hs);
}

Result<void> ClientHandshake::Impl::EncryptedExtensions13(std::span<const uint8_t> msg) {
  Reader r(msg.subspan(kMsgHeader));
  std::span<const uint8_t> exts;
  if (!r.Block(2, &exts) || !r.Empty()) return Decode("EncryptedExtensions");
  Reader e(exts);
  bool has_alpn = false, has_quic_params = false;
  std::string proto;
  while (!e.Empty()) {
    uint16_t type;
    std::span<const uint8_t> body;
    if (!e.U16(&type) || !e.Block(2, &body)) return Decode("EncryptedExtensions");
    if (type == kExtALPN) {
      if (!ParseALPN(body, &proto)) return Decode("EncryptedExtensions");
      has_alpn = true;
    }
    if (type == kExtEarlyData) {
      // An acceptance is valid only if Run installed an early key; otherwise the server answers
      // something this client did not offer.
      if (!early_offered) return AlertErr(alert::kUnsupportedExtension, "tls: server accepted early data never offered");
      state.early_data_accepted = true;
    }
    if (type == kExtQUICTransportParameters && cfg->quic) {
      if (has_quic_params) return Decode("EncryptedExtensions");
      state.quic_transport_parameters.assign(body.begin(), body.end());
      has_quic_params = true;
    }
    if (type == kExtECH && ech_rejected) {
      // Retry configurations are kept only if they parse; they count only once the
      // certificate for the public name checks out.
      if (engine::component::ech::echparser::ParseECHConfigList(body)) retry_configs.assign(body.begin(), body.end());
    }
  }
  auto a = CheckALPN(has_alpn, proto);
  if (!a) return a;
  // QUIC cannot go on without the peer's transport parameters and an agreed protocol, so what is
  // optional over TCP is required here.
  if (cfg->quic && !has_quic_params) {
    return AlertErr(alert::kMissingExtension, "tls: server sent no QUIC transport parameters");
  }
  if (cfg->quic && !has_alpn) {
    return AlertErr(alert::kNoApplicationProtocol, "tls: server did not select an ALPN protocol");
  }
  // Added only after the checks, and needed before the server's certificate signature or Finished
  // is verified, since both cover this message.
  Add(msg);
  return Ok();
}

Result<void> ClientHandshake::Impl::CertificateRequest13(std::span<const uint8_t> msg) {
  Reader r(msg.subspan(kMsgHeader));
  std::span<const uint8_t> ctx, exts;
  if (!r.Block(1, &ctx) || !r.Block(2, &exts) || !r.Empty()) return Decode("CertificateRequest");
  cert_requested = true;
  // Copied because the client's Certificate is built after further reads have reused the buffer.
  cert_req_context.assign(ctx.begin(), ctx.end());
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    std::span<const uint8_t> body;
    if (!e.U16(&type) || !e.Block(2, &body)) return Decode("CertificateRequest");
    Reader b(body);
    if (type == kExtSignatureAlgorithms) {
      std::span<const uint8_t> l;
      if (!b.Block(2, &l)) return Decode("CertificateRequest");
      // Schemes are 16-bit big-endian, so the bytes 4 3 become 0x0403. The i + 1 bound keeps the
      // second byte inside the list.
      for (size_t i = 0; i + 1 < l.size(); i += 2) cert_req.signature_schemes.push_back(uint16_t(l[i] << 8 | l[i + 1]));
    } else if (type == kExtCertificateAuthorities) {
      std::span<const uint8_t> l, dn;
      if (!b.Block(2, &l)) return Decode("CertificateRequest");
      Reader lr(l);
      while (lr.Block(2, &dn)) cert_req.acceptable_cas.emplace_back(dn.begin(), dn.end());
    }
  }
  Add(msg);
  return Ok();
}

Result<void> ClientHandshake::Impl::Certificate13(std::span<const uint8_t> msg) {
  if (msg[0] == kCompressedCertificate) {
    Reader r(msg.subspan(kMsgHeader));
    uint16_t alg;
    uint32_t want;
    std::span<const uint8_t> data;
    if (!r.U16(&alg) || !r.U24(&want) || !r.Block(3, &data) || !r.Empty()) return Decode("CompressedCertificate");
    // Only an algorithm named in the hello's compress_certificate extension may be used, so
    // Decompress is not run for one the client did not offer.
    const Ext* offered = FindExt(hello->spec, kExtCompressCertificate);
    if (!offered || !Contains(offered->list, alg)) {
      return AlertErr(alert::kIllegalParameter, "tls: server used an unoffered certificate compression");
    }
    // want is the server's claimed size after decompression. It is checked against the limit
    // first, so that a small message cannot demand a huge output.
    if (want > cfg->max_certificate_size) return AlertErr(alert::kBadCertificate, "tls: certificate message too large");
    auto plain = internal::Decompress(alg, data, want);
    if (!plain) return AlertErr(alert::kBadCertificate, plain.error().Message());
    auto p = ParseCertificate13(*plain);
    if (!p) return p;
    state.certificate_compression = alg;
  } else if (msg[0] == kCertificate) {
    auto p = ParseCertificate13(msg.subspan(kMsgHeader));
    if (!p) return p;
  } else {
    return Unexpected(msg[0], kCertificate);
  }
  // A compressed certificate enters the transcript in its compressed form, as it was received.
  // Adding the decompressed bytes would make the signature and both Finished values fail.
  Add(msg);
  return VerifyServer();
}

// Checks that the server holds the leaf's private key, by a signature over the transcript through
// its Certificate. This message is therefore added only after the check.
Result<void> ClientHandshake::Impl::CertificateVerify13(std::span<const uint8_t> msg) {
  Reader r(msg.subspan(kMsgHeader));
  uint16_t scheme;
  std::span<const uint8_t> sig;
  if (!r.U16(&scheme) || !r.Block(2, &sig) || !r.Empty()) return Decode("CertificateVerify");
  const Ext* sigalgs = FindExt(hello->spec, kExtSignatureAlgorithms);
  // accept_any_signature_scheme lifts the rule that the scheme was offered, but the signature
  // itself is still verified below.
  if ((!sigalgs || !Contains(sigalgs->list, scheme)) && !cfg->accept_any_signature_scheme) {
    return AlertErr(alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm");
  }
  Bytes content = SignedContent13("TLS 1.3, server CertificateVerify");
  auto ok = crypto::VerifySignature(X509_get0_pubkey(certs.front().get()), scheme, content, sig);
  if (!ok) return ok;
  Add(msg);
  return Ok();
}

// Builds 64 spaces, the context string, a zero byte and the transcript hash. The context keeps a
// server signature from passing as a client one. With the server's 33-character context and
// SHA-256 that makes 64 + 33 + 1 + 32 = 130 bytes.
Bytes ClientHandshake::Impl::SignedContent13(std::string_view context) const {
  Bytes content(64, 0x20);
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  Bytes h = TH();
  content.insert(content.end(), h.begin(), h.end());
  return content;
}

// Each message is handled before the next read, which reuses the buffer. The certificate is read
// without Next because it may come as either of two types, and Certificate13 sorts them out.
awaitable<Result<void>> ClientHandshake::Impl::ServerAuth13() {
  auto m = co_await rl.ReadHandshake();
  if (!m) co_return m.error();
  if ((*m)[0] == kCertificateRequest) {
    auto cr = CertificateRequest13(*m);
    if (!cr) co_return cr.error();
    m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
  }
  auto c = Certificate13(*m);
  if (!c) co_return c.error();
  auto cv = co_await Next(kCertificateVerify);
  if (!cv) co_return cv.error();
  co_return CertificateVerify13(*cv);
}

// Verifies the server's Finished over the transcript before it, then adds it and derives the
// application secrets. Those cover the server's Finished but none of the client's later messages,
// so this must be complete before ClientFlight13 sends anything.
Result<void> ClientHandshake::Impl::ServerFinished13(std::span<const uint8_t> msg) {
  size_t hl = EVP_MD_get_size(md);
  Bytes fk = crypto::HkdfExpandLabel(md, s_hs, "finished", {}, hl);
  Bytes want = crypto::Hmac(md, fk, TH());
  crypto::Cleanse(fk);
  auto got = msg.subspan(kMsgHeader);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not tell how many bytes matched.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return AlertErr(alert::kDecryptError, "tls: invalid server finished hash");
  }
  Add(msg);
  Bytes derived = crypto::DeriveSecret(md, hs_secret, "derived", crypto::Hash(md, {}));
  crypto::Replace(master, crypto::HkdfExtract(md, derived, Bytes(hl, 0)));
  crypto::Cleanse(derived);
  Bytes th = TH();
  crypto::Replace(c_ap, crypto::DeriveSecret(md, master, "c ap traffic", th));
  crypto::Replace(s_ap, crypto::DeriveSecret(md, master, "s ap traffic", th));
  crypto::Replace(exp_master, crypto::DeriveSecret(md, master, "exp master", th));
  KeyLog("CLIENT_TRAFFIC_SECRET_0", c_ap);
  KeyLog("SERVER_TRAFFIC_SECRET_0", s_ap);
  KeyLog("EXPORTER_SECRET", exp_master);
  // The server may send application data straight after its Finished, so reading switches now,
  // while the client still has to write its own flight under the handshake key.
  return rl.SetReadSecret(Level::kApplication, sh_info.cipher_suite, s_ap);
}

Result<void> ClientHandshake::Impl::ClientCertificate13() {
  auto pair = ClientCert();
  if (!pair) return pair.error();
  Bytes cm;
  Writer w(cm);
  w.U8(kCertificate);
  auto l = w.Begin(3);
  w.Block(1, cert_req_context);
  auto list = w.Begin(3);
  // Without a pair the list stays empty, which is how a client says it has no certificate. The
  // message itself is still required once the server has asked.
  if (*pair) {
    for (const auto& c : (*pair)->chain) {
      w.Block(3, c.Raw());
      w.U16(0);
    }
  }
  w.End(list);
  w.End(l);
  if (w.Overflowed()) return NewError("tls: client certificate chain too large");
  auto s = Send(cm);
  if (!s) return s;
  // An empty Certificate is not followed by a CertificateVerify, as there is no key to prove.
  if (!*pair || (*pair)->chain.empty()) return Ok();
  uint16_t scheme = crypto::PickScheme((*pair)->key.get(), cert_req.signature_schemes, true);
  if (!scheme) return AlertErr(alert::kHandshakeFailure, "tls: client certificate key does not fit the server's signature schemes");
  // Signed after Send has added the client's Certificate, so the signature covers it too.
  auto sig = crypto::Sign((*pair)->key.get(), scheme, SignedContent13("TLS 1.3, client CertificateVerify"));
  if (!sig) return sig.error();
  Bytes vm;
  Writer v(vm);
  v.U8(kCertificateVerify);
  auto vl = v.Begin(3);
  v.U16(scheme);
  v.Block(2, *sig);
  v.End(vl);
  if (v.Overflowed()) return NewError("tls: client signature too large");
  return Send(vm);
}

Result<void> ClientHandshake::Impl::ClientFlight13() {
  // Must come before the handshake write key is installed, because the change cipher spec is sent
  // unencrypted. It is skipped if HelloRetry already sent one or if the session ID is empty.
  if (!ccs_sent && !hello->SessionID().empty()) {
    rl.WriteChangeCipherSpec();
    ccs_sent = true;
  }
  if (!cfg->quic) {
    auto ws = rl.SetWriteSecret(Level::kHandshake, sh_info.cipher_suite, c_hs);
    if (!ws) return ws;
  }
  if (cert_requested) {
    auto c = ClientCertificate13();
    if (!c) return c;
  }
  size_t hl = EVP_MD_get_size(md);
  Bytes fk = crypto::HkdfExpandLabel(md, c_hs, "finished", {}, hl);
  // The transcript here includes the client's Certificate and CertificateVerify if they were sent.
  // The value is as long as the hash, 32 or 48 bytes, so one length byte in the header below is
  // enough.
  Bytes vd = crypto::Hmac(md, fk, TH());
  crypto::Cleanse(fk);
  Bytes fm = {kFinished, 0, 0, uint8_t(vd.size())};
  fm.insert(fm.end(), vd.begin(), vd.end());
  auto s = Send(fm);
  if (!s) return s;
  // Installed only after the Finished has been written, since that message still belongs under the
  // handshake key.
  return rl.SetWriteSecret(Level::kApplication, sh_info.cipher_suite, c_ap);
}

Result<void> ClientHandshake::Impl::Finish13() {
  // Covers the client's Finished, so it can only be derived after ClientFlight13, and it needs
  // master, which is cleared a few lines below.
  crypto::Replace(res_master, crypto::DeriveSecret(md, master, "res master", TH()));
  // The handshake secrets are spent once both sides use the application keys.
  crypto::Cleanse(hs_secret);
  crypto::Cleanse(c_hs);
  crypto::Cleanse(s_hs);
  crypto::Cleanse(master);
  FillState(VersionTLS13);
  // A rejected ECH handshake ends in an error even though each message was valid. The caller gets
  // the retry configurations but no keying material exporter.
  if (ech_rejected) return Rejected();
  state.export_keying_material = crypto::Exporter13(md, exp_master);
  return Ok();
}

awaitable<Result<void>> ClientHandshake::Impl::Run13(ParsedServerHello sh) {
  auto s = ServerHello13(sh);
  if (!s) co_return s.error();
  auto ee = co_await Next(kEncryptedExtensions);
  if (!ee) co_return ee.error();
  auto e = EncryptedExtensions13(*ee);
  if (!e) co_return e.error();
  // The PSK authenticates the server in place of a certificate, so the certificates remembered
  // with the ticket are reported. Had HelloRetry dropped the session, ServerHello13 would not have
  // set using_psk.
  if (using_psk) {
    state.peer_certificates = session->peer_certificates;
  } else {
    auto a = co_await ServerAuth13();
    if (!a) co_return a.error();
  }
  auto fin = co_await Next(kFinished);
  if (!fin) co_return fin.error();
  auto sf = ServerFinished13(*fin);
  if (!sf) co_return sf.error();
  auto cf = ClientFlight13();
  if (!cf) co_return cf.error();
  auto f = co_await rl.Flush();
  if (!f) co_return f.error();
  co_return Finish13();
}

Result<void> ClientHandshake::Impl::ServerHello12(const ParsedServerHello& sh) {
  // In a first handshake this value must be empty. Content would refer to an earlier handshake on
  // the same connection, and this client has none.
  if (sh.has_reneg && !sh.reneg.empty()) {
    return AlertErr(alert::kHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  }
  auto a = CheckALPN(sh.has_alpn, sh.alpn);
  if (!a) return a;
  // The extended master secret applies only if both sides named it. It changes how ClientFlight12
  // derives the master secret and whether Finish12 offers an exporter.
  ems12 = sh.ems && FindExt(hello->spec, kExtExtendedMasterSecret);
  return Ok();
}

Result<void> ClientHandshake::Impl::Certificate12(std::span<const uint8_t> msg) {
  auto pc = ParseCertificate12(msg.subspan(kMsgHeader));
  if (!pc) return pc;
  Add(msg);
  return VerifyServer();
}

// Checks the server's ephemeral key and its signature. The signature covers both randoms, so a
// signed key cannot be replayed in another handshake. Needs certs from Certificate12, and leaves
// the group and the point for ClientFlight12.
Result<void> ClientHandshake::Impl::ServerKeyExchange12(std::span<const uint8_t> msg, const ParsedServerHello& sh) {
  Reader r(msg.subspan(kMsgHeader));
  uint8_t curve_type;
  uint16_t curve;
  std::span<const uint8_t> point;
  if (!r.U8(&curve_type) || !r.U16(&curve) || !r.Block(1, &point)) return Decode("ServerKeyExchange");
  // The signed parameters: curve type, curve, point with its length byte.
  size_t params_len = 1 + 2 + 1 + point.size();
  uint16_t scheme;
  std::span<const uint8_t> sig;
  if (!r.U16(&scheme) || !r.Block(2, &sig) || !r.Empty()) return Decode("ServerKeyExchange");
  if (curve_type != kNamedCurve) return AlertErr(alert::kHandshakeFailure, "tls: server selected unsupported curve");
  const Ext* groups = FindExt(hello->spec, kExtSupportedGroups);
  // The hybrid group can stand in supported_groups for TLS 1.3, but it has no TLS 1.2 form and is
  // refused here even though it was offered.
  if (!groups || !Contains(groups->list, curve) || curve == X25519MLKEM768) {
    return AlertErr(alert::kHandshakeFailure, "tls: server selected unsupported curve");
  }
  const Ext* sigalgs = FindExt(hello->spec, kExtSignatureAlgorithms);
  if (!sigalgs || !Contains(sigalgs->list, scheme)) {
    return AlertErr(alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm");
  }
  EVP_PKEY* leaf_key = X509_get0_pubkey(certs.front().get());
  // A certificate whose key libcrypto cannot read has none.
  if (!leaf_key) return AlertErr(alert::kUnsupportedCertificate, "tls: server's certificate contains an unsupported type of public key");
  bool leaf_ec = EVP_PKEY_get_base_id(leaf_key) == EVP_PKEY_EC;
  if (leaf_ec != suite->ecdsa) return AlertErr(alert::kUnsupportedCertificate, "tls: server's certificate does not fit the cipher suite");
  // The signed bytes are client random, server random and parameters. For an X25519 point of 32
  // bytes the parameters take 36 bytes, which makes 32 + 32 + 36 = 100. On TLS 1.2 ECH was never
  // accepted, so hello is the one that went over the wire.
  Bytes signed_data(hello->random.begin(), hello->random.end());
  signed_data.insert(signed_data.end(), sh.random.begin(), sh.random.end());
  auto params = msg.subspan(kMsgHeader, params_len);
  signed_data.insert(signed_data.end(), params.begin(), params.end());
  auto ok = crypto::VerifySignature(leaf_key, scheme, signed_data, sig);
  if (!ok) return ok;
  Add(msg);
  sh_info.group = curve;
  // The next reads reuse the message buffer.
  server_point12.assign(point.begin(), point.end());
  return Ok();
}

Result<void> ClientHandshake::Impl::CertificateRequest12(std::span<const uint8_t> msg) {
  Reader cr(msg.subspan(kMsgHeader));
  std::span<const uint8_t> types, algs, cas;
  if (!cr.Block(1, &types) || !cr.Block(2, &algs) || !cr.Block(2, &cas)) return Decode("CertificateRequest");
  for (size_t i = 0; i + 1 < algs.size(); i += 2) cert_req.signature_schemes.push_back(uint16_t(algs[i] << 8 | algs[i + 1]));
  Reader cl(cas);
  std::span<const uint8_t> dn;
  while (cl.Block(2, &dn)) cert_req.acceptable_cas.emplace_back(dn.begin(), dn.end());
  cert_requested = true;
  Add(msg);
  return Ok();
}

// Certificate and ServerKeyExchange are both required, as these suites authenticate with a
// certificate and exchange keys by ECDHE. A CertificateRequest may follow, and ServerHelloDone,
// whose arrival lets the client speak, closes the flight.
awaitable<Result<void>> ClientHandshake::Impl::ServerFlight12(ParsedServerHello sh) {
  auto cm = co_await Next(kCertificate);
  if (!cm) co_return cm.error();
  auto c = Certificate12(*cm);
  if (!c) co_return c.error();
  auto ske = co_await Next(kServerKeyExchange);
  if (!ske) co_return ske.error();
  auto k = ServerKeyExchange12(*ske, sh);
  if (!k) co_return k.error();
  auto m = co_await rl.ReadHandshake();
  if (!m) co_return m.error();
  if ((*m)[0] == kCertificateRequest) {
    auto cr = CertificateRequest12(*m);
    if (!cr) co_return cr.error();
    m = co_await rl.ReadHandshake();
    if (!m) co_return m.error();
  }
  if ((*m)[0] != kServerHelloDone) co_return Unexpected((*m)[0], kServerHelloDone);
  Add(*m);
  co_return Ok();
}

// Sends the whole client flight in the order TLS 1.2 prescribes: Certificate if asked for,
// ClientKeyExchange, CertificateVerify if there is a key, change cipher spec, Finished. Keys are
// derived between these steps because they depend on what the transcript holds at that point.
Result<void> ClientHandshake::Impl::ClientFlight12(const ParsedServerHello& sh) {
  // Our ECDHE key: the key share made for that group, else a new one.
  uint16_t curve = sh_info.group;
  KeyShareKey key;
  bool have = false;
  // A key share made for TLS 1.3 was not used by this handshake, so its key can serve here and
  // saves generating a new one. The server may also pick a listed group that had no share.
  for (const auto& k : hello->key_shares) {
    if (k.group == curve) {
      key = k;
      have = true;
    }
  }
  if (!have) {
    auto k = crypto::GenerateKeyShare(curve);
    if (!k) return k.error();
    key = std::move(*k);
  }
  auto pre = crypto::SharedSecret(key, server_point12);
  // key is a local copy and the shared secret has been computed, so its X25519 private part is no
  // longer needed. It is cleared before the error check so that a failure clears it too.
  OPENSSL_cleanse(key.x25519_priv.data(), key.x25519_priv.size());
  if (!pre) return AlertErr(alert::kIllegalParameter, pre.error().Message());

  std::shared_ptr<const stdtls::KeyPair> pair;
  if (cert_requested) {
    auto p = ClientCert();
    if (!p) return p.error();
    pair = *p;
    Bytes c;
    Writer w(c);
    w.U8(kCertificate);
    auto l = w.Begin(3);
    auto list = w.Begin(3);
    if (pair) {
      for (const auto& cert : pair->chain) w.Block(3, cert.Raw());
    }
    w.End(list);
    w.End(l);
    if (w.Overflowed()) return NewError("tls: client certificate chain too large");
    auto s = Send(c);
    if (!s) return s;
  }
  {
    Bytes c;
    Writer w(c);
    w.U8(kClientKeyExchange);
    auto l = w.Begin(3);
    w.Block(1, key.public_key);
    w.End(l);
    if (w.Overflowed()) return NewError("tls: key exchange value too large");
    auto s = Send(c);
    if (!s) return s;
  }
  if (ems12) {
    // The extended form hashes the transcript up to and including ClientKeyExchange. It must
    // therefore come after that message is sent and before CertificateVerify is added.
    crypto::Replace(master12, crypto::Prf12(md, *pre, "extended master secret", TH(), kMasterSecretLen));
  } else {
    crypto::Replace(master12, crypto::Prf12(md, *pre, "master secret", ClientServerRandom(sh), kMasterSecretLen));
  }
  crypto::Cleanse(*pre);
  KeyLog("CLIENT_RANDOM", master12);
  if (pair && !pair->chain.empty()) {
    uint16_t s = crypto::PickScheme(pair->key.get(), cert_req.signature_schemes, false);
    if (!s) return AlertErr(alert::kHandshakeFailure, "tls: client certificate key does not fit the server's signature schemes");
    // The transcript bytes are passed to Sign, not their hash, because in TLS 1.2 the signature
    // scheme brings its own hash, which may differ from md.
    auto sg = crypto::Sign(pair->key.get(), s, transcript);
    if (!sg) return sg.error();
    Bytes c;
    Writer w(c);
    w.U8(kCertificateVerify);
    auto l = w.Begin(3);
    w.U16(s);
    w.Block(2, *sg);
    w.End(l);
    if (w.Overflowed()) return NewError("tls: client signature too large");
    auto sc = Send(c);
    if (!sc) return sc;
  }
  // Key expansion takes the server random first, the reverse of the order in ClientServerRandom.
  // Swapping them would give keys the server does not have.
  Bytes sr_cr(sh.random.begin(), sh.random.end());
  sr_cr.insert(sr_cr.end(), hello->random.begin(), hello->random.end());
  size_t kl = suite->key_len, il = suite->iv_len;
  // AEAD suites need no MAC keys. With key_len 16 and iv_len 4 the block is 40 bytes: client key 0
  // to 15, server key 16 to 31, client IV 32 to 35, server IV 36 to 39. SetKeys12 gets the
  // server's pair first.
  Bytes kb = crypto::Prf12(md, master12, "key expansion", sr_cr, 2 * kl + 2 * il);
  std::span<const uint8_t> k(kb);
  // The key block: client key, server key, client IV, server IV.
  auto ks = rl.SetKeys12(suite->id, k.subspan(kl, kl), k.subspan(2 * kl + il, il), k.first(kl), k.subspan(2 * kl, il));
  crypto::Cleanse(kb);
  if (!ks) return ks;
  // Tells the server that the new keys apply from the next record on, so it stands directly before
  // the Finished, the first message under them.
  rl.WriteChangeCipherSpec();
  // Computed before Send adds the message, since a Finished covers what came before it. The value
  // is kept for Finish12.
  client_vd12 = crypto::Prf12(md, master12, "client finished", TH(), kFinished12Len);
  Bytes fm = {kFinished, 0, 0, uint8_t(kFinished12Len)};
  fm.insert(fm.end(), client_vd12.begin(), client_vd12.end());
  return Send(fm);
}

Result<void> ClientHandshake::Impl::ServerFinished12(std::span<const uint8_t> msg) {
  if (msg[0] != kFinished) return Unexpected(msg[0], kFinished);
  // The Finished must arrive under the new keys. Without this check one sent before the server's
  // change cipher spec, and so not encrypted, could be taken.
  if (!rl.PeerChangedCipherSpec()) return AlertErr(alert::kUnexpectedMessage, "tls: server finished before change cipher spec");
  // The transcript now also holds the client's Finished, so this value confirms the complete
  // exchange from the server's side.
  Bytes want = crypto::Prf12(md, master12, "server finished", TH(), kFinished12Len);
  auto got = msg.subspan(kMsgHeader);
  if (got.size() != kFinished12Len || CRYPTO_memcmp(got.data(), want.data(), kFinished12Len) != 0) {
    return AlertErr(alert::kDecryptError, "tls: server's Finished message was incorrect");
  }
  Add(msg);
  return Ok();
}

// Client random first, as the plain master secret and the exporter need it; key expansion uses the
// opposite order and builds its own.
Bytes ClientHandshake::Impl::ClientServerRandom(const ParsedServerHello& sh) const {
  Bytes cr_sr(hello->random.begin(), hello->random.end());
  cr_sr.insert(cr_sr.end(), sh.random.begin(), sh.random.end());
  return cr_sr;
}

Result<void> ClientHandshake::Impl::Finish12(const ParsedServerHello& sh) {
  FillState(VersionTLS12);
  if (ech_rejected) return Rejected();
  state.tls_unique = client_vd12;
  if (!ems12) {
    // Without the extended master secret the exporter is not bound to this handshake.
    state.export_keying_material = [](std::string_view, std::span<const uint8_t>, size_t) -> Result<std::vector<uint8_t>> {
      return NewError("crypto/tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are negotiated");
    };
    return Ok();
  }
  // The closure shares ownership of its secret and captures the randoms by value, so it depends on
  // neither this object nor master12, which WipeSecrets clears. Copies of the function share one
  // secret.
  auto ms = std::make_shared<crypto::KeptSecret>(master12);
  const EVP_MD* m12 = md;
  Bytes cr_sr = ClientServerRandom(sh);
  state.export_keying_material = [ms, m12, cr_sr](std::string_view label, std::span<const uint8_t> context,
                                                  size_t length) -> Result<std::vector<uint8_t>> {
    Bytes seed = cr_sr;
    // A context is preceded by its length in two bytes, high byte first, so 300 bytes of context
    // start with 1 and 44. An empty context adds nothing, not even a zero length.
    if (!context.empty()) {
      seed.push_back(uint8_t(context.size() >> 8));
      seed.push_back(uint8_t(context.size()));
      seed.insert(seed.end(), context.begin(), context.end());
    }
    return crypto::Prf12(m12, ms->bytes, label, seed, length);
  };
  return Ok();
}

// In this full handshake the client's Finished goes first, so its flight must be flushed before
// the server's answer is awaited.
awaitable<Result<void>> ClientHandshake::Impl::Run12(ParsedServerHello sh) {
  auto s = ServerHello12(sh);
  if (!s) co_return s.error();
  auto sf = co_await ServerFlight12(sh);
  if (!sf) co_return sf.error();
  auto cf = ClientFlight12(sh);
  if (!cf) co_return cf.error();
  auto f = co_await rl.Flush();
  if (!f) co_return f.error();

  auto n = co_await rl.ReadHandshake();
  if (!n) co_return n.error();
  if ((*n)[0] == kNewSessionTicket) {
    // Kept in the transcript only: this client does not resume TLS 1.2 sessions.
    if (!sh.ticket_ext || rl.PeerChangedCipherSpec()) co_return Unexpected((*n)[0], kFinished);
    // The server's Finished covers the ticket message, so leaving it out of the transcript would
    // make ServerFinished12 fail.
    Add(*n);
    n = co_await rl.ReadHandshake();
    if (!n) co_return n.error();
  }
  auto fin = ServerFinished12(*n);
  if (!fin) co_return fin.error();
  co_return Finish12(sh);
}

Result<void> ClientHandshake::HandlePostHandshake(std::span<const uint8_t> msg, bool* reply) {
  *reply = false;
  Impl& d = *impl_;
  // state_.version is filled at the end of the handshake, so this also refuses messages that
  // arrive before then. On TLS 1.2 it turns down a server's request to renegotiate.
  if (state_.version != VersionTLS13) return AlertErr(alert::kUnexpectedMessage, "tls: unexpected handshake message after the handshake");
  if (d.wiped) return ErrNetClosing;
  Reader r(msg.subspan(kMsgHeader));
  if (msg[0] == kNewSessionTicket) {
    uint32_t lifetime, age_add;
    std::span<const uint8_t> nonce, ticket, exts;
    if (!r.U32(&lifetime) || !r.U32(&age_add) || !r.Block(1, &nonce) || !r.Block(2, &ticket) || !r.Block(2, &exts) ||
        !r.Empty() || ticket.empty()) {
      return Decode("NewSessionTicket");
    }
    // A ticket that cannot be stored is dropped without an error, but only after its outer form
    // was checked. A lifetime of zero tells the client to discard it.
    if (d.cfg->session_tickets_disabled || !d.cfg->client_session_cache || lifetime == 0) return Ok();
    auto s = std::make_shared<ClientSession>();
    s->version = VersionTLS13;
    s->cipher_suite = state_.cipher_suite;
    s->ticket.assign(ticket.begin(), ticket.end());
    // Each ticket gets its own PSK from its nonce, so several tickets from one connection do not
    // share a key. res_master must therefore survive the handshake.
    s->psk = crypto::HkdfExpandLabel(d.md, d.res_master, "resumption", nonce, EVP_MD_get_size(d.md));
    s->age_add = age_add;
    s->lifetime_s = lifetime;
    s->received = d.Now();
    // Remembered because a resumed handshake brings no certificates; Run13 reports these instead.
    s->peer_certificates = state_.peer_certificates;
    s->alpn = state_.negotiated_protocol;
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t type;
      std::span<const uint8_t> body;
      if (!e.U16(&type) || !e.Block(2, &body)) return Decode("NewSessionTicket");
      if (type == kExtEarlyData) {
        Reader b(body);
        // The value decides in a later Run whether early data may be offered. The ticket is put
        // into the cache only after this loop, so a malformed extension leaves nothing stored.
        if (!b.U32(&s->max_early_data) || !b.Empty()) return Decode("NewSessionTicket");
      }
    }
    // Kept with the ticket because QUIC 0-RTT data is sent under the server's earlier limits,
    // before new transport parameters arrive.
    if (d.cfg->quic) s->quic_transport_parameters = state_.quic_transport_parameters;
    d.cfg->client_session_cache->Put(d.cfg->server_name, std::move(s));
    return Ok();
  }
  if (msg[0] == kKeyUpdate) {
    // QUIC changes keys by its own key phase; the TLS message is a protocol error there.
    if (d.cfg->quic) return AlertErr(alert::kUnexpectedMessage, "tls: KeyUpdate over QUIC");
    // The application secrets are passed by pointer so that each update can start from the current
    // ones. This is why s_ap and c_ap are kept after the handshake.
    return internal::KeyUpdate(d.rl, d.md, state_.cipher_suite, msg.subspan(kMsgHeader), &d.s_ap, &d.c_ap, reply);
  }
  return AlertErr(alert::kUnexpectedMessage, "tls: unexpected handshake message after the handshake");
}

}  // namespace engine::component::tls::utls
