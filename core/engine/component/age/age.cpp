/*
 * Turns armoured age content into plaintext and parses the secret keys needed for it. DecryptBytes
 * is the main path: it returns unarmoured content as it came, otherwise parses the keys, strips
 * the armour and hands the binary file to Decrypt. Decrypt reads the header, asks each identity to
 * unwrap a stanza until one yields the file key, checks the header MAC with a key derived from it,
 * and then opens the payload chunk by chunk. An empty unwrap result means "not mine, try the
 * next", while an error ends the whole decryption.
 */
#include "core/engine/component/age/age.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/engine/common/crypto/bech32/bech32.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"

namespace engine::component::age {
namespace hpke = common::crypto::hpke;
namespace {

constexpr size_t kFileKeySize = 16;
constexpr size_t kChunkSize = 64 * 1024;
// Includes the newline, which Decrypt cuts off before comparing because Cursor::Line returns lines
// without it.
constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kHybridLabel = "age-encryption.org/mlkem768x25519";

// Standard base64, strict: `padded` wants "=" padding, otherwise none is allowed.
Result<std::vector<uint8_t>> Base64Decode(std::string_view s, bool padded) {
  // The armour body is decoded with padding, while stanza arguments, stanza bodies and the MAC in
  // the header are decoded without it.
  const auto& enc = padded ? common::encoding::base64::StdEncoding : common::encoding::base64::RawStdEncoding;
  auto out = enc.DecodeString(s);
  if (!out) return NewError("illegal base64 data");
  return out;
}

// Keeps the public key next to the secret one because it is part of the salt for the wrapping key.
// The constructor copies the secret, so the caller can wipe its own buffer afterwards.
class X25519Identity final : public Identity {
 public:
  explicit X25519Identity(std::span<const uint8_t, 32> sk) {
    std::memcpy(sk_.data(), sk.data(), 32);
    pk_ = hpke::X25519Public(sk_);
  }
  // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
  // optimised away.
  ~X25519Identity() override { OPENSSL_cleanse(sk_.data(), sk_.size()); }
  Result<std::vector<uint8_t>> Unwrap(const Stanza& s) const override {
    if (s.type != "X25519") return std::vector<uint8_t>{};
    if (s.args.size() != 1) return NewError("invalid X25519 recipient block");
    auto share = Base64Decode(s.args[0], false);
    if (!share || share->size() != 32) return NewError("invalid X25519 recipient block");
    // A wrapped file key is the 16 key bytes plus the authentication tag. Checking this first
    // means that a later failure to open says the stanza is for someone else, not that it has the
    // wrong shape.
    if (s.body.size() != kFileKeySize + hpke::kTagSize) return NewError("invalid X25519 recipient block");
    auto shared = hpke::X25519(sk_, std::span<const uint8_t, 32>(share->data(), 32));
    if (!shared) return NewError("invalid X25519 recipient block");
    // The order is fixed: the sender's share first, then this identity's public key. Swapping them
    // would derive a different key and no stanza would open.
    std::vector<uint8_t> salt(share->begin(), share->end());
    salt.insert(salt.end(), pk_.begin(), pk_.end());
    auto wrap = hpke::HKDF(*shared, salt, hpke::AsBytes(kX25519Label), 32);
    const uint8_t nonce[12] = {};
    auto key = hpke::Open(hpke::AEAD::kChaCha20Poly1305, wrap, nonce, {}, s.body);
    if (!key) return std::vector<uint8_t>{};  // for another recipient
    return std::move(*key);
  }

 private:
  hpke::X25519Key sk_, pk_;
};

// Follows the same contract as the X25519 identity: empty for a foreign stanza, an error for a
// malformed one. Here the single argument is the encapsulated key, and the HPKE call derives the
// wrapping key itself, with the label as context.
class HybridIdentity final : public Identity {
 public:
  explicit HybridIdentity(std::span<const uint8_t, 32> seed) : key_(hpke::MLKEM768X25519FromSeed(seed)) {}
  ~HybridIdentity() override { OPENSSL_cleanse(key_.seed.data(), key_.seed.size()); }
  Result<std::vector<uint8_t>> Unwrap(const Stanza& s) const override {
    if (s.type != "mlkem768x25519") return std::vector<uint8_t>{};
    if (s.args.size() != 1) return NewError("invalid mlkem768x25519 recipient block");
    auto enc = Base64Decode(s.args[0], false);
    if (!enc || enc->size() != hpke::kMLKEM768X25519EncSize || s.body.size() != kFileKeySize + hpke::kTagSize) {
      return NewError("invalid mlkem768x25519 recipient block");
    }
    auto key = hpke::OpenMLKEM768X25519(key_, hpke::AEAD::kChaCha20Poly1305, *enc, hpke::AsBytes(kHybridLabel), {},
                                        s.body);
    if (!key) return std::vector<uint8_t>{};
    return std::move(*key);
  }

