/*
 * Wraps a stream or datagrams in frames with HMAC tags and, on streams, random padding. Encode
 * puts a one-time authentication packet ahead of the ordinary frames, and Decode strips verified
 * frames from the front of the receive buffer. Each stream direction hashes its own frame counter
 * into the tags, so frames must be packed and unpacked in order.
 */
#include <cmath>
#include <cstring>

#include "core/engine/transport/ssr/protocol/internal.h"

namespace engine::transport::ssr::protocol {

using tools::PutLE16;
using tools::PutLE32;

namespace {
// Such a frame gets at most 31 bytes of padding, so its total is at most 8100 + 31 + 9 = 8140,
// within the 8191 that Decode accepts.
constexpr size_t kAESMaxFrame = 8100;
}  // namespace

ConnPtr authAES128::StreamConn(ConnPtr c, std::span<const uint8_t> iv) {
  auto p = std::make_shared<authAES128>(base_, nullptr, f_, user_);
  p->auth_ = shared_->next();
  p->iv_.assign(iv.begin(), iv.end());
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

PacketConnPtr authAES128::PacketConn(PacketConnPtr pc) {
  return std::make_shared<protocol::PacketConn>(std::move(pc),
                                                std::make_shared<authAES128>(base_, nullptr, f_, user_));
}

// Inverts a sloped distribution: with d = -0.3 the density falls from 1.3 to 0.7, so small results
// are likelier. A uniform draw of 0.5 becomes about 0.427 of m. A d near zero keeps the uniform
// draw, which avoids dividing by zero.
int64_t authAES128::trapezoidRandom(int64_t m, double d) {
  double s = double(tools::Random().Uint64() & ((uint64_t(1) << 53) - 1)) * 0x1p-53;
  if (std::fabs(d) > 1e-6) {
    const double a = 1 - d;
    s = (std::sqrt(a * a + 4 * d * s) - a) / (2 * d);
  }
  return int64_t(double(m) * s);
}

size_t authAES128::getRandDataLengthForPackData(size_t n, size_t full) const {
  // full is the size of the whole Encode call, so a large write drops padding from its small last
  // frame too.
  if (int64_t(full) >= 32768 - int64_t(base_->Overhead)) return 0;
  const int64_t rev = 1451 - int64_t(n);
  if (rev == 0) return 0;
  if (rev < 0) {
    if (rev > -1460) return size_t(trapezoidRandom(rev + 1460, -0.3));
    return size_t(tools::Intn(32));
  }
  if (n > 900) return size_t(tools::Intn(uint64_t(rev)));
  return size_t(trapezoidRandom(rev, -0.3));
}

void authAES128::packData(Bytes& out, std::span<const uint8_t> data, size_t full) {
  const size_t n = data.size(), r = getRandDataLengthForPackData(n, full);
  // Four bytes of header, four of checksum and one or three that describe the padding: n = 100 and
  // r = 20 give L = 129.
  const size_t L = n + r + (r <= 127 ? 9 : 11);
  uint8_t id[4];
  PutLE32(id, packID_++);
  const size_t at = out.Size();
  uint8_t* h = out.Grow(4);
  PutLE16(h, uint16_t(L));
  auto m = f_->hmac(user_->userKey, std::span<const uint8_t>(id, 4), std::span<const uint8_t>(h, 2), {});
  std::memcpy(h + 2, m.data(), 2);
  packRandData(out, r, false);
  out.Append(data);
  m = f_->hmac(user_->userKey, std::span<const uint8_t>(id, 4), out.Data().subspan(at, L - 4), {});
  out.Append(std::span<const uint8_t>(m.data(), 4));
}

Result<void> authAES128::packAuthData(Bytes& out, std::span<const uint8_t> data) {
  if (data.empty()) return Ok();
  const size_t n = data.size();
  const size_t r = size_t(n <= 400 ? tools::Intn(1024) : tools::Intn(512));
  // 7 bytes of check head, 20 of user ID and encrypted block, a 4-byte tag and the 4-byte trailer
  // make up the 35.
  const size_t T = n + r + 35;
  const size_t at = out.Size();
  uint8_t* h = out.Grow(7);
  h[0] = uint8_t(tools::Intn(256));
  auto m = f_->hmac(iv_, base_->Key, std::span<const uint8_t>(h, 1), {});
  std::memcpy(h + 1, m.data(), 6);
  out.Append(user_->userID);
  if (auto e = putEncryptedData(out, auth_, user_->userKey, f_->salt, uint32_t(T), uint32_t(r)); !e) return e;
  m = f_->hmac(iv_, base_->Key, out.Data().subspan(at + 7, 20), {});
  out.Append(std::span<const uint8_t>(m.data(), 4));
  tools::SecureRandom({out.Grow(r), r});
  out.Append(data);
  m = f_->hmac(user_->userKey, {}, out.Data().subspan(at, T - 4), {});
  out.Append(std::span<const uint8_t>(m.data(), 4));
  return Ok();
}

Result<void> authAES128::Encode(Bytes& out, std::span<const uint8_t> data) {
  const size_t full = data.size();
  if (!hasSentHeader_) {
    const size_t h = getDataLength(data);
    if (auto r = packAuthData(out, data.first(h)); !r) return r;
    data = data.subspan(h);
    hasSentHeader_ = true;
  }
  while (data.size() > kAESMaxFrame) {
    packData(out, data.first(kAESMaxFrame), full);
    data = data.subspan(kAESMaxFrame);
  }
  if (!data.empty()) packData(out, data, full);
  return Ok();
}

Result<void> authAES128::Decode(Bytes& decoded, Bytes& undecoded) {
  while (undecoded.Size() > 4) {
    auto b = undecoded.Data();
    uint8_t id[4];
    PutLE32(id, recvID_);
    auto m = f_->hmac(user_->userKey, std::span<const uint8_t>(id, 4), b.first(2), {});
    if (!tools::Equal(m.span().first(2), b.subspan(2, 2))) return ErrAESWrongMac;
    const size_t L = tools::LE16(b.data());
    if (L < 7 || L > 8191) return ErrAESWrongLength;
    // recvID_ has not moved yet, so the next call checks the same header again under the same
    // counter.
    if (b.size() < L) return Ok();
    m = f_->hmac(user_->userKey, std::span<const uint8_t>(id, 4), b.first(L - 4), {});
    if (!tools::Equal(m.span().first(4), b.subspan(L - 4, 4))) return ErrAESWrongChecksum;
    recvID_++;
    const size_t start = payloadStart(b, false);
    // Without this check L - 4 - start would wrap round to a huge length.
    if (start > L - 4) return ErrAESWrongLength;
    decoded.Append(b.subspan(start, L - 4 - start));
    undecoded.Drop(L);
  }
  return Ok();
}

Result<void> authAES128::EncodePacket(Bytes& out, std::span<const uint8_t> data) {
  const size_t at = out.Size();
  out.Append(data);
  out.Append(user_->userID);
  auto m = f_->hmac(user_->userKey, {}, out.Data().subspan(at), {});
  out.Append(std::span<const uint8_t>(m.data(), 4));
  return Ok();
}

// Incoming datagrams are checked with the base key, not the user key of EncodePacket, and lose
// only the 4-byte tag. The result is a view into b.
Result<std::span<uint8_t>> authAES128::DecodePacket(std::span<uint8_t> b) {
  if (b.size() < 4) return ErrAESWrongLength;
  auto m = f_->hmac(base_->Key, {}, b.first(b.size() - 4), {});
  if (!tools::Equal(m.span().first(4), b.last(4))) return ErrAESWrongChecksum;
  return b.first(b.size() - 4);
}

}  // namespace engine::transport::ssr::protocol
