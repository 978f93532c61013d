/*
 * Reads the server name out of the QUIC handshake that opens a UDP session while forwarding its
 * datagrams untouched. Send feeds each datagram to readQUICData, which walks its packets, decrypts
 * the Initial ones, stores their CRYPTO frames by stream offset and then tries to parse the
 * gapless prefix as a ClientHello. A name, an error, Close or the timeout in DoSniff ends sniffing
 * through close(), which drops the stream buffer and wakes DoSniff. Parsing and waiting can
 * overlap, so the sniffing state is guarded by lock_, and done_ is notified only on the loop.
 */
#include "core/engine/component/sniffer/quic.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/crypto/hpke/hpke.h"

namespace engine::component::sniffer {

const Error errNotQUIC = NewError("not QUIC");
const Error errNotQUICInitial = NewError("not QUIC initial packet");
// readQUICPacket compares against this value: a packet that fails with it is skipped, while other
// errors end sniffing.
const Error errQUICDecrypt = NewError("QUIC decryption failed");

namespace {

constexpr auto kDoSniffWait = std::chrono::seconds(3);
constexpr size_t kClientHelloHeader = 4;  // handshake type and 24-bit length

// The packet type numbers differ by version: Initial is 0 and Retry 3 in the first two entries,
// but 1 and 0 in the last. structure_ keeps a pointer into this table, so the entries need static
// lifetime.
const quicStructure kVersions[] = {
    {0xff00001d, 0, 3,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8,
      0x99},
     "quic"},
    {0x00000001, 0, 3,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f,
      0x0a},
     "quic"},
    {0x6b3343cf, 1, 0,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e,
      0xd9},
     "quicv2"},
};

constexpr uint64_t kFramePadding = 0x00, kFramePing = 0x01, kFrameAck = 0x02, kFrameAckECN = 0x03,
                   kFrameCrypto = 0x06, kFrameConnectionClose = 0x1c;

}  // namespace

std::span<const quicStructure> QUICVersions() { return kVersions; }

// Builds the HkdfLabel structure as info: 16-bit output length, length-prefixed label, empty
// context. For "quic hp" and length 16 that is 00 10 0d, the 13 bytes of "tls13 quic hp", then 00.
// The label length takes one byte, so labels must stay short.
std::vector<uint8_t> hkdfExpandLabel(std::span<const uint8_t> secret, std::string_view label, size_t length) {
  std::vector<uint8_t> info;
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  auto out = common::crypto::hpke::HKDFExpand(secret, info, length);
  if (out.size() != length) std::abort();  // quic: HKDF-Expand-Label invocation failed unexpectedly
  return out;
}

// Two stages: the version's salt and the connection id give the initial secret, which gives the
// client secret, from which hp, key and iv are expanded. Only the client direction is derived, so
// packets sealed by the server do not open with these keys.
quicLabels expandLabels(std::span<const uint8_t> destConnID, const quicStructure& s) {
  auto initial = common::crypto::hpke::HKDFExtract(s.initialSalt, destConnID);
  auto client = hkdfExpandLabel(initial, "client in", 32);
  const std::string prefix(s.labelPrefix);
  quicLabels l;
  auto hp = hkdfExpandLabel(client, prefix + " hp", 16);
  auto key = hkdfExpandLabel(client, prefix + " key", 16);
  auto iv = hkdfExpandLabel(client, prefix + " iv", 12);
  std::copy(hp.begin(), hp.end(), l.hp.begin());
  std::copy(key.begin(), key.end(), l.key.begin());
  std::copy(iv.begin(), iv.end(), l.iv.begin());
  // The intermediate secrets are wiped before their vectors release the memory.
  OPENSSL_cleanse(initial.data(), initial.size());
  OPENSSL_cleanse(client.data(), client.size());
  return l;
}

