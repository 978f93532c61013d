/*
 * Runs TLS over an asynchronous connection with OpenSSL kept away from the socket. Custom BIOs let
 * libssl take ciphertext from a receive buffer and append its own records to a send buffer;
 * coroutines fill the one and flush the other whenever libssl wants more input or has produced
 * output. Contexts are built once per configuration and role, and their callbacks find the
 * connection through the SSL object to verify peers, pick certificates and negotiate ALPN. Errors
 * noted by the callbacks are kept on the connection, because libssl's own codes say less. Sending
 * is serialised by a write lock and the handshake by another.
 */
#include "core/engine/component/tls/stdtls/conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace engine::component::tls::stdtls {

namespace {

// The read buffer starts small and doubles while reads fill it, so a bulk transfer reads the
// socket in few large calls and a quiet connection keeps little memory.
constexpr size_t kReadChunk = 32 * 1024;
// Fill doubles the buffer after a read that left no room: 32, 64, 128, then 256 KiB, where it
// stops.
constexpr size_t kMaxReadBuffer = 256 * 1024;
// Plaintext handed to SSL_write at once, so the encrypted copy stays small.
constexpr size_t kWriteChunk = 64 * 1024;
// Bounds the sending of the closing alert, so a peer that stopped reading cannot hold the
// connection open for long.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

// Empties this thread's OpenSSL error queue before a record call whose outcome SSL_get_error
// reads from it; the queue is nearly always empty already, which one look tells (clearing it
// outright walks all of its slots, once per record on the data path).
void ClearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Takes the most recent entry of the thread's queue and empties the queue, so leftovers are not
// blamed on a later call. The fallback serves when nothing was queued or the code has no text.
std::string LastSSLError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : std::string(fallback);
}

// Builds the ALPN wire form, a length byte before each name: h2 and http/1.1 become 2, h2, 8,
// http/1.1, 12 bytes in total. Names that are empty or longer than 255 bytes do not fit that form
// and are left out.
std::string ALPNWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

bool IsIPLiteral(std::string_view name) { return IP::Parse(name).has_value(); }

// Zero marks an unknown version. BuildCtx has to refuse it, since OpenSSL would read a zero bound
// as no bound.
int ToOpenSSLVersion(uint16_t v) {
  switch (v) {
    case VersionTLS10:
      return TLS1_VERSION;
    case VersionTLS11:
      return TLS1_1_VERSION;
    case VersionTLS12:
      return TLS1_2_VERSION;
    case VersionTLS13:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

// Takes the first pair whose leaf matches the requested name, else the first pair of the list; a
// null result means none is configured. The returned pointer is built on an empty owner, so it
// does not keep the pair alive: it is valid only while the configuration is.
Result<std::shared_ptr<const KeyPair>> PickCertificate(const Config& cfg, const std::string& sni) {
  if (cfg.certificates.empty()) return std::shared_ptr<const KeyPair>();
  if (!sni.empty()) {
    for (const auto& kp : cfg.certificates) {
      if (!kp.chain.empty() && X509_check_host(kp.Leaf().get(), sni.data(), sni.size(), 0, nullptr) == 1)
        return std::shared_ptr<const KeyPair>(std::shared_ptr<const Config>(), &kp);
    }
  }
  return std::shared_ptr<const KeyPair>(std::shared_ptr<const Config>(), &cfg.certificates.front());
}

// Installs leaf, key and intermediates on one connection, replacing what it had. The stack borrows
// its certificates and OpenSSL takes its own references, so only the stack is freed here. False
// also covers a key that does not belong to the leaf.
bool UsePair(SSL* ssl, const KeyPair& kp) {
  if (kp.chain.empty() || !kp.key) return false;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < kp.chain.size(); i++) sk_X509_push(chain, kp.chain[i].get());
  int ok = SSL_use_cert_and_key(ssl, kp.Leaf().get(), kp.key.get(), chain, 1);
  sk_X509_free(chain);
  return ok == 1;
}

}  // namespace

std::string AlertText(int alert) {
  switch (alert) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return Sprintf("alert(%d)", alert);
  }
}

// ---------------------------------------------------------------------------------------------
// OpenSSL contexts

namespace detail {

// Holds one lazily built context per role, along with the error if building failed, so a bad
// configuration reports the same error on later connections without another attempt. Connections
// hold their own references to a context, so freeing it here does not pull it from under them.
struct CtxCache {
  std::once_flag client_once, server_once;
  SSL_CTX* client = nullptr;
  SSL_CTX* server = nullptr;
  Error client_err, server_err;
  ~CtxCache() {
    SSL_CTX_free(client);
    SSL_CTX_free(server);
  }
};

CtxHolder::CtxHolder() : cache_(std::make_unique<CtxCache>()) {}
// A copy starts with an empty cache instead of sharing the old one. A copied configuration may be
// changed before use, and a shared context would still carry the previous settings.
CtxHolder::CtxHolder(const CtxHolder&) : cache_(std::make_unique<CtxCache>()) {}
CtxHolder& CtxHolder::operator=(const CtxHolder&) {
  cache_ = std::make_unique<CtxCache>();
  return *this;
}
CtxHolder::~CtxHolder() = default;

}  // namespace detail

