/*
 * Runs the client half of a REALITY handshake. GetRealityConn builds a ClientHello, and
 * SealSessionID puts an encrypted token in its session id and returns the key that the proxy can
 * derive too. That key must reach the Verifier before the handshake starts, because the
 * certificate callback runs Check during it. Check either matches the leaf against the key and
 * sets the verified flag, or falls through to ordinary chain validation. A finished handshake
 * without the flag means another server answered, so Fallback makes one HTTP/2 request through
 * H2Request and closes the connection while the caller gets an error.
 */
#include "core/engine/component/tls/reality/reality.h"

#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"

namespace engine::component::tls {

namespace hpke = common::crypto::hpke;

namespace reality {
namespace {

std::mutex test_mu;
std::shared_ptr<utls::CertPool> test_roots;

// Hands out a shared reference, so the pool that Check passes on as a raw pointer stays alive even
// if SetRootsForTest swaps it meanwhile.
std::shared_ptr<utls::CertPool> Roots() {
  std::lock_guard lk(test_mu);
  return test_roots;
}

// A uniform draw from [lo, hi].
int RandomBetween(int lo, int hi) {
  if (hi <= lo) return lo;
  // Draws at or above the largest multiple of span are thrown away, or the modulo would favour low
  // results. For 30 to 61, span is 32 and limit is 4294967264, so the top 32 values are redrawn.
  uint32_t span = static_cast<uint32_t>(hi - lo) + 1, limit = UINT32_MAX - UINT32_MAX % span, r;
  do {
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  } while (r >= limit);
  return lo + static_cast<int>(r % span);
}

}  // namespace

// The token cipher; its type name is what the handshake's debug line reports.
struct AES256GCM {
  static constexpr hpke::AEAD kAlgorithm = hpke::AEAD::kAES256GCM;
  std::string String() const { return "AES-256-GCM"; }
};

Result<AuthKey> SealSessionID(utls::HandshakeState& hello, const RealityConfig& cfg, SystemTime now) {
  std::vector<uint8_t>& raw = hello.raw;
  if (raw.size() < kSessionIDOffset + 32 || raw[kSessionIDOffset - 1] != 32 || hello.session_id.size() != 32) {
    return NewError("REALITY: the ClientHello has no 32-byte session id");
  }
  // The token is sealed with the hello as additional data, and the server can rebuild that data
  // only with these 32 bytes zeroed, so this must come before Seal.
  std::fill_n(raw.begin() + kSessionIDOffset, 32, uint8_t{0});

  std::array<uint8_t, 32> sid{};
  uint64_t secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Big-endian seconds fill bytes 0 to 7, of which the next steps overwrite 0 to 2. The low 32
  // bits stay in bytes 4 to 7: 1700000000 gives 65 53 f1 00.
  for (int i = 0; i < 8; i++) sid[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  std::copy(cfg.ShortID.begin(), cfg.ShortID.end(), sid.begin() + 8);
  sid[0] = 1;
  sid[1] = 8;
  sid[2] = 2;

  const utls::KeyShareKey* key = hello.X25519Key();
  if (hello.key_shares.empty()) return NewError("nil keyShareKeys");
  if (key == nullptr) return NewError("nil ecdheKey");
  auto shared = hpke::X25519(key->x25519_priv, cfg.PublicKey);
  if (!shared) return shared.error();
  std::span<const uint8_t> random(hello.random);
  // The hello's random serves twice: its first 20 bytes go into the key derivation and its last 12
  // are the GCM nonce, so neither has to be sent separately.
  hpke::Bytes auth = hpke::HKDF(*shared, random.first(20), hpke::AsBytes("REALITY"), shared->size());
  if (auth.size() != kAuthKeySize) return NewError("nil auth_key");
  AuthKey out;
  std::copy(auth.begin(), auth.end(), out.begin());

  // Sixteen token bytes plus the 16-byte tag fill the 32-byte session id exactly. Since raw is
  // authenticated here, a later change to any other part of the hello would stop the token from
  // opening.
  hpke::Bytes sealed = hpke::Seal(AES256GCM::kAlgorithm, out, random.subspan(20, 12), raw, std::span(sid).first(16));
  if (sealed.size() != 32) return NewError("REALITY: sealing the session id failed");
  std::copy(sealed.begin(), sealed.end(), raw.begin() + kSessionIDOffset);
  // Kept equal to the bytes in raw, because a TLS 1.3 server echoes the session id it received.
  hello.session_id.assign(sealed.begin(), sealed.end());
  return out;
}

Result<void> Verifier::Check(const std::vector<utls::Cert>& chain) {
  std::string remote = "<nil>";
  bool hybrid = false;
  if (auto c = conn_.lock()) {
    remote = c->RemoteAddr().String();
    hybrid = c->ServerHello().group == utls::X25519MLKEM768;
  }
  log::Debugln("REALITY localAddr: %v is using X25519MLKEM768 for TLS' communication: %v", remote, hybrid);
  if (chain.empty()) return NewError("REALITY: the server sent no certificate");
  X509* leaf = chain.front().get();
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  // A leaf that is not Ed25519, or whose signature does not match, is not an error yet; it goes on
  // to the chain check below.
  if (pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
    uint8_t key[32];
    size_t key_len = sizeof key;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf);
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    // Needs the authentication key from SealSessionID. The lengths are compared first, so
    // CRYPTO_memcmp reads no further than the signature field.
    if (EVP_PKEY_get_raw_public_key(pub, key, &key_len) == 1 && key_len == 32 && sig != nullptr &&
        HMAC(EVP_sha512(), auth_key_.data(), static_cast<int>(auth_key_.size()), key, key_len, mac, &mac_len) !=
            nullptr &&
        static_cast<int>(mac_len) == ASN1_STRING_length(sig) &&
        CRYPTO_memcmp(mac, ASN1_STRING_get0_data(sig), mac_len) == 0) {
      // The one place the flag is set. Success from the chain check leaves it false, which is how
      // GetRealityConn tells the proxy from a real site.
      verified_ = true;
      return Ok();
    }
  }
  auto roots = Roots();
  stdtls::VerifyOptions o;
  o.roots = roots.get();
  // The leaf is passed separately; skipping it is valid because an empty chain was refused above.
  o.intermediates.assign(chain.begin() + 1, chain.end());
  o.dns_name = server_name_;
  o.time = ntp::Now();
  return stdtls::VerifyCert(chain.front(), o);
}

namespace {

// One HTTP/2 GET over a finished TLS connection, as far as its response headers.
class H2Request {
 public:
  explicit H2Request(utls::UConnPtr c) : conn_(std::move(c)) {}
  ~H2Request() {
    if (session_) nghttp2_session_del(session_);
  }

