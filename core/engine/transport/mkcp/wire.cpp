/*
 * Turns mKCP segments into datagrams and back, and derives the window sizes from the settings. On
 * the way out, PacketWriter::Build lays down the disguise header, a nonce if the protection has
 * one, and the segment, which is then sealed where it stands. On the way in, PacketReader::Read
 * skips the header by length alone, opens the rest in place and splits the plain text into
 * segments that still point into the datagram. A header object keeps counters between datagrams,
 * while one Security object may serve a reader and several writers, so both ends must agree on
 * header size and seed.
 */
#include "core/engine/transport/mkcp/wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <random>

#include "core/engine/transport/vmessproto/crypto.h"

namespace engine::transport::mkcp {

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The non-cryptographic source of the headers' starting values.
uint16_t Rand16() {
  static std::minstd_rand rng{std::random_device{}()};
  return uint16_t(rng());
}

}  // namespace

const Error ErrInvalidAuth = NewError("mkcp: invalid auth");

// Only zeros are replaced, so the divisions by MTU below never see a zero divisor.
Config Config::Filled() const {
  Config c = *this;
  if (c.MTU == 0) c.MTU = 1350;
  if (c.TTI == 0) c.TTI = 50;
  if (c.UplinkCapacity == 0) c.UplinkCapacity = 5;
  if (c.DownlinkCapacity == 0) c.DownlinkCapacity = 20;
  if (c.WriteBuffer == 0) c.WriteBuffer = 2 * 1024 * 1024;
  return c;
}

// A TTI of 0 passes because it later counts as 50.
Result<void> Config::Check() const {
  if (TTI > 1000) return Errorf("mkcp: tti %d is above 1000", TTI);
  return Ok();
}

// Whole flushes, rounded down: 50 ms gives 20 and 30 ms gives 33. The lower bound of 1 keeps
// InFlight from dividing by zero when a TTI above 1000 was never checked.
uint64_t Config::FlushesPerSecond() const {
  const uint64_t tti = TTI == 0 ? 50 : TTI;
  return std::max<uint64_t>(1, 1000 / tti);
}

namespace {
// Segments that one flush interval may carry at the given capacity. With the defaults, 5 * 1048576
// / 1350 is 3883, and over 20 flushes that makes 194 for sending; a capacity of 20 gives 776 for
// receiving. Small results are raised to 8.
uint64_t InFlight(uint32_t capacity, uint32_t mtu, uint64_t f) {
  const uint64_t n = uint64_t(capacity) * 1048576 / mtu / f;
  return std::clamp<uint64_t>(n, 8, kMaxWindow);
}
}  // namespace

uint64_t Config::SendingInFlight() const {
  Config c = Filled();
  return InFlight(c.UplinkCapacity, c.MTU, c.FlushesPerSecond());
}
uint64_t Config::ReceivingInFlight() const {
  Config c = Filled();
  return InFlight(c.DownlinkCapacity, c.MTU, c.FlushesPerSecond());
}
// Counted in whole segments: the default 2097152 bytes over an MTU of 1350 give 1553.
uint64_t Config::SendQueueLimit() const {
  Config c = Filled();
  return std::min<uint64_t>(c.WriteBuffer / c.MTU, kMaxWindow);
}

size_t Segment::ByteSize() const {
  switch (kind) {
    case SegmentKind::kData: return kDataHeaderSize + payload.size();
    case SegmentKind::kAck: return kAckHeaderSize + 4 * size_t(count);
    case SegmentKind::kCmdOnly: break;
  }
  return kCmdOnlySize;
}

// All numbers are big-endian. The layout follows kind, but ReadSegment picks its layout from cmd,
// so a sender must set the two to match. The payload length field has 16 bits, which limits a
// payload to 65535 bytes.
void Segment::Serialize(uint8_t* out) const {
  Put16(out, conv);
  out[2] = cmd;
  out[3] = option;
  switch (kind) {
    case SegmentKind::kData:
      Put32(out + 4, timestamp);
      Put32(out + 8, number);
      Put32(out + 12, sendingNext);
      Put16(out + 16, uint16_t(payload.size()));
      if (!payload.empty()) std::memcpy(out + 18, payload.data(), payload.size());
      return;
    case SegmentKind::kAck:
      Put32(out + 4, receivingWindow);
      Put32(out + 8, receivingNext);
      Put32(out + 12, timestamp);
      out[16] = count;
      for (size_t i = 0; i < count; i++) Put32(out + 17 + 4 * i, numbers[i]);
      return;
    case SegmentKind::kCmdOnly:
      Put32(out + 4, sendingNext);
      Put32(out + 8, receivingNext);
      Put32(out + 12, peerRTO);
      return;
  }
}