quicInitialKey::quicInitialKey(std::span<const uint8_t> dcid, const quicStructure& s)
    : destConnID(dcid.begin(), dcid.end()),
      labels(expandLabels(dcid, s)),
      hp_(EVP_CIPHER_CTX_new()),
      aead_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(hp_.get(), EVP_aes_128_ecb(), nullptr, labels.hp.data(), nullptr);
  // With padding off, 16 bytes in give exactly 16 bytes out and nothing stays buffered, so Mask
  // can reuse the context for each packet.
  EVP_CIPHER_CTX_set_padding(hp_.get(), 0);
  // Only the key is set here; Open supplies the nonce per packet, which avoids repeating the key
  // schedule.
  EVP_DecryptInit_ex(aead_.get(), EVP_aes_128_gcm(), nullptr, labels.key.data(), nullptr);
}

// Although const, Mask and Open change the state of the shared cipher contexts, so callers must
// serialize them; decryptInitial does so by holding lock_ exclusively.
void quicInitialKey::Mask(std::span<const uint8_t, 16> sample, uint8_t out[16]) const {
  int len = 0;
  EVP_EncryptUpdate(hp_.get(), out, &len, sample.data(), 16);
}

bool quicInitialKey::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> ciphertext, uint8_t* out) const {
  constexpr size_t kTag = 16;
  if (ciphertext.size() < kTag) return false;
  const size_t n = ciphertext.size() - kTag;
  EVP_CIPHER_CTX* c = aead_.get();
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer makes GCM treat the input as associated data: authenticated, not
  // decrypted.
  if (EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(n)) != 1) return false;
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<uint8_t*>(ciphertext.data() + n));
  // Plaintext has been written to out before the tag is checked here, so on false the contents of
  // out must be ignored.
  return EVP_DecryptFinal_ex(c, out + len, &len) == 1;
}

