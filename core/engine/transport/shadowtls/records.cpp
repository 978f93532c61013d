// SHA1_* run the HMAC on a copyable state, so a running sum costs no allocation.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "core/engine/transport/shadowtls/internal.h"

namespace engine::transport::shadowtls::internal {

namespace {
constexpr size_t kSHA1Block = 64;

// Writes len as two big-endian bytes, so it must stay below 65536: 260 is 0x0104 and gives 0x01,
// 0x04. The caller provides room for five bytes.
void PutHeader(uint8_t* h, uint8_t type, size_t len) {
  h[0] = type;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = uint8_t(len >> 8);
  h[4] = uint8_t(len);
}
}  // namespace

// Hashes both key pads up front, so a sum only has to finish copies of ready states. A key over 64
// bytes is replaced by its SHA-1 digest, and a shorter one is filled with zeros. inner0_ keeps the
// state after the pad alone, while inner_ is the one that Write moves on.
HMAC::HMAC(std::string_view key) {
  uint8_t k[kSHA1Block] = {};
  if (key.size() > kSHA1Block) {
    SHA1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kSHA1Block];
  for (size_t i = 0; i < kSHA1Block; i++) pad[i] = k[i] ^ 0x36;
  SHA1_Init(&inner0_);
  SHA1_Update(&inner0_, pad, kSHA1Block);
  for (size_t i = 0; i < kSHA1Block; i++) pad[i] = k[i] ^ 0x5c;
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, pad, kSHA1Block);
  inner_ = inner0_;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
}

void HMAC::Write(std::span<const uint8_t> b) {
  if (!b.empty()) SHA1_Update(&inner_, b.data(), b.size());
}

// Finishes copies of the two states, which leaves inner_ open: a caller can take a tag, feed more
// data and take the next tag over everything so far.
std::array<uint8_t, 20> HMAC::Sum() const {
  SHA_CTX in = inner_, out = outer_;
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1_Final(d, &in);
  SHA1_Update(&out, d, sizeof d);
  std::array<uint8_t, 20> s;
  SHA1_Final(s.data(), &out);
  return s;
}

// Spans of different length are unequal at once; equal lengths are compared in a time that does
// not depend on where the bytes differ.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns header and payload as one vector and takes nothing past the record, so another reader
// can carry on from the same connection. The vector holds at least the header: rec[0] can be read
// unchecked, rec[5] cannot. The two length bytes limit the payload to 65535.
awaitable<Result<std::vector<uint8_t>>> readFrame(Conn& c) {
  std::vector<uint8_t> rec(kHeaderLen);
  if (auto r = co_await ReadFull(c, rec); !r) co_return r.error();
  const size_t len = size_t(rec[3]) << 8 | rec[4];
  rec.resize(kHeaderLen + len);
  if (len > 0) {
    // The header has promised len bytes, so an end of stream here is a cut record and not a clean
    // close.
    if (auto r = co_await ReadFull(c, std::span(rec).subspan(kHeaderLen)); !r) {
      co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
    }
  }
  co_return rec;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// Hashes the password first and the server random second. The server scrambles the site's records
// with this key and StreamWrapper undoes it, so the input order must be the same for both.
std::array<uint8_t, 32> kdf(std::string_view password, std::span<const uint8_t> serverRandom) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, password.data(), password.size());
  SHA256_Update(&c, serverRandom.data(), serverRandom.size());
  std::array<uint8_t, 32> k;
  SHA256_Final(k.data(), &c);
  return k;
}

// Walks the ServerHello by offset: the random is at 11 to 42, the session ID length at 43, then
// the ID, two cipher bytes, one compression byte and the extension length at 47 + s. With a
// 32-byte ID that length is at 79 and the extensions start at 81. Each bound is checked before the
// bytes behind it are read, and a malformed hello gives false.
bool isServerHelloSupportTLS13(std::span<const uint8_t> r) {
  if (r.size() < 44 || r[0] != kHandshake || r[5] != 2) return false;
  const size_t s = r[43];
  if (49 + s > r.size()) return false;
  const size_t extLen = size_t(r[47 + s]) << 8 | r[48 + s];
  const size_t start = 49 + s;
  if (start + extLen > r.size()) return false;
  auto ext = r.subspan(start, extLen);
  while (ext.size() >= 4) {
    const uint16_t type = uint16_t(ext[0] << 8 | ext[1]);
    const size_t len = size_t(ext[2]) << 8 | ext[3];
    if (4 + len > ext.size()) break;
    // In a ServerHello, supported_versions holds just the one chosen version, and 0x0304 is TLS
    // 1.3.
    if (type == 0x002B) return len == 2 && ext[4] == 0x03 && ext[5] == 0x04;
    ext = ext.subspan(4 + len);
  }
  return false;
}