// Offsets into r are 4 less than those in Serialize, because the common prefix is already cut off.
// On failure rest is left untouched.
std::optional<Segment> ReadSegment(std::span<const uint8_t> b, std::span<const uint8_t>* rest) {
  if (b.size() < 4) return std::nullopt;
  Segment s;
  s.conv = Get16(b.data());
  s.cmd = b[2];
  s.option = b[3];
  auto r = b.subspan(4);
  if (s.cmd == kCmdData) {
    if (r.size() < 14) return std::nullopt;
    const size_t n = Get16(r.data() + 12);
    // The claimed length is checked before the payload is sliced; a length of 0 is accepted and
    // yields an empty payload.
    if (r.size() < 14 + n) return std::nullopt;
    s.kind = SegmentKind::kData;
    s.timestamp = Get32(r.data());
    s.number = Get32(r.data() + 4);
    s.sendingNext = Get32(r.data() + 8);
    s.payload = r.subspan(14, n);
    if (rest) *rest = r.subspan(14 + n);
    return s;
  }
  if (s.cmd == kCmdAck) {
    if (r.size() < 13) return std::nullopt;
    // The count is a single byte, so it cannot exceed the 255 entries of numbers.
    const size_t count = r[12];
    if (r.size() < 13 + 4 * count) return std::nullopt;
    s.kind = SegmentKind::kAck;
    s.receivingWindow = Get32(r.data());
    s.receivingNext = Get32(r.data() + 4);
    s.timestamp = Get32(r.data() + 8);
    s.count = uint8_t(count);
    for (size_t i = 0; i < count; i++) s.numbers[i] = Get32(r.data() + 13 + 4 * i);
    if (rest) *rest = r.subspan(13 + 4 * count);
    return s;
  }
  // Every cmd other than data and ack, unknown values included, is read with this fixed 16-byte
  // layout.
  if (b.size() < kCmdOnlySize) return std::nullopt;
  s.kind = SegmentKind::kCmdOnly;
  s.sendingNext = Get32(r.data());
  s.receivingNext = Get32(r.data() + 4);
  s.peerRTO = Get32(r.data() + 8);
  if (rest) *rest = b.subspan(kCmdOnlySize);
  return s;
}

namespace {

class NoopHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 0; }
  void Serialize(uint8_t*) override {}
};

class SrtpHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    // Advances before writing, so the first datagram carries the starting value plus one; the
    // counter wraps at 16 bits.
    number_++;
    Put16(out, 0xB5E8);
    Put16(out + 2, number_);
  }

 private:
  uint16_t number_ = Rand16();
};

class UtpHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    Put16(out, connectionID_);
    out[2] = 1;
    out[3] = 0;
  }

 private:
  // Drawn once, so all datagrams of one writer carry the same value.
  uint16_t connectionID_ = Rand16();
};

class WechatVideoHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 13; }
  void Serialize(uint8_t* out) override {
    sn_++;
    out[0] = 0xA1;
    out[1] = 0x08;
    Put32(out + 2, sn_);
    static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    std::memcpy(out + 6, kTail, sizeof(kTail));
  }

 private:
  uint32_t sn_ = Rand16();
};

class DtlsHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 13; }
  void Serialize(uint8_t* out) override {
    out[0] = 23;
    out[1] = 254;
    out[2] = 253;
    Put16(out + 3, epoch_);
    out[5] = 0;
    out[6] = 0;
    Put32(out + 7, sequence_);
    Put16(out + 11, length_);
    sequence_++;
    // The written length is a moving filler, not the datagram's real size: 17, 34, 51, 68, 85,
    // then 102 is cut to 52, followed by 69, 86 and 53.
    length_ += 17;
    if (length_ > 100) length_ -= 50;
  }

 private:
  uint16_t epoch_ = Rand16();
  uint32_t sequence_ = 0;
  uint16_t length_ = 17;
};

class WireguardHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    out[0] = 0x04;
    out[1] = out[2] = out[3] = 0;
  }
};

class SimpleAuthenticator final : public Security {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 6; }
  // Layout is a 4-byte hash, a 2-byte length, then the text. The order matters: the hash covers
  // the length and the text, so both must be in place first, and the XOR chain comes last because
  // the hash is taken over unchained bytes. Ten bytes of text give a hash over 12 bytes and 16
  // bytes of output.
  void Seal(std::span<const uint8_t>, std::span<const uint8_t> plain, uint8_t* out) override {
    const size_t n = plain.size();
    // memmove, because Build has already put the text at out + 6.
    if (n > 0) std::memmove(out + 6, plain.data(), n);
    Put16(out + 4, uint16_t(n));
    Put32(out, vmessproto::Fnv1a32({out + 4, n + 2}));
    for (size_t i = 4; i < n + 6; i++) out[i] ^= out[i - 4];
  }
  Result<std::span<uint8_t>> Open(std::span<const uint8_t>, std::span<uint8_t> x) override {
    // Undoes the chain from the end, so that x[i - 4] still has its chained value when it is used;
    // going forward would give wrong bytes. Inputs of 4 bytes or fewer skip the loop.
    for (size_t i = x.size(); i-- > 4;) x[i] ^= x[i - 4];
    if (x.size() < 6) return ErrInvalidAuth;
    if (vmessproto::Fnv1a32(x.subspan(4)) != Get32(x.data())) return ErrInvalidAuth;
    if (Get16(x.data() + 4) != x.size() - 6) return ErrInvalidAuth;
    return x.subspan(6);
  }
};

