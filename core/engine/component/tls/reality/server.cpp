/*
 * Tells REALITY clients from the rest by their first message and serves the two differently. The
 * hello is collected record by record while the raw bytes are kept, then its session id is opened
 * and name, short id and time are checked. An accepted client gets a TLS handshake with a
 * certificate marked under the key it shares with the server. A refused one has its kept bytes
 * replayed to the destination and is relayed from there, with reads optionally rate limited. The
 * handshake timer must be stopped before that relay starts, as it closes the connection.
 */
#include "core/engine/component/tls/reality/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/net/listener.h"
#include "core/engine/common/net/relay.h"

namespace engine::component::tls::reality {

namespace hpke = common::crypto::hpke;

// Shared by the connections of one configuration and constant once made: the private key signs
// handshakes, the raw public key is the HMAC input, and the encoded certificate is a template that
// SignedDER copies.
struct SigningKey {
  std::shared_ptr<EVP_PKEY> key;
  std::array<uint8_t, 32> pub{};
  std::vector<uint8_t> der;  // ends with the 64 signature bytes
};

// Makes the key and signs a minimal certificate with it. Ed25519 signatures have a fixed 64 bytes
// and a certificate's signature comes last, so SignedDER can later replace the tail without
// encoding again.
Result<std::shared_ptr<const SigningKey>> NewSigningKey() {
  auto k = std::make_shared<SigningKey>();
  k->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!k->key) return NewError("reality: Ed25519 key generation failed");
  size_t n = k->pub.size();
  if (EVP_PKEY_get_raw_public_key(k->key.get(), k->pub.data(), &n) != 1 || n != 32) {
    return NewError("reality: Ed25519 key generation failed");
  }
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);  // a serial that strict parsers take
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 0);
  X509_set_pubkey(x.get(), k->key.get());
  if (X509_sign(x.get(), k->key.get(), nullptr) <= 0) return NewError("reality: signing the certificate failed");
  unsigned char* out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it goes back through
  // OPENSSL_free once copied.
  const int len = i2d_X509(x.get(), &out);
  if (len < 64) return NewError("reality: encoding the certificate failed");
  k->der.assign(out, out + len);
  OPENSSL_free(out);
  return std::shared_ptr<const SigningKey>(k);
}

namespace {

constexpr size_t kRecordHeader = 5;
constexpr uint8_t kHandshakeRecord = 22;
constexpr size_t kMaxRecordBody = 16384;
constexpr size_t kMaxHello = 65536;
constexpr size_t kSealedLen = 32;  // 16 token bytes and the GCM tag

// A certificate whose signature is the HMAC of the key under the authentication key: the
// mark the client looks for.
std::vector<uint8_t> SignedDER(const SigningKey& k, const AuthKey& auth) {
  // Works on a copy, as the key is shared between connections. HMAC-SHA512 fills exactly the 64
  // signature bytes; the signed part of the certificate stays as it was.
  std::vector<uint8_t> der = k.der;
  unsigned len = 0;
  HMAC(EVP_sha512(), auth.data(), int(auth.size()), k.pub.data(), k.pub.size(), der.data() + der.size() - 64, &len);
  return der;
}

// Reads records from conn until they hold one whole handshake message; every byte read is
// kept in *seen. Returns the message, or an empty one when the stream is not a hello (the
// client is then passed on with what was read).
struct HelloRead {
  // Three outcomes: err set means the read failed, an empty msg means the client is to be passed
  // on, and a full msg comes with records_end, behind which further received bytes may lie.
  std::vector<uint8_t> msg;
  size_t records_end = 0;  // where the hello's records end in seen
  Error err;               // a read error: nothing is passed on
};

awaitable<HelloRead> ReadHello(ConnPtr conn, std::vector<uint8_t>* seen) {
  HelloRead out;
  std::vector<uint8_t> buf(4096);
  size_t at = 0;  // the next record in seen
  for (;;) {
    // Every whole record read so far goes into the message.
    while (seen->size() - at >= kRecordHeader) {
      // The pointer is taken anew for every record because inserting into seen may move its
      // storage.
      const uint8_t* h = seen->data() + at;
      // Big-endian body length: the header 16 03 01 02 00 gives 0x0200 = 512, so the record takes
      // 517 bytes. The header is judged before the body arrives, so a client speaking something
      // else is recognised after five bytes.
      const size_t len = size_t(h[3]) << 8 | h[4];
      if (h[0] != kHandshakeRecord || h[1] != 3 || len == 0 || len > kMaxRecordBody) co_return HelloRead{};
      if (seen->size() - at < kRecordHeader + len) break;
      out.msg.insert(out.msg.end(), h + kRecordHeader, h + kRecordHeader + len);
      at += kRecordHeader + len;
      if (out.msg.size() >= 4) {
        // The message's own 3-byte length plus its 4-byte header: 01 00 01 fc gives 4 + 508 = 512.
        // A hello may span several records, so a shorter message just keeps the loop reading, up
        // to kMaxHello.
        const size_t want = 4 + (size_t(out.msg[1]) << 16 | size_t(out.msg[2]) << 8 | out.msg[3]);
        if (out.msg[0] != 1 || want > kMaxHello) co_return HelloRead{};
        if (out.msg.size() == want) {
          out.records_end = at;
          co_return out;
        }
        // A second message behind the hello in its record: no client does that.
        if (out.msg.size() > want) co_return HelloRead{};
      }
    }
    auto r = co_await conn->Read(buf);
    if (!r) {
      // A client that stops half-way is passed on with what it sent.
      if (Is(r.error(), ErrEOF)) co_return HelloRead{};
      out.err = r.error();
      co_return out;
    }
    seen->insert(seen->end(), buf.begin(), buf.begin() + *r);
  }
}

}  // namespace