// The functions OpenSSL calls back, plus helpers that need the connection's private state. They
// run synchronously inside libssl calls, so they cannot wait; they move bytes between buffers or
// leave an error in verify_err_ for HandshakeError to report.
struct TLSConn::Callbacks {
  static TLSConn* Of(SSL* ssl) { return static_cast<TLSConn*>(SSL_get_app_data(ssl)); }

  // Whether libssl has nothing to hand out without more received bytes: none wait in the read
  // buffer and no plaintext of an opened record is left (libssl reads no further than the
  // record it opens, so a record begun but not whole needs more bytes). ReadBuffered and
  // WaitBuffered then make no call that could only fail, which costs more than a record's.
  static bool Drained(const TLSConn& c) { return c.rend_ == c.rstart_ && SSL_pending(c.ssl_) == 0; }

  // Replaces OpenSSL's own chain building. The presented certificates are collected with the leaf
  // first and passed to VerifyPeer; a refusal is kept as text and returned as 0, which ends the
  // handshake.
  static int Verify(X509_STORE_CTX* x, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TLSConn* c = Of(ssl);
    std::vector<Cert> chain;
    if (STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x)) {
      for (int i = 0; i < sk_X509_num(sk); i++) chain.push_back(Cert::Ref(sk_X509_value(sk, i)));
    }
    X509* leaf = X509_STORE_CTX_get0_cert(x);
    // VerifyPeer takes the first element as the leaf and the rest as intermediates, so the leaf is
    // put in front if the list does not already start with it.
    if (leaf && (chain.empty() || X509_cmp(chain.front().get(), leaf) != 0)) chain.insert(chain.begin(), Cert::Ref(leaf));
    auto r = c->VerifyPeer(chain);
    if (!r) {
      c->verify_err_ = r.error();
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  // Chooses the certificate during the handshake. A client may go on without one, but a server
  // must have one. In both roles the callback in the configuration comes before its certificate
  // list.
  static int CertCB(SSL* ssl, void*) {
    TLSConn* c = Of(ssl);
    const Config& cfg = *c->cfg_;
    Result<std::shared_ptr<const KeyPair>> kp;
    if (c->is_client_) {
      // Only reached when the server asked for a certificate.
      if (cfg.get_client_certificate) {
        kp = cfg.get_client_certificate(CertificateRequestInfo{static_cast<uint16_t>(SSL_version(ssl))});
      } else if (!cfg.certificates.empty()) {
        kp = std::shared_ptr<const KeyPair>(c->cfg_, &cfg.certificates.front());
      } else {
        // Returning 1 with nothing installed lets the client answer with an empty certificate;
        // whether that will do is the server's decision.
        return 1;
      }
      if (!kp) {
        c->verify_err_ = kp.error();
        return 0;
      }
      if (*kp && !UsePair(ssl, **kp)) {
        c->verify_err_ = Errorf("tls: %s", LastSSLError("client certificate refused"));
        return 0;
      }
      return 1;
    }
    const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string sni = sn ? sn : "";
    if (cfg.get_certificate) {
      kp = cfg.get_certificate(ClientHelloInfo{sni});
    } else {
      kp = PickCertificate(cfg, sni);
    }
    if (!kp) {
      c->verify_err_ = kp.error();
      return 0;
    }
    if (!*kp) {
      c->verify_err_ = NewError("tls: no certificates configured");
      return 0;
    }
    if (!UsePair(ssl, **kp)) {
      c->verify_err_ = Errorf("tls: %s", LastSSLError("certificate refused"));
      return 0;
    }
    return 1;
  }

  static int ALPNSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    TLSConn* c = Of(ssl);
    const auto& server = c->cfg_->next_protos;
    std::vector<std::string_view> client;
    // Splits the client's list into views of its own bytes. The chosen entry must point there, as
    // OpenSSL reads it after this function has returned.
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      client.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += 1 + n;
    }
    if (server.empty() || client.empty()) return SSL_TLSEXT_ERR_NOACK;
    bool http11_fallback = false;
    // The server's order decides. With h2 and http/1.1 on the server, a client offering just
    // http/1.1 gets http/1.1. With h2 alone on the server, the same client matches nothing but
    // sets the fallback, and the handshake goes on without ALPN instead of failing.
    for (const auto& s : server) {
      for (auto cp : client) {
        if (s == cp) {
          *out = reinterpret_cast<const unsigned char*>(cp.data());
          *outlen = static_cast<unsigned char>(cp.size());
          return SSL_TLSEXT_ERR_OK;
        }
        if (s == "h2" && cp == "http/1.1") http11_fallback = true;
      }
    }
    if (http11_fallback) return SSL_TLSEXT_ERR_NOACK;
    std::string list;
    for (auto cp : client) {
      if (!list.empty()) list += ' ';
      list += cp;
    }
    c->verify_err_ = Errorf("tls: client requested unsupported application protocols ([%s])", list);
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // The read BIO: libssl takes received bytes straight from the connection's buffer.
  static int BioRead(BIO* bio, char* out, int len) {
    auto* c = static_cast<TLSConn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t avail = c->rend_ - c->rstart_;
    // An empty buffer is reported as a retry, not as the end of the stream. SSL_get_error then
    // says WANT_READ, which tells the coroutines to call Fill; real stream ends are reported by
    // Fill.
    if (avail == 0 || len <= 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const size_t n = std::min(avail, size_t(len));
    std::memcpy(out, c->rbuf_.data() + c->rstart_, n);
    c->rstart_ += n;
    // Once everything is taken both indexes return to the start, so the next read has the whole
    // buffer and nothing needs moving.
    if (c->rstart_ == c->rend_) c->rstart_ = c->rend_ = 0;
    return int(n);
  }

  // The write BIO: libssl's records go straight behind the ones sealed before them, for the
  // next flush to hand to the connection.
  static int BioWrite(BIO* bio, const char* in, int len) {
    auto* c = static_cast<TLSConn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!c || len <= 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(in);
    // Takes all the bytes at once, so libssl does not have to wait for the socket in the middle of
    // a record. The calls around it treat only WANT_READ as a reason to wait.
    c->sealed_.insert(c->sealed_.end(), p, p + len);
    return len;
  }

  static long BioCtrl(BIO* bio, int cmd, long, void*) {
    auto* c = static_cast<TLSConn*>(BIO_get_data(bio));
    switch (cmd) {
      case BIO_CTRL_PENDING:
        return c ? long(c->rend_ - c->rstart_) : 0;
      case BIO_CTRL_WPENDING:
        return c ? long(c->sealed_.size()) : 0;
      // Flushing must report success although nothing is sent here: libssl flushes at the end of a
      // handshake flight and would stop if that failed.
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }

  static int BioCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
  }

  // One method serves the read BIO and the write BIO: libssl reads only from the one and
  // writes only to the other.
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records");
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_ctrl(m, &BioCtrl);
      BIO_meth_set_create(m, &BioCreate);
      return m;
    }();
    return method;
  }

  // Remembers alerts from the peer. The value holds the level in its high byte and the description
  // in its low byte: 0x0228 is a fatal alert 40. A close notify at warning level is an orderly end
  // and is not recorded.
  static void Info(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ)) {
      TLSConn* c = Of(const_cast<SSL*>(ssl));
      int level = (ret >> 8) & 0xff;
      int desc = ret & 0xff;
      if (level == SSL3_AL_FATAL || desc != 0) c->peer_alert_ = desc;
    }
  }
};

