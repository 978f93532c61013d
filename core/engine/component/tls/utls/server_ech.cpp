// Encrypted Client Hello on the server side: the outer hello's extension opened with one of
// our keys and the inner hello rebuilt from what it sealed.

#include <algorithm>

#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls::internal {

namespace hpke = common::crypto::hpke;
namespace echparser = ech::echparser;
using crypto::Bytes;
using crypto::Reader;
using crypto::Writer;

namespace {

// Opens the ECH payload of a ClientHello and turns it into a complete inner hello message.
// SplitHello cuts a hello into spans, OpenECH picks the key and decrypts, and RebuildInnerHello
// fills in what the client left to the outer hello. After a HelloRetryRequest, OpenECH is called
// again with the first result and the same HPKE context, which then has to open the second
// payload. A payload that no key opens is a rejection, not an error.
constexpr uint8_t kOuterType = 0;
constexpr uint8_t kInnerType = 1;
constexpr uint16_t kExtOuterExtensions = 0xfd00;

// The pieces of a ClientHello message, as spans into it.
struct HelloParts {
  // version_random is 34 bytes, the 2 of the version and the 32 of the random. The spans point
  // into the parsed buffer, which must outlive them.
  std::span<const uint8_t> version_random, session_id, suites, compression;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> exts;  // type, whole extension
  std::span<const uint8_t> ech_body;  // of the outer extension
  size_t ech_body_at = 0;             // its offset in the body (after the 4-byte header)
  std::span<const uint8_t> rest;      // after the extensions
};

// Returns false as soon as a length runs past the data. Bytes left after the extensions are not an
// error here; they go to rest for the caller to judge.
bool SplitHello(std::span<const uint8_t> body, HelloParts* p) {
  Reader r(body);
  std::span<const uint8_t> exts;
  if (!r.Bytes(34, &p->version_random) || !r.Block(1, &p->session_id) || !r.Block(2, &p->suites) ||
      !r.Block(1, &p->compression) || !r.Block(2, &exts)) {
    return false;
  }
  p->rest = body.subspan(size_t(exts.data() + exts.size() - body.data()));
  Reader e(exts);
  while (!e.Empty()) {
    const uint8_t* start = e.Rest().data();
    uint16_t t = 0;
    std::span<const uint8_t> b;
    if (!e.U16(&t) || !e.Block(2, &b)) return false;
    // Keeps the 4 header bytes with the body, so an extension with a 3-byte body gives a 7-byte
    // span that can be copied out unchanged.
    p->exts.emplace_back(t, std::span<const uint8_t>(start, size_t(b.data() + b.size() - start)));
    if (t == kExtECH) {
      p->ech_body = b;
      p->ech_body_at = size_t(b.data() - body.data());
    }
  }
  return true;
}

Error Illegal(std::string m) { return AlertErr(alert::kIllegalParameter, std::move(m)); }

}  // namespace

