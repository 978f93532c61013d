/*
 * Turns the text options of an OpenVPN client connection into canonical values and decoded key
 * bytes, and later settles the data cipher with the server. Prepare rewrites the config in place,
 * passes it to ValidateInstallScriptSubset, and only then decodes the tls-auth, tls-crypt or
 * tls-crypt-v2 text. The validator compares exact spellings, so it depends on the normalisation
 * that runs before it. NegotiateCipher and RemoteAddress read the config and leave it unchanged.
 */
#include "core/engine/transport/openvpn/config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

#include "core/engine/transport/openvpn/crypt.h"

namespace engine::transport::openvpn {

namespace {

// Matched by exact, upper-case spelling. The validator's message prints entries 0 to 6 by index,
// so adding or removing a cipher means editing that message as well.
constexpr const char* kCiphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC",
                                    "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr const char* kDigests[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

// The result is a view into the caller's storage and must not outlive it. All-blank input gives an
// empty view. The unsigned char cast matters because std::isspace is undefined for negative char
// values.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
bool Blank(std::string_view s) { return Trim(s).empty(); }

// True when the text holds at least one decodable PEM block. Only the armour and base64 are
// checked, so the block type and the certificate or key inside it are not judged here.
bool HasPEMBlock(std::string_view text) {
  // The BIO reads the caller's memory without copying it, so text has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  BIO_free(bio);
  // On failure these pointers are still null, and OPENSSL_free accepts null, so one cleanup path
  // serves both outcomes.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later, unrelated
  // call could pick them up as its own.
  ERR_clear_error();
  return ok;
}

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += v[i];
  }
  return out + "]";
}

}  // namespace

// Unknown names come back trimmed and lower-cased instead of failing here, so the validator can
// quote them: " UDP6 " becomes "udp6" and is refused there.
std::string normalizeProto(std::string_view s) {
  std::string p = Lower(Trim(s));
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  return p;
}

// Blank means AES-128-GCM, and "aes-cbc" without a size becomes "AES-128-CBC". Other names are
// only trimmed and upper-cased, supported or not.
std::string normalizeCipher(std::string_view s) {
  std::string c = Upper(Trim(s));
  if (c.empty()) return "AES-128-GCM";
  if (c == "AES-CBC") return "AES-128-CBC";
  return c;
}

std::string normalizeCompLZO(std::string_view s) {
  std::string c = Lower(Trim(s));
  if (c == "yes" || c == "adaptive") return "yes";
  return c;
}

bool isSupportedCipher(std::string_view name) {
  return std::find(std::begin(kCiphers), std::end(kCiphers), name) != std::end(kCiphers);
}

// Key length in bytes. The final 16 covers the AES-128 names and also any unknown name, so a
// result of 16 does not prove that the cipher is supported.
size_t CipherKeyLength(std::string_view name) {
  if (name == "AES-192-GCM" || name == "AES-192-CBC") return 24;
  if (name == "AES-256-GCM" || name == "AES-256-CBC" || name == "CHACHA20-POLY1305") return 32;
  return 16;
}