struct TLSConn::Private {};

namespace {

// Turns the configuration into an OpenSSL context for one role. The settings are fixed here and
// the result is cached, so changing them in a configuration already used has no effect on its
// context. On failure the half-built context is freed by the lambda.
Result<SSL_CTX*> BuildCtx(const Config& cfg, bool client) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return Errorf("tls: %s", LastSSLError("cannot create context"));
  auto fail = [&](std::string what) -> Error {
    SSL_CTX_free(ctx);
    return Errorf("tls: %s: %s", what, LastSSLError("refused"));
  };
  // An unset version gives the range TLS 1.2 to 1.3. A set but unknown one becomes 0 and is
  // refused in the check below.
  int minv = cfg.min_version ? ToOpenSSLVersion(cfg.min_version) : TLS1_2_VERSION;
  int maxv = cfg.max_version ? ToOpenSSLVersion(cfg.max_version) : TLS1_3_VERSION;
  if (!minv || !maxv || SSL_CTX_set_min_proto_version(ctx, minv) != 1 || SSL_CTX_set_max_proto_version(ctx, maxv) != 1)
    return fail("unsupported version range");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!cfg.curve_preferences.empty()) {
    std::string list;
    for (const auto& g : cfg.curve_preferences) {
      if (!list.empty()) list += ':';
      list += g;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) return fail("unsupported curve list " + list);
  }
  if (!cfg.tls13_cipher_suites.empty() && SSL_CTX_set_ciphersuites(ctx, cfg.tls13_cipher_suites.c_str()) != 1)
    return fail("unsupported cipher suites " + cfg.tls13_cipher_suites);
  SSL_CTX_set_cert_verify_callback(ctx, &TLSConn::Callbacks::Verify, nullptr);
  SSL_CTX_set_cert_cb(ctx, &TLSConn::Callbacks::CertCB, nullptr);
  SSL_CTX_set_info_callback(ctx, &TLSConn::Callbacks::Info);
  if (client) {
    // Peer verification stays on even with insecure_skip_verify, so that a refusal by the callback
    // ends the handshake. VerifyPeer skips the chain check itself, and the user's own callbacks
    // still run.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!cfg.next_protos.empty()) {
      std::string wire = ALPNWire(cfg.next_protos);
      // Unlike the calls above, this function returns 0 for success.
      if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())) != 0)
        return fail("bad ALPN list");
    }
  } else {
    // With SSL_VERIFY_PEER alone the client is asked but may decline; the extra flag makes a
    // missing certificate an error. Whether a given certificate is checked against client_cas is
    // decided in VerifyPeer.
    int mode = SSL_VERIFY_NONE;
    switch (cfg.client_auth) {
      case ClientAuthType::NoClientCert:
        break;
      case ClientAuthType::RequestClientCert:
      case ClientAuthType::VerifyClientCertIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuthType::RequireAnyClientCert:
      case ClientAuthType::RequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    if (cfg.session_tickets_disabled) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // OpenSSL needs a session id context to resume sessions on a server that asks for client
    // certificates.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("zup"), 3);
    SSL_CTX_set_alpn_select_cb(ctx, &TLSConn::Callbacks::ALPNSelect, nullptr);
  }
  return ctx;
}