// Picks the number closest to largest + 1 whose low bits equal truncated. With 8 bits, largest 254
// and truncated 1, the candidate 1 lies more than half a window below 255, so the result is 257.
// With largest 256 and truncated 254, the candidate 510 is too far above 257, so it becomes 254. A
// largest of -1 means nothing was received yet and leaves truncated as it is.
int64_t decodePacketNumber(int64_t largest, uint64_t truncated, unsigned bits) {
  const int64_t expected = largest + 1;
  const int64_t win = int64_t(1) << bits;
  const int64_t hwin = win / 2;
  const int64_t mask = win - 1;
  const int64_t candidate = (expected & ~mask) | static_cast<int64_t>(truncated);
  if (candidate <= expected - hwin && candidate < (int64_t(1) << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// The top two bits of the first byte select 1, 2, 4 or 8 bytes and the rest is big-endian. For
// example 7b bd has prefix 01, so two bytes: 0x3b << 8 | 0xbd = 15293. On a cut-off value *pos
// stays where it was.
std::optional<uint64_t> readVarint(std::span<const uint8_t> data, size_t* pos) {
  if (*pos >= data.size()) return std::nullopt;
  const size_t len = size_t(1) << (data[*pos] >> 6);
  if (data.size() - *pos < len) return std::nullopt;
  uint64_t v = data[*pos] & 0x3f;
  for (size_t i = 1; i < len; i++) v = v << 8 | data[*pos + i];
  *pos += len;
  return v;
}

Result<openedPacket> decryptQUICInitialPacket(std::span<const uint8_t> packet, size_t pnOffset, size_t packetEnd,
                                              int64_t largestPacketNumber, std::span<uint8_t> work,
                                              const quicInitialKey& key) {
  // The sample starts 4 bytes after pnOffset, as if the packet number had its maximum length, and
  // is 16 bytes long, hence 20. This check must come before Mask reads it.
  if (packetEnd < pnOffset + 20 || packetEnd > packet.size()) return errNotQUIC;
  uint8_t mask[16];
  key.Mask(std::span<const uint8_t, 16>(packet.data() + pnOffset + 4, 16), mask);
  // The packet number length sits in the two low bits of the first byte, which are themselves
  // masked, so it is known only after the mask is computed.
  const size_t pnLen = ((packet[0] ^ mask[0]) & 3) + 1;
  const size_t hdrLen = pnOffset + pnLen;
  if (packetEnd < hdrLen) return errNotQUIC;
  const size_t ctLen = packetEnd - hdrLen;
  // A packet whose header and plaintext do not fit the working buffer is treated like one
  // that does not open: it is skipped and sniffing goes on.
  if (ctLen < 16 || hdrLen + ctLen - 16 > work.size()) return errQUICDecrypt;
  // The header is unmasked in the copy and packet stays unchanged, so decryptInitial can try
  // another key on the same bytes.
  std::memcpy(work.data(), packet.data(), hdrLen);
  // A long header has only its low four bits protected; the type bits above were readable before
  // decryption.
  work[0] ^= mask[0] & 0x0f;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; i++) {
    work[pnOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | work[pnOffset + i];
  }
  const int64_t pn = decodePacketNumber(largestPacketNumber, truncated, static_cast<unsigned>(pnLen * 8));
  std::array<uint8_t, 12> nonce = key.labels.iv;
  // The packet number is XORed big-endian into the last 8 bytes of the iv. Packet number 2
  // therefore changes only nonce[11].
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(static_cast<uint64_t>(pn) >> (56 - 8 * i));
  // The associated data must be the unmasked header, so this has to follow the unmasking above, or
  // the tag would not match.
  if (!key.Open(nonce, work.first(hdrLen), packet.subspan(hdrLen, ctLen), work.data() + hdrLen)) {
    return errQUICDecrypt;
  }
  return openedPacket{work.subspan(hdrLen, ctLen - 16), pn};
}

void bitmap::setRange(size_t start, size_t end) {
  if (end < start) std::abort();  // invalid bitmap range
  if (start == end) return;
  // The word count is rounded up to a power of two, so in-order data does not resize the vector at
  // each word. An end of 130 needs 3 words and gets 4.
  const size_t need = (end - 1) / 64 + 1;
  if (words_.size() < need) {
    size_t n = 1;
    while (n < need) n <<= 1;
    words_.resize(n, 0);
  }
  for (size_t i = start; i < end;) {
    const size_t w = i / 64, bit = i % 64;
    const size_t span = std::min<size_t>(64 - bit, end - i);
    // Shifting a 64-bit value by 64 is undefined, so a full word gets its own case. Range 60 to 70
    // sets the top 4 bits of word 0, then the low 6 bits of word 1.
    const uint64_t m = span == 64 ? ~uint64_t(0) : ((uint64_t(1) << span) - 1) << bit;
    words_[w] |= m;
    i += span;
  }
}

size_t bitmap::firstUnset(size_t start, size_t end) const {
  if (end < start) std::abort();  // invalid bitmap range
  for (size_t i = start; i < end;) {
    const size_t w = i / 64, bit = i % 64;
    // Words that were never allocated hold no marks, so the offset itself is the first gap.
    if (w >= words_.size()) return i;
    // The shift fills the top with zeros, so a word whose remaining bits are all set gives 0 and
    // the search moves to the next word.
    const uint64_t free = ~words_[w] >> bit;
    if (free != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(free));
      return std::min(at, end);
    }
    i += 64 - bit;
  }
  return end;
}

quicPacketSender::quicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace)
    : replaceDomain_(std::move(replace)), sender_(std::move(sender)) {}

// closeLocked already hands the buffer back when sniffing ends; this covers a session destroyed
// while still sniffing.
quicPacketSender::~quicPacketSender() {
  if (buffer_.data()) common::pool::Put(std::move(buffer_));
}

void quicPacketSender::AddMapping(const constant::Metadata& original, const constant::Metadata& dialed) {
  sender_->AddMapping(original, dialed);
}

void quicPacketSender::Close() {
  sender_->Close();
  close();
}

awaitable<void> quicPacketSender::Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) {
  return sender_->Process(std::move(conn), std::move(wb));
}

IP quicPacketSender::RestoreReadFrom(const IP& ip) const { return sender_->RestoreReadFrom(ip); }

// A parse error only ends sniffing; the datagram is still forwarded. Once closed, datagrams skip
// the parser.
awaitable<void> quicPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (!Closed()) {
    if (!readQUICData(packet->Data())) close();
  }
  return sender_->Send(std::move(packet));
}

