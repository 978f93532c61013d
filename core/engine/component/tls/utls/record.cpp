// Record protection and the TLS record layer over a Conn.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls {

namespace {
// Turns handshake messages, alerts and application data into TLS records and back, for TLS 1.2 and
// 1.3 AEAD suites. A RecordCipher holds one direction's key, IV and sequence number and works in
// place on a record buffer. TLSRecordLayer owns a read and a write cipher: outgoing handshake
// records and alerts collect in one buffer until a flush, while application data is sealed in
// batches and written directly. Incoming bytes gather in a read buffer, are cut into records and
// opened there, and handshake payloads are then reassembled into whole messages. Keys must be
// installed between the right two records, since each record uses whichever cipher is current.
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kHeader = 5;
constexpr uint8_t kTypeCCS = 20, kTypeAlert = 21, kTypeHandshake = 22, kTypeApp = 23;
constexpr size_t kHandshakeHeader = 4;  // type, 24-bit length
constexpr size_t kMaxHandshake = 65536;
// The sequence number is the nonce: it must never wrap.
constexpr uint64_t kMaxSeq = ~uint64_t(0);

const EVP_CIPHER* CipherOf(const crypto::SuiteInfo& s) {
  if (s.chacha) return EVP_chacha20_poly1305();
  return s.key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

Error RecordErr(uint8_t a, const char* text) { return AlertErr(a, text); }
}  // namespace

// Upper bound on the body length a handshake header may announce, so an oversized message is
// refused from its first four bytes. A KeyUpdate, for instance, may announce 1 byte at most, while
// a type without its own case gets 65536.
size_t MaxHandshakeBody(uint8_t type, size_t max_certificate) {
  switch (type) {
    case 11:  // Certificate
    case 25:  // CompressedCertificate
      return max_certificate;
    case 14:  // ServerHelloDone
      return 0;
    case 20:  // Finished: verify data of the longest hash
      return 64;
    case 24:  // KeyUpdate
      return 1;
    default:
      return kMaxHandshake;
  }
}

// The context frees (and cleanses) the expanded key; the IV is ours to wipe.
RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// Exchanges the whole cipher state, context pointer included, so each context keeps exactly one
// owner and is freed once. A new member has to be added here too, or a key change would mix the
// state of two ciphers.
void RecordCipher::SwapWith(RecordCipher& o) noexcept {
  std::swap(seq, o.seq);
  std::swap(tls13, o.tls13);
  std::swap(suite, o.suite);
  std::swap(ctx_, o.ctx_);
  std::swap(iv_, o.iv_);
  std::swap(explicit_nonce_, o.explicit_nonce_);
  std::swap(chacha_, o.chacha_);
}

// Derives the TLS 1.3 key and a 12-byte IV from the traffic secret, then lets Set12 load them. The
// sequence number restarts at 0, as each new secret requires.
Result<void> RecordCipher::Set13(uint16_t s, std::span<const uint8_t> sec, bool encrypt) {
  const auto* info = crypto::Suite(s);
  if (!info || !info->tls13) return NewError("tls: unsupported cipher suite");
  auto key = crypto::HkdfExpandLabel(info->md, sec, "key", {}, info->key_len);
  auto iv = crypto::HkdfExpandLabel(info->md, sec, "iv", {}, 12);
  auto r = Set12(s, key, iv, encrypt);
  crypto::Cleanse(key);
  crypto::Cleanse(iv);
  // Must follow the Set12 call, which clears tls13.
  tls13 = true;
  explicit_nonce_ = false;
  return r;
}

Result<void> RecordCipher::Set12(uint16_t s, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
  const auto* info = crypto::Suite(s);
  if (!info) return NewError("tls: unsupported cipher suite");
  // The context is created on first use and reset for later keys, so a rekey reuses the same
  // allocation.
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_reset(ctx_);
  // The order matters: the cipher is chosen first, then its nonce length, then the key. The nonce
  // itself is left out here because Seal and Open supply one per record.
  if (EVP_CipherInit_ex(ctx_, CipherOf(*info), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    ERR_clear_error();
    return NewError("tls: cipher set-up failed");
  }
  // An IV shorter than 12 bytes leaves zeros behind it. With a 4-byte TLS 1.2 GCM salt, bytes 4 to
  // 11 stay zero and Nonce overwrites them with the sequence number.
  iv_.fill(0);
  std::memcpy(iv_.data(), iv.data(), std::min<size_t>(iv.size(), 12));
  suite = s;
  seq = 0;
  chacha_ = info->chacha;
  tls13 = false;
  // True just for TLS 1.2 AES-GCM, whose records carry 8 nonce bytes after the header.
  // ChaCha20-Poly1305 and TLS 1.3 derive the nonce on both sides and send none of it.
  explicit_nonce_ = !info->tls13 && !info->chacha;
  return Ok();
}

// Builds the 12-byte nonce from the IV and the big-endian sequence number. With seq 258 (0x0102)
// the last two bytes are 1 and 2 in the explicit form, and are XORed with 1 and 2 otherwise.
void RecordCipher::Nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  if (explicit_nonce_) {
    for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(seq >> (56 - 8 * i));
    return;
  }
  for (int i = 0; i < 8; i++) out[4 + i] ^= uint8_t(seq >> (56 - 8 * i));
}

// Encrypts n bytes in place and returns the size of the whole record. The caller must already have
// put the plaintext after the header and any explicit nonce, and must leave room behind it for the
// tag and, in TLS 1.3, the type byte. For n = 100 in TLS 1.3, 101 bytes are encrypted, the header
// announces 117 and the result is 122.
Result<size_t> RecordCipher::Seal(std::span<uint8_t> rec, size_t n, uint8_t type, uint16_t version) {
  if (seq == kMaxSeq) return RecordErr(alert::kInternalError, "tls: sequence number wraparound");
  uint8_t* p = rec.data();
  size_t off = kHeader + (explicit_nonce_ ? 8 : 0);
  size_t plain = n;
  uint8_t aad[13];
  size_t aad_len;
  if (tls13) {
    // TLS 1.3 encrypts the real content type behind the data; the visible header says application
    // data whatever the record holds.
    p[off + n] = type;
    plain = n + 1;
    size_t total = plain + 16;
    p[0] = kTypeApp;
    p[1] = 0x03;
    p[2] = 0x03;
    p[3] = uint8_t(total >> 8);
    p[4] = uint8_t(total);
    // The finished header is the additional data, so its length field has to be filled in before
    // this copy.
    std::memcpy(aad, p, 5);
    aad_len = 5;
  } else {
    // TLS 1.2 authenticates the sequence number, type, version and plaintext length n, not the
    // longer length written into the header.
    for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = uint8_t(version >> 8);
    aad[10] = uint8_t(version);
    aad[11] = uint8_t(n >> 8);
    aad[12] = uint8_t(n);
    aad_len = 13;
    size_t total = n + Overhead();
    p[0] = type;
    p[1] = uint8_t(version >> 8);
    p[2] = uint8_t(version);
    p[3] = uint8_t(total >> 8);
    p[4] = uint8_t(total);
  }
  uint8_t nonce[12];
  Nonce(nonce);
  // The receiver reads these 8 bytes from the record to rebuild the nonce.
  if (explicit_nonce_) std::memcpy(p + kHeader, nonce + 4, 8);
  int out = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &out, aad, int(aad_len)) != 1 ||
      EVP_CipherUpdate(ctx_, p + off, &out, p + off, int(plain)) != 1 ||
      EVP_CipherFinal_ex(ctx_, p + off + out, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, p + off + plain) != 1) {
    ERR_clear_error();
    return NewError("tls: record encryption failed");
  }
  // Advances only after a successful seal, keeping the count in step with the records produced.
  seq++;
  return off + plain + 16;
}