// Returns the cached context for the role, building it on first use; call_once makes simultaneous
// first connections share one attempt. The cache keeps ownership, so a caller must not free the
// result.
Result<SSL_CTX*> CtxFor(const Config& cfg, bool client) {
  auto& cache = cfg.ctx.get();
  if (client) {
    std::call_once(cache.client_once, [&] {
      auto r = BuildCtx(cfg, true);
      if (r)
        cache.client = *r;
      else
        cache.client_err = r.error();
    });
    if (cache.client_err) return cache.client_err;
    return cache.client;
  }
  std::call_once(cache.server_once, [&] {
    auto r = BuildCtx(cfg, false);
    if (r)
      cache.server = *r;
    else
      cache.server_err = r.error();
  });
  if (cache.server_err) return cache.server_err;
  return cache.server;
}

// Checks what can be refused before any byte is sent, then creates the connection object. A
// missing configuration becomes a default one, which for a client still fails for lack of a server
// name.
Result<TLSConnPtr> Make(ConnPtr raw, std::shared_ptr<const Config> cfg, bool client) {
  if (!raw) return NewError("tls: no connection");
  if (!cfg) cfg = std::make_shared<const Config>();
  if (client && !cfg->insecure_skip_verify && cfg->server_name.empty())
    return NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  // The library cannot encrypt the hello: going on would reveal the name ECH should hide.
  if (client && !cfg->encrypted_client_hello_config_list.empty())
    return NewError("tls: Encrypted Client Hello is not supported by the standard TLS client");
  // Building the context here, with its error returned, is what allows the constructor to
  // dereference the same cached result unchecked.
  auto ctx = CtxFor(*cfg, client);
  if (!ctx) return ctx.error();
  return std::make_shared<TLSConn>(TLSConn::Private{}, std::move(raw), std::move(cfg), client);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLSConn

TLSConn::TLSConn(Private, ConnPtr raw, std::shared_ptr<const Config> cfg, bool is_client)
    : raw_(std::move(raw)), cfg_(std::move(cfg)), is_client_(is_client) {
  SSL_CTX* ctx = *CtxFor(*cfg_, is_client_);
  ssl_ = SSL_new(ctx);
  rbio_ = BIO_new(Callbacks::Method());
  // Both BIOs and the SSL object point back to this connection with a plain pointer. That holds
  // because SSL_set_bio hands the BIOs to the SSL object, which the destructor frees.
  BIO_set_data(rbio_, this);
  wbio_ = BIO_new(Callbacks::Method());
  BIO_set_data(wbio_, this);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_app_data(ssl_, this);
  if (is_client_) {
    SSL_set_connect_state(ssl_);
    // The server name extension carries host names and no IP addresses, so an address is used for
    // verification only.
    if (!cfg_->server_name.empty() && !IsIPLiteral(cfg_->server_name))
      SSL_set_tlsext_host_name(ssl_, cfg_->server_name.c_str());
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TLSConn::~TLSConn() { SSL_free(ssl_); }

// Decides on a peer's certificates in three steps: the built-in chain check for the role, then
// verify_peer_certificate, then verify_connection. The first refusal wins, and the two callbacks
// run even where the built-in check was skipped.
Result<void> TLSConn::VerifyPeer(const std::vector<Cert>& chain) {
  const Config& cfg = *cfg_;
  SystemTime now = cfg.time ? cfg.time() : std::chrono::system_clock::now();
  if (is_client_) {
    if (!cfg.insecure_skip_verify) {
      if (chain.empty()) return NewError("tls: server did not send any certificates");
      VerifyOptions o;
      o.roots = cfg.root_cas.get();
      o.intermediates.assign(chain.begin() + 1, chain.end());
      o.dns_name = cfg.server_name;
      o.time = now;
      auto r = VerifyCert(chain.front(), o);
      if (!r) return Wrap(r.error(), "tls: failed to verify certificate");
    }
  } else if (!chain.empty() && (cfg.client_auth == ClientAuthType::VerifyClientCertIfGiven ||
                                cfg.client_auth == ClientAuthType::RequireAndVerifyClientCert)) {
    VerifyOptions o;
    // A missing client_cas is passed on as an empty pool, not as null. The options hold a plain
    // pointer, so the pool is kept in a local until VerifyCert has returned.
    auto empty = std::make_shared<CertPool>();
    o.roots = cfg.client_cas ? cfg.client_cas.get() : empty.get();
    o.intermediates.assign(chain.begin() + 1, chain.end());
    o.time = now;
    o.client_auth = true;
    auto r = VerifyCert(chain.front(), o);
    if (!r) return Wrap(r.error(), "tls: failed to verify client certificate");
  }
  if (cfg.verify_peer_certificate) {
    auto r = cfg.verify_peer_certificate(chain);
    if (!r) return r;
  }
  if (cfg.verify_connection) {
    // This state is made in the middle of the handshake and holds just the version, the server
    // name and the certificates. The cipher suite and the negotiated protocol are not filled in.
    ConnectionState st;
    st.version = static_cast<uint16_t>(SSL_version(ssl_));
    st.server_name = is_client_ ? cfg.server_name : "";
    if (!is_client_) {
      const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
      if (sn) st.server_name = sn;
    }
    st.peer_certificates = chain;
    auto r = cfg.verify_connection(st);
    if (!r) return r;
  }
  return Ok();
}

// Picks the most telling cause: an error kept by a callback, then an alert from the peer, then
// OpenSSL's queue. The queue is emptied on each path, so nothing stale is left to the next
// connection on this thread.
Error TLSConn::HandshakeError() {
  if (verify_err_) {
    ERR_clear_error();
    return verify_err_;
  }
  if (peer_alert_ >= 0) {
    ERR_clear_error();
    return Errorf("remote error: tls: %s", AlertText(peer_alert_));
  }
  if (!is_client_ && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    ERR_clear_error();
    return NewError("tls: client didn't provide a certificate");
  }
  return Errorf("tls: %s", LastSSLError("handshake failure"));
}

Error TLSConn::IOError(std::string_view op) {
  if (peer_alert_ > 0) {
    ERR_clear_error();
    return Errorf("remote error: tls: %s", AlertText(peer_alert_));
  }
  return Errorf("tls: %s: %s", op, LastSSLError("record error"));
}

// Sends what libssl has sealed; the caller must hold wr_mu_. It loops because more can be sealed
// during the write. The buffer being written is separate, so appending records cannot move the
// bytes under the socket call.
awaitable<Result<void>> TLSConn::FlushLocked() {
  while (!sealed_.empty()) {
    // What libssl seals while the write is under way (a read's key update answer) goes into
    // the other buffer; the one written comes back when nothing was sealed meanwhile, so the
    // same memory serves every write.
    sending_.swap(sealed_);
    auto w = co_await raw_->Write(std::span<const uint8_t>(sending_));
    sending_.clear();
    if (sealed_.empty()) sealed_.swap(sending_);
    if (!w) co_return w.error();
  }
  co_return Ok();
}

// The first look avoids taking the lock when nothing is waiting. The lock keeps alerts and key
// update answers from being sent in the middle of another coroutine's write.
awaitable<Result<void>> TLSConn::Flush() {
  if (sealed_.empty()) co_return Ok();
  auto guard = co_await wr_mu_.Lock();
  co_return co_await FlushLocked();
}

awaitable<Result<void>> TLSConn::Fill() {
  // libssl asks for more only once it has taken every byte, so the buffer is normally empty.
  if (rbuf_.size() < kReadChunk) rbuf_.resize(kReadChunk);
  // Makes room at the end: unread bytes move to the front if some were consumed; if the buffer is
  // full of unread bytes, it grows by one chunk instead.
  if (rstart_ > 0 && rend_ == rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() + kReadChunk);
  const size_t room = rbuf_.size() - rend_;
  auto r = co_await raw_->Read(std::span<uint8_t>(rbuf_.data() + rend_, room));
  if (!r) {
    // If the stream ends while received bytes are still unread, a record was cut off. That is
    // reported differently from an end at a record boundary.
    if (Is(r.error(), ErrEOF) && rend_ > rstart_) co_return ErrUnexpectedEOF;
    co_return r.error();
  }
  rend_ += *r;
  if (*r == room && rbuf_.size() < kMaxReadBuffer) rbuf_.resize(std::min(rbuf_.size() * 2, kMaxReadBuffer));
  co_return Ok();
}

// Runs the handshake once and remembers the outcome. Callers arriving meanwhile wait on the lock,
// and the second look at hs_done_ gives them the stored result. A failure is final, one caused by
// a cancelled context included.
awaitable<Result<void>> TLSConn::Handshake(Context ctx) {
  if (hs_done_) co_return hs_err_ ? Result<void>(hs_err_) : Ok();
  auto self = shared_from_this();
  auto guard = co_await hs_mu_.Lock();
  if (hs_done_) co_return hs_err_ ? Result<void>(hs_err_) : Ok();
  auto r = co_await DoHandshake(ctx);
  hs_done_ = true;
  if (!r) hs_err_ = r.error();
  co_return r;
}

// Alternates between libssl and the socket: advance the state machine, send what it produced, then
// read more if it asks. Cancelling the context closes the raw connection, which ends a pending
// read or write.
awaitable<Result<void>> TLSConn::DoHandshake(Context ctx) {
  if (auto e = ctx.Err()) co_return e;
  std::weak_ptr<TLSConn> weak = weak_from_this();
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto c = weak.lock()) (void)c->raw_->Close();
    });
  });
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    Error failure;
    // The reason is collected before the first wait, because the error queue belongs to the thread
    // and other connections may use it in between.
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) failure = HandshakeError();
    // Flushing comes before reading, since the peer answers only what it has received. It also
    // sends the last flight when the handshake has just completed.
    auto f = co_await Flush();  // also carries our alert when we failed
    if (failure) co_return failure;
    if (!f) co_return ctx.Err() ? ctx.Err() : f.error();
    if (e == SSL_ERROR_NONE) co_return Ok();
    auto fill = co_await Fill();
    if (!fill) {
      // A cancelled context shows up as an I/O error on the closed connection, so the context's
      // own error is preferred.
      if (auto ce = ctx.Err()) co_return ce;
      if (closed_) co_return ErrNetClosing;
      co_return fill.error();
    }
  }
}

