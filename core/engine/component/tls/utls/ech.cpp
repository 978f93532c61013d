// Encrypted Client Hello on the client side: choosing a configuration, the inner hello and
// its encoding, and the outer hello that carries it sealed.

#include <algorithm>

#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls::internal {

namespace hpke = common::crypto::hpke;
namespace echparser = ech::echparser;
using crypto::Bytes;
using crypto::Writer;

namespace {

constexpr uint8_t kOuter = 0;
constexpr uint8_t kInner = 1;

bool ValidPublicName(std::string_view n) {
  // A host name of letters, digits and hyphens, never an address.
  if (n.empty() || n.back() == '.' || IP::Parse(n)) return false;
  if (!std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      })) {
    return false;
  }
  // The last label is not all digits (an IPv4 address in another spelling).
  auto last = n.substr(n.rfind('.') == std::string_view::npos ? 0 : n.rfind('.') + 1);
  // A name without a dot counts as one label. "example.123" gives "123" and fails. The trailing
  // dot was refused above, so the label is never empty, which all_of would take as all digits.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return common::net::packet::IsDomainName(n);
}

// The offset of the body of the first extension of `type` in an encoded ClientHello.
std::optional<size_t> ExtensionBody(std::span<const uint8_t> msg, uint16_t type) {
  // The Reader starts after the 4-byte handshake header, while the returned offset still counts
  // from the start of msg, so it can index the raw message directly.
  crypto::Reader r(msg.subspan(4));
  uint16_t ver;
  std::span<const uint8_t> rnd, sid, suites, comp, exts;
  if (!r.U16(&ver) || !r.Bytes(32, &rnd) || !r.Block(1, &sid) || !r.Block(2, &suites) || !r.Block(1, &comp) ||
      !r.Block(2, &exts)) {
    return std::nullopt;
  }
  crypto::Reader e(exts);
  while (!e.Empty()) {
    uint16_t t;
    std::span<const uint8_t> body;
    if (!e.U16(&t) || !e.Block(2, &body)) return std::nullopt;
    if (t == type) return size_t(body.data() - msg.data());
  }
  return std::nullopt;
}

// The inner hello's spec: the outer shape with TLS 1.3 alone and the inner ECH marker.
HelloSpec InnerSpec(const HelloSpec& outer) {
  HelloSpec s = outer;
  for (auto& e : s.extensions) {
    if (e.type == kExtSupportedVersions) {
      std::erase_if(e.list, [](uint16_t v) { return v != VersionTLS13 && !IsGrease(v); });
    }
    // Replaced in place, so the extension order matches the outer hello's; the one-byte body marks
    // the hello as inner.
    if (e.type == kExtECH) e = Ext{.type = kExtECH, .raw = true, .data = {kInner}};
  }
  return s;
}

// EncodedClientHelloInner: the inner body with an empty session id, padded so that the
// length says little about the name.
Bytes EncodeInner(std::span<const uint8_t> inner, const std::string& server_name, uint8_t max_name_len) {
  // The server_name extension around a name: type, length, list length, name type, name length.
  constexpr size_t kServerNameOverhead = 2 + 2 + 2 + 1 + 2;
  constexpr size_t kPadTo = 32;
  size_t sid_len = inner[kHelloSessionIDLenAt];
  Bytes out(inner.begin() + kHelloHeaderLen, inner.begin() + kHelloSessionIDLenAt);
  out.push_back(0);
  out.insert(out.end(), inner.begin() + kHelloSessionIDAt + sid_len, inner.end());
  // With a maximum of 32, the 14-byte secret.example gets 18 bytes of padding, and a name above
  // the maximum gets none. Without SNI the whole extension is missing, so its 9 bytes of framing
  // are made up for too.
  size_t l = SendsSNI(server_name)
                 ? (max_name_len > server_name.size() ? max_name_len - server_name.size() : 0)
                 : size_t(max_name_len) + kServerNameOverhead;
  // Rounds up to a multiple of 32: 100 bytes give 31 - 99 % 32 = 28 more, and 96 bytes give 0. out
  // holds at least the zero length byte, so the subtraction of 1 can't wrap.
  size_t n = kPadTo - 1 - ((out.size() + l - 1) % kPadTo);
  out.resize(out.size() + l + n, 0);
  return out;
}

}  // namespace

// The first acceptable configuration in list order wins, and within it the first acceptable suite.
// An unusable entry is skipped, but a list that doesn't parse fails as a whole.
Result<ECHChoice> SelectECHConfig(std::span<const uint8_t> list) {
  auto configs = echparser::ParseECHConfigList(list);
  if (!configs) return configs.error();
  for (auto& c : *configs) {
    if (c.Version != echparser::kVersion || c.KemID != hpke::kKemX25519HKDFSHA256 || c.PublicKey.size() != 32) continue;
    std::string_view name(reinterpret_cast<const char*>(c.PublicName.data()), c.PublicName.size());
    if (!ValidPublicName(name)) continue;
    // The top bit of an extension type marks it mandatory. None are understood here, so one is
    // enough to rule the configuration out; others are ignored.
    if (std::any_of(c.Extensions.begin(), c.Extensions.end(), [](const echparser::Extension& e) { return e.Type & 0x8000; })) {
      continue;
    }
    for (const auto& s : c.SymmetricCipherSuite) {
      if (s.KDFID != hpke::kKdfHKDFSHA256) continue;
      if (s.AEADID < 1 || s.AEADID > 3) continue;
      ECHChoice ch;
      ch.kdf = s.KDFID;
      ch.aead = hpke::AEAD(s.AEADID);
      // s refers into c, so its ids are read before c is moved away. The return right after keeps
      // the loop from touching the emptied entry.
      ch.config = std::move(c);
      return ch;
    }
  }
  return NewError("tls: no usable configuration in the ECH configuration list");
}