// Decrypts one complete record in place and returns a view into it, so the result lives only as
// long as the caller's buffer. The record must include its 5-byte header, or the length computed
// below underflows.
Result<std::span<uint8_t>> RecordCipher::Open(std::span<uint8_t> rec, uint8_t* type) {
  uint8_t* p = rec.data();
  size_t len = rec.size() - kHeader;
  size_t off = kHeader + (explicit_nonce_ ? 8 : 0);
  // Guards the subtraction that yields n. TLS 1.3 needs one byte more than the overhead, because
  // even an empty payload carries its inner type.
  if (len < Overhead() + (tls13 ? 1 : 0)) return RecordErr(alert::kBadRecordMAC, "tls: bad record MAC");
  if (seq == kMaxSeq) return RecordErr(alert::kInternalError, "tls: sequence number wraparound");
  size_t n = len - Overhead();
  uint8_t nonce[12];
  Nonce(nonce);
  // The sender's explicit nonce is taken from the record, but the local sequence number still
  // enters the additional data below, so a replayed or reordered record fails authentication.
  if (explicit_nonce_) std::memcpy(nonce + 4, p + kHeader, 8);
  uint8_t aad[13];
  size_t aad_len;
  if (tls13) {
    std::memcpy(aad, p, 5);
    aad_len = 5;
  } else {
    for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq >> (56 - 8 * i));
    aad[8] = p[0];
    aad[9] = p[1];
    aad[10] = p[2];
    aad[11] = uint8_t(n >> 8);
    aad[12] = uint8_t(n);
    aad_len = 13;
  }
  int out = 0;
  // The tag is set before the final call, which is where it is checked. The buffer already holds
  // unauthenticated plaintext by then, so nothing may be returned from it unless that call
  // succeeds.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &out, aad, int(aad_len)) != 1 ||
      EVP_CipherUpdate(ctx_, p + off, &out, p + off, int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, p + off + n) != 1 ||
      EVP_CipherFinal_ex(ctx_, p + off + out, &out) != 1) {
    ERR_clear_error();
    return RecordErr(alert::kBadRecordMAC, "tls: bad record MAC");
  }
  seq++;
  if (!tls13) {
    *type = p[0];
    return std::span<uint8_t>(p + off, n);
  }
  // Strip the zero padding; the last non-zero byte is the inner type.
  while (n > 0 && p[off + n - 1] == 0) n--;
  // A record of nothing but zeros has no inner type, which TLS 1.3 treats as an unexpected
  // message.
  if (n == 0) return RecordErr(alert::kUnexpectedMessage, "tls: unexpected message");
  *type = p[off + n - 1];
  return std::span<uint8_t>(p + off, n - 1);
}