size_t TLSConn::PendingPlaintext() const { return ssl_ ? size_t(SSL_pending(ssl_)) : 0; }

// Takes decrypted bytes libssl already holds, without opening another record: the request is
// capped at what is pending. Together with TakePendingRecords it empties the connection's buffers,
// and the plaintext comes first in stream order.
size_t TLSConn::TakePendingPlaintext(std::span<uint8_t> b) {
  const size_t want = std::min(b.size(), PendingPlaintext());
  if (want == 0) return 0;
  size_t n = 0;
  if (SSL_read_ex(ssl_, b.data(), want, &n) != 1) return 0;
  return n;
}

size_t TLSConn::PendingRecords() const { return rend_ - rstart_; }

// Hands out received ciphertext that libssl has not seen yet. Those records are gone from the TLS
// stream afterwards, so reading on through libssl would leave a gap.
size_t TLSConn::TakePendingRecords(std::span<uint8_t> b) {
  const size_t n = std::min(b.size(), PendingRecords());
  if (n == 0) return 0;
  std::memcpy(b.data(), rbuf_.data() + rstart_, n);
  rstart_ += n;
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  return n;
}

// Completes the handshake if needed, then returns as soon as there is some plaintext. With three
// buffered records of 1000 bytes and room for 4096, the inner loop collects 3000 and returns them
// without waiting for more.
awaitable<Result<size_t>> TLSConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) {
    auto h = co_await Handshake();
    if (!h) co_return h.error();
  }
  if (b.empty()) co_return size_t{0};
  if (read_err_) co_return read_err_;
  // Every record already received that fits goes out in this one call; the error queue is
  // cleared once per attempt after a wait (other connections on this thread may have left
  // entries), not per record.
  size_t total = 0;
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    ClearErrorQueue();
    for (;;) {
      size_t n = 0;
      const int r = SSL_read_ex(ssl_, b.data() + total, b.size() - total, &n);
      if (r == 1) {
        total += n;
        // One successful call yields data from a single record at most, so returning here keeps
        // record boundaries visible to callers that asked for that.
        if (total == b.size() || record_bounded_reads_) co_return total;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) break;
      if (e == SSL_ERROR_ZERO_RETURN) {
        // Data goes out first; libssl remembers the close notify, so the next call reports the
        // end.
        if (total > 0) co_return total;
        co_return ErrEOF;
      }
      Error err = IOError("read");
      if (total == 0) co_return err;
      // An error behind good data is kept for the next call. Returning it now would lose the bytes
      // already copied.
      read_err_ = err;
      co_return total;
    }
    if (total > 0) co_return total;
    if (!sealed_.empty()) {  // a key update answer or an alert
      auto f = co_await Flush();
      if (!f) co_return f.error();
    }
    auto fill = co_await Fill();
    if (!fill) {
      if (closed_) co_return ErrNetClosing;
      co_return fill.error();
    }
  }
}

