/*
 * Carries a stream in frames whose padding length is never sent: both ends derive it from the
 * previous frame's HMAC and the data length. Encode first sends an authentication packet, which
 * also sets up both RC4 streams and the starting hashes, so Decode depends on it. From then on
 * each direction advances its own hash, counter and cipher, and a frame skipped or taken twice
 * breaks the ones after it. Datagrams stand alone, each bringing the seed for its own key and
 * padding.
 */
#include <algorithm>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace engine::transport::ssr::protocol {

using shadowsocks::shadowstream::RC4;
using tools::PutLE16;
using tools::PutLE32;

namespace {
constexpr size_t kChainMaxFrame = 2800;
constexpr uint64_t kPosModulus = 0x200000011ull;
}  // namespace

// The hash makes the RC4 key differ between connections or datagrams of one user. The order of the
// two base64 parts matters, since the key is derived from the joined text.
RC4 chainRC4(std::span<const uint8_t> userKey, std::span<const uint8_t> hash) {
  const auto& b64 = common::encoding::base64::StdEncoding;
  std::string text = b64.EncodeToString(userKey);
  text += b64.EncodeToString(hash);
  auto key = shadowsocks::core::Kdf(text, 16);
  return RC4(key.data());
}

// Both ends must build equal lists from the same key, so the order of draws is fixed: a count,
// then its values, for list and then list2. They hold 4 to 11 and 8 to 23 entries, sorted because
// randDataLength searches them by bisection.
dataSizeLists initDataSize(std::span<const uint8_t> key) {
  dataSizeLists d;
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  auto fill = [&g](std::vector<int>& list, uint64_t count) {
    list.resize(size_t(count));
    // The chained remainders favour small sizes: 60, 1500 and 2100 all end up as 60.
    for (auto& v : list) v = int(g.Next() % 2340 % 2040 % 1440);
    std::sort(list.begin(), list.end());
  };
  fill(d.list, (g.Next() & 7) + 4);
  fill(d.list2, (g.Next() & 15) + 8);
  return d;
}

ConnPtr authChainA::StreamConn(ConnPtr c, std::span<const uint8_t> iv) {
  auto p = std::make_shared<authChainA>(base_, nullptr, salt_, user_, sizes_);
  p->auth_ = shared_->next();
  p->iv_.assign(iv.begin(), iv.end());
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

PacketConnPtr authChainA::PacketConn(PacketConnPtr pc) {
  return std::make_shared<protocol::PacketConn>(std::move(pc),
                                                std::make_shared<authChainA>(base_, nullptr, salt_, user_, sizes_));
}

int64_t authChainA::tierRandom(size_t n, tools::XorShift128Plus& g) {
  const uint64_t v = g.Next();
  if (n > 1300) return int64_t(v % 31);
  if (n > 900) return int64_t(v % 127);
  if (n > 400) return int64_t(v % 521);
  return int64_t(v % 1021);
}

// Reseeds g from the hash and n, so asking again for the same frame gives the same answer. It
// leaves g at the point from which the caller draws the padding split. The early zero returns skip
// the reseeding, which is harmless as callers draw only when the padding is above zero.
int64_t authChainA::randDataLength(size_t n, const uint8_t hash[16], tools::XorShift128Plus& g) const {
  if (!sizes_) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(std::span<const uint8_t>(hash, 16), int64_t(n));
    return tierRandom(n, g);
  }
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(std::span<const uint8_t>(hash, 16), int64_t(n));
  const int64_t need = int64_t(n) + base_->Overhead;
  const auto& l1 = sizes_->list;
  const size_t pos = size_t(std::lower_bound(l1.begin(), l1.end(), need) - l1.begin());
  // With list {100, 300, 700, 1200} and need 250, pos is 1. A step of 2 picks 1200 and pads by
  // 950, while a step of 3 runs off the end and moves on to list2.
  const size_t f = pos + size_t(g.Next() % l1.size());
  if (f < l1.size()) return l1[f] - need;
  const auto& l2 = sizes_->list2;
  const size_t pos2 = size_t(std::lower_bound(l2.begin(), l2.end(), need) - l2.begin());
  const size_t f2 = pos2 + size_t(g.Next() % l2.size());
  if (f2 < l2.size()) return l2[f2] - need;
  // Only the largest possible step fails this test. With 8 entries and pos2 = 5, steps 0 to 2 pick
  // an entry, 3 to 6 give no padding and 7 falls through to tierRandom.
  if (f2 < pos2 + l2.size() - 1) return 0;
  return tierRandom(n, g);
}