Result<OpenedSessionID> OpenSessionID(std::span<const uint8_t> hello_msg, const utls::ParsedClientHello& hello,
                                      std::span<const uint8_t, 32> private_key) {
  // The byte before the session id is its length byte in the raw message. Checking it as well as
  // the parsed field ensures that the fixed offset used below really points at the 32 sealed
  // bytes.
  if (hello.session_id.size() != kSealedLen || hello_msg.size() < kSessionIDOffset + kSealedLen ||
      hello_msg[kSessionIDOffset - 1] != kSealedLen) {
    return NewError("reality: the session id is not 32 bytes");
  }
  // A classic share wins wherever it stands in the list; the hybrid's last 32 bytes are used when
  // there is none. A client that sealed with another share would not open.
  const std::vector<uint8_t>* peer = nullptr;
  for (size_t i = 0; i < hello.key_share_groups.size() && !peer; i++) {
    if (hello.key_share_groups[i] == utls::X25519 && hello.key_shares[i].size() == 32) peer = &hello.key_shares[i];
  }
  std::span<const uint8_t> x_peer;
  if (peer) {
    x_peer = *peer;
  } else {
    for (size_t i = 0; i < hello.key_share_groups.size(); i++) {
      const auto& s = hello.key_shares[i];
      if (hello.key_share_groups[i] == utls::X25519MLKEM768 && s.size() > 32) {
        x_peer = std::span<const uint8_t>(s).last(32);
        break;
      }
    }
  }
  if (x_peer.size() != 32) return NewError("reality: no X25519 key share");
  auto shared = hpke::X25519(private_key, x_peer.first<32>());
  if (!shared) return shared.error();
  std::span<const uint8_t> random(hello.random);
  hpke::Bytes auth = hpke::HKDF(*shared, random.first(20), hpke::AsBytes("REALITY"), kAuthKeySize);
  OPENSSL_cleanse(shared->data(), shared->size());
  OpenedSessionID o;
  std::copy(auth.begin(), auth.end(), o.auth.begin());
  OPENSSL_cleanse(auth.data(), auth.size());
  // The client computed the tag over the hello with a zeroed session id, so that field is blanked
  // in a copy while the ciphertext is taken from the untouched message.
  std::vector<uint8_t> aad(hello_msg.begin(), hello_msg.end());
  std::fill_n(aad.begin() + kSessionIDOffset, kSealedLen, uint8_t{0});
  auto plain = hpke::Open(hpke::AEAD::kAES256GCM, o.auth, random.subspan(20, 12), aad,
                          hello_msg.subspan(kSessionIDOffset, kSealedLen));
  if (!plain || plain->size() != 16) return NewError("reality: the session id does not open");
  // Plaintext layout: 0 to 2 version, 4 to 7 the time in seconds, big-endian, 8 to 15 the short
  // id. Byte 3 is not read. For example 6a 2b 3c 4d becomes 0x6a2b3c4d.
  std::copy_n(plain->begin(), 3, o.version.begin());
  o.unix_time = uint32_t((*plain)[4]) << 24 | uint32_t((*plain)[5]) << 16 | uint32_t((*plain)[6]) << 8 | (*plain)[7];
  std::copy_n(plain->begin() + 8, 8, o.short_id.begin());
  return o;
}