// ---- TLSRecordLayer ----

TLSRecordLayer::TLSRecordLayer(ConnPtr conn) : conn_(std::move(conn)) {}

// Appends an unencrypted record to the output buffer. The length field has 16 bits, so callers
// must pass payloads already cut to record size.
void TLSRecordLayer::QueueRecord(uint8_t type, std::span<const uint8_t> payload) {
  crypto::Writer w(out_);
  w.U8(type);
  w.U16(type == kTypeHandshake ? plain_version_ : VersionTLS12);
  w.U16(uint16_t(payload.size()));
  w.Put(payload);
}

// Seals a record at the end of the output buffer. It reserves the largest size first, then trims
// to what Seal returns: 100 bytes under TLS 1.2 ChaCha20 reserve 122 and keep 121. On failure the
// buffer returns to its former length.
Result<void> TLSRecordLayer::QueueSealed(uint8_t type, std::span<const uint8_t> payload) {
  size_t at = out_.size();
  size_t off = kHeader + (write_.Explicit() ? 8 : 0);
  out_.resize(at + off + payload.size() + 1 + 16);
  std::memcpy(out_.data() + at + off, payload.data(), payload.size());
  auto n = write_.Seal(std::span<uint8_t>(out_).subspan(at), payload.size(), type, VersionTLS12);
  if (!n) {
    out_.resize(at);
    return n.error();
  }
  out_.resize(at + *n);
  return Ok();
}

// Splits a message over as many records as it needs: 40000 bytes become 16384, 16384 and 7232. The
// records are only queued; Flush sends them.
Result<void> TLSRecordLayer::WriteHandshake(std::span<const uint8_t> msg) {
  size_t at = out_.size();
  while (!msg.empty()) {
    auto part = msg.first(std::min(msg.size(), kMaxPlaintext));
    msg = msg.subspan(part.size());
    if (!write_.Active()) {
      QueueRecord(kTypeHandshake, part);
      continue;
    }
    auto r = QueueSealed(kTypeHandshake, part);
    if (!r) {
      // No part of the message goes out: the peer would wait for the rest.
      out_.resize(at);
      return r;
    }
  }
  return Ok();
}

// The record is queued in the clear before the swap, so it is the last one ahead of the new TLS
// 1.2 write keys.
void TLSRecordLayer::WriteChangeCipherSpec() {
  static const uint8_t one = 1;
  QueueRecord(kTypeCCS, std::span<const uint8_t>(&one, 1));
  if (pending_suite12_) {
    // From here on our records use the TLS 1.2 keys.
    write_.SwapWith(pending_write12_);
  }
}

