/*
 * Builds and reads the key exchange records of an OpenVPN client and turns their random parts into
 * data-channel keys. NewClientKeyMethod2Record fills only the Client half of a KeySource2 and the
 * server parser only the Server half, so the caller has to bring the two together before
 * DeriveClientKeyMaterial. The functions share no state: a position in the buffer travels through
 * StringAt::next, each read starting where the last one ended. Two further helpers compose the
 * options and peer info texts.
 */
#include "core/engine/transport/openvpn/keymethod.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/engine/common/errors/gofmt.h"
#include "core/engine/transport/openvpn/config.h"

namespace engine::transport::openvpn {

const Error ErrKeyMethodTooShort = NewError("key method 2 packet too short");
const Error ErrStringTruncated = NewError("openvpn string truncated");

namespace {
// Four zero bytes, the method byte and two 32-byte randoms: 4 + 1 + 32 + 32 = 69, which is also
// the offset of the options string. The server's record carries no premaster.
constexpr size_t kServerFixed = 69;
}

// Writes a big-endian 16-bit length, the text and a closing zero that the length counts: "x"
// becomes 00 02 78 00. The empty string is the exception, two zero bytes with no terminator.
void appendOpenVPNString(Bytes& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  // The terminator adds one, so 65534 characters give 65535, the largest length 16 bits can hold.
  // Longer text is cut without an error.
  if (s.size() > 65534) s = s.substr(0, 65534);
  const uint16_t n = uint16_t(s.size() + 1);
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

Result<StringAt> readOpenVPNString(std::span<const uint8_t> b, size_t pos) {
  if (pos + 2 > b.size()) return ErrStringTruncated;
  const size_t len = BE16(b.data() + pos);
  if (len == 0) return StringAt{"", pos + 2};
  if (pos + 2 + len > b.size()) return ErrStringTruncated;
  size_t n = len;
  // Drops one terminator at most, while next still moves by the full length: 00 03 61 00 00 gives
  // two characters, the second a zero, and advances by 5.
  if (b[pos + 2 + len - 1] == 0) --n;
  return StringAt{std::string(reinterpret_cast<const char*>(b.data() + pos + 2), n), pos + 2 + len};
}

bool looksLikeFollowingTLSControl(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (i == b.size()) return false;
  const std::string_view rest(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
  for (std::string_view p : {"PUSH_REPLY", "AUTH_FAILED", "PUSH_REQUEST", "AUTH_PENDING", "INFO_PRE", "INFO", "RESTART",
                             "HALT", "EXIT", "CR_RESPONSE"})
    if (rest.starts_with(p)) return true;
  return false;
}

// A server that stops after its options while the next control message already follows in the
// same TLS data leaves the other strings out.
Result<StringAt> readKM2TrailingString(std::span<const uint8_t> b, size_t pos) {
  // Message text read as a length usually overshoots: "PU" is 0x5055, or 20565. The truncated
  // error together with a known message name then means an absent string, and pos is returned
  // unmoved so the message stays unread.
  auto r = readOpenVPNString(b, pos);
  if (!r && r.error() == ErrStringTruncated && looksLikeFollowingTLSControl(b.subspan(pos))) return StringAt{"", pos};
  return r;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  auto& c = r.Sources.Client;
  if (RAND_bytes(c.PreMaster.data(), int(c.PreMaster.size())) != 1 ||
      RAND_bytes(c.Random1.data(), int(c.Random1.size())) != 1 || RAND_bytes(c.Random2.data(), int(c.Random2.size())) != 1)
    return NewError("openvpn: reading random bytes failed");
  r.Options = std::move(options);
  r.PeerInfo = std::move(peer_info);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

Result<Bytes> MarshalClient(const KeyMethod2Record* r) {
  if (!r) return NewError("nil key method 2 record");
  Bytes out{0, 0, 0, 0, 2};
  const auto& c = r->Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  appendOpenVPNString(out, r->Options);
  appendOpenVPNString(out, r->Username);
  appendOpenVPNString(out, r->Password);
  appendOpenVPNString(out, r->PeerInfo);
  return out;
}

Result<ParsedServerRecord> ParseServerKeyMethod2RecordConsumed(std::span<const uint8_t> b) {
  if (b.size() < kServerFixed) return ErrKeyMethodTooShort;
  if (BE32(b.data()) != 0) return NewError("invalid key method 2 prefix");
  // Only the low four bits select the method, so 0x12 passes; the error shows the whole byte.
  if ((b[4] & 0x0F) != 2) return Errorf("unsupported key method %d", int(b[4]));
  ParsedServerRecord p;
  std::memcpy(p.record.Sources.Server.Random1.data(), b.data() + 5, 32);
  std::memcpy(p.record.Sources.Server.Random2.data(), b.data() + 37, 32);
  auto opt = readOpenVPNString(b, kServerFixed);
  if (!opt) return Errorf("read options: %w", opt.error());
  p.record.Options = std::move(opt->text);
  size_t pos = opt->next;
  // The order on the wire, the same as in MarshalClient. When the server stopped after its
  // options, all three reads return the same pos, so consumed ends right behind the options.
  std::string* fields[] = {&p.record.Username, &p.record.Password, &p.record.PeerInfo};
  for (auto* f : fields) {
    auto s = readKM2TrailingString(b, pos);
    if (!s) return s.error();
    *f = std::move(s->text);
    pos = s->next;
  }
  p.consumed = pos;
  return p;
}

// Walks the length fields and copies no text. Missing bytes, a wrong prefix and a wrong method all
// give the same {}, so false alone does not say that more data will help. On success length is the
// offset just past the peer info.
RecordLength RecordComplete(std::span<const uint8_t> b) {
  if (b.size() < kServerFixed || BE32(b.data()) != 0 || (b[4] & 0x0F) != 2 || b.size() < 71) return {};
  size_t len = BE16(b.data() + 69);
  if (len != 0 && b.size() < 71 + len) return {};
  size_t pos = 71 + len;
  for (int i = 0; i < 3; ++i) {
    if (b.size() < pos + 2) return {};
    const size_t m = BE16(b.data() + pos);
    if (m != 0 && b.size() < pos + 2 + m) return {};
    pos += 2 + m;
  }
  return {true, pos};
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view comp_lzo) {
  const bool lzo = comp_lzo == "yes";
  const bool big = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  return Sprintf(
      "V4,dev-type tun,link-mtu %s,tun-mtu 1500,proto %s,%scipher %s,auth %s,keysize %s,key-method 2,tls-client",
      lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "", cipher, auth,
      big ? "256" : "128");
}

std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& data_ciphers,
                                  std::string_view comp_lzo, const std::map<std::string, std::string>& peer_info) {
  const bool lzo = comp_lzo == "yes";
  auto ver = peer_info.find("IV_VER");
  std::string ciphers;
  if (data_ciphers.empty()) {
    ciphers = std::string(cipher);
  } else {
    for (size_t i = 0; i < data_ciphers.size(); ++i) {
      if (i) ciphers += ":";
      ciphers += normalizeCipher(data_ciphers[i]);
    }
  }
  // IV_PROTO 22: data packets with a peer id (2), the push request may be answered at once
  // (4), AUTH_PENDING with keywords (16).
  std::string out = Sprintf("IV_VER=%s\nIV_PROTO=%d\n%sIV_CIPHERS=%s\n",
                            ver != peer_info.end() ? ver->second : std::string("dravik-openvpn"), 22,
                            lzo ? "IV_LZO=1\n" : "", ciphers);
  for (const auto& [k, v] : peer_info) {  // a std::map iterates in ascending byte order
    // These were written above; skipping them keeps a key from appearing twice. The caller's
    // IV_LZO passes when compression is off, since none was written then.
    if (k == "IV_VER" || k == "IV_PROTO" || k == "IV_CIPHERS" || (lzo && k == "IV_LZO")) continue;
    out += k + "=" + v + "\n";
  }
  return out;
}

// OpenSSL's TLS1-PRF with the MD5-SHA1 digest is exactly the TLS 1.0 PRF: P_MD5 over the first
// half of the secret XOR P_SHA1 over the second half.
Result<void> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                        std::initializer_list<std::span<const uint8_t>> seeds, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  if (!kdf) return NewError("openvpn prf: TLS1-PRF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return NewError("openvpn prf: context");
  // OSSL_PARAM entries store pointers, not copies: seed and secret must stay alive and unmoved
  // until EVP_KDF_derive returns.
  Bytes seed(label.begin(), label.end());
  for (auto s : seeds) seed.insert(seed.end(), s.begin(), s.end());
  OSSL_PARAM params[4];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size());
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size());
  params[3] = OSSL_PARAM_construct_end();
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return NewError("openvpn prf failed");
  return Ok();
}

// Runs the PRF twice: the premaster and both Random1 give a 48-byte master, then the master, both
// Random2 and both session ids give 256 bytes. Client values come before server values in each
// seed; swapping them yields different keys.
Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& s, const SessionID& client, const SessionID& server,
                                            size_t key_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32) return Errorf("unsupported data cipher key length %d", key_len);
  uint8_t master[48];
  if (auto r = openvpnPRF(s.Client.PreMaster, "OpenVPN master secret", {s.Client.Random1, s.Server.Random1}, master); !r)
    return r.error();
  uint8_t block[256];
  auto r = openvpnPRF(master, "OpenVPN key expansion", {s.Client.Random2, s.Server.Random2, client, server}, block);
  OPENSSL_cleanse(master, sizeof master);
  if (!r) return r.error();
  KeyMaterial k;
  // The block is four 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC. A
  // cipher key takes only the front of its slot: with key_len 16 the receive key is bytes 128 to
  // 143.
  k.SendCipherKey.assign(block, block + key_len);
  k.SendHMACKey.assign(block + 64, block + 128);
  k.RecvCipherKey.assign(block + 128, block + 128 + key_len);
  k.RecvHMACKey.assign(block + 192, block + 256);
  OPENSSL_cleanse(block, sizeof block);
  return k;
}

}  // namespace engine::transport::openvpn