// The tag is in bytes 5 to 8 and the payload starts at 9. The payload enters h before the
// comparison, so h has moved on even when the result is false and must not be used for further
// records then. With chain set, the computed tag is fed in too, which makes the next tag depend on
// this one.
bool verifyApplicationData(std::span<const uint8_t> record, HMAC& h, bool chain) {
  if (record.size() < 9 || record[0] != kApplicationData || record[1] != 0x03 || record[2] != 0x03) return false;
  h.Write(record.subspan(9));
  auto sum = h.Sum();
  if (chain) h.Write(std::span<const uint8_t>(sum.data(), 4));
  return Equal(record.subspan(5, 4), std::span<const uint8_t>(sum.data(), 4));
}

// Sends a five-byte header and 26 random bytes. The write's result is dropped, and nothing is sent
// when no random bytes can be had.
awaitable<void> sendAlert(Conn& w) {
  std::array<uint8_t, 31> a;
  PutHeader(a.data(), kAlert, 26);
  if (RAND_bytes(a.data() + 5, 26) != 1) co_return;
  (void)co_await w.Write(a);
}

// Drops the errors of an ordinary end of a copy: end of stream, closed connection, passed
// deadline. The text search catches a close that arrives only as a message. If nothing is left,
// the empty Error tests as false, which serverV2 reads as a normal end.
Error joinCopyErrors(std::vector<Error> errs) {
  std::vector<Error> keep;
  for (auto& e : errs) {
    if (!e || Is(e, ErrEOF) || IsClosed(e) || Is(e, ErrDeadlineExceeded) ||
        e.Message().find("use of closed network connection") != std::string::npos)
      continue;
    keep.push_back(std::move(e));
  }
  return keep.empty() ? Error() : Join(std::move(keep));
}

// ---- version 2 --------------------------------------------------------------------------

awaitable<Result<size_t>> HashReadConn::Read(std::span<uint8_t> b) {
  auto r = co_await c_->Read(b);
  // Hashes only the bytes that arrived, not the whole buffer, so the sum is the same however the
  // stream is split into reads.
  if (r && *r > 0) hmac_.Write(b.first(*r));
  co_return r;
}

ShadowConn::ShadowConn(ConnPtr inner, std::vector<uint8_t> firstData, std::shared_ptr<HashReadConn> hash)
    : Forwarding(std::move(inner)), first_(std::move(firstData)), hashConn_(std::move(hash)) {}

// Serves first_ before touching the connection, then strips record headers. The header offset and
// the remaining payload count are members, so a read that fails halfway through a header can be
// taken up by the next call.
awaitable<Result<size_t>> ShadowConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  if (firstOff_ < first_.size()) {
    const size_t n = std::min(b.size(), first_.size() - firstOff_);
    std::memcpy(b.data(), first_.data() + firstOff_, n);
    firstOff_ += n;
    // The swap frees the memory, which clear() would not have to do.
    if (firstOff_ == first_.size()) std::vector<uint8_t>().swap(first_), firstOff_ = 0;
    co_return n;
  }
  for (;;) {
    if (readRemaining_ > 0) {
      // Never asks for more than the current record still holds, otherwise the next header would
      // be handed out as data.
      auto r = co_await c_->Read(b.first(std::min(b.size(), readRemaining_)));
      if (!r) co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
      readRemaining_ -= *r;
      co_return *r;
    }
    while (readHeaderOffset_ < kHeaderLen) {
      auto r = co_await c_->Read(std::span(readHeader_).subspan(readHeaderOffset_));
      // An end of stream between records is a clean close; after part of a header it is a cut one.
      if (!r) co_return readHeaderOffset_ > 0 && Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
      readHeaderOffset_ += *r;
    }
    readHeaderOffset_ = 0;
    if (readHeader_[0] != kApplicationData)
      co_return Errorf("shadow-tls: unexpected TLS record type: %d", int(readHeader_[0]));
    // An empty record carries nothing; a read gives at least one byte, so the next one is read.
    readRemaining_ = size_t(readHeader_[3]) << 8 | readHeader_[4];
  }
}