// Reports the first rule that fails, so the order of the checks decides which message a config
// with several mistakes gets. Names are compared as they stand: "udp4" or "aes-128-gcm" fails
// unless Prepare has normalised it first.
Result<void> ValidateInstallScriptSubset(const ClientConfig* c) {
  if (!c) return NewError("nil openvpn client config");
  if (c->RemoteHost.empty() || c->RemotePort == 0) return NewError("openvpn config requires remote host and port");
  if (c->Dev != "tun") return Errorf("unsupported openvpn dev %q: only dev tun is supported", c->Dev);
  if (c->Proto != "udp" && c->Proto != "tcp")
    return Errorf("unsupported openvpn proto %q: only udp and tcp are supported", c->Proto);
  if (!isSupportedCipher(c->Cipher))
    return Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported", c->Cipher,
                  kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]);
  if (std::find(std::begin(kDigests), std::end(kDigests), c->Auth) == std::end(kDigests))
    return Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", c->Auth, kDigests[0],
                  kDigests[1], kDigests[2], kDigests[3], kDigests[4]);
  if (c->KeyDirection != "" && c->KeyDirection != "0" && c->KeyDirection != "1")
    return Errorf("unsupported openvpn key-direction %q: only '1' and '0' are supported", c->KeyDirection);
  // Blank is used instead of empty(), so a key option holding only spaces or newlines counts as
  // not set, the same test Prepare uses before decoding.
  if (!Blank(c->TLSAuth) && !Blank(c->TLSCrypt)) return NewError("openvpn tls-auth and tls-crypt are mutually exclusive");
  if (!Blank(c->TLSCryptV2) && (!Blank(c->TLSAuth) || !Blank(c->TLSCrypt)))
    return NewError("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt");
  if (Blank(c->CA)) return Errorf("openvpn config requires inline <%s> block", "ca");
  if (!HasPEMBlock(c->CA)) return NewError("inline <ca> block is not PEM");
  const bool cert = !Blank(c->Cert), key = !Blank(c->Key);
  // Client authentication is either a full cert and key pair or a username. Half a pair is an
  // error even when a username is present.
  if (cert || key) {
    if (!cert || !key) return NewError("openvpn cert and key must both be set when using client certificate auth");
    if (!HasPEMBlock(c->Cert)) return NewError("inline <cert> block is not PEM");
    if (!HasPEMBlock(c->Key)) return NewError("inline <key> block is not PEM");
  } else if (Blank(c->Username)) {
    return NewError("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (c->PingInterval < Duration::zero()) return NewError("openvpn ping interval must be positive");
  if (c->PingRestart < Duration::zero()) return NewError("openvpn ping restart must be positive");
  if (c->TransitionWindow < Duration::zero()) return NewError("openvpn transition window must be non-negative");
  return Ok();
}

// The normalised fields stay written even when a later step returns an error, so after a failure
// the config is no longer what the caller passed in.
Result<void> Prepare(ClientConfig* c) {
  if (!c) return NewError("nil openvpn client config");
  c->RemoteHost = std::string(Trim(c->RemoteHost));
  c->Proto = normalizeProto(c->Proto);
  if (c->Dev.empty()) c->Dev = "tun";
  c->Dev = Lower(Trim(c->Dev));
  c->Cipher = normalizeCipher(c->Cipher);
  c->Auth = normalizeAuth(c->Auth);
  c->CompLZO = normalizeCompLZO(c->CompLZO);
  // Validation comes before decoding, so a config with two conflicting key options is reported as
  // a conflict and not as a bad key.
  if (auto r = ValidateInstallScriptSubset(c); !r) return r;
  if (!Blank(c->TLSAuth)) {
    auto k = DecodeStaticKey(c->TLSAuth);
    if (!k) return Errorf("parse tls-auth key: %w", k.error());
    c->TLSAuthKey = std::move(*k);
  }
  if (!Blank(c->TLSCrypt)) {
    auto k = DecodeStaticKey(c->TLSCrypt);
    if (!k) return Errorf("parse tls-crypt key: %w", k.error());
    c->TLSCryptKey = std::move(*k);
  }
  if (!Blank(c->TLSCryptV2)) {
    // One PEM text yields two parts, kc and wkc, which are stored in separate fields.
    auto k = DecodeTLSCryptV2ClientKey(
        std::span(reinterpret_cast<const uint8_t*>(c->TLSCryptV2.data()), c->TLSCryptV2.size()));
    if (!k) return Errorf("parse tls-crypt-v2 client key: %w", k.error());
    c->TLSCryptV2Key = std::move(k->kc);
    c->TLSCryptV2WrappedKey = std::move(k->wkc);
  }
  return Ok();
}

// Joins the hex digits of all data lines and decodes them as one string, so line length is free
// and a byte may even be split across two lines.
Result<Bytes> DecodeStaticKey(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN OpenVPN Static key";  // 29 characters
  static constexpr std::string_view kEnd = "-----END OpenVPN Static key";      // 27 characters
  std::string hex;
  size_t at = 0;
  // The bound is inclusive because at equals size() after a final newline; substr then gives an
  // empty line, and the next step ends the loop.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = Trim(text.substr(at, nl - at));
    at = nl + 1;
    // Only the start of the armour line is compared, so any version suffix such as V1 is accepted.
    // The armour is optional: bare hex decodes too.
    if (line.empty() || line[0] == '#' || line.starts_with(kBegin) || line.starts_with(kEnd)) continue;
    hex += line;
  }
  auto nib = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nib(hex[i]);
    if (hi < 0) return Errorf("encoding/hex: invalid byte: U+%04X '%c'", int(uint8_t(hex[i])), int(uint8_t(hex[i])));
    if (i + 1 >= hex.size()) return NewError("encoding/hex: odd length hex string");
    const int lo = nib(hex[i + 1]);
    if (lo < 0) return Errorf("encoding/hex: invalid byte: U+%04X '%c'", int(uint8_t(hex[i + 1])), int(uint8_t(hex[i + 1])));
    out.push_back(uint8_t(hi << 4 | lo));
  }
  // 256 bytes are 512 hex digits. An empty text decodes to 0 bytes and is refused here.
  if (out.size() != kStaticKeySize) return Errorf("invalid static key length %d, expected 256 bytes", out.size());
  return out;
}