void authChainA::packData(Bytes& out, std::span<const uint8_t> data) {
  const size_t n = data.size();
  uint8_t id[4];
  PutLE32(id, packID_++);
  const size_t at = out.Size();
  uint8_t* h = out.Grow(2);
  // The length is masked with the previous frame's hash, so this and the padding draw must come
  // before lastClientHash_ is replaced below.
  PutLE16(h, uint16_t(n ^ tools::LE16(lastClientHash_ + 14)));
  const size_t r = size_t(randDataLength(n, lastClientHash_, randomClient_));
  size_t p = 0;
  // Splits the padding around the data: r = 10 and p = 7 put seven random bytes before it and
  // three after. Decode repeats this draw to find the data.
  if (n > 0 && r > 0) p = size_t(randomClient_.Next() % kPosModulus % r);
  uint8_t* body = out.Grow(n + r);
  if (n == 0) {
    tools::SecureRandom({body, r});
  } else {
    tools::SecureRandom({body, p});
    encrypter_->XORKeyStream(body + p, data.data(), n);
    tools::SecureRandom({body + p + n, r - p});
  }
  auto m = tools::HmacMD5(user_->userKey, std::span<const uint8_t>(id, 4), out.Data().subspan(at, 2 + n + r), {});
  // All 16 bytes seed the next frame, though only two are sent as the tag.
  std::memcpy(lastClientHash_, m.data(), 16);
  out.Append(std::span<const uint8_t>(m.data(), 2));
}

Result<void> authChainA::packAuthData(Bytes& out, std::span<const uint8_t> data) {
  const size_t at = out.Size();
  uint8_t* h = out.Grow(4);
  tools::SecureRandom({h, 4});
  auto m = tools::HmacMD5(iv_, base_->Key, std::span<const uint8_t>(h, 4), {});
  std::memcpy(lastClientHash_, m.data(), 16);
  encrypter_ = std::make_unique<RC4>(chainRC4(user_->userKey, std::span<const uint8_t>(lastClientHash_, 16)));
  // The copy must be taken before packData advances the encrypter, because both directions start
  // from the same RC4 state.
  decrypter_ = std::make_unique<RC4>(*encrypter_);
  out.Append(std::span<const uint8_t>(lastClientHash_, 8));
  uint8_t* uid = out.Grow(4);
  // Only the first 8 hash bytes go on the wire, so the receiver has to recompute the hash with the
  // key to unmask the ID.
  for (int i = 0; i < 4; ++i) uid[i] = user_->userID[i] ^ lastClientHash_[8 + i];
  if (auto e = putEncryptedData(out, auth_, user_->userKey, salt_, uint32_t(base_->Overhead), 0); !e) return e;
  m = tools::HmacMD5(user_->userKey, {}, out.Data().subspan(at + 12, 20), {});
  // This is the starting hash with which Decode unmasks the server's first length.
  std::memcpy(lastServerHash_, m.data(), 16);
  out.Append(std::span<const uint8_t>(m.data(), 4));
  packData(out, data);
  return Ok();
}

Result<void> authChainA::Encode(Bytes& out, std::span<const uint8_t> data) {
  if (!hasSentHeader_) {
    const size_t h = getDataLength(data);
    if (auto r = packAuthData(out, data.first(h)); !r) return r;
    data = data.subspan(h);
    hasSentHeader_ = true;
  }
  while (data.size() > kChainMaxFrame) {
    packData(out, data.first(kChainMaxFrame));
    data = data.subspan(kChainMaxFrame);
  }
  if (!data.empty()) packData(out, data);
  return Ok();
}