// Must run before SealECH, which dereferences st.ech and fills in the extension placed here.
Result<void> StartECH(HandshakeState& st, const Config& cfg) {
  if (cfg.session_id_generator) return NewError("tls: ECH cannot be used with a session id generator");
  auto choice = SelectECHConfig(cfg.encrypted_client_hello_config_list);
  if (!choice) return choice.error();
  auto e = std::make_shared<ECHClient>();
  e->choice = std::move(*choice);
  crypto::Random(e->inner.random, &cfg);
  // The real extension takes the place of a profile's GREASE one; without one it goes last.
  auto& exts = st.spec.extensions;
  auto it = std::find_if(exts.begin(), exts.end(), [](const Ext& x) { return x.type == kExtECH; });
  if (it == exts.end()) {
    auto at = std::find_if(exts.begin(), exts.end(), [](const Ext& x) { return x.type == kExtPreSharedKey; });
    // pre_shared_key has to be the last extension in TLS 1.3, so the new one goes just before it;
    // without one, at is the end. The body stays empty until SealECH writes it.
    exts.insert(at, Ext{.type = kExtECH, .raw = true});
  }
  st.ech = std::move(e);
  return Ok();
}

// Encodes and pads the inner hello, encodes the outer one with a zeroed payload, then seals the
// inner with the outer as associated data and writes the result into the gap. session and
// binder_prefix reach the inner hello alone.
Result<void> SealECH(HandshakeState& st, const Config& cfg, const ClientSession* session,
                     std::span<const uint8_t> binder_prefix, bool retry) {
  ECHClient& e = *st.ech;
  const auto& conf = e.choice.config;
  HandshakeState& in = e.inner;
  // Taken afresh from st on each call, so an edit to the outer spec reaches the inner hello as
  // well.
  in.spec = InnerSpec(st.spec);
  in.session_id = st.session_id;
  in.key_shares = st.key_shares;
  auto r = Encode(in, cfg, session, binder_prefix);
  if (!r) return r;
  if (!in.offered_tls13) return NewError("tls: ECH needs TLS 1.3");
  st.key_shares = in.key_shares;  // one set of ephemeral keys for both hellos
  Bytes encoded = EncodeInner(in.raw, cfg.server_name, conf.MaxNameLength);

  Bytes enc;
  // A retry seals with the existing context and sends an empty enc, since the server already has
  // the matching context. Any other call sets up a new one.
  if (!retry || !e.ctx) {
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), conf.raw.begin(), conf.raw.end());
    auto s = hpke::SetupBaseSX25519(e.choice.aead, conf.PublicKey, info);
    if (!s) return s.error();
    enc = std::move(s->enc);
    e.ctx.emplace(std::move(s->ctx));
  }
  Bytes body;
  Writer w(body);
  w.U8(kOuter);
  w.U16(e.choice.kdf);
  w.U16(uint16_t(e.choice.aead));
  w.U8(conf.ConfigID);
  w.Block(2, enc);
  size_t payload_len = encoded.size() + hpke::kTagSize;
  auto payload = w.Begin(2);
  body.resize(body.size() + payload_len, 0);
  w.End(payload);
  if (w.Overflowed()) return NewError("tls: the inner hello is too long for ECH");
  for (auto& x : st.spec.extensions) {
    if (x.type == kExtECH) x = Ext{.type = kExtECH, .raw = true, .data = body};
  }

  Config outer_cfg = cfg;
  outer_cfg.server_name.assign(conf.PublicName.begin(), conf.PublicName.end());
  r = Encode(st, outer_cfg, nullptr, {});
  if (!r) return r;
  auto at = ExtensionBody(st.raw, kExtECH);
  if (!at) return NewError("tls: the ECH extension is missing from the outer hello");
  // The payload ends the extension body. With a 32-byte enc and a 144-byte payload the body is 186
  // bytes, so the payload starts 42 bytes in.
  size_t payload_at = *at + body.size() - payload_len;
  // The payload bytes in st.raw are still zero here, and the server zeroes them too before it
  // opens the payload. The ciphertext must therefore be copied in after sealing.
  std::span<const uint8_t> aad = std::span<const uint8_t>(st.raw).subspan(4);
  Bytes sealed = e.ctx->Seal(aad, encoded);
  if (sealed.size() != payload_len) return NewError("tls: ECH payload of an unexpected size");
  std::copy(sealed.begin(), sealed.end(), st.raw.begin() + payload_at);
  return Ok();
}

// zero_at counts from the start of msg, and the 8 bytes from there must lie inside it. They are
// where the server puts its confirmation, so they hash as zero; in a ServerHello they begin at 4 +
// 2 + 24 = 30.
std::vector<uint8_t> ECHConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                                     std::span<const uint8_t> prefix, std::span<const uint8_t> msg, size_t zero_at,
                                     std::string_view label) {
  Bytes t(prefix.begin(), prefix.end());
  t.insert(t.end(), msg.begin(), msg.end());
  std::fill(t.begin() + prefix.size() + zero_at, t.begin() + prefix.size() + zero_at + 8, 0);
  Bytes prk = crypto::HkdfExtract(md, {}, inner_random);
  return crypto::HkdfExpandLabel(md, prk, label, crypto::Hash(md, t), 8);
}

}  // namespace engine::component::tls::utls::internal
