/*
 * Checks an Ed25519 signature over a 32-byte digest, with key and signature supplied as Base64
 * text. Both texts are trimmed, decoded strictly and checked for length; the key must then be a
 * curve point before OpenSSL verifies the signature. The first step that fails ends the check with
 * its own error, and success is returned only after the last one. The point test is done with
 * big-number arithmetic, so a malformed key is told apart from a signature that does not match.
 */
#include "updater/src/lib/signature.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "updater/src/lib/common.h"

namespace zup::updater {
namespace {

// Gives -1 for anything outside the alphabet, '=' included, so padding in the middle of a text is
// reported as an invalid symbol.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The byte is printed as a number, which keeps unprintable input readable: '=' at index 3 gives
// "Invalid symbol 61, offset 3."
std::string InvalidSymbol(std::string_view what, unsigned char c, size_t offset) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

// Whether 32 bytes are the compressed form of a point of the Ed25519 curve
// -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19: y below p, and (y^2 - 1) / (d y^2 + 1)
// a square, with the sign bit clear when x is 0.
bool IsEd25519Point(const std::vector<uint8_t>& key) {
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return BnPtr(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  // The copy needs a key of at most 32 bytes; verify_digest_signature checks the length first.
  std::array<uint8_t, 32> le{};
  std::copy(key.begin(), key.end(), le.begin());
  // The encoding is little-endian, so the top bit of the last byte is the sign of x. It must be
  // cleared before the remaining 255 bits are read as y.
  bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  BnPtr p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
  // A failed allocation counts as "not a point", so the check ends in refusal.
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(le.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());              // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());   // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());     // d y^2
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());   // d y^2 + 1
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // Zero needs its own answer: 0 raised to any positive power is 0, so the test below would refuse
  // the valid encodings with y = 1 and y = p - 1.
  if (BN_is_zero(x2.get())) return !sign;
  // e becomes (p - 1) / 2. Raising a non-zero value to it modulo p gives 1 for a square and p - 1
  // otherwise.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());  // Euler's criterion
  return BN_is_one(t.get());
}

// No digest type is passed because Ed25519 does its own hashing; the package digest is simply the
// message. Only a result of exactly 1 counts, since OpenSSL may also return 0 or a negative value.
bool VerifyEd25519(const std::vector<uint8_t>& key, const std::vector<uint8_t>& sig,
                   const std::array<uint8_t, 32>& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}
}  // namespace

std::string TrimSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Empty text decodes to no bytes without an error, so callers must check the length they need.
engine::Result<std::vector<uint8_t>> DecodeBase64Strict(std::string_view text) {
  std::vector<uint8_t> out;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  std::string_view body = text.substr(0, text.size() - pad);
  for (size_t i = 0; i < body.size(); i++) {
    if (Base64Value(static_cast<unsigned char>(body[i])) < 0)
      return engine::NewError(InvalidSymbol("Invalid symbol", static_cast<unsigned char>(body[i]), i));
  }
  size_t rem = body.size() % 4;
  // One leftover symbol carries six bits, too few for a byte.
  if (rem == 1) return engine::NewError("Invalid input length.");
  // Padding must fill the last quantum exactly: none after a full one, two after two
  // symbols, one after three.
  if ((rem == 0 && pad != 0) || (rem == 2 && pad != 2) || (rem == 3 && pad != 1))
    return engine::NewError("Invalid padding");
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); i++) {
    acc = (acc << 6) | static_cast<uint32_t>(Base64Value(static_cast<unsigned char>(body[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet written. For "TQ==", 19 and 16 give 1232; shifted right by 4
      // that is byte 77, with 0 left. "TR==" gives 1233, the same byte with 1 left, and is refused
      // below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0)  // the last symbol carries bits that no byte holds: not the canonical text
    return engine::NewError(
        InvalidSymbol("Invalid last symbol", static_cast<unsigned char>(body.back()), body.size() - 1));
  return out;
}
engine::Result<void> verify_digest_signature(const std::array<uint8_t, 32>& digest, std::string_view signature,
                                             std::string_view release_key) {
  std::string key_text = TrimSpace(release_key);
  // A key of nothing but blanks is treated like a missing one.
  if (key_text.empty()) return engine::NewError("release public key not embedded (fail-closed)");
  auto key = DecodeBase64Strict(key_text);
  if (!key) return engine::Wrap(key.error(), "pubkey b64");
  if (key->size() != 32) return engine::NewError("pubkey must be 32 bytes");
  auto sig = DecodeBase64Strict(TrimSpace(signature));
  if (!sig) return engine::Wrap(sig.error(), "signature b64");
  if (sig->size() != 64) return engine::NewError("signature must be 64 bytes");
  // Runs after the length check, which the fixed 32-byte buffer in IsEd25519Point relies on.
  if (!IsEd25519Point(*key)) return engine::NewError("pubkey: cannot decompress Edwards point");
  if (!VerifyEd25519(*key, *sig, digest)) return engine::NewError("ed25519 verification failed");
  return {};
}

}  // namespace zup::updater