 private:
  hpke::MLKEM768X25519Key key_;
};

Result<IdentityPtr> ParseIdentity(std::string_view line) {
  auto decode = [&](std::string_view want_hrp) -> Result<std::vector<uint8_t>> {
    auto d = common::crypto::bech32::Decode(line);
    if (!d) return Errorf("malformed secret key: %v", d.error());
    // The prefix test on the line is not enough. Bech32 splits at the last '1', so a line with a
    // further '1' can begin correctly and still decode to a longer type name.
    if (d->first != want_hrp) return Errorf("malformed secret key: unknown type %q", d->first);
    // The callers build fixed 32-byte spans from this result, so its length must be settled here.
    if (d->second.size() != 32) return NewError("malformed secret key: wrong length");
    return std::move(d->second);
  };
  if (line.starts_with("AGE-SECRET-KEY-PQ-1")) {
    auto seed = decode("age-secret-key-pq-");
    if (!seed) return seed.error();
    auto id = std::make_shared<HybridIdentity>(std::span<const uint8_t, 32>(seed->data(), 32));
    // The identity has made its own copy by now, so the temporary one can be wiped; doing this
    // earlier would build the identity from zeros.
    OPENSSL_cleanse(seed->data(), seed->size());
    return IdentityPtr(id);
  }
  if (line.starts_with("AGE-SECRET-KEY-1")) {
    auto sk = decode("age-secret-key-");
    if (!sk) return sk.error();
    auto id = std::make_shared<X25519Identity>(std::span<const uint8_t, 32>(sk->data(), 32));
    OPENSSL_cleanse(sk->data(), sk->size());
    return IdentityPtr(id);
  }
  return Errorf("unknown identity type: %q", line);
}

bool ValidUTF8(std::string_view s) {
  // Smallest code point allowed for 0, 1, 2 or 3 continuation bytes. It rejects overlong forms: C0
  // 80 decodes to 0, which is below the 0x80 required for a two-byte sequence.
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1f;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0f;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Checks that the whole sequence fits before reading it. A lone lead byte at the end, with i =
    // 0, n = 1 and size 1, is refused here.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// A reader over the header's lines.
struct Cursor {
  // Returned lines are views into this span, so the file bytes must outlive them. After a line is
  // read, pos is just past its newline; once the MAC line is read, that is where the payload
  // starts. A line without a newline is an error and leaves pos alone.
  std::span<const uint8_t> b;
  size_t pos = 0;
  Result<std::string_view> Line() {
    for (size_t i = pos; i < b.size(); i++) {
      if (b[i] == '\n') {
        std::string_view l(reinterpret_cast<const char*>(b.data() + pos), i - pos);
        pos = i + 1;
        return l;
      }
    }
    return NewError("parsing age header: unexpected end of header");
  }
};

// Keeps empty pieces, so two spaces in a row yield an empty argument that Decrypt then rejects. An
// empty string yields one empty piece, not an empty list.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == ' ') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text) {
  constexpr size_t kMaxTotal = 16 << 20, kMaxLine = 64 << 10;
  // Text beyond 16 MiB is ignored rather than reported.
  if (text.size() > kMaxTotal) text = text.substr(0, kMaxTotal);
  std::vector<IdentityPtr> ids;
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.size() > kMaxLine) return NewError("failed to read identities file: bufio.Scanner: token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counts blank and comment lines too, so that the number in an error matches the line in the
    // file.
    n++;
    if (line.empty() || line[0] == '#') continue;
    if (!ValidUTF8(line)) return NewError("identities file is not valid UTF-8");
    auto id = ParseIdentity(line);
    if (!id) return Errorf("error at line %d: %v", n, id.error());
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) return NewError("no identities found");
  return ids;
}

// Shares the parser used for decryption and drops its result. An empty list passes, but a text
// holding only comments fails, since it yields no identity.
Result<void> VeritySecretKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    auto r = parseIdentities(k);
    if (!r) return r.error();
  }
  return Ok();
}