// Seals and sends in chunks of up to 64 KiB, so 150000 bytes go out as 65536, 65536 and 18928. The
// lock is held throughout, which keeps two writers from mixing their chunks.
awaitable<Result<size_t>> TLSConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) {
    auto h = co_await Handshake();
    if (!h) co_return h.error();
  }
  if (closed_ || close_notify_sent_) co_return ErrNetClosing;
  // A free lock is taken at once, without a task of its own for the wait.
  AsyncMutex::Guard guard = wr_mu_.TryGuard();
  if (!guard.Owns()) guard = co_await wr_mu_.Lock();
  size_t done = 0;
  while (done < b.size()) {
    size_t chunk = std::min(kWriteChunk, b.size() - done);
    ClearErrorQueue();
    size_t n = 0;
    if (SSL_write_ex(ssl_, b.data() + done, chunk, &n) != 1) co_return IOError("write");
    done += n;
    auto f = co_await FlushLocked();
    if (!f) co_return f.error();
  }
  co_return done;
}

// The part of a read that never waits: it decrypts what has already arrived and returns 0 if that
// yields nothing. Zero therefore also stands for an end or an error, and WaitBuffered tells them
// apart.
size_t TLSConn::ReadBuffered(std::span<uint8_t> b) {
  if (!hs_done_ || hs_err_ || closed_ || read_err_ || b.empty() || Callbacks::Drained(*this)) return 0;
  ClearErrorQueue();
  size_t total = 0;
  while (total < b.size()) {
    if (total > 0 && Callbacks::Drained(*this)) break;
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, b.data() + total, b.size() - total, &n);
    if (r == 1) {
      total += n;
      if (record_bounded_reads_) break;
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    // The end of the stream stays for WaitBuffered and Read, which meet it again.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) read_err_ = IOError("read");
    break;
  }
  return total;
}

