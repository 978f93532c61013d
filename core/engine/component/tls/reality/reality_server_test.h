/*
 * Plays the proxy's side of the handshake in memory so that a test can drive the real client
 * against it. Accept runs the whole exchange: OpenHello recovers the token and authentication key,
 * MakeProxyCert turns that key into the certificate, and ExpandLabel derives the traffic secrets.
 * A running transcript of handshake messages feeds the secrets, the signature and both Finished
 * values, so each must be computed at its exact point between appends. ServerConn carries the
 * protected records, first under the handshake keys and then, after SetKeys, under the application
 * keys.
 */
#pragma once
// A scripted REALITY server half for tests, written from the protocol on libcrypto: it reads
// the ClientHello record, opens the sealed session id with its X25519 key (HKDF-SHA256 over
// the shared secret with the hello's random, AES-GCM with the hello as additional data),
// answers with a TLS 1.3 handshake (TLS_AES_128_GCM_SHA256, X25519) whose certificate is an
// Ed25519 key signed by HMAC-SHA512 under the authentication key, signs the handshake with
// that key, and then carries application data in records. A browser hello offers no Ed25519
// signature scheme, so no standard TLS server can answer it this way.
//
// The record layer reads exactly one record at a time from the socket and holds nothing
// ahead, so a layer above that switches to the raw socket (Vision going direct) finds every
// later byte there.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::reality::testserver {

namespace hpke = common::crypto::hpke;

// Each instance is a fresh pair: pub goes into the client's RealityConfig and priv into Accept.
struct ServerKey {
  hpke::X25519Key priv{}, pub{};
  ServerKey() {
    RAND_bytes(priv.data(), priv.size());
    pub = hpke::X25519Public(priv);
  }
};