  // Sends the request and waits for the response headers (or the stream's end).
  awaitable<Result<void>> Do(const std::string& authority, const std::string& user_agent, const std::string& cookie) {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) co_return NewError("http2: out of memory");
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnClose);
    int rv = nghttp2_session_client_new(&session_, cb, this);
    // The session keeps its own copy of the callbacks, so they can be freed whether or not it was
    // created.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) co_return Errorf("http2: %s", nghttp2_strerror(rv));
    // SETTINGS has to be the first frame a client sends, so it is queued ahead of the request.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<nghttp2_nv> nv;
    // Stores pointers, not copies. The literals and the caller's strings outlive
    // nghttp2_submit_request, which copies them.
    auto add = [&](std::string_view k, std::string_view v) {
      nv.push_back(nghttp2_nv{(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", "GET");
    add(":scheme", "https");
    add(":authority", authority);
    add(":path", "/");
    add("user-agent", user_agent);
    add("cookie", cookie);
    // Without a data provider the HEADERS frame also ends the client's side of the stream.
    stream_ = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    if (stream_ < 0) co_return Errorf("http2: %s", nghttp2_strerror(stream_));
    std::vector<uint8_t> buf(16384);
    for (;;) {
      // Flushing on each pass sends the request first and later the replies nghttp2 queues, such
      // as the SETTINGS acknowledgement.
      if (auto f = co_await Flush(); !f) co_return f.error();
      // Tested before closed_, because one read can deliver both the headers and the stream's end,
      // and that counts as a response.
      if (headers_) co_return Ok();
      if (closed_) co_return Errorf("http2: stream %d closed before its response", stream_);
      auto n = co_await conn_->Read(buf);
      if (!n) co_return n.error();
      ssize_t r = nghttp2_session_mem_recv(session_, buf.data(), *n);
      if (r < 0) co_return Errorf("http2: %s", nghttp2_strerror(static_cast<int>(r)));
    }
  }

  // Abandons the response body unread.
  awaitable<void> Cancel() {
    if (!session_ || closed_) co_return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_, NGHTTP2_CANCEL);
    (void)co_await Flush();
  }

 private:
  awaitable<Result<void>> Flush() {
    for (;;) {
      const uint8_t* data;
      // The returned bytes belong to the session and last until the next call, so they are written
      // out before looping.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) co_return Ok();
      auto w = co_await conn_->Write(std::span(data, static_cast<size_t>(n)));
      if (!w) co_return w.error();
    }
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2Request*>(user);
    if (f->hd.type == NGHTTP2_HEADERS && f->hd.stream_id == self->stream_ && f->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      self->headers_ = true;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<H2Request*>(user);
    if (id == self->stream_) self->closed_ = true;
    return 0;
  }

  utls::UConnPtr conn_;
  nghttp2_session* session_ = nullptr;
  // Matches no real stream until the request is submitted.
  int32_t stream_ = -1;
  bool headers_ = false;
  bool closed_ = false;
};

// Whether "https://" + name makes a request URL: a host (and port) without spaces, controls
// or URL delimiters.
bool ValidAuthority(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\') return false;
  }
  return true;
}

}  // namespace

// Takes its arguments by value because GetRealityConn spawns it and returns without waiting.
awaitable<void> Fallback(utls::UConnPtr conn, std::string server_name, utls::ClientHelloID id, FallbackWait wait) {
  if (ValidAuthority(server_name)) {
    // The random length varies the request size: 30 to 61 zeros after the 8-character prefix make
    // 38 to 69 bytes.
    std::string cookie = "padding=" + std::string(static_cast<size_t>(RandomBetween(30, 61)), '0');
    H2Request req(conn);
    auto r = co_await req.Do(server_name, id.client, cookie);
    if (r) {
      co_await SleepFor(std::chrono::seconds(RandomBetween(wait.min_seconds, wait.max_seconds)));
      co_await req.Cancel();
    } else {
      log::Debugln("REALITY fallback request to %s: %v", server_name, r.error());
    }
  }
  (void)conn->Close();
}

namespace internal {
void SetRootsForTest(std::shared_ptr<utls::CertPool> roots) {
  std::lock_guard lk(test_mu);
  test_roots = std::move(roots);
}
}  // namespace internal

}  // namespace reality

awaitable<Result<utls::UConnPtr>> GetRealityConn(Context ctx, ConnPtr conn, std::string server_name,
                                                 RealityConfig cfg, utls::ClientHelloID id) {
  constexpr int kAttempts = 4;
  std::shared_ptr<reality::Verifier> verifier;
  utls::UConnPtr uconn;
  Error last;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    // Made anew per attempt, since the verifier is tied to one connection and one authentication
    // key.
    verifier = std::make_shared<reality::Verifier>(server_name);
    auto ucfg = std::make_shared<utls::Config>();
    ucfg->time = [] { return ntp::Now(); };
    ucfg->server_name = server_name;
    ucfg->insecure_skip_verify = true;
    // A resumed TLS 1.3 handshake carries no certificate, which would leave Check nothing to
    // judge.
    ucfg->session_tickets_disabled = true;
    // The proxy signs with its Ed25519 key, which no browser profile offers.
    ucfg->accept_any_signature_scheme = true;
    // The verifier holds the connection weakly, so this makes no cycle.
    ucfg->verify_peer_certificate = [verifier](const std::vector<utls::Cert>& chain) { return verifier->Check(chain); };
    auto c = UClient(conn, ucfg, id);
    if (!c) co_return c.error();
    verifier->SetConn(*c);
    if (auto b = (*c)->BuildHandshakeState(); !b) co_return b.error();
    // Has to happen before sealing, because it changes the hello that the token authenticates.
    if (!cfg.SupportX25519MLKEM768) {
      if (auto b = BuildRemovedX25519MLKEM768HandshakeState(**c); !b) co_return b.error();
    }
    utls::HandshakeState& hello = (*c)->Hello();
    // A hello without a usable X25519 share is the one failure that is retried; other errors
    // return at once.
    if (hello.key_shares.empty() || hello.X25519Key() == nullptr) {
      last = NewError(hello.key_shares.empty() ? "nil keyShareKeys" : "nil ecdheKey");
      continue;
    }
    auto key = reality::SealSessionID(hello, cfg, ntp::Now());
    if (!key) co_return key.error();
    verifier->SetAuthKey(*key);
    uconn = *c;
    break;
  }
  if (!uconn) co_return last;

  // A certificate that Check rejects ends here with an error, and no fallback request is made.
  if (auto h = co_await uconn->Handshake(ctx); !h) co_return h.error();
  log::Debugln("REALITY Authentication: %v, AEAD: %T", verifier->Verified(), reality::AES256GCM{});
  if (verifier->Verified()) co_return uconn;
  Spawn(reality::Fallback(uconn, server_name, id));
  co_return NewError("REALITY authentication failed");
}

}  // namespace engine::component::tls