Result<std::vector<uint8_t>> DearmorAge(std::string_view text) {
  auto trim_space = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  text = trim_space(text);
  if (!text.starts_with(kArmorBegin)) return NewError("armor: invalid header");
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // starts_with above proved only a prefix; here the first line must match exactly. Three lines
  // are the least that leave one for the body.
  if (lines.size() < 3 || lines.front() != kArmorBegin) return NewError("armor: invalid header");
  if (lines.back() != kArmorEnd) return NewError("armor: closing line not found");
  std::string b64;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    auto l = lines[i];
    bool last = i + 2 == lines.size();
    if (l.size() > 64 || (!last && l.size() != 64) || l.empty()) return NewError("armor: column limit exceeded");
    b64 += l;
  }
  // The lines are joined before decoding, so padding is accepted only at the very end of the body.
  auto raw = Base64Decode(b64, true);
  if (!raw) return Errorf("armor: %v", raw.error());
  return raw;
}

Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> file, const std::vector<IdentityPtr>& identities) {
  if (identities.empty()) return NewError("no identities specified");
  Cursor c{file};
  auto intro = c.Line();
  if (!intro || std::string_view(*intro) != kIntro.substr(0, kIntro.size() - 1)) {
    return NewError("parsing age header: unexpected intro");
  }
  std::vector<Stanza> stanzas;
  std::string mac_b64;
  size_t mac_covers = 0;
  for (;;) {
    size_t line_start = c.pos;
    auto line = c.Line();
    if (!line) return line.error();
    if (line->starts_with("--- ")) {
      // The MAC covers the file from its first byte through the three dashes, without the space
      // and the MAC text that follow.
      mac_covers = line_start + 3;
      mac_b64 = std::string(line->substr(4));
      break;
    }
    if (!line->starts_with("-> ")) return NewError("parsing age header: malformed stanza");
    auto parts = Split(line->substr(3));
    if (parts.empty() || parts[0].empty()) return NewError("parsing age header: malformed stanza");
    Stanza s{parts[0], std::vector<std::string>(parts.begin() + 1, parts.end()), {}};
    for (const auto& a : s.args) {
      if (a.empty()) return NewError("parsing age header: malformed stanza");
    }
    for (;;) {
      auto bl = c.Line();
      if (!bl) return bl.error();
      if (bl->size() > 64) return NewError("parsing age header: malformed body line");
      auto part = Base64Decode(*bl, false);
      if (!part) return NewError("parsing age header: malformed body line");
      s.body.insert(s.body.end(), part->begin(), part->end());
      // A line shorter than 64 columns ends the body. A body that fills its last line exactly
      // therefore needs an empty line after it, or the next stanza line would be read as body.
      if (bl->size() < 64) break;
    }
    stanzas.push_back(std::move(s));
  }
  if (stanzas.empty()) return NewError("parsing age header: no recipients");

  std::vector<uint8_t> file_key;
  // The first stanza that any identity opens decides the file key. A malformed stanza of a known
  // type stops the search, even if a later stanza would have opened.
  for (const auto& s : stanzas) {
    for (const auto& id : identities) {
      auto k = id->Unwrap(s);
      if (!k) return k.error();
      if (!k->empty()) {
        file_key = std::move(*k);
        break;
      }
    }
    if (!file_key.empty()) break;
  }
  if (file_key.size() != kFileKeySize) return NewError("no identity matched any of the recipients");

  auto mac = Base64Decode(mac_b64, false);
  // The MAC key comes from the file key, so the header can be checked only after a stanza has been
  // unwrapped.
  auto hmac_key = hpke::HKDF(file_key, {}, hpke::AsBytes("header"), 32);
  auto want = hpke::HMACSHA256(hmac_key, file.first(mac_covers));
  // The length is tested before the comparison reads 32 bytes, and CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  if (!mac || mac->size() != 32 || CRYPTO_memcmp(mac->data(), want.data(), 32) != 0) {
    return NewError("bad header MAC");
  }

  auto payload = file.subspan(c.pos);
  if (payload.size() < 16) return NewError("failed to read nonce");
  // The first 16 payload bytes are the salt for the payload key and are not part of any chunk.
  auto key = hpke::HKDF(file_key, payload.first(16), hpke::AsBytes("payload"), 32);
  OPENSSL_cleanse(file_key.data(), file_key.size());
  payload = payload.subspan(16);
  std::vector<uint8_t> out;
  uint8_t nonce[12] = {};
  for (uint64_t counter = 0;; counter++) {
    size_t take = std::min(payload.size(), kChunkSize + hpke::kTagSize);
    if (take < hpke::kTagSize) return NewError("failed to decrypt and authenticate payload chunk");
    // A chunk that uses up the remaining bytes is treated as the last. If a file is cut at a chunk
    // boundary, an earlier chunk gets the last flag in its nonce and fails to authenticate.
    bool last = take == payload.size();
    // Writes the counter big-endian into nonce bytes 3 to 10: chunk 1 sets byte 10 to 1, and chunk
    // 256 sets byte 9 to 1. Byte 11 is left for the last flag.
    for (int i = 0; i < 8; i++) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    auto chunk = hpke::Open(hpke::AEAD::kChaCha20Poly1305, key, nonce, {}, payload.first(take));
    if (!chunk) return NewError("failed to decrypt and authenticate payload chunk");
    // Only an empty file may end on an empty chunk.
    if (last && chunk->empty() && counter > 0) return NewError("last chunk is empty, try age v1.0.0");
    out.insert(out.end(), chunk->begin(), chunk->end());
    payload = payload.subspan(take);
    if (last) break;
  }
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> content, const std::vector<std::string>& keys) {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  // Decided before any key is parsed, so plain content is returned even when the keys are invalid.
  if (!text.starts_with(kArmorBegin)) return std::vector<uint8_t>(content.begin(), content.end());
  std::vector<IdentityPtr> ids;
  for (const auto& k : keys) {
    auto parsed = parseIdentities(k);
    // One bad key text fails the call, even if another key would have opened the content.
    if (!parsed) return parsed.error();
    ids.insert(ids.end(), parsed->begin(), parsed->end());
  }
  auto file = DearmorAge(text);
  if (!file) return file.error();
  return Decrypt(*file, ids);
}

}  // namespace engine::component::age