// Big-endian; bits above the low 16 are dropped, so the caller must keep lengths in range.
inline void PutU16(hpke::Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void PutU24(hpke::Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 16));
  PutU16(b, v & 0xffff);
}
inline void Append(hpke::Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// Adds the 4-byte handshake header of type and 24-bit length. Type 8 with the body 00 00 gives 08
// 00 00 02 00 00.
inline hpke::Bytes Message(uint8_t type, std::span<const uint8_t> body) {
  hpke::Bytes m{type};
  PutU24(m, body.size());
  Append(m, body);
  return m;
}

// Builds the TLS 1.3 HkdfLabel. For "key" and length 16 the info is 00 10, 09, "tls13 key", 00.
// The label and context lengths take one byte each, so neither may exceed 255.
inline hpke::Bytes ExpandLabel(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> context,
                               size_t length) {
  hpke::Bytes info;
  PutU16(info, length);
  const std::string full = "tls13 " + std::string(label);
  info.push_back(uint8_t(full.size()));
  Append(info, hpke::AsBytes(full));
  info.push_back(uint8_t(context.size()));
  Append(info, context);
  return hpke::HKDFExpand(secret, info, length);
}

inline hpke::Bytes Sha256(std::span<const uint8_t> b) {
  hpke::Bytes h(32);
  SHA256(b.data(), b.size(), h.data());
  return h;
}

// One direction's record protection.
struct TrafficKeys {
  hpke::Bytes key, iv;
  uint64_t seq = 0;
  // An empty secret leaves key and iv empty; such an object must not be asked for a nonce, which
  // indexes 12 iv bytes.
  explicit TrafficKeys(std::span<const uint8_t> secret = {}) {
    if (secret.empty()) return;
    key = ExpandLabel(secret, "key", {}, 16);
    iv = ExpandLabel(secret, "iv", {}, 12);
  }
  // XORs the sequence number into the last 8 iv bytes: 1 alters n[11], 256 alters n[10]. Every
  // call uses up a number, so it must run exactly once per record or the two ends drift apart.
  hpke::Bytes Nonce() {
    hpke::Bytes n = iv;
    for (int i = 0; i < 8; ++i) n[11 - i] ^= uint8_t(seq >> (8 * i));
    ++seq;
    return n;
  }
};

// The proxy's certificate: an Ed25519 key whose signature field is HMAC-SHA512(auth key,
// public key); the key signs the handshake.
struct ProxyCert {
  std::shared_ptr<EVP_PKEY> key;
  hpke::Bytes der;
};

inline ProxyCert MakeProxyCert(const AuthKey& auth) {
  ProxyCert pc;
  pc.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Backdated an hour, so a small clock difference does not make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pc.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("proxy"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // A real signature is made first so that the encoding gets the Ed25519 algorithm and a 64-byte
  // field, which the HMAC later replaces without changing a length. Ed25519 takes no separate
  // digest, hence the null.
  X509_sign(x, pc.key.get(), nullptr);
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  pc.der.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(pc.key.get(), pub, &pub_len);
  uint8_t mac[64];
  unsigned mac_len = 0;
  // Keyed and computed over the raw public key just as in Verifier::Check, so both sides reach the
  // same 64 bytes.
  HMAC(EVP_sha512(), auth.data(), int(auth.size()), pub, pub_len, mac, &mac_len);
  std::copy(mac, mac + 64, pc.der.end() - 64);  // the 64-byte signature ends the encoding
  return pc;
}

// What the server learnt from the hello.
struct Opened {
  hpke::Bytes plain;  // the 16 token bytes: version (3), reserved, time (4), short id (8)
  AuthKey auth{};
  utls::ParsedClientHello hello;
  std::array<uint8_t, 32> client_share{};
};

// Expects the bare handshake message without its record header, since kSessionIDOffset counts from
// the message type.
inline Result<Opened> OpenHello(std::span<const uint8_t> raw, const hpke::X25519Key& priv) {
  auto p = utls::ParseClientHello(raw);
  if (!p) return p.error();
  Opened o;
  o.hello = *p;
  bool found = false;
  // Takes the first plain X25519 share and passes over others, such as a hybrid one, whose group
  // differs.
  for (size_t i = 0; i < p->key_share_groups.size() && !found; i++) {
    if (p->key_share_groups[i] == utls::X25519 && p->key_shares[i].size() == 32) {
      std::copy(p->key_shares[i].begin(), p->key_shares[i].end(), o.client_share.begin());
      found = true;
    }
  }
  if (!found) return NewError("reality server: no X25519 key share");
  // The server's private key with the client's share gives the same secret as the client's private
  // key with PublicKey.
  auto shared = hpke::X25519(priv, o.client_share);
  if (!shared) return shared.error();
  auto auth = hpke::HKDF(*shared, std::span(p->random).first(20), hpke::AsBytes("REALITY"), 32);
  std::copy(auth.begin(), auth.end(), o.auth.begin());
  hpke::Bytes aad(raw.begin(), raw.end());
  // Restores the hello as it was when the client sealed it, with the session id still zero.
  std::fill_n(aad.begin() + kSessionIDOffset, 32, uint8_t{0});
  auto plain = hpke::Open(hpke::AEAD::kAES256GCM, auth, std::span(p->random).subspan(20, 12), aad,
                          raw.subspan(kSessionIDOffset, 32));
  if (!plain) return NewError("reality server: the session id does not open");
  o.plain = *plain;
  return o;
}

// The server's TLS 1.3 connection after the handshake.
class ServerConn final : public Conn {
 public:
  ServerConn(ConnPtr raw, TrafficKeys in, TrafficKeys out) : raw_(std::move(raw)), in_(std::move(in)), out_(std::move(out)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // A loop, because a record with empty content leaves nothing to return and the next one must
    // be read.
    while (off_ == plain_.size()) {
      auto r = co_await ReadRecord();
      if (!r) co_return r.error();
    }
    // A small buffer takes a record in parts: 100 bytes read through 60 give 60, then 40, before
    // the socket is touched again.
    const size_t n = std::min(b.size(), plain_.size() - off_);
    std::copy_n(plain_.begin() + off_, n, b.begin());
    off_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      // TLS allows at most 16384 content bytes per record, so 40000 bytes go out as 16384, 16384
      // and 7232.
      const size_t n = std::min<size_t>(b.size() - done, 16384);
      auto w = co_await WriteRecord(23, b.subspan(done, n));
      if (!w) co_return w.error();
      done += n;
    }
    co_return b.size();
  }
  Result<void> Close() override { return raw_->Close(); }
  NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return raw_->SetWriteDeadline(t); }
  const ConnPtr& Raw() const { return raw_; }

  // One protected record of the given inner type.
  awaitable<Result<void>> WriteRecord(uint8_t type, std::span<const uint8_t> content) {
    hpke::Bytes inner(content.begin(), content.end());
    inner.push_back(type);
    hpke::Bytes rec{23, 3, 3};
    // The header is the additional data and must already hold the sealed length: 5 content bytes
    // plus type and 16-byte tag make 22, so it reads 17 03 03 00 16.
    PutU16(rec, inner.size() + hpke::kTagSize);
    auto sealed = hpke::Seal(hpke::AEAD::kAES128GCM, out_.key, out_.Nonce(), rec, inner);
    Append(rec, sealed);
    auto w = co_await raw_->Write(rec);
    if (!w) co_return w.error();
    co_return Ok();
  }
  // Reads one record (change-cipher-spec records skipped) into the plaintext buffer; its inner
  // type is noted. Reads exactly the record's bytes from the socket.
  awaitable<Result<void>> ReadRecord() {
    for (;;) {
      std::array<uint8_t, 5> head;
      auto h = co_await ReadFull(*raw_, head);
      if (!h) co_return h.error();
      hpke::Bytes body(size_t(head[3]) << 8 | head[4]);
      auto r = co_await ReadFull(*raw_, body);
      if (!r) co_return r.error();
      // Skipped before Nonce is called, because this record is unencrypted and must not use up a
      // sequence number.
      if (head[0] == 20) continue;
      if (head[0] != 23) co_return NewError("reality server: unexpected record type");
      auto plain = hpke::Open(hpke::AEAD::kAES128GCM, in_.key, in_.Nonce(), head, body);
      if (!plain) co_return NewError("reality server: bad record");
      while (!plain->empty() && plain->back() == 0) plain->pop_back();
      // The type is the last non-zero byte once padding is stripped. Zeros that end the content
      // itself survive, as the type byte follows them.
      if (plain->empty()) co_return NewError("reality server: record without type");
      last_type_ = plain->back();
      plain->pop_back();
      // Replaces the buffer, so earlier plaintext has to be consumed first; Read and Accept both
      // see to that.
      plain_ = std::move(*plain);
      off_ = 0;
      co_return Ok();
    }
  }
  uint8_t LastType() const { return last_type_; }
  hpke::Bytes TakeBuffered() {
    hpke::Bytes rest(plain_.begin() + off_, plain_.end());
    plain_.clear();
    off_ = 0;
    return rest;
  }
  // New TrafficKeys count from zero again, so the switch must fall at the same record boundary on
  // both ends.
  void SetKeys(TrafficKeys in, TrafficKeys out) {
    in_ = std::move(in);
    out_ = std::move(out);
  }

 private:
  ConnPtr raw_;
  TrafficKeys in_, out_;
  hpke::Bytes plain_;
  size_t off_ = 0;
  uint8_t last_type_ = 0;
};

