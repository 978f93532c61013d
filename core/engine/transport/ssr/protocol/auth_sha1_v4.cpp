/*
 * Frames a stream with a CRC32 over the length field and an Adler32 over the frame, neither of
 * them keyed. Only the first packet, which Encode sends before ordinary frames, is bound to the
 * key, through its CRC and a truncated HMAC-SHA1. Decode keeps no counter and takes complete
 * frames off the front of the buffer.
 */
#include <cstring>

#include "core/engine/transport/ssr/protocol/internal.h"

namespace engine::transport::ssr::protocol {

using tools::PutBE16;
using tools::PutLE16;
using tools::PutLE32;

namespace {
// Frames this large get no padding, so L is at most 8109 and stays within Decode's limit of 8191.
constexpr size_t kSHA1MaxFrame = 8100;
constexpr std::string_view kSalt = "auth_sha1_v4";
}  // namespace

ConnPtr authSHA1V4::StreamConn(ConnPtr c, std::span<const uint8_t> iv) {
  auto p = std::make_shared<authSHA1V4>(base_, nullptr);
  p->auth_ = shared_->next();
  p->iv_.assign(iv.begin(), iv.end());
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

size_t authSHA1V4::getRandDataLength(size_t n) {
  if (n > 1200) return 0;
  if (n > 400) return size_t(tools::Intn(256));
  return size_t(tools::Intn(512));
}

void authSHA1V4::packData(Bytes& out, std::span<const uint8_t> data) {
  const size_t n = data.size(), r = getRandDataLength(n);
  const size_t L = n + r + (r <= 127 ? 9 : 11);
  const size_t at = out.Size();
  uint8_t* h = out.Grow(4);
  PutBE16(h, uint16_t(L));
  // Only the low 16 bits of the CRC are sent, in little-endian order although the length is
  // big-endian.
  PutLE16(h + 2, uint16_t(tools::CRC32(std::span<const uint8_t>(h, 2))));
  packRandData(out, r, true);
  out.Append(data);
  const uint32_t adler = tools::Adler32(out.Data().subspan(at, L - 4));
  PutLE32(out.Grow(4), adler);
}

void authSHA1V4::packAuthData(Bytes& out, std::span<const uint8_t> data) {
  // The 12 bytes of authentication data count as payload when the padding is chosen.
  const size_t n = data.size(), r = getRandDataLength(n + 12);
  // 6 bytes of header, 1 or 3 for the padding's own length, 12 of authentication data and 10 of
  // HMAC: n = 100 and r = 50 give 179.
  const size_t L = n + r + (r <= 127 ? 29 : 31);
  const size_t at = out.Size();
  uint8_t* h = out.Grow(6);
  PutBE16(h, uint16_t(L));
  uint32_t crc = tools::CRC32(std::span<const uint8_t>(h, 2));
  crc = tools::CRC32(crc, std::span(reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size()));
  crc = tools::CRC32(crc, base_->Key);
  PutLE32(h + 2, crc);
  packRandData(out, r, true);
  putAuthData(out, auth_);
  out.Append(data);
  auto mac = tools::HmacSHA1(iv_, base_->Key, out.Data().subspan(at, L - 10));
  out.Append(std::span<const uint8_t>(mac.data(), 10));
}

Result<void> authSHA1V4::Encode(Bytes& out, std::span<const uint8_t> data) {
  if (!hasSentHeader_) {
    const size_t h = getDataLength(data);
    packAuthData(out, data.first(h));
    data = data.subspan(h);
    hasSentHeader_ = true;
  }
  while (data.size() > kSHA1MaxFrame) {
    packData(out, data.first(kSHA1MaxFrame));
    data = data.subspan(kSHA1MaxFrame);
  }
  if (!data.empty()) packData(out, data);
  return Ok();
}

Result<void> authSHA1V4::Decode(Bytes& decoded, Bytes& undecoded) {
  while (undecoded.Size() >= 5) {
    auto b = undecoded.Data();
    if (uint16_t(tools::CRC32(b.first(2))) != tools::LE16(b.data() + 2)) return ErrSHA1WrongCRC;
    const size_t L = tools::BE16(b.data());
    if (L < 7 || L > 8191) return ErrSHA1WrongLength;
    // An incomplete frame stays in undecoded, and the next call starts again from its header.
    if (b.size() < L) return Ok();
    if (tools::Adler32(b.first(L - 4)) != tools::LE32(b.data() + L - 4)) return ErrSHA1WrongAdler;
    // A padding block that reaches past the checksum is no frame.
    const size_t start = payloadStart(b, true);
    if (start > L - 4) return ErrSHA1WrongLength;
    decoded.Append(b.subspan(start, L - 4 - start));
    undecoded.Drop(L);
  }
  return Ok();
}

}  // namespace engine::transport::ssr::protocol