std::string CheckHello(const ServerConfig& cfg, std::span<const uint8_t> hello_msg, utls::ParsedClientHello* parsed,
                       OpenedSessionID* opened) {
  auto p = utls::ParseClientHello(hello_msg);
  if (!p) return p.error().Message();
  *parsed = std::move(*p);
  auto o = OpenSessionID(hello_msg, *parsed, cfg.PrivateKey);
  if (!o) return o.error().Message();
  *opened = *o;
  // Names and short ids are compared only after the seal has opened, so *opened is already filled
  // when one of these checks refuses the hello. A caller has to go by the returned string, not by
  // the outputs.
  if (!cfg.ServerNames.contains(parsed->server_name)) return "reality: server name mismatch: " + parsed->server_name;
  if (!cfg.ShortIds.contains(o->short_id)) return "reality: unknown short id";
  if (cfg.MaxTimeDiff > Duration::zero()) {
    const auto now = cfg.Now ? cfg.Now() : std::chrono::system_clock::now();
    const auto client = SystemTime(std::chrono::seconds(o->unix_time));
    // The distance counts in both directions and the bound itself still passes: with one minute, a
    // clock 60 seconds off is accepted and one 61 seconds off is refused.
    const auto diff = now > client ? now - client : client - now;
    if (diff > cfg.MaxTimeDiff) return "reality: client time is out of bounds";
  }
  return {};
}