awaitable<Result<void>> quicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  // Keeps the object alive while the coroutine is suspended.
  auto self = shared_from_this();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDoSniffWait);
  bool timed_out = false;
  while (!Closed()) {
    auto r = co_await done_.Wait(ctx);
    // A failed wait counts as a timeout only if sniffing is still open, so a result that arrives
    // together with the deadline is still applied.
    if (!r && !Closed()) {
      timed_out = true;
      break;
    }
  }
  cancel();
  if (timed_out) {
    // Ends parsing for later datagrams too and returns the buffer; the metadata keeps its
    // destination.
    close();
  } else {
    std::shared_lock lk(lock_);
    // The callback runs with lock_ held shared, so it must not call back into methods of this
    // object that take the lock.
    if (!result_.empty() && replaceDomain_) replaceDomain_(*metadata, result_);
  }
  co_return co_await sender_->DoSniff(std::move(metadata));
}

bool quicPacketSender::Closed() const {
  std::shared_lock lk(lock_);
  return closed_;
}

std::string quicPacketSender::Sniffed() const {
  std::shared_lock lk(lock_);
  return result_;
}

// The caller must hold lock_ exclusively. result_ is kept on purpose, since DoSniff and Sniffed
// read it after closing.
void quicPacketSender::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (buffer_.data()) common::pool::Put(std::move(buffer_));
  buffer_ = {};
  receivedCryptoData_.clear();
  contiguousCryptoEnd_ = 0;
}

void quicPacketSender::close() {
  bool was_closed;
  {
    std::unique_lock lk(lock_);
    was_closed = closed_;
    closeLocked();
  }
  // Only the call that actually closed sends the wake-up, and it does so after releasing the lock.
  // The weak pointer lets the session die before the dispatched function runs.
  if (was_closed) return;
  // The waiters live on the loop; wake them there.
  Dispatch([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->done_.NotifyAll();
  });
}

// A datagram may carry several coalesced packets, so each returned size moves to the next one.
// Assembly is tried once, after all of them were added.
Result<void> quicPacketSender::readQUICData(std::span<const uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    auto n = readQUICPacket(data.subspan(off), off == 0);
    if (!n) return n.error();
    // A zero size would loop forever and an oversized one would run past the datagram.
    if (*n == 0 || *n > data.size() - off) return errNotQUIC;
    off += *n;
  }
  auto host = tryAssemble();
  if (!host) return host.error();
  if (!host->empty()) {
    bool was_closed;
    {
      std::unique_lock lk(lock_);
      was_closed = closed_;
      // The name is stored before close() wakes the waiter, so DoSniff finds it there.
      if (!closed_) result_ = *host;
    }
    if (!was_closed) close();
  }
  return Ok();
}

// The first known version is kept for the session; later calls return it without comparing
// version.
const quicStructure* quicPacketSender::getQUICStructure(uint32_t version) {
  std::unique_lock lk(lock_);
  if (structure_) return structure_;
  for (const auto& s : kVersions) {
    if (s.ver == version) {
      structure_ = &s;
      return structure_;
    }
  }
  return nullptr;
}