// Waits until ReadBuffered would have something to return, or reports the end or the error that
// stopped it. Received bytes alone are not enough, as they may be part of a record or carry no
// application data.
awaitable<Result<void>> TLSConn::WaitBuffered() {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) {
    auto h = co_await Handshake();
    if (!h) co_return h.error();
  }
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    if (read_err_) co_return read_err_;
    if (!Callbacks::Drained(*this)) {
      ClearErrorQueue();
      // A peek opens the next record without taking its bytes.
      uint8_t one = 0;
      size_t n = 0;
      const int r = SSL_peek_ex(ssl_, &one, 1, &n);
      if (r == 1) co_return Ok();
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return ErrEOF;
      if (e != SSL_ERROR_WANT_READ) co_return IOError("read");
    }
    if (!sealed_.empty()) {  // a key update answer or an alert
      auto f = co_await Flush();
      if (!f) co_return f.error();
    }
    auto fill = co_await Fill();
    if (!fill) {
      if (closed_) co_return ErrNetClosing;
      co_return fill.error();
    }
  }
}

// Treats the parts as one byte stream, so records may cross part boundaries and are filled as far
// as possible. The spans must stay valid until the write has finished.
awaitable<Result<size_t>> TLSConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  return SealParts(parts, true);
}

// Keeps the boundaries instead: a record holds bytes of one part only, so parts of 10 and 20000
// bytes become records of 10, 16384 and 3616.
awaitable<Result<size_t>> TLSConn::WriteRecords(std::span<const std::span<const uint8_t>> parts) {
  return SealParts(parts, false);
}

// Seals several buffers under one lock and sends them in few writes. Joined parts of 5 and 65536
// bytes show the path: the 5 are staged, 16379 more complete the first record, and the remaining
// 49157 are sealed in place as three full records and one of 5 bytes. Copying is thus limited to
// records that cross a boundary.
awaitable<Result<size_t>> TLSConn::SealParts(std::span<const std::span<const uint8_t>> parts, bool joined) {
  auto self = shared_from_this();
  if (!hs_done_ || hs_err_) {
    auto h = co_await Handshake();
    if (!h) co_return h.error();
  }
  if (closed_ || close_notify_sent_) co_return ErrNetClosing;
  AsyncMutex::Guard guard = wr_mu_.TryGuard();
  if (!guard.Owns()) guard = co_await wr_mu_.Lock();
  // Write cuts the joined bytes into records of the largest plaintext, the last one shorter.
  constexpr size_t kRecord = 16384;
  size_t total = 0;
  for (auto p : parts) total += p.size();
  if (joined && stage_.size() < kRecord) stage_.resize(kRecord);
  size_t staged = 0, pos = 0;
  auto seal = [this](std::span<const uint8_t> b) -> bool {
    ClearErrorQueue();
    size_t n = 0;
    return SSL_write_ex(ssl_, b.data(), b.size(), &n) == 1;
  };
  for (auto p : parts) {
    while (!p.empty()) {
      // Staged bytes come earlier in the stream, so they must be completed and sealed before
      // anything is sealed in place.
      if (staged > 0) {
        const size_t take = std::min(kRecord - staged, p.size());
        std::memcpy(stage_.data() + staged, p.data(), take);
        staged += take;
        pos += take;
        p = p.subspan(take);
        if (staged == kRecord) {
          if (!seal(std::span(stage_).first(kRecord))) co_return IOError("write");
          staged = 0;
        }
      } else if (!joined || p.size() >= kRecord || pos + p.size() == total) {
        // Whole records (or a part's last bytes where parts keep their records, or the last
        // bytes of all) sealed in place.
        const bool rest = !joined || pos + p.size() == total;
        // When more parts follow, only whole records are taken: of 40000 bytes 32768 are sealed
        // and the other 7232 are staged for the next part to fill up.
        const size_t n = std::min(kWriteChunk, rest ? p.size() : p.size() / kRecord * kRecord);
        if (!seal(p.first(n))) co_return IOError("write");
        pos += n;
        p = p.subspan(n);
      } else {
        std::memcpy(stage_.data(), p.data(), p.size());
        staged = p.size();
        pos += p.size();
        p = {};
      }
      // A tail of one record more leaves with the records before it: a 64 KiB payload in
      // frames (a few bytes more than 64 KiB) is one write, not a second one of a few bytes
      // that costs the writer another wait for the socket.
      if (sealed_.size() >= kWriteChunk && total - pos > kRecord) {
        auto f = co_await FlushLocked();
        if (!f) co_return f.error();
      }
    }
  }
  // Catches a partly filled stage, which remains when the parts ran out, for instance because the
  // last ones were empty.
  if (staged > 0 && !seal(std::span(stage_).first(staged))) co_return IOError("write");
  auto f = co_await FlushLocked();
  if (!f) co_return f.error();
  co_return total;
}