// The lock covers wbuf_ as well as the write, so concurrent calls can neither overwrite the buffer
// nor mix their records. The returned count leaves out the prefix, because the caller did not pass
// those bytes as data.
awaitable<Result<size_t>> ShadowConn::WriteRecords(std::span<const uint8_t> prefix, std::span<const uint8_t> b) {
  auto lock = co_await writeMu_.Lock();
  if (prefix.empty() && b.empty()) {
    uint8_t h[kHeaderLen];
    PutHeader(h, kApplicationData, 0);
    auto r = co_await c_->Write(std::span<const uint8_t>(h, kHeaderLen));
    if (!r) co_return r.error();
    co_return 0;
  }
  // Every record of the call leaves in one write: header and payload together, and no
  // write per 16 KiB.
  const size_t total = prefix.size() + b.size();
  // Rounds up. A prefix of 8 with b of kMaxPayload bytes needs two records: the first carries the
  // prefix and kMaxPayload - 8 bytes of b, the second the last 8. The loop fills every record but
  // the last, so the buffer size computed from this is exact.
  const size_t records = (total + kMaxPayload - 1) / kMaxPayload;
  wbuf_.resize(total + records * kHeaderLen);
  uint8_t* out = wbuf_.data();
  size_t done = 0;
  while (!prefix.empty() || done < b.size()) {
    const size_t p = std::min(prefix.size(), kMaxPayload);
    const size_t n = std::min(b.size() - done, kMaxPayload - p);
    PutHeader(out, kApplicationData, p + n);
    if (p) std::memcpy(out + kHeaderLen, prefix.data(), p);
    if (n) std::memcpy(out + kHeaderLen + p, b.data() + done, n);
    out += kHeaderLen + p + n;
    prefix = prefix.subspan(p);
    done += n;
  }
  auto r = co_await c_->Write(wbuf_);
  if (!r) co_return r.error();
  co_return done;
}

awaitable<Result<size_t>> ShadowConn::Write(std::span<const uint8_t> b) {
  if (hashConn_) {
    // The proof goes once, ahead of the first bytes (alone when the first write is empty).
    auto sum = hashConn_->Sum();
    // Dropped before the first suspension, so no other Write can send the proof again, even if
    // this one fails.
    hashConn_.reset();
    auto r = co_await WriteRecords(std::span<const uint8_t>(sum.data(), 8), b);
    if (!r) co_return r.error();
    co_return b.size();
  }
  co_return co_await WriteRecords({}, b);
}

// ---- version 3 --------------------------------------------------------------------------

VerifiedConn::VerifiedConn(ConnPtr inner, HMAC hmacAdd, HMAC hmacVerify, std::optional<HMAC> hmacIgnore,
                           std::vector<uint8_t> firstData)
    : Forwarding(std::move(inner)),
      hmacAdd_(hmacAdd),
      hmacVerify_(hmacVerify),
      hmacIgnore_(hmacIgnore),
      first_(std::move(firstData)) {
  // A view into the member, not a copy: first_ has to stay untouched until pending_ is used up.
  pending_ = first_;
}

// Takes the write lock so that the alert cannot overlap with a Write in progress.
awaitable<void> VerifiedConn::Alert() {
  auto lock = co_await writeMu_.Lock();
  co_await sendAlert(*c_);
}

// Returns a view into readBuffer_ that holds until the next call. readOffset_ survives an error,
// so after a timeout the next call continues the same record instead of losing its place in the
// stream.
awaitable<Result<std::span<uint8_t>>> VerifiedConn::readRecord() {
  if (readBuffer_.size() < kHeaderLen) readBuffer_.resize(kHeaderLen + kMaxPayload + 4);
  while (readOffset_ < kHeaderLen) {
    auto r = co_await c_->Read(std::span(readBuffer_).subspan(readOffset_, kHeaderLen - readOffset_));
    if (!r) co_return readOffset_ > 0 && Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
    readOffset_ += *r;
  }
  const size_t total = kHeaderLen + (size_t(readBuffer_[3]) << 8 | readBuffer_[4]);
  if (readBuffer_.size() < total) readBuffer_.resize(total);
  while (readOffset_ < total) {
    auto r = co_await c_->Read(std::span(readBuffer_).subspan(readOffset_, total - readOffset_));
    if (!r) co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
    readOffset_ += *r;
  }
  readOffset_ = 0;
  co_return std::span(readBuffer_).first(total);
}

// Hands out one verified record at a time; a record with an empty payload leaves pending_ empty
// and the loop reads on. A timeout sends no alert, since the partial record is kept and reading
// can resume.
awaitable<Result<size_t>> VerifiedConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  while (pending_.empty()) {
    auto r = co_await readRecord();
    if (!r) {
      if (!IsTimeout(r.error())) co_await Alert();
      co_return r.error();
    }
    auto rec = *r;
    if (rec[0] == kAlert) co_return Errorf("shadow-tls: remote alert: %w", ErrNetClosing);
    if (rec[0] != kApplicationData) {
      co_await Alert();
      co_return Errorf("shadow-tls: unexpected TLS record type: %d", int(rec[0]));
    }
    if (hmacIgnore_) {
      // Records the server still passes on from the site after the handshake carry the
      // handshake tag chain; they are not data.
      if (verifyApplicationData(rec, *hmacIgnore_, false)) continue;
      // The failed check has already mixed this record into the ignore chain, so the chain is
      // given up for good. The same record is then tried as data below, as is each later one.
      hmacIgnore_.reset();
    }
    if (!verifyApplicationData(rec, hmacVerify_, true)) {
      co_await Alert();
      co_return NewError("shadow-tls: application data verification failed");
    }
    pending_ = rec.subspan(9);
  }
  const size_t n = std::min(b.size(), pending_.size());
  std::memcpy(b.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  // While first_ is not empty, pending_ points into it, so it can be freed only once the view is
  // drained.
  if (pending_.empty() && !first_.empty()) std::vector<uint8_t>().swap(first_);
  co_return n;
}

