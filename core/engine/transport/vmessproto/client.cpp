/*
 * Builds the client half of a VMess connection: a sealed request header plus one chunk codec per
 * direction. Client::Open draws a fresh key and IV, serialises the header, wraps it in the AEAD or
 * the legacy form depending on whether alter ids exist, and hands everything to a StreamConn. The
 * writer runs on the request key and IV, the reader on hashes of them. Both codecs advance nonce
 * counters and mask or cipher streams with every chunk, so chunks must be sealed and read strictly
 * in order. The Dial functions differ in command, wrapper and whether the header is sent before
 * they return.
 */
#include "core/engine/transport/vmessproto/client.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/utils/fastrand.h"
#include "core/engine/transport/vmessproto/conn.h"
#include "core/engine/transport/xudp/xudp.h"

namespace engine::transport::vmessproto {

namespace utils = common::utils;

namespace {

// These strings feed key and id derivation, so changing a single byte gives keys the server does
// not share.
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRetrySalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
constexpr std::string_view kAuthLenKey = "auth_len";

// Only x86 builds probe the CPU. Elsewhere the answer is false, so "auto" resolves to
// ChaCha20-Poly1305 there.
bool CpuHasAES() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// The top byte is widened before its shift; as a promoted int, a value of 0x80 or more would not
// fit after moving 24 bits.
uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Cryptographic source for keys, IVs and header nonces. Padding and jitter use the fast generator
// instead.
Result<void> RandomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) return NewError("vmess: random source failed");
  return Ok();
}

// Overwrites just the first two nonce bytes with the big-endian counter; the remaining bytes stay
// as copied from the IV. The counter moves after use, so the first chunk gets 0, and chunk number
// 258 starts with 01 02.
void ChunkNonce(uint8_t* nonce, uint16_t* count) {
  PutBE16(nonce, *count);
  ++*count;
}

// An empty optional is a valid result, not a failure: it means the security type has no AEAD, and
// callers then fall back to CFB or plain framing.
Result<std::optional<Aead>> BodyAead(Security sec, std::span<const uint8_t, 16> key) {
  if (sec == Security::kAES128GCM) {
    auto a = Aead::New(Aead::Kind::kAES128GCM, key);
    if (!a) return a.error();
    return std::optional<Aead>(std::move(*a));
  }
  if (sec == Security::kChacha20Poly1305) {
    // ChaCha20-Poly1305 needs a 32-byte key, so the 16-byte body key cannot be used directly.
    auto k = ChachaKey(key);
    auto a = Aead::New(Aead::Kind::kChacha20Poly1305, k);
    if (!a) return a.error();
    return std::optional<Aead>(std::move(*a));
  }
  return std::optional<Aead>();
}

// The chunk settings both halves derive alike from the request.
struct ChunkSetup {
  bool chunked, masking, padding, authLen;
};
// The flags depend on each other: padding lengths come from the mask stream, which exists only
// when masking is on, and masking needs chunks. Setting padding without masking would leave Seal
// and ReadChunk drawing from an empty shake_.
ChunkSetup SetupOf(const RequestKeys& r) {
  ChunkSetup s{};
  s.chunked = (r.option & kOptChunkStream) != 0;
  s.masking = s.chunked && (r.option & kOptChunkMasking) != 0;
  // A "none" stream frames lengths alone; padding applies to its datagrams only.
  s.padding = s.masking && (r.option & kOptGlobalPadding) != 0 &&
              !(r.security == Security::kNone && r.command != Command::kUDP);
  // A sealed length needs a body AEAD too, because the length field is sent with the payload tag
  // subtracted.
  s.authLen = s.chunked && (r.option & kOptAuthenticatedLength) != 0 &&
              (r.security == Security::kAES128GCM || r.security == Security::kChacha20Poly1305);
  return s;
}

}  // namespace

// Names match exactly, including case. "auto" is settled here, so the rest of the code sees a
// concrete cipher.
Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto") return CpuHasAES() ? Security::kAES128GCM : Security::kChacha20Poly1305;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  if (name == "aes-128-cfb") return Security::kAES128CFB;
  if (name == "aes-128-gcm") return Security::kAES128GCM;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  return Errorf("vmess: unsupported security type: %s", name);
}