// Prepares both directions without using them yet. Writing switches over in WriteChangeCipherSpec,
// reading when the peer's change cipher spec arrives.
Result<void> TLSRecordLayer::SetKeys12(uint16_t suite, std::span<const uint8_t> read_key,
                                       std::span<const uint8_t> read_iv, std::span<const uint8_t> write_key,
                                       std::span<const uint8_t> write_iv) {
  auto r = pending_read12_.Set12(suite, read_key, read_iv, false);
  if (!r) return r;
  r = pending_write12_.Set12(suite, write_key, write_iv, true);
  if (!r) return r;
  // Set last, so a nonzero suite means that both pending ciphers were set up.
  pending_suite12_ = suite;
  return Ok();
}

awaitable<Result<void>> TLSRecordLayer::Flush() {
  ZUP_ASSERT_ON_LOOP();
  if (out_.empty()) co_return Ok();
  // The buffer is handed to the connection as it is and cleared afterwards, on failure too.
  // Nothing may be queued while this write is suspended, because the clear would drop it.
  auto w = co_await conn_->Write(out_);
  out_.clear();
  if (!w) co_return w.error();
  co_return Ok();
}

// Takes effect at once: records still unopened in the read buffer are decrypted with the new
// secret. The level is not needed, as a byte stream has a single current key per direction.
Result<void> TLSRecordLayer::SetReadSecret(Level, uint16_t suite, std::span<const uint8_t> secret) {
  return read_.Set13(suite, secret, false);
}

// Records already queued were sealed under the earlier key and stay as they are; the new secret
// applies from the next record on.
Result<void> TLSRecordLayer::SetWriteSecret(Level, uint16_t suite, std::span<const uint8_t> secret) {
  return write_.Set13(suite, secret, true);
}

awaitable<void> TLSRecordLayer::SendAlert(uint8_t a) {
  uint8_t body[2] = {2, a};
  // Level 1 is a warning and 2 is fatal; close_notify is an orderly end, so it goes out as a
  // warning.
  if (a == alert::kCloseNotify) body[0] = 1;
  if (write_.Active()) {
    // Best effort: an alert that cannot be sealed is not sent, what is queued still is.
    (void)QueueSealed(kTypeAlert, body);
  } else {
    QueueRecord(kTypeAlert, body);
  }
  (void)co_await Flush();
}

// Unlike SendAlert, this reports a failed seal or write to the caller.
awaitable<Result<void>> TLSRecordLayer::SendCloseNotify() {
  uint8_t body[2] = {1, alert::kCloseNotify};
  if (write_.Active()) {
    auto r = QueueSealed(kTypeAlert, body);
    if (!r) co_return r;
  } else {
    QueueRecord(kTypeAlert, body);
  }
  co_return co_await Flush();
}

// Appends bytes obtained elsewhere behind the unread ones, so ReadRecord consumes them before it
// asks the connection for more. Moving or growing the buffer invalidates spans that ReadRecord
// returned earlier.
void TLSRecordLayer::Feed(std::span<const uint8_t> b) {
  if (b.empty()) return;
  if (rbuf_.empty()) rbuf_.resize(4 * (kHeader + kMaxCiphertext));
  if (rstart_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  if (rend_ + b.size() > rbuf_.size()) rbuf_.resize(rend_ + b.size());
  std::memcpy(rbuf_.data() + rend_, b.data(), b.size());
  rend_ += b.size();
}

// Returns the payload of the next record as a view into the read buffer, valid until the next read
// or Feed. Encrypted records are opened first, and the type is then the one Open reports.
awaitable<Result<std::span<uint8_t>>> TLSRecordLayer::ReadRecord(uint8_t* type) {
  ZUP_ASSERT_ON_LOOP();
  if (rbuf_.empty()) rbuf_.resize(4 * (kHeader + kMaxCiphertext));
  if (rstart_ == rend_) {
    rstart_ = rend_ = 0;
  } else if (rstart_ > rbuf_.size() / 2) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  // Reads until n unread bytes are buffered, which may take in the start of later records as well.
  // If n bytes from the current start would pass the end of the buffer, the unread part moves to
  // the front, so the read below has room for at least one byte.
  auto need = [&](size_t n) -> awaitable<Result<void>> {
    while (rend_ - rstart_ < n) {
      if (rstart_ + n > rbuf_.size()) {
        std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
      }
      auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_).subspan(rend_));
      if (!r) {
        // An end of stream between records is passed on as a plain EOF; one inside a record means
        // truncation.
        if (Is(r.error(), ErrEOF) && rend_ != rstart_) co_return ErrUnexpectedEOF;
        co_return r.error();
      }
      rend_ += *r;
    }
    co_return Ok();
  };
  auto h = co_await need(kHeader);
  if (!h) co_return h.error();
  uint8_t* p = rbuf_.data() + rstart_;
  size_t len = size_t(p[3]) << 8 | p[4];
  if (p[0] < kTypeCCS || p[0] > kTypeApp || p[1] != 0x03) {
    co_return RecordErr(alert::kUnexpectedMessage, "tls: first record does not look like a TLS handshake");
  }
  // Checked from the header alone, before waiting for a body that could never be valid.
  if (len > kMaxCiphertext) co_return RecordErr(alert::kRecordOverflow, "tls: oversized record received");
  auto b = co_await need(kHeader + len);
  if (!b) co_return b.error();
  // The second wait may have moved the bytes to the front, so the earlier pointer is stale.
  p = rbuf_.data() + rstart_;
  std::span<uint8_t> rec(p, kHeader + len);
  rstart_ += kHeader + len;
  *type = p[0];
  // A change cipher spec is never decrypted, even with read keys active: TLS 1.3 peers may send it
  // in the clear for middlebox compatibility. It does not advance the read sequence number.
  if (p[0] == kTypeCCS || !read_.Active()) {
    if (len > kMaxPlaintext) co_return RecordErr(alert::kRecordOverflow, "tls: oversized record received");
    co_return rec.subspan(kHeader);
  }
  auto o = read_.Open(rec, type);
  if (!o) co_return o.error();
  if (o->size() > kMaxPlaintext) co_return RecordErr(alert::kRecordOverflow, "tls: oversized record received");
  co_return *o;
}