std::string RemoteAddress(const ClientConfig& c) {
  const std::string port = std::to_string(c.RemotePort);
  // A colon marks an IPv6 literal, which needs brackets to keep the port apart: 2001:db8::1 with
  // port 1194 gives [2001:db8::1]:1194.
  if (c.RemoteHost.find(':') != std::string::npos) return "[" + c.RemoteHost + "]:" + port;
  return c.RemoteHost + ":" + port;
}

// Expects c.Cipher to be normalised already, since it is compared and returned as it stands. With
// client DataCiphers the two lists are intersected; without them a pushed name is considered
// before the server's list.
Result<std::string> NegotiateCipher(const ClientConfig& c, const std::vector<std::string>& server_list,
                                    const std::string& pushed) {
  if (server_list.empty() && pushed.empty()) return c.Cipher;
  if (!c.DataCiphers.empty()) {
    std::vector<std::string> server = server_list;
    // A lone pushed cipher is treated as a server list of one entry.
    if (server.empty()) server = {pushed};
    // The server's list is the outer loop, so its order decides. Client [AES-128-GCM, AES-256-GCM]
    // against server [AES-256-GCM, AES-128-GCM] gives AES-256-GCM.
    for (const auto& s : server) {
      const std::string ns = normalizeCipher(s);
      for (const auto& mine : c.DataCiphers)
        if (normalizeCipher(mine) == ns) return ns;
    }
    if (!c.FallbackCipher.empty()) return normalizeCipher(c.FallbackCipher);
    return Errorf("no common data cipher between client %s and server %s", ListText(c.DataCiphers), ListText(server));
  }
  if (!pushed.empty()) {
    const std::string p = normalizeCipher(pushed);
    if (p == c.Cipher) return p;
    // The fallback is tried before the pushed name's own support is looked at, so a configured
    // fallback wins over a supported but different pushed cipher.
    if (!c.FallbackCipher.empty()) return normalizeCipher(c.FallbackCipher);
    if (isSupportedCipher(p)) return p;
    return Errorf("server pushed unsupported cipher %q", pushed);
  }
  // Unsupported entries are skipped: [BF-CBC, AES-256-GCM] gives AES-256-GCM, or the fallback if
  // one is set. If no entry is supported, the configured cipher stays.
  for (const auto& s : server_list) {
    const std::string ns = normalizeCipher(s);
    if (isSupportedCipher(ns)) return c.FallbackCipher.empty() ? ns : normalizeCipher(c.FallbackCipher);
  }
  return c.Cipher;
}

}  // namespace engine::transport::openvpn