struct Accepted {
  std::shared_ptr<ServerConn> conn;
  Opened opened;
};

// The whole server handshake over raw. Fails when the token does not open, names another
// short id, or the client's Finished is wrong.
inline awaitable<Result<Accepted>> Accept(ConnPtr raw, hpke::X25519Key priv, std::array<uint8_t, 8> short_id) {
  std::array<uint8_t, 5> head;
  if (auto h = co_await ReadFull(*raw, head); !h) co_return h.error();
  if (head[0] != 22) co_return NewError("reality server: no handshake record");
  hpke::Bytes hello(size_t(head[3]) << 8 | head[4]);
  if (auto r = co_await ReadFull(*raw, hello); !r) co_return r.error();
  // The message length plus its 4-byte header must equal the record length, which rejects a hello
  // split over records or followed by other data.
  if (hello.size() < 4 || hello[0] != 1 || (size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3]) + 4 != hello.size())
    co_return NewError("reality server: the hello is not one whole record");
  auto opened = OpenHello(hello, priv);
  if (!opened) co_return opened.error();
  if (!std::equal(short_id.begin(), short_id.end(), opened->plain.begin() + 8))
    co_return NewError("reality server: unknown short id");
  const auto& suites = opened->hello.cipher_suites;
  if (std::find(suites.begin(), suites.end(), uint16_t(0x1301)) == suites.end())
    co_return NewError("reality server: no TLS_AES_128_GCM_SHA256");

  // A second exchange on the same client share: the static key gave the authentication key, and
  // this ephemeral one gives the traffic secrets.
  hpke::X25519Key eph;
  RAND_bytes(eph.data(), eph.size());
  const auto eph_pub = hpke::X25519Public(eph);
  auto shared = hpke::X25519(eph, opened->client_share);
  if (!shared) co_return shared.error();

  hpke::Bytes sh;
  PutU16(sh, 0x0303);
  hpke::Bytes random(32);
  RAND_bytes(random.data(), 32);
  Append(sh, random);
  sh.push_back(uint8_t(opened->hello.session_id.size()));
  // The client expects its session id back unchanged, which here is the sealed token.
  Append(sh, opened->hello.session_id);
  PutU16(sh, 0x1301);
  sh.push_back(0);
  hpke::Bytes ext;
  PutU16(ext, 43);  // supported_versions: TLS 1.3
  PutU16(ext, 2);
  PutU16(ext, 0x0304);
  PutU16(ext, 51);  // key_share: X25519
  // Two bytes of group, two of length and 32 of key.
  PutU16(ext, 36);
  PutU16(ext, 29);
  PutU16(ext, 32);
  Append(ext, eph_pub);
  PutU16(sh, ext.size());
  Append(sh, ext);
  const hpke::Bytes sh_msg = Message(2, sh);

  // Starts from the handshake message; record headers never enter the transcript.
  hpke::Bytes transcript = hello;
  Append(transcript, sh_msg);
  const hpke::Bytes zeros(32, 0);
  // No pre-shared key is in use, so the schedule starts from 32 zero bytes.
  const auto early = hpke::HKDFExtract({}, zeros);
  const auto derived = ExpandLabel(early, "derived", Sha256({}), 32);
  const auto hs = hpke::HKDFExtract(derived, *shared);
  // Both handshake secrets cover exactly the ClientHello and ServerHello, so they are derived
  // before anything more is appended.
  const auto c_hs = ExpandLabel(hs, "c hs traffic", Sha256(transcript), 32);
  const auto s_hs = ExpandLabel(hs, "s hs traffic", Sha256(transcript), 32);

  hpke::Bytes out{22, 3, 3};
  PutU16(out, sh_msg.size());
  Append(out, sh_msg);
  Append(out, hpke::Bytes{20, 3, 3, 0, 1, 1});  // change_cipher_spec, for middleboxes
  if (auto w = co_await raw->Write(out); !w) co_return w.error();

  // Reads with the client's secret and writes with the server's.
  auto conn = std::make_shared<ServerConn>(raw, TrafficKeys(c_hs), TrafficKeys(s_hs));
  const hpke::Bytes ee = Message(8, hpke::Bytes{0, 0});
  const ProxyCert pc = MakeProxyCert(opened->auth);
  hpke::Bytes cert{0};  // empty request context
  hpke::Bytes entry;
  PutU24(entry, pc.der.size());
  Append(entry, pc.der);
  PutU16(entry, 0);
  PutU24(cert, entry.size());
  Append(cert, entry);
  const hpke::Bytes cert_msg = Message(11, cert);
  Append(transcript, ee);
  Append(transcript, cert_msg);
  // The signed content is 64 spaces, the 33-character context string, a zero byte and the 32-byte
  // hash up to the Certificate message, 130 bytes in all.
  hpke::Bytes signed_content(64, 0x20);
  Append(signed_content, hpke::AsBytes("TLS 1.3, server CertificateVerify"));
  signed_content.push_back(0);
  Append(signed_content, Sha256(transcript));
  std::array<uint8_t, 64> sig{};
  size_t sig_len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pc.key.get());
  EVP_DigestSign(md, sig.data(), &sig_len, signed_content.data(), signed_content.size());
  EVP_MD_CTX_free(md);
  hpke::Bytes cv;
  // The code for ed25519; the client takes it because its config sets accept_any_signature_scheme.
  PutU16(cv, 0x0807);
  PutU16(cv, sig_len);
  Append(cv, std::span(sig.data(), sig_len));
  const hpke::Bytes cv_msg = Message(15, cv);
  Append(transcript, cv_msg);
  const auto s_finished_key = ExpandLabel(s_hs, "finished", {}, 32);
  // Covers the transcript through CertificateVerify, so it is computed before its own message is
  // appended.
  const hpke::Bytes sf_msg = Message(20, hpke::HMACSHA256(s_finished_key, Sha256(transcript)));
  Append(transcript, sf_msg);
  hpke::Bytes flight = ee;
  Append(flight, cert_msg);
  Append(flight, cv_msg);
  Append(flight, sf_msg);
  if (auto w = co_await conn->WriteRecord(22, flight); !w) co_return w.error();

  const auto derived2 = ExpandLabel(hs, "derived", Sha256({}), 32);
  const auto master = hpke::HKDFExtract(derived2, zeros);
  // The application secrets cover everything through the server's Finished but not the client's,
  // so they can be derived before that arrives.
  const auto c_ap = ExpandLabel(master, "c ap traffic", Sha256(transcript), 32);
  const auto s_ap = ExpandLabel(master, "s ap traffic", Sha256(transcript), 32);

  if (auto r = co_await conn->ReadRecord(); !r) co_return r.error();
  auto fin = conn->TakeBuffered();
  const auto c_finished_key = ExpandLabel(c_hs, "finished", {}, 32);
  const hpke::Bytes want = Message(20, hpke::HMACSHA256(c_finished_key, Sha256(transcript)));
  // Whole-buffer equality also demands that the record hold the Finished message and nothing else.
  if (conn->LastType() != 22 || fin != want) co_return NewError("reality server: bad client Finished");
  // Done after the client's Finished was read, because that record is still protected by the
  // handshake keys.
  conn->SetKeys(TrafficKeys(c_ap), TrafficKeys(s_ap));
  co_return Accepted{conn, std::move(*opened)};
}

}  // namespace engine::component::tls::reality::testserver