namespace {
// The length of the whole handshake message at the front of buf[off..]; 0 while it is still
// incomplete. A header announcing more than its type may carry is refused at once, before
// the body is buffered.
Result<size_t> WholeMessage(const std::vector<uint8_t>& buf, size_t off, size_t max_certificate) {
  if (buf.size() - off < kHandshakeHeader) return size_t{0};
  uint8_t type = buf[off];
  // The length is 24-bit big-endian. A header of 20, 0, 0, 32 gives n = 32, within the 64 allowed
  // for Finished, and the result is 36 once all those bytes are here.
  size_t n = size_t(buf[off + 1]) << 16 | size_t(buf[off + 2]) << 8 | buf[off + 3];
  size_t max = MaxHandshakeBody(type, max_certificate);
  if (n > max) {
    return AlertErr(alert::kDecodeError, Sprintf("tls: handshake message of type %d announces %d bytes, more than %d",
                                                 int(type), n, max));
  }
  if (buf.size() - off < kHandshakeHeader + n) return size_t{0};
  return kHandshakeHeader + n;
}

Error AlertReceived(uint8_t level, uint8_t desc) {
  (void)level;
  if (desc == alert::kCloseNotify) return ErrEOF;
  return WithDetail(Sprintf("remote error: tls: %s", stdtls::AlertText(desc)), AlertError{desc, true});
}
}  // namespace

// Copies the message out of the reassembly buffer, so the span handed to the caller survives later
// appends; it lasts until the next message is taken. The offset spares an erase per message, and
// the buffer is cleared once all of it is consumed.
bool TLSRecordLayer::TakeMessage(size_t n) {
  if (n == 0) return false;
  hs_msg_.assign(hs_in_.begin() + hs_off_, hs_in_.begin() + hs_off_ + n);
  hs_off_ += n;
  if (hs_off_ == hs_in_.size()) {
    hs_in_.clear();
    hs_off_ = 0;
  }
  return true;
}