Result<void> authChainA::Decode(Bytes& decoded, Bytes& undecoded) {
  // Nothing can be checked before this side has sent its authentication packet.
  if (!decrypter_) return undecoded.Empty() ? Result<void>(Ok()) : Result<void>(ErrChainWrongChecksum);
  while (undecoded.Size() > 4) {
    auto b = undecoded.Data();
    uint8_t id[4];
    PutLE32(id, recvID_);
    const size_t d = size_t(tools::LE16(b.data()) ^ tools::LE16(lastServerHash_ + 14));
    const int64_t r = randDataLength(d, lastServerHash_, randomServer_);
    if (r < 0) return ErrCrashingBlocked;
    const size_t t = d + size_t(r);
    // Tested before waiting for more input, so a bad length fails at once instead of holding the
    // stream for bytes that may not come.
    if (t >= 4096) return ErrChainWrongLength;
    if (b.size() < t + 4) return Ok();
    auto m = tools::HmacMD5(user_->userKey, std::span<const uint8_t>(id, 4), b.first(t + 2), {});
    if (!tools::Equal(m.span().first(2), b.subspan(t + 2, 2))) return ErrChainWrongChecksum;
    std::memcpy(lastServerHash_, m.data(), 16);
    size_t q = 2;
    if (d != 0 && r > 0) q = 2 + size_t(randomServer_.Next() % kPosModulus % uint64_t(r));
    uint8_t* payload = undecoded.MutableData() + q;
    // The tag covers the ciphertext, so decryption in place has to follow the check. Padding is
    // not run through RC4, which keeps the cipher in step with the sender.
    decrypter_->XORKeyStream(payload, payload, d);
    if (recvID_ == 1) {
      // The server's first frame leads with two bytes of its own.
      if (d < 2) return ErrChainWrongLength;
      decoded.Append(std::span<const uint8_t>(payload + 2, d - 2));
    } else {
      decoded.Append(std::span<const uint8_t>(payload, d));
    }
    recvID_++;
    undecoded.Drop(t + 4);
  }
  return Ok();
}

Result<void> authChainA::EncodePacket(Bytes& out, std::span<const uint8_t> data) {
  uint8_t a[3];
  tools::SecureRandom(a);
  auto k = tools::HmacMD5(base_->Key, {}, a, {});
  randomClient_.InitFromBin(k.span());
  const size_t r = size_t(randomClient_.Next() % 127);
  RC4 rc4 = chainRC4(user_->userKey, k.span());
  const size_t at = out.Size();
  // The 7 extra bytes are the 3-byte seed and the masked user ID; a single tag byte follows them.
  uint8_t* p = out.Grow(data.size() + r + 7);
  rc4.XORKeyStream(p, data.data(), data.size());
  tools::SecureRandom({p + data.size(), r});
  std::memcpy(p + data.size() + r, a, 3);
  for (int i = 0; i < 4; ++i) p[data.size() + r + 3 + i] = user_->userID[i] ^ k[i];
  auto m = tools::HmacMD5(user_->userKey, {}, out.Data().subspan(at), {});
  out.Append(m[0]);
  return Ok();
}

Result<std::span<uint8_t>> authChainA::DecodePacket(std::span<uint8_t> b) {
  const size_t m = b.size();
  if (m < 9) return ErrChainWrongLength;
  auto mac = tools::HmacMD5(user_->userKey, {}, b.first(m - 1), {});
  if (mac[0] != b[m - 1]) return ErrChainWrongChecksum;
  auto k = tools::HmacMD5(base_->Key, {}, b.subspan(m - 8, 7), {});
  randomServer_.InitFromBin(k.span());
  const size_t r = size_t(randomServer_.Next() % 127);
  // Keeps the subtraction below from wrapping: m = 50 with r = 60 is refused.
  if (m < 8 + r) return ErrChainWrongLength;
  auto payload = b.first(m - 8 - r);
  RC4 rc4 = chainRC4(user_->userKey, k.span());
  rc4.XORKeyStream(payload.data(), payload.data(), payload.size());
  return payload;
}

}  // namespace engine::transport::ssr::protocol