// Tags each payload and feeds the tag back into hmacAdd_, the same steps that
// verifyApplicationData takes with chain set. Tagging and sending share one lock, because the
// receiver can check records only in the order in which they were chained.
awaitable<Result<size_t>> VerifiedConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return 0;
  auto lock = co_await writeMu_.Lock();
  const size_t records = (b.size() + kMaxPayload - 1) / kMaxPayload;
  wbuf_.resize(b.size() + records * (kHeaderLen + 4));
  uint8_t* out = wbuf_.data();
  for (size_t done = 0; done < b.size();) {
    const size_t n = std::min(b.size() - done, kMaxPayload);
    auto payload = b.subspan(done, n);
    hmacAdd_.Write(payload);
    auto sum = hmacAdd_.Sum();
    hmacAdd_.Write(std::span<const uint8_t>(sum.data(), 4));
    PutHeader(out, kApplicationData, n + 4);
    std::memcpy(out + kHeaderLen, sum.data(), 4);
    std::memcpy(out + kHeaderLen + 4, payload.data(), n);
    out += kHeaderLen + 4 + n;
    done += n;
  }
  auto r = co_await c_->Write(wbuf_);
  if (!r) co_return r.error();
  co_return b.size();
}

// ---- version 3 handshake reader -----------------------------------------------------------

awaitable<Result<size_t>> StreamWrapper::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  // Fetches a new record only after the last one is fully handed out, since a small b may take
  // several calls to drain it.
  if (pendingOff_ == pendingEnd_) {
    auto f = co_await readFrame(*c_);
    if (!f) co_return f.error();
    record_ = std::move(*f);
    pendingOff_ = 0;
    pendingEnd_ = record_.size();
    auto& rec = record_;
    // The 43 bytes reach just to the end of the random. Only the first ServerHello sets the HMAC
    // and the key; a later one passes through unchanged.
    if (rec[0] == kHandshake && rec.size() >= 43 && rec[5] == 2 && !readHMAC_) {
      std::copy_n(rec.begin() + 11, 32, serverRandom_.begin());
      readHMAC_.emplace(password_);
      readHMAC_->Write(serverRandom_);
      readHMACKey_ = kdf(password_, serverRandom_);
      isTLS13_ = isServerHelloSupportTLS13(rec);
      // Below TLS 1.3 the connection counts as authorized at once; with TLS 1.3 a record with a
      // valid tag has to come first.
      authorized_ = !isTLS13_;
    } else if (rec[0] == kApplicationData) {
      // Cleared before the check, so a short, untagged or mismatched record leaves it false.
      authorized_ = false;
      if (rec.size() > 9 && readHMAC_) {
        auto payload = std::span(rec).subspan(9);
        readHMAC_->Write(payload);
        auto sum = readHMAC_->Sum();
        if (!Equal(std::span<const uint8_t>(sum.data(), 4), std::span(rec).subspan(5, 4)))
          co_return NewError("shadow-tls v3: HMAC mismatch, possible data corruption");
        // The tag covers the scrambled bytes, so this has to follow the comparison.
        for (size_t i = 0; i < payload.size(); i++) payload[i] ^= readHMACKey_[i % 32];
        // Rebuilds a plain record in place by moving the header over the tag. For 100 payload
        // bytes the record is 109 long; type and version go to 4 to 6, the length 100 to 7 and 8,
        // and the reader gets 105 bytes from offset 4.
        std::copy_n(rec.begin(), 3, rec.begin() + 4);
        const size_t len = rec.size() - 9;
        rec[7] = uint8_t(len >> 8);
        rec[8] = uint8_t(len);
        pendingOff_ = 4;
        authorized_ = true;
      }
    }
  }
  const size_t n = std::min(b.size(), pendingEnd_ - pendingOff_);
  std::memcpy(b.data(), record_.data() + pendingOff_, n);
  pendingOff_ += n;
  co_return n;
}

}  // namespace engine::transport::shadowtls::internal