awaitable<Result<std::span<const uint8_t>>> TLSRecordLayer::ReadHandshake() {
  ZUP_ASSERT_ON_LOOP();
  for (;;) {
    // Buffered data is tried before the connection, since one record can hold several messages and
    // one message can span several records.
    auto whole = WholeMessage(hs_in_, hs_off_, max_certificate_);
    if (!whole) co_return whole.error();
    if (TakeMessage(*whole)) co_return std::span<const uint8_t>(hs_msg_);
    uint8_t type = 0;
    auto rec = co_await ReadRecord(&type);
    if (!rec) co_return rec.error();
    switch (type) {
      case kTypeHandshake:
        if (rec->empty()) co_return RecordErr(alert::kUnexpectedMessage, "tls: empty handshake record");
        hs_in_.insert(hs_in_.end(), rec->begin(), rec->end());
        break;
      case kTypeCCS:
        // Leftover handshake bytes here would mean a message straddling the key change, which is
        // refused.
        if (rec->size() != 1 || (*rec)[0] != 1 || !hs_in_.empty()) {
          co_return RecordErr(alert::kUnexpectedMessage, "tls: unexpected change cipher spec");
        }
        // Without pending TLS 1.2 keys the record is checked and then ignored.
        if (version_ == VersionTLS12 && pending_suite12_) {
          read_.SwapWith(pending_read12_);
          ccs12_received_ = true;
        }
        break;
      case kTypeAlert:
        if (rec->size() != 2) co_return RecordErr(alert::kDecodeError, "tls: bad alert");
        peer_alert_ = (*rec)[1];
        // A close_notify before the handshake is finished counts as a truncated connection, not as
        // a normal end.
        if ((*rec)[1] == alert::kCloseNotify) co_return ErrUnexpectedEOF;
        co_return AlertReceived((*rec)[0], (*rec)[1]);
      default:
        co_return RecordErr(alert::kUnexpectedMessage, "tls: unexpected record during the handshake");
    }
  }
}

// Returns application data, or a whole post-handshake message with the flag set. Data is a view
// into the read buffer and a message a view into its own copy, so the caller must finish with
// either before reading again.
awaitable<Result<std::span<uint8_t>>> TLSRecordLayer::ReadApplication(bool* handshake) {
  ZUP_ASSERT_ON_LOOP();
  *handshake = false;
  for (;;) {
    auto whole = WholeMessage(hs_in_, hs_off_, max_certificate_);
    if (!whole) co_return whole.error();
    if (TakeMessage(*whole)) {
      *handshake = true;
      co_return std::span<uint8_t>(hs_msg_);
    }
    // Remembers the peer's close_notify, so later calls report the end without touching the
    // connection.
    if (read_eof_) co_return ErrEOF;
    uint8_t type = 0;
    auto rec = co_await ReadRecord(&type);
    if (!rec) co_return rec.error();
    switch (type) {
      case kTypeApp:
        // Application data may not come between the fragments of a handshake message.
        if (!hs_in_.empty()) co_return RecordErr(alert::kUnexpectedMessage, "tls: unexpected message");
        co_return *rec;
      case kTypeHandshake:
        hs_in_.insert(hs_in_.end(), rec->begin(), rec->end());
        break;
      case kTypeAlert:
        if (rec->size() != 2) co_return RecordErr(alert::kDecodeError, "tls: bad alert");
        peer_alert_ = (*rec)[1];
        if ((*rec)[1] == alert::kCloseNotify) {
          read_eof_ = true;
          co_return ErrEOF;
        }
        if ((*rec)[0] == 1) break;  // a warning
        co_return AlertReceived((*rec)[0], (*rec)[1]);
      default:
        co_return RecordErr(alert::kUnexpectedMessage, "tls: unexpected record");
    }
  }
}

// Seals up to four records back to back and sends them with one write. For 70000 bytes the first
// write carries 65536 and the second 4464. Nothing queued for Flush is sent here, so pending
// handshake records must be flushed beforehand to keep their order.
awaitable<Result<size_t>> TLSRecordLayer::WriteApplication(std::span<const uint8_t> b) {
  ZUP_ASSERT_ON_LOOP();
  constexpr size_t kBatch = 4;
  // The largest sealed record, 16414 bytes with explicit nonce, type byte and tag all counted, so
  // four always fit whichever cipher is active.
  const size_t slot = kHeader + 8 + kMaxPlaintext + 1 + 16;
  if (wbuf_.size() < kBatch * slot) wbuf_.resize(kBatch * slot);
  size_t done = 0;
  while (done < b.size()) {
    size_t used = 0, batch_bytes = 0;
    for (size_t i = 0; i < kBatch && done + batch_bytes < b.size(); i++) {
      size_t n = std::min(kMaxPlaintext, b.size() - done - batch_bytes);
      size_t off = kHeader + (write_.Explicit() ? 8 : 0);
      std::memcpy(wbuf_.data() + used + off, b.data() + done + batch_bytes, n);
      auto s = write_.Seal(std::span<uint8_t>(wbuf_).subspan(used), n, kTypeApp, VersionTLS12);
      // The batch being built is dropped on a failure, though earlier batches have already been
      // written.
      if (!s) co_return s.error();
      used += *s;
      batch_bytes += n;
    }
    auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), used));
    if (!w) co_return w.error();
    done += batch_bytes;
  }
  co_return done;
}

}  // namespace engine::component::tls::utls