std::array<uint8_t, 16> CmdKey(const utils::UUID& id) { return MD5(id.bytes, Bytes(kCmdKeySalt)); }

// Forms a chain in which each id is hashed from the one before, so the order is fixed and a longer
// list begins with the shorter one. A count of 0 gives an empty list, which makes Open choose the
// AEAD header.
std::vector<utils::UUID> AlterIDs(const utils::UUID& id, int count) {
  std::vector<utils::UUID> out;
  utils::UUID prev = id;
  for (int i = 0; i < count; ++i) {
    // MD5 over the previous id and the salt, extended by a second salt until it differs.
    std::vector<uint8_t> material(prev.bytes.begin(), prev.bytes.end());
    material.insert(material.end(), kAlterSalt.begin(), kAlterSalt.end());
    utils::UUID next;
    for (;;) {
      next.bytes = MD5(material);
      if (next != prev) break;
      material.insert(material.end(), kAlterRetrySalt.begin(), kAlterRetrySalt.end());
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

// Applied to the key and the IV alike. The AEAD form keeps the first 16 bytes of SHA-256, the
// legacy form uses MD5; the choice must match the header form sent.
std::array<uint8_t, 16> ResponseKey(std::span<const uint8_t, 16> requestKey, bool aead) {
  if (!aead) return MD5(requestKey);
  auto d = SHA256(requestKey);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), d.data(), 16);
  return out;
}

// ---- chunks ----

Result<ChunkWriter> ChunkWriter::New(const RequestKeys& r, std::span<const uint8_t, 16> key,
                                     std::span<const uint8_t, 16> iv) {
  ChunkWriter w;
  auto s = SetupOf(r);
  w.chunked_ = s.chunked;
  w.masking_ = s.masking;
  w.padding_ = s.padding;
  w.sec_ = r.security;
  if (w.masking_) w.shake_.emplace(iv);
  std::memcpy(w.nonce_, iv.data(), kNonceSize);
  std::memcpy(w.lnonce_, iv.data(), kNonceSize);
  if (w.chunked_) {
    auto a = BodyAead(r.security, key);
    if (!a) return a.error();
    w.aead_ = std::move(*a);
    if (s.authLen) {
      // The length cipher has its own derived key and its own counter, so it can start from the
      // same IV bytes as the payload cipher.
      auto lk = KDF16(key, {Bytes(kAuthLenKey)});
      auto la = BodyAead(r.security, lk);
      if (!la) return la.error();
      w.lenAead_ = std::move(*la);
    }
  }
  if (r.security == Security::kAES128CFB) {
    auto c = CfbStream::New(key, iv, true);
    if (!c) return c.error();
    w.cfb_ = std::move(*c);
  }
  return w;
}

// Bytes the caller must leave free before the payload: the length, sealed or bare, plus 4 for the
// checksum in CFB mode. Seal finds the payload at this offset.
size_t ChunkWriter::Front() const {
  if (!chunked_) return 0;
  return (lenAead_ ? 2 + kTagSize : 2) + (sec_ == Security::kAES128CFB ? 4 : 0);
}

// Room for the tag and the padding, which is at most 63 bytes.
size_t ChunkWriter::Back() const { return chunked_ ? kTagSize + 64 : 0; }

// Works in place: the caller puts n bytes at buf + Front() and keeps Back() bytes free after them.
// The return value is the full wire length from buf. With chunking on, n = 0 produces the end
// chunk that ReadChunk reports as EOF. Payload, tag or checksum, and padding together must fit the
// 16-bit length.
Result<size_t> ChunkWriter::Seal(uint8_t* buf, size_t n) {
  if (!chunked_) {
    if (cfb_) cfb_->XorInPlace(buf, n);
    return n;
  }
  // The padding length is drawn before the length mask, and ReadChunk draws in the same order.
  // Swapping them would put the two mask streams out of step.
  size_t pad = padding_ ? shake_->Next() % 64 : 0;
  size_t sizeBytes = lenAead_ ? 2 + kTagSize : 2;
  uint8_t* payload = buf + Front();
  size_t enc = n;
  if (aead_) {
    ChunkNonce(nonce_, &count_);
    if (auto r = aead_->Seal(nonce_, payload, n); !r) return r.error();
    enc += kTagSize;
  } else if (cfb_) {
    // The checksum sits between length and payload, in the 4 extra bytes Front() reserves.
    PutBE32(buf + sizeBytes, Fnv1a32({payload, n}));
    enc += 4;
  }
  size_t field = enc + pad;
  if (lenAead_) {
    // The sealed length leaves out the payload tag, which the reader adds back. With n = 100 and
    // pad = 10, field is 110 + kTagSize and 110 is written.
    PutBE16(buf, uint16_t(field - kTagSize));
    ChunkNonce(lnonce_, &lcount_);
    if (auto r = lenAead_->Seal(lnonce_, buf, 2); !r) return r.error();
  } else {
    uint16_t v = uint16_t(field);
    if (masking_) v ^= shake_->Next();
    PutBE16(buf, v);
  }
  uint8_t* tail = buf + sizeBytes + enc;
  // Padding follows the tag and is outside the AEAD. The last copy is cut short: pad = 13 writes 8
  // bytes, then 5.
  for (size_t i = 0; i < pad; i += 8) {
    uint64_t r = utils::FastRandUint64();
    std::memcpy(tail + i, &r, std::min<size_t>(8, pad - i));
  }
  size_t total = sizeBytes + field;
  // CFB covers length, checksum and payload as one continuous stream, so it runs last, once all of
  // them are in place.
  if (cfb_) cfb_->XorInPlace(buf, total);
  return total;
}

// Mirrors ChunkWriter::New, except that CFB is set to decrypt. For a reply, the key and IV passed
// in are the hashed response values.
Result<ChunkReader> ChunkReader::New(const RequestKeys& r, std::span<const uint8_t, 16> key,
                                     std::span<const uint8_t, 16> iv) {
  ChunkReader c;
  auto s = SetupOf(r);
  c.chunked_ = s.chunked;
  c.masking_ = s.masking;
  c.padding_ = s.padding;
  c.sec_ = r.security;
  if (c.masking_) c.shake_.emplace(iv);
  std::memcpy(c.nonce_, iv.data(), kNonceSize);
  std::memcpy(c.lnonce_, iv.data(), kNonceSize);
  if (c.chunked_) {
    auto a = BodyAead(r.security, key);
    if (!a) return a.error();
    c.aead_ = std::move(*a);
    if (s.authLen) {
      auto lk = KDF16(key, {Bytes(kAuthLenKey)});
      auto la = BodyAead(r.security, lk);
      if (!la) return la.error();
      c.lenAead_ = std::move(*la);
    }
  }
  if (r.security == Security::kAES128CFB) {
    auto cs = CfbStream::New(key, iv, false);
    if (!cs) return cs.error();
    c.cfb_ = std::move(*cs);
  }
  return c;
}

// Returns a view into buf, valid only while the caller leaves buf alone. buf must hold the whole
// chunk body, including tag or checksum and padding, not just the plaintext. Once a length has
// been consumed, a failed call cannot be retried, since stream position and counters have already
// moved.
awaitable<Result<std::span<uint8_t>>> ChunkReader::ReadChunk(Conn& c, std::span<uint8_t> buf) {
  if (!chunked_) {
    auto n = co_await c.Read(buf);
    if (!n) co_return n.error();
    if (cfb_) cfb_->XorInPlace(buf.data(), *n);
    co_return buf.first(*n);
  }
  size_t pad = padding_ ? shake_->Next() % 64 : 0;
  uint8_t sb[2 + kTagSize];
  size_t sizeBytes = lenAead_ ? 2 + kTagSize : 2;
  if (auto r = co_await ReadFull(c, std::span(sb, sizeBytes)); !r) co_return r.error();
  // The length has to be decrypted before the body is read, since both belong to the same running
  // CFB stream.
  if (cfb_) cfb_->XorInPlace(sb, sizeBytes);
  size_t size;
  if (lenAead_) {
    ChunkNonce(lnonce_, &lcount_);
    if (auto r = lenAead_->Open(lnonce_, sb, sizeBytes); !r) co_return r.error();
    size = size_t(BE16(sb)) + kTagSize;
  } else {
    uint16_t v = BE16(sb);
    if (masking_) v ^= shake_->Next();
    size = v;
  }
  size_t overhead = aead_ ? kTagSize : cfb_ ? 4 : 0;
  // Keeps the subtractions below from wrapping around: size - pad, and data - 4 in CFB mode.
  if (size < overhead + pad) co_return ErrAuth;
  if (size > buf.size()) co_return ErrShortBuffer;
  // Reached with zero only when there is no tag, checksum or padding, as in a "none" stream, where
  // a bare zero length is the end mark.
  if (size == 0) co_return ErrEOF;
  if (auto r = co_await ReadFull(c, buf.first(size)); !r) {
    // An EOF after the length means the chunk was cut off, so it must not look like a normal end
    // of stream.
    if (Is(r.error(), ErrEOF)) co_return ErrUnexpectedEOF;
    co_return r.error();
  }
  if (cfb_) cfb_->XorInPlace(buf.data(), size);
  size_t data = size - pad;
  std::span<uint8_t> payload;
  if (aead_) {
    ChunkNonce(nonce_, &count_);
    auto n = aead_->Open(nonce_, buf.data(), data);
    if (!n) co_return n.error();
    payload = buf.first(*n);
  } else if (cfb_) {
    // The checksum covers the payload alone; padding was already taken off in data.
    if (BE32(buf.data()) != Fnv1a32(buf.subspan(4, data - 4))) co_return ErrAuth;
    payload = buf.subspan(4, data - 4);
  } else {
    payload = buf.first(data);
  }
  // The end chunk is checked like any other, so a forged end is refused too.
  if (payload.empty()) co_return ErrEOF;
  co_return payload;
}

// ---- the client ----

Result<std::shared_ptr<Client>> Client::New(std::string_view user, std::string_view security, int alterId,
                                            ClientOptions opts) {
  if (user.empty()) return NewError("vmess: user id is empty");
  // Zero is allowed and selects the AEAD header; a positive count selects the legacy one.
  if (alterId < 0 || alterId > 65535) return Errorf("vmess: alter id out of range: %d", alterId);
  auto sec = ParseSecurity(security);
  if (!sec) return sec.error();
  auto c = std::shared_ptr<Client>(new Client());
  c->user_ = utils::UUIDMap(user);
  c->cmdKey_ = CmdKey(c->user_);
  c->alter_ = AlterIDs(c->user_, alterId);
  c->security_ = *sec;
  c->opts_ = std::move(opts);
  // The clock can be replaced through the options; Open calls it without checking, so it must be
  // set here.
  if (!c->opts_.Now) c->opts_.Now = [] { return std::chrono::system_clock::now(); };
  return c;
}

namespace {

// The address in the request header: port, then type (1 IPv4, 2 name, 3 IPv6) and address.
Result<void> PutVmessAddress(std::vector<uint8_t>& b, const NetAddr& dest) {
  b.push_back(uint8_t(dest.Port() >> 8));
  b.push_back(uint8_t(dest.Port()));
  if (dest.IsIP()) {
    IP ip = dest.IPValue().Unmap();
    b.push_back(ip.Is4() ? 1 : 3);
    auto bytes = ip.Bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
    return Ok();
  }
  const auto& host = dest.HostName();
  // The length travels in one byte, hence the 255 limit.
  if (host.empty() || host.size() > 255) return Errorf("vmess: invalid destination host: %q", host);
  b.push_back(2);
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  return Ok();
}

}  // namespace

Result<std::shared_ptr<StreamConn>> Client::Open(ConnPtr carrier, Command cmd, const NetAddr& dest) const {
  RequestKeys keys;
  keys.command = cmd;
  // One draw split three ways: 16 bytes of IV, 16 of key and 1 response authentication byte.
  uint8_t rnd[33];
  if (auto r = RandomBytes(rnd, sizeof(rnd)); !r) return r.error();
  std::memcpy(keys.iv.data(), rnd, 16);
  std::memcpy(keys.key.data(), rnd + 16, 16);
  keys.responseAuth = rnd[32];
  keys.security = security_;
  uint8_t option = kOptChunkStream;
  Security wire = security_;
  if (security_ == Security::kAES128GCM || security_ == Security::kChacha20Poly1305 || security_ == Security::kNone)
    option |= kOptChunkMasking;
  // Global padding is dropped for ciphers without masking, such as AES-128-CFB, as its lengths
  // come from the mask stream.
  if (opts_.GlobalPadding && (option & kOptChunkMasking)) option |= kOptGlobalPadding;
  if (opts_.AuthenticatedLength && (security_ == Security::kAES128GCM || security_ == Security::kChacha20Poly1305))
    option |= kOptAuthenticatedLength;
  if (security_ == Security::kZero) {
    // "zero" is "none" without chunks: the body is the payload itself.
    wire = Security::kNone;
    // Clearing every flag makes Front() and Back() zero and lets Seal pass data through unchanged.
    option = 0;
  }
  keys.option = option;
  keys.security = wire;

  std::vector<uint8_t> h;
  // Large enough to avoid growth: a 255-byte host name with 15 padding bytes and the checksum
  // gives 316 bytes.
  h.reserve(512);
  h.push_back(1);
  h.insert(h.end(), keys.iv.begin(), keys.iv.end());
  h.insert(h.end(), keys.key.begin(), keys.key.end());
  h.push_back(keys.responseAuth);
  h.push_back(option);
  size_t padLen = utils::FastRandN(16);
  // Padding length in the high four bits, security in the low four: a length of 5 with security
  // value 3 gives 0x53.
  h.push_back(uint8_t((padLen << 4) | uint8_t(wire)));
  h.push_back(0);
  h.push_back(uint8_t(cmd));
  // A mux header carries no address; dest is still passed on to the StreamConn.
  if (cmd != Command::kMux) {
    if (auto r = PutVmessAddress(h, dest); !r) return r.error();
  }
  for (size_t i = 0; i < padLen; ++i) h.push_back(uint8_t(utils::FastRandUint64()));
  uint8_t fnv[4];
  // Hashes everything before it, padding included, so it must be computed after the last field is
  // appended.
  PutBE32(fnv, Fnv1a32(h));
  h.insert(h.end(), fnv, fnv + 4);

  bool aead = alter_.empty();
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(opts_.Now().time_since_epoch()).count();
  std::vector<uint8_t> wireHeader;
  if (aead) {
    // Authentication id: time, 4 random bytes and their CRC-32, under AES-128 of a derived key.
    std::array<uint8_t, 16> authID{};
    PutBE64(authID.data(), uint64_t(nowSec));
    if (auto r = RandomBytes(authID.data() + 8, 4); !r) return r.error();
    PutBE32(authID.data() + 12, Crc32({authID.data(), 12}));
    auto idKey = KDF16(cmdKey_, {Bytes(kAuthIDKey)});
    if (auto r = AES128Block(idKey, authID, true); !r) return r.error();
    // Sent in clear. Together with the authentication id it enters each derivation below, giving
    // every request its own header keys and nonces.
    uint8_t nonce[8];
    if (auto r = RandomBytes(nonce, 8); !r) return r.error();
    std::span<const uint8_t> aid(authID), cn(nonce, 8);

    // Authentication id, sealed length, nonce, sealed header. A 60-byte header takes 86 bytes plus
    // two tags.
    wireHeader.resize(16 + 2 + kTagSize + 8 + h.size() + kTagSize);
    uint8_t* p = wireHeader.data();
    std::memcpy(p, authID.data(), 16);
    PutBE16(p + 16, uint16_t(h.size()));
    auto lk = KDF16(cmdKey_, {Bytes(kHeaderLenKey), aid, cn});
    auto ln = KDF(cmdKey_, {Bytes(kHeaderLenIV), aid, cn});
    auto la = Aead::New(Aead::Kind::kAES128GCM, lk);
    if (!la) return la.error();
    // The authentication id is associated data for both seals, so neither part opens under a
    // different id.
    if (auto r = la->Seal(ln.data(), p + 16, 2, aid); !r) return r.error();
    std::memcpy(p + 16 + 2 + kTagSize, nonce, 8);
    uint8_t* body = p + 16 + 2 + kTagSize + 8;
    std::memcpy(body, h.data(), h.size());
    auto hk = KDF16(cmdKey_, {Bytes(kHeaderKey), aid, cn});
    auto hn = KDF(cmdKey_, {Bytes(kHeaderIV), aid, cn});
    auto ha = Aead::New(Aead::Kind::kAES128GCM, hk);
    if (!ha) return ha.error();
    if (auto r = ha->Seal(hn.data(), body, h.size(), aid); !r) return r.error();
  } else {
    // Legacy: HMAC-MD5 of a time within 30 s of now under a random alter id, then the header
    // under AES-128-CFB keyed by the user's command key.
    int64_t ts = nowSec + int64_t(utils::FastRandN(61)) - 30;
    uint8_t tb[8];
    PutBE64(tb, uint64_t(ts));
    // The list is not empty in this branch. The alter id keys only the HMAC; the header cipher
    // uses the command key.
    const auto& id = alter_[utils::FastRandN(alter_.size())];
    auto auth = HmacMD5(id.bytes, {tb, 8});
    uint8_t tb4[32];
    // The IV is the MD5 of the 8-byte time repeated four times, so it follows entirely from the
    // chosen time.
    for (int i = 0; i < 4; ++i) std::memcpy(tb4 + 8 * i, tb, 8);
    auto iv = MD5({tb4, 32});
    auto cfb = CfbStream::New(cmdKey_, iv, true);
    if (!cfb) return cfb.error();
    wireHeader.resize(16 + h.size());
    std::memcpy(wireHeader.data(), auth.data(), 16);
    std::memcpy(wireHeader.data() + 16, h.data(), h.size());
    cfb->XorInPlace(wireHeader.data() + 16, h.size());
  }

  auto respKey = ResponseKey(keys.key, aead);
  auto respIV = ResponseKey(keys.iv, aead);
  auto w = ChunkWriter::New(keys, keys.key, keys.iv);
  if (!w) return w.error();
  auto rd = ChunkReader::New(keys, respKey, respIV);
  if (!rd) return rd.error();
  return std::make_shared<StreamConn>(std::move(carrier), std::move(wireHeader), keys, aead, respKey, respIV,
                                      std::move(*w), std::move(*rd), dest);
}

// Takes over the carrier even when it fails. The connection is returned only after the header has
// been sent.
awaitable<Result<ConnPtr>> Client::DialConn(ConnPtr carrier, NetAddr dest) const {
  auto c = Open(std::move(carrier), Command::kTCP, dest);
  if (!c) co_return c.error();
  if (auto r = co_await (*c)->SendHeader(); !r) co_return r.error();
  co_return ConnPtr(*c);
}

// Does no I/O, so it need not be a coroutine: the header stays unsent in the returned connection.
Result<ConnPtr> Client::DialEarlyConn(ConnPtr carrier, NetAddr dest) const {
  auto c = Open(std::move(carrier), Command::kTCP, dest);
  if (!c) return c.error();
  return ConnPtr(*c);
}

awaitable<Result<PacketConnPtr>> Client::DialPacketConn(ConnPtr carrier, NetAddr dest) const {
  auto c = Open(std::move(carrier), Command::kUDP, dest);
  if (!c) co_return c.error();
  if (auto r = co_await (*c)->SendHeader(); !r) co_return r.error();
  co_return NewStreamPacketConn(*c, dest);
}

Result<PacketConnPtr> Client::DialEarlyPacketConn(ConnPtr carrier, NetAddr dest) const {
  auto c = Open(std::move(carrier), Command::kUDP, dest);
  if (!c) return c.error();
  return NewStreamPacketConn(*c, dest);
}

// Opens a mux request, whose header names no destination, so dest and gid go to the xudp layer
// instead.
awaitable<Result<PacketConnPtr>> Client::DialXUDPPacketConn(ConnPtr carrier, NetAddr dest, GlobalID gid) const {
  auto c = Open(std::move(carrier), Command::kMux, dest);
  if (!c) co_return c.error();
  if (auto r = co_await (*c)->SendHeader(); !r) co_return r.error();
  co_return xudp::NewPacketConn(*c, dest, gid);
}

Result<PacketConnPtr> Client::DialEarlyXUDPPacketConn(ConnPtr carrier, NetAddr dest, GlobalID gid) const {
  auto c = Open(std::move(carrier), Command::kMux, dest);
  if (!c) return c.error();
  return xudp::NewPacketConn(*c, dest, gid);
}

}  // namespace engine::transport::vmessproto