Result<size_t> quicPacketSender::readQUICPacket(std::span<const uint8_t> packet, bool first) {
  if (packet.empty()) return errNotQUIC;
  const uint8_t b0 = packet[0];
  if ((b0 & 0x80) == 0) {
    // A short-header packet has no length field, so behind another packet it takes the rest of the
    // datagram. At the front it means the session is past its Initial packets.
    if (!first) return packet.size();
    return errNotQUICInitial;
  }
  if ((b0 & 0x40) == 0) return errNotQUICInitial;
  if (packet.size() < 5) return errNotQUIC;
  const uint32_t version = uint32_t(packet[1]) << 24 | uint32_t(packet[2]) << 16 | uint32_t(packet[3]) << 8 | packet[4];
  const quicStructure* s = getQUICStructure(version);
  if (!s) return errNotQUIC;

  size_t pos = 5;
  if (pos >= packet.size()) return errNotQUIC;
  const size_t dcidLen = packet[pos++];
  if (dcidLen == 0 || packet.size() - pos < dcidLen) return errNotQUIC;
  const auto dcid = packet.subspan(pos, dcidLen);
  pos += dcidLen;
  if (pos >= packet.size()) return errNotQUIC;
  const size_t scidLen = packet[pos++];
  if (packet.size() - pos < scidLen) return errNotQUIC;
  pos += scidLen;

  const uint8_t type = (b0 >> 4) & 3;
  // Retry has no length field either, so it uses up the datagram.
  if (type == s->typeRetry) return packet.size();
  if (type == s->typeInitial) {
    auto token = readVarint(packet, &pos);
    // Comparing with the remaining size instead of adding to pos avoids overflow, as a token
    // length can reach 2^62 - 1.
    if (!token || packet.size() - pos < *token) return errNotQUIC;
    pos += *token;
  }
  auto length = readVarint(packet, &pos);
  if (!length || *length > packet.size() - pos) return errNotQUIC;
  const size_t pnOffset = pos;
  const size_t end = pos + *length;
  if (type != s->typeInitial) return end;  // 0-RTT and Handshake packets are skipped

  // The payload returned below is a span into this buffer, so the frames must be read before it
  // goes out of scope.
  common::buf::Buffer work = common::buf::NewPacket();
  auto payload = decryptInitial(packet, dcid, pnOffset, end, work.FreeBytes());
  if (!payload) {
    if (payload.error() == errQUICDecrypt) return end;
    return payload.error();
  }
  if (auto r = readQUICFrames(*payload); !r) return r.error();
  return end;
}

// Tries the known keys first, then derives one from dcid if no known key belongs to it. This
// covers a client that changes its destination connection id during the handshake, whether it goes
// on using the old keys or switches to new ones.
Result<std::span<uint8_t>> quicPacketSender::decryptInitial(std::span<const uint8_t> packet,
                                                           std::span<const uint8_t> dcid, size_t pnOffset,
                                                           size_t packetEnd, std::span<uint8_t> work) {
  std::unique_lock lk(lock_);
  if (initialKeys_.empty()) initialKeys_.emplace_back(dcid, *structure_);
  bool haveConnID = false;
  int64_t greatest = -1;
  Error last;
  for (auto& k : initialKeys_) {
    if (std::equal(k.destConnID.begin(), k.destConnID.end(), dcid.begin(), dcid.end())) haveConnID = true;
    greatest = std::max(greatest, k.largestPacketNumber);
    auto opened = decryptQUICInitialPacket(packet, pnOffset, packetEnd, k.largestPacketNumber, work, k);
    if (opened) {
      k.largestPacketNumber = std::max(k.largestPacketNumber, opened->packetNumber);
      return opened->payload;
    }
    last = opened.error();
  }
  // A key for this id was already tried, so deriving it again would give the same failure.
  if (haveConnID) return last;
  quicInitialKey fresh(dcid, *structure_);
  // Packet numbers continue across a key change, so the greatest number seen under any key is the
  // reference for decoding.
  auto opened = decryptQUICInitialPacket(packet, pnOffset, packetEnd, greatest, work, fresh);
  if (!opened) return opened.error();
  fresh.largestPacketNumber = opened->packetNumber;
  // The new key is stored only after it opened a packet, so undecryptable packets cannot displace
  // a working one. The first key stays and slot 1 is replaced.
  if (initialKeys_.size() < 2) {
    initialKeys_.push_back(std::move(fresh));
  } else {
    initialKeys_[1] = std::move(fresh);
  }
  return opened->payload;
}