// Builds the inner hello in the order of the wire format: version, random, suites and compression
// come from the inner hello, the session id from the outer one, and listed extensions are replaced
// by the outer hello's copies.
Result<std::vector<uint8_t>> RebuildInnerHello(std::span<const uint8_t> outer, std::span<const uint8_t> encoded) {
  if (outer.size() < kHelloHeaderLen) return AlertErr(alert::kDecodeError, "tls: malformed ClientHello");
  HelloParts op;
  if (!SplitHello(outer.subspan(kHelloHeaderLen), &op)) return AlertErr(alert::kDecodeError, "tls: malformed ClientHello");
  // EncodedClientHelloInner: a hello body with an empty session id, then zeros.
  HelloParts ip;
  if (!SplitHello(encoded, &ip)) return AlertErr(alert::kDecodeError, "tls: malformed inner ClientHello");
  if (!ip.session_id.empty()) return Illegal("tls: inner ClientHello with a session id");
  if (std::any_of(ip.rest.begin(), ip.rest.end(), [](uint8_t b) { return b != 0; })) {
    return Illegal("tls: inner ClientHello padding is not zeros");
  }
  // The three length bytes stay zero until the body is finished and its size is known.
  Bytes inner = {kClientHelloType, 0, 0, 0};
  Writer w(inner);
  w.Put(ip.version_random);
  w.Block(1, op.session_id);
  w.Block(2, ip.suites);
  w.Block(1, ip.compression);
  auto exts = w.Begin(2);
  bool inner_marker = false;
  size_t next_outer = 0;  // outer extensions are taken in their order
  for (const auto& [t, whole] : ip.exts) {
    if (t == kExtOuterExtensions) {
      // Skipping 4 bytes is in range because SplitHello put type and length at the front of each
      // span.
      Reader l(whole.subspan(4));
      std::span<const uint8_t> types;
      if (!l.Block(1, &types) || !l.Empty() || types.empty() || types.size() % 2) {
        return AlertErr(alert::kDecodeError, "tls: malformed ech_outer_extensions");
      }
      // next_outer only moves forward, so names must follow the outer hello's order and cannot
      // claim one extension twice. With outer extensions 10, 43, 51, the list 43, 51 is filled in,
      // while 51, 43 fails because the search for 43 starts after 51.
      for (size_t i = 0; i < types.size(); i += 2) {
        const uint16_t want = uint16_t(types[i] << 8 | types[i + 1]);
        if (want == kExtECH) return Illegal("tls: ech_outer_extensions names encrypted_client_hello");
        while (next_outer < op.exts.size() && op.exts[next_outer].first != want) next_outer++;
        if (next_outer == op.exts.size()) return Illegal("tls: ech_outer_extensions names a missing extension");
        w.Put(op.exts[next_outer].second);
        next_outer++;
      }
      continue;
    }
    if (t == kExtECH) {
      // The inner marker is exactly 5 bytes: 2 of type, 2 of length and the single type byte. The
      // size test comes first so that whole[4] exists.
      if (whole.size() != 5 || whole[4] != kInnerType) return Illegal("tls: inner ClientHello with an outer ECH extension");
      inner_marker = true;
    }
    w.Put(whole);
  }
  w.End(exts);
  // References can make the inner hello larger than what was sealed, so block lengths are checked
  // once everything is written.
  if (w.Overflowed()) return AlertErr(alert::kDecodeError, "tls: inner ClientHello too large");
  if (!inner_marker) return Illegal("tls: inner ClientHello without the inner ECH extension");
  const size_t len = inner.size() - kHelloHeaderLen;
  if (len >= (1u << 24)) return AlertErr(alert::kDecodeError, "tls: inner ClientHello too large");
  // Big-endian: a body of 517 bytes is written as 0, 2, 5.
  inner[1] = uint8_t(len >> 16);
  inner[2] = uint8_t(len >> 8);
  inner[3] = uint8_t(len);
  return inner;
}