namespace {

// Reads held to a LimitFallback.
class LimitedConn final : public Conn {
 public:
  LimitedConn(ConnPtr c, LimitFallback l, uint64_t counted, LimitClock clock)
      : c_(std::move(c)), l_(l), total_(counted), clock_(std::move(clock)) {
    if (!clock_.now) clock_.now = [] { return std::chrono::steady_clock::now(); };
    if (!clock_.sleep) clock_.sleep = [](Duration d) { return SleepFor(d); };
    // The bucket holds one second's worth of bytes unless a burst size is given, and starts full.
    capacity_ = double(l_.BurstBytesPerSec ? l_.BurstBytesPerSec : l_.BytesPerSec);
    tokens_ = capacity_;
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (l_.BytesPerSec == 0 || b.empty()) co_return co_await c_->Read(b);
    // With AfterBytes 1000 and 400 bytes counted, a 4096-byte read is cut to 600, so no unheld
    // read crosses the threshold.
    if (total_ < l_.AfterBytes) {
      // Up to the limit's start unheld, so the rate begins at the byte it names.
      auto n = co_await c_->Read(b.first(std::min<uint64_t>(b.size(), l_.AfterBytes - total_)));
      if (n) total_ += *n;
      co_return n;
    }
    if (!started_) {
      started_ = true;
      last_ = clock_.now();
    }
    Refill();
    // Waits for one whole byte of credit: at 1000 bytes a second and 0.25 tokens the wait is 0.75
    // ms. It loops because the wait is rounded down and may end slightly short.
    while (tokens_ < 1) {
      const double need = 1 - tokens_;
      co_await clock_.sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(need / double(l_.BytesPerSec))));
      Refill();
    }
    const size_t allowed = std::min<size_t>(b.size(), size_t(tokens_));
    auto n = co_await c_->Read(b.first(allowed));
    // Credit is spent on what arrived, not on what was allowed, so a short read keeps the rest.
    if (n) {
      total_ += *n;
      tokens_ -= double(*n);
    }
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  Result<void> CloseRead() override { return c_->CloseRead(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  // Writes may go around this layer; reads may not.
  std::shared_ptr<Conn> Upstream() const override { return c_; }
  bool WriterReplaceable() const override { return true; }

 private:
  // Adds credit for the time since the last call, capped at the capacity: at 1000 bytes a second
  // with a burst of 5000, ten idle seconds give 5000, not 10000.
  void Refill() {
    const SteadyTime now = clock_.now();
    const double secs = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(capacity_, tokens_ + secs * double(l_.BytesPerSec));
  }
  ConnPtr c_;
  LimitFallback l_;
  uint64_t total_;
  LimitClock clock_;
  double capacity_ = 0, tokens_ = 0;
  bool started_ = false;
  SteadyTime last_{};
};

// A refused client: what it sent goes to Dest, then both directions are relayed.
awaitable<Result<void>> PassOn(std::shared_ptr<const ServerConfig> cfg, ConnPtr conn, std::vector<uint8_t> seen,
                               std::string why) {
  if (cfg->Log) cfg->Log(Sprintf("REALITY remoteAddr: %s passed on to %s: %s", conn->RemoteAddr().String(), cfg->Dest, why));
  if (!cfg->DialContext) co_return NewError("reality: no destination dial");
  // The relay carries the client's address, so a destination that leads back here is seen
  // as the loop it is after one hop.
  Context dialCtx = common::net::WithRelaySource(Context(), conn->RemoteAddr());
  auto dest = co_await cfg->DialContext(dialCtx, cfg->Network, cfg->Dest);
  if (!dest) co_return Wrap(dest.error(), "reality: dial %s", cfg->Dest);
  if (!seen.empty()) {
    auto w = co_await (*dest)->Write(seen);
    if (!w) {
      (void)(*dest)->Close();
      co_return w.error();
    }
  }
  // The replayed hello counts towards the upload threshold, as the destination has already
  // received it. The download direction starts from zero.
  auto up = NewLimitedConn(conn, cfg->LimitFallbackUpload, seen.size());
  auto down = NewLimitedConn(*dest, cfg->LimitFallbackDownload, 0);
  co_await common::net::Relay(up, down);
  co_return Ok();
}

}  // namespace

ConnPtr NewLimitedConn(ConnPtr conn, LimitFallback limit, uint64_t counted, LimitClock clock) {
  // Without a rate the connection itself is returned, so no extra layer sits in the relay.
  if (limit.BytesPerSec == 0) return conn;
  return std::make_shared<LimitedConn>(std::move(conn), limit, counted, std::move(clock));
}

awaitable<Result<utls::ServerConnPtr>> Server(Context ctx, ConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  auto [hctx, cancel] = WithTimeout(ctx, cfg->HandshakeTimeout);
  // Closing the connection is what ends a read that is still waiting when time runs out. The weak
  // pointer keeps the timer from holding the connection alive.
  auto reg = hctx.AfterFunc([weak = std::weak_ptr<Conn>(conn)] {
    Dispatch([weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  });
  std::vector<uint8_t> seen;
  HelloRead hello = co_await ReadHello(conn, &seen);
  if (hello.err) {
    reg.Stop();
    cancel();
    co_return hello.err;
  }
  utls::ParsedClientHello parsed;
  OpenedSessionID opened;
  std::string why = hello.msg.empty() ? "not a TLS ClientHello" : CheckHello(*cfg, hello.msg, &parsed, &opened);
  if (!why.empty()) {
    // The relay outlives the handshake's bound.
    reg.Stop();
    cancel();
    // A cancelled caller gets its own error, and no destination is dialled for it.
    if (auto e = ctx.Err()) co_return e;
    auto p = co_await PassOn(cfg, conn, std::move(seen), why);
    if (!p) co_return p.error();
    co_return NewError("reality: " + why);
  }
  auto scfg = std::make_shared<utls::ServerConfig>();
  auto key = cfg->Key;
  if (!key) co_return NewError("reality: no signing key");
  const AuthKey auth = opened.auth;
  // The callback holds the key by shared pointer and the authentication key by value, so it does
  // not depend on this coroutine's locals.
  scfg->get_certificate = [key, auth](const utls::ParsedClientHello&) -> Result<utls::ServerCertificate> {
    utls::ServerCertificate c;
    c.chain = {SignedDER(*key, auth)};
    c.key = key->key;
    // The client accepts Ed25519 whatever its hello offered.
    c.scheme = 0x0807;
    return c;
  };
  auto sc = utls::NewServerConn(conn, scfg);
  // The hello was already taken off the connection, so it is handed over together with whatever
  // followed its records; those bytes would otherwise be lost to the handshake.
  auto h = co_await sc->Handshake(hctx, hello.msg, std::span(seen).subspan(hello.records_end));
  // A bound that ran out closed the connection already; the handshake's error tells.
  reg.Stop();
  cancel();
  if (cfg->Log) {
    cfg->Log(Sprintf("REALITY remoteAddr: %s is using X25519MLKEM768 for TLS' communication: %v", conn->RemoteAddr().String(),
                     sc->State().group == utls::X25519MLKEM768));
  }
  if (!h) co_return h.error();
  co_return sc;
}

}  // namespace engine::component::tls::reality