Result<void> quicPacketSender::readQUICFrames(std::span<const uint8_t> payload) {
  size_t pos = 0;
  auto skip = [&](int n) {
    for (int i = 0; i < n; i++) {
      if (!readVarint(payload, &pos)) return false;
    }
    return true;
  };
  while (pos < payload.size()) {
    if (Closed()) return Ok();
    auto type = readVarint(payload, &pos);
    if (!type) return ErrUnexpectedEOF;
    switch (*type) {
      case kFramePadding:
      case kFramePing:
        break;
      case kFrameAck:
      case kFrameAckECN: {
        if (!skip(2)) return ErrUnexpectedEOF;
        auto count = readVarint(payload, &pos);
        if (!count || !skip(1)) return ErrUnexpectedEOF;
        // A huge count cannot run long: each round consumes payload and the first missing varint
        // ends it.
        for (uint64_t i = 0; i < *count; i++) {
          if (!skip(2)) return ErrUnexpectedEOF;
        }
        if (*type == kFrameAckECN && !skip(3)) return ErrUnexpectedEOF;
        break;
      }
      case kFrameCrypto: {
        auto offset = readVarint(payload, &pos);
        auto length = offset ? readVarint(payload, &pos) : std::nullopt;
        if (!length || *length > payload.size() - pos) return ErrUnexpectedEOF;
        auto r = addCryptoData(*offset, payload.subspan(pos, *length));
        if (!r) return r;
        pos += *length;
        break;
      }
      case kFrameConnectionClose: {
        if (!skip(2)) return ErrUnexpectedEOF;
        auto reason = readVarint(payload, &pos);
        if (!reason || *reason > payload.size() - pos) return ErrUnexpectedEOF;
        pos += *reason;
        break;
      }
      default:
        // The length of an unknown frame cannot be determined, so the rest of the payload is
        // unreadable.
        return errNotQUICInitial;
    }
  }
  return Ok();
}

Result<void> quicPacketSender::addCryptoData(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return Ok();
  // Offset is tested alone first, so the sum cannot wrap. The limit also bounds how much memory
  // one session can make the buffer take.
  if (offset > kQUICCryptoLimit || offset + data.size() > kQUICCryptoLimit) return ErrShortBuffer;
  std::unique_lock lk(lock_);
  // Sniffing may have ended since the frame loop looked, and the buffer is then already back in
  // the pool.
  if (closed_) return Ok();
  const size_t end = offset + data.size();
  if (buffer_.capacity() < end) {
    common::pool::Bytes grown = common::pool::Get(static_cast<int64_t>(end));
    grown.resize(end);
    if (buffer_.data()) {
      std::memcpy(grown.data(), buffer_.data(), buffer_.size());
      common::pool::Put(std::move(buffer_));
    }
    buffer_ = std::move(grown);
  } else if (buffer_.size() < end) {
    buffer_.resize(end);
  }
  std::memcpy(buffer_.data() + offset, data.data(), data.size());
  receivedCryptoData_.setRange(offset, end);
  // Only data covering the current end can extend the prefix. With 0-100 and 200-300 stored the
  // end is 100; when 100-200 arrives, the search from 100 jumps straight to 300.
  if (contiguousCryptoEnd_ >= offset && contiguousCryptoEnd_ < end) {
    contiguousCryptoEnd_ = receivedCryptoData_.firstUnset(contiguousCryptoEnd_, buffer_.size());
  }
  return Ok();
}

// An empty string means that no name is known yet and more data may help; an error means that
// waiting is pointless.
Result<std::string> quicPacketSender::tryAssemble() const {
  std::shared_lock lk(lock_);
  if (closed_ || contiguousCryptoEnd_ == 0) return std::string();
  const std::span<const uint8_t> data(buffer_.data(), contiguousCryptoEnd_);
  if (data.size() >= kClientHelloHeader) {
    if (data[0] != 1) return ErrNotClientHello;
    // The declared size is checked early, so an oversized message is refused from its first 4
    // bytes. 01 00 01 fc gives 4 + 508 = 512.
    const size_t total = kClientHelloHeader + (size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3]);
    if (total > kQUICCryptoLimit) return ErrShortBuffer;
  }
  auto host = ReadClientHello(data);
  if (host) return host;
  if (auto need = NeedLength(host.error())) {
    if (*need <= kQUICCryptoLimit) return std::string();
    return ErrShortBuffer;
  }
  return host.error();
}

constant::PacketSenderPtr QUICSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) const {
  // Shared ownership is required: DoSniff calls shared_from_this and close() uses weak_from_this.
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace));
}

}  // namespace engine::component::sniffer
