/*
 * Converts between bytes and checksummed Bech32 text. Encode regroups 8-bit data into 5-bit
 * symbols, appends six checksum symbols and maps them through the alphabet; Decode goes the other
 * way and verifies the checksum before it regroups the symbols into bytes. Both feed Polymod the
 * expanded lower-case prefix followed by the symbols, so a change to that input on one side must
 * be made on the other. No state is kept between calls.
 */
#include "core/engine/common/crypto/bech32/bech32.h"

namespace engine::common::crypto::bech32 {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// A 30-bit register takes in 5-bit symbols; the five bits pushed out at the top select which
// constants are XORed back in. Starting at 1 makes leading zero symbols count, as they would leave
// a zero register unchanged.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; i++) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Splits each character so that every value fits 5 bits: "a" (0x61) becomes 3, 0, 1.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits; pad adds the last partial group, otherwise it must be zero bits only.
Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int from, int to, bool pad) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if ((v >> from) != 0) return NewError("invalid data range");
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    // Going from 8 to 5 bits, the byte 0xff emits 31 and leaves 111, which is shifted up to 11100
    // = 28.
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return NewError("invalid padding");
  }
  return out;
}

}  // namespace

Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data) {
  std::string lower_hrp;
  for (char c : hrp) {
    if (c < 33 || c > 126) return NewError("invalid character in human-readable part");
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    lower_hrp += c;
  }
  auto values = ConvertBits(data, 8, 5, true);
  if (!values) return values.error();
  std::vector<uint8_t> chk_in = HrpExpand(lower_hrp);
  chk_in.insert(chk_in.end(), values->begin(), values->end());
  // Six zero symbols hold the checksum's place; the XOR with 1 then makes Polymod over the
  // finished symbols equal 1, which Decode tests.
  chk_in.insert(chk_in.end(), 6, 0);
  uint32_t mod = Polymod(chk_in) ^ 1;
  std::string out = lower_hrp + "1";
  for (uint8_t v : *values) out += kCharset[v];
  for (int i = 0; i < 6; i++) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

Result<std::pair<std::string, std::vector<uint8_t>>> Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return NewError("invalid character");
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return NewError("mixed case");
  // The alphabet has no '1', so the last one is the separator even if the prefix contains others.
  size_t pos = text.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) return NewError("separator '1' at invalid position");
  std::string hrp;
  for (char c : text.substr(0, pos)) hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::vector<uint8_t> values;
  for (char c : text.substr(pos + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t v = kCharset.find(c);
    if (v == std::string_view::npos) return NewError("invalid character data part");
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> chk_in = HrpExpand(hrp);
  chk_in.insert(chk_in.end(), values.begin(), values.end());
  if (Polymod(chk_in) != 1) return NewError("invalid checksum");
  // The separator test left at least six symbols, so this subtraction cannot wrap.
  auto data = ConvertBits(std::span(values.data(), values.size() - 6), 5, 8, false);
  if (!data) return data.error();
  return std::pair{hrp, std::move(*data)};
}

}  // namespace engine::common::crypto::bech32