// Keeps one keyed context per direction, so each datagram only sets a new nonce. The key must have
// 16 readable bytes, and ok() has to be checked before use.
class SeedSecurity final : public Security {
 public:
  explicit SeedSecurity(const uint8_t* key) {
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    ok_ = seal_ && open_ && EVP_EncryptInit_ex(seal_, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1 &&
          EVP_DecryptInit_ex(open_, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1;
  }
  ~SeedSecurity() override {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  bool ok() const { return ok_; }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }
  void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out) override {
    int len = 0;
    EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(seal_, out, &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(seal_, out + len, &len);
    // The tag exists only after the final call; it goes right behind the ciphertext, which is as
    // long as the plain text.
    EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size());
  }
  Result<std::span<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<uint8_t> b) override {
    if (b.size() < 16) return ErrInvalidAuth;
    const size_t n = b.size() - 16;
    int len = 0;
    // The tag must be set before the final call, which is the step that verifies it. By then b has
    // already been overwritten, so after an error its contents must not be used.
    if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(open_, b.data(), &len, b.data(), int(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, 16, b.data() + n) != 1 ||
        EVP_DecryptFinal_ex(open_, b.data() + len, &len) != 1)
      return NewError("cipher: message authentication failed");
    return b.first(n);
  }

 private:
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name) {
  std::string n(name);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (auto& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (n == "srtp") return std::make_unique<SrtpHeader>();
  if (n == "utp") return std::make_unique<UtpHeader>();
  if (n == "wechat" || n == "wechat-video") return std::make_unique<WechatVideoHeader>();
  if (n == "dtls") return std::make_unique<DtlsHeader>();
  if (n == "wireguard") return std::make_unique<WireguardHeader>();
  return std::make_unique<NoopHeader>();
}

std::unique_ptr<Security> NewSimpleAuthenticator() { return std::make_unique<SimpleAuthenticator>(); }

Result<std::unique_ptr<Security>> NewSeedSecurity(std::string_view seed) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
  auto s = std::make_unique<SeedSecurity>(digest);
  if (!s->ok()) return NewError("mkcp: cannot set up AES-128-GCM");
  return std::unique_ptr<Security>(std::move(s));
}

Result<SecurityPtr> NewSecurity(const Config& c) {
  if (c.Seed.empty()) return SecurityPtr(NewSimpleAuthenticator());
  auto s = NewSeedSecurity(c.Seed);
  if (!s) return s.error();
  return SecurityPtr(std::move(*s));
}

// Each call advances the header and draws a new nonce, so building the same segment twice gives
// different datagrams when either is in use. A data segment with 100 payload bytes is 118 bytes
// long; with a seed and no header the result is 12 + 118 + 16 = 146 bytes.
void PacketWriter::Build(const Segment& seg, std::vector<uint8_t>& out) {
  const size_t h = header_->Size(), nonce = security_->NonceSize(), size = seg.ByteSize();
  // Sized for the whole datagram plus 3 spare bytes, so one buffer serves without growing.
  out.resize(h + nonce + size + security_->Overhead() + 3);
  header_->Serialize(out.data());
  uint8_t* body = out.data() + h + nonce;
  // The key stays the same for the life of the cipher, and GCM loses its protection if a nonce
  // repeats under one key.
  if (nonce > 0) RAND_bytes(out.data() + h, int(nonce));
  // The segment goes where its sealed form starts; both protections seal in place.
  const size_t at = security_->NonceSize() == 0 ? 6 : 0;
  // The offset of 6 is the checksum protection's own prefix, and a nonce size of 0 is what selects
  // it. Another protection without a nonce would need the same prefix length.
  seg.Serialize(body + at);
  security_->Seal({out.data() + h, nonce}, {body + at, size}, body);
  out.resize(h + nonce + size + security_->Overhead());
}

// buf_ is shared by all calls and must stay unchanged while the write is suspended, so calls on
// one writer must not overlap.
awaitable<Result<void>> PacketWriter::WriteSegment(const Segment& seg) {
  Build(seg, buf_);
  auto w = co_await writer_->Write(buf_);
  if (!w) co_return w.error();
  co_return Ok();
}

// Payloads in out point into d, so its buffer may be reused only once the segments have been
// consumed; the callers recycle it after Input.
void PacketReader::Read(std::span<uint8_t> d, std::vector<Segment>& out) {
  out.clear();
  if (d.size() <= header_) return;
  auto rest = d.subspan(header_);
  std::span<uint8_t> plain = rest;
  if (security_) {
    const size_t nonce = security_->NonceSize();
    if (rest.size() <= nonce + security_->Overhead()) return;
    auto o = security_->Open(rest.first(nonce), rest.subspan(nonce));
    if (!o) return;
    plain = *o;
  }
  std::span<const uint8_t> b = plain;
  while (!b.empty()) {
    std::span<const uint8_t> next;
    auto s = ReadSegment(b, &next);
    // A malformed tail ends the parse, but the segments before it are kept. Each parsed segment
    // takes at least 16 bytes, so the loop ends.
    if (!s) break;
    out.push_back(*s);
    b = next;
  }
}

}  // namespace engine::transport::mkcp