// Lets libssl write the close notify into the send buffer, then sends it from a separate task, as
// the callers are not coroutines and cannot wait. The flag is set first, so later writes are
// refused.
void TLSConn::SendCloseNotify(bool close_after) {
  close_notify_sent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  (void)raw_->SetWriteDeadline(SteadyClock::now() + kCloseNotifyTimeout);
  // The connection is passed as an argument, not captured: a coroutine's captures live in the
  // lambda object, which is gone after this statement. The lock makes the alert follow a write
  // already in progress.
  Spawn([](std::shared_ptr<TLSConn> self, bool close_after) -> awaitable<void> {
    {
      auto guard = co_await self->wr_mu_.Lock();
      (void)co_await self->FlushLocked();
    }
    if (close_after) (void)self->raw_->Close();
  }(shared_from_this(), close_after));
}

// Marks the connection closed before anything else, so a pending read that is woken reports the
// closing and not a timeout. With no finished handshake, or with the alert already sent, the raw
// connection is closed directly.
Result<void> TLSConn::Close() {
  if (closed_) return ErrNetClosing;
  closed_ = true;
  if (hs_done_ && !hs_err_ && !close_notify_sent_) {
    // A pending read ends at once; the alert goes out before the socket closes.
    (void)raw_->SetReadDeadline(SteadyClock::now());
    SendCloseNotify(true);
    return Ok();
  }
  return raw_->Close();
}

// Ends the sending direction with a close notify and leaves the raw connection open, so reading
// can continue. A second call succeeds without sending another alert.
Result<void> TLSConn::CloseWrite() {
  if (closed_) return ErrNetClosing;
  if (!hs_done_ || hs_err_) return NewError("tls: CloseWrite called before handshake complete");
  if (!close_notify_sent_) SendCloseNotify(false);
  return Ok();
}

// Reports details only after a successful handshake; before that, the returned state is otherwise
// at its defaults.
ConnectionState TLSConn::State() const {
  ConnectionState st;
  st.handshake_complete = hs_done_ && !hs_err_;
  if (!st.handshake_complete) return st;
  st.version = static_cast<uint16_t>(SSL_version(ssl_));
  st.did_resume = SSL_session_reused(ssl_) == 1;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (is_client_) {
    st.server_name = cfg_->server_name;
  } else if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
    st.server_name = sn;
  }
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf) st.peer_certificates.push_back(Cert::Ref(leaf));
  // On a client OpenSSL's chain includes the leaf, on a server it does not. The leaf was added
  // above, so an equal first entry is skipped and both roles get the leaf once, in front.
  if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(sk); i++) {
      X509* x = sk_X509_value(sk, i);
      if (leaf && i == 0 && X509_cmp(x, leaf) == 0) continue;
      st.peer_certificates.push_back(Cert::Ref(x));
    }
  }
  return st;
}

Result<TLSConnPtr> Client(ConnPtr raw, std::shared_ptr<const Config> cfg) { return Make(std::move(raw), std::move(cfg), true); }
Result<TLSConnPtr> Server(ConnPtr raw, std::shared_ptr<const Config> cfg) { return Make(std::move(raw), std::move(cfg), false); }

// Creates the connection and completes the handshake in one step. On failure the raw connection is
// closed here, so a caller has nothing left to clean up; the pointer is copied into Client for
// that reason.
awaitable<Result<TLSConnPtr>> ClientTLS(Context ctx, ConnPtr raw, std::shared_ptr<const Config> cfg) {
  auto c = Client(raw, std::move(cfg));
  if (!c) {
    (void)raw->Close();
    co_return c.error();
  }
  auto h = co_await (*c)->Handshake(ctx);
  if (!h) {
    (void)raw->Close();
    co_return h.error();
  }
  co_return *c;
}

// The accepting counterpart, with the same rule: an error means the raw connection has been
// closed.
awaitable<Result<TLSConnPtr>> ServerTLS(Context ctx, ConnPtr raw, std::shared_ptr<const Config> cfg) {
  auto c = Server(raw, std::move(cfg));
  if (!c) {
    (void)raw->Close();
    co_return c.error();
  }
  auto h = co_await (*c)->Handshake(ctx);
  if (!h) {
    (void)raw->Close();
    co_return h.error();
  }
  co_return *c;
}

}  // namespace engine::component::tls::stdtls