// For a first hello, first is null and an accepted payload leaves its HPKE context in ctx. For a
// second one, first is the earlier result and ctx must still hold that context.
Result<ECHOpened> OpenECH(std::span<const uint8_t> outer, std::span<const ECHServerKey> keys,
                          std::optional<hpke::Context>* ctx, const ECHOpened* first) {
  ECHOpened out;
  if (outer.size() < kHelloHeaderLen) return AlertErr(alert::kDecodeError, "tls: malformed ClientHello");
  const std::span<const uint8_t> body = outer.subspan(kHelloHeaderLen);
  HelloParts op;
  if (!SplitHello(body, &op)) return AlertErr(alert::kDecodeError, "tls: malformed ClientHello");
  if (op.ech_body.empty()) {
    // A second hello without the extension after an accepted first one is refused.
    if (first && first->kind == ECHOpened::kAccepted) return AlertErr(alert::kMissingExtension, "tls: second ClientHello without ECH");
    return out;
  }
  Reader r(op.ech_body);
  uint8_t type = 0;
  if (!r.U8(&type)) return AlertErr(alert::kDecodeError, "tls: malformed ECH extension");
  if (type == kInnerType) {
    if (!r.Empty()) return AlertErr(alert::kDecodeError, "tls: malformed ECH extension");
    return out;
  }
  if (type != kOuterType) return Illegal("tls: unknown ECH extension type");
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  std::span<const uint8_t> enc, payload;
  if (!r.U16(&kdf) || !r.U16(&aead) || !r.U8(&config_id) || !r.Block(2, &enc) || !r.Block(2, &payload) || !r.Empty() ||
      payload.empty()) {
    return AlertErr(alert::kDecodeError, "tls: malformed ECH extension");
  }
  if (first && first->kind != ECHOpened::kNone) {
    // A rejection stands for the whole handshake, so no key is tried on the second hello.
    if (first->kind == ECHOpened::kRejected) {
      out.kind = ECHOpened::kRejected;
      return out;
    }
    // enc must be empty because the second payload continues the first hello's HPKE context
    // instead of setting up a new one.
    if (config_id != first->config_id || kdf != first->kdf || aead != first->aead || !enc.empty()) {
      return Illegal("tls: second ClientHello changed its ECH parameters");
    }
  }
  // What the payload was sealed over: the outer body with the payload zeroed.
  Bytes aad(body.begin(), body.end());
  // payload is a span into body, so the pointer difference is its offset in the copy too. Only the
  // payload's contents are zeroed; its length prefix stays as sent.
  const size_t payload_at = size_t(payload.data() - body.data());
  std::fill(aad.begin() + payload_at, aad.begin() + payload_at + payload.size(), 0);

  std::optional<Bytes> plain;
  if (first && first->kind == ECHOpened::kAccepted) {
    if (!*ctx) return AlertErr(alert::kInternalError, "tls: ECH context lost");
    // The HPKE context counts its messages, so this must be its next Open after the first hello's.
    // A failure here is fatal, unlike in the key loop, because the key is already agreed.
    auto o = (*ctx)->Open(aad, payload);
    if (!o) return AlertErr(alert::kDecryptError, "tls: second ClientHello's ECH payload does not open");
    plain = std::move(*o);
  } else {
    const bool suite_ok = kdf == hpke::kKdfHKDFSHA256 && aead >= 1 && aead <= 3;
    for (const auto& k : keys) {
      if (!suite_ok) break;
      Bytes list;
      Writer lw(list);
      // The parser takes a list, so the single config gets the 2-byte length prefix of one.
      lw.Block(2, k.config);
      auto configs = echparser::ParseECHConfigList(list);
      if (!configs || configs->size() != 1) continue;
      const auto& c = configs->front();
      // The id is a single byte that several configs may share, so a match only makes the key a
      // candidate; if it fails to open the payload, the loop goes on to the next.
      if (c.ConfigID != config_id || c.KemID != hpke::kKemX25519HKDFSHA256) continue;
      if (std::none_of(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(),
                       [&](const echparser::CipherSuite& s) { return s.KDFID == kdf && s.AEADID == aead; })) {
        continue;
      }
      // The HPKE info is "tls ech", a zero byte and the config as encoded. It must equal the
      // client's byte for byte, or the payload does not open.
      Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
      info.insert(info.end(), c.raw.begin(), c.raw.end());
      auto rc = hpke::SetupBaseRX25519(hpke::AEAD(aead), enc, k.private_key, info);
      if (!rc) continue;
      auto o = rc->Open(aad, payload);
      if (!o) continue;
      plain = std::move(*o);
      // Stored only after a successful Open, so keys that failed leave ctx untouched.
      ctx->emplace(std::move(*rc));
      break;
    }
  }
  if (!plain) {
    out.kind = ECHOpened::kRejected;
    return out;
  }

  // Once the payload has opened, a malformed inner hello ends in an error rather than falling back
  // to the outer one.
  auto inner = RebuildInnerHello(outer, *plain);
  if (!inner) return inner.error();
  out.inner = std::move(*inner);
  out.kind = ECHOpened::kAccepted;
  // Kept so that a second hello can be held to the same config and suite.
  out.config_id = config_id;
  out.kdf = kdf;
  out.aead = aead;
  return out;
}

}  // namespace engine::component::tls::utls::internal
