// The ClientHello builder: a spec with GREASE placeholders and an optional shuffle becomes
// a concrete spec, then an encoded message with fresh keys.

#include <algorithm>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls {

using crypto::Bytes;
using crypto::Writer;

// Both bytes must be equal and end in the nibble a: 0x3a3a passes, while 0x3a4a fails the second
// test because its bytes differ.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

Error AlertErr(uint8_t a, std::string message) { return WithDetail(std::move(message), AlertError{a}); }

// Prefers the key of a plain X25519 share and falls back to the X25519 half of the hybrid one,
// whatever order they were offered in. The pointer refers into key_shares, which Encode clears and
// refills, so don't hold it across a re-encode. Null means neither share has an X25519 key.
const KeyShareKey* HandshakeState::X25519Key() const {
  for (const auto& k : key_shares) {
    if (k.group == X25519 && k.has_x25519) return &k;
  }
  for (const auto& k : key_shares) {
    if (k.group == X25519MLKEM768 && k.has_x25519) return &k;
  }
  return nullptr;
}

std::span<const uint8_t> HandshakeState::SessionID() const {
  using internal::kHelloSessionIDAt;
  // The id follows the 4-byte message header, the 2-byte version, the 32-byte random and its own
  // length byte, so it starts at byte 39. This check also covers the read of the length byte
  // below. The result is a view into raw, empty when raw is too short, and is valid only until raw
  // changes.
  if (raw.size() < kHelloSessionIDAt) return {};
  size_t n = raw[internal::kHelloSessionIDLenAt];
  if (raw.size() < kHelloSessionIDAt + n) return {};
  return std::span<const uint8_t>(raw).subspan(kHelloSessionIDAt, n);
}

Result<void> CheckALPNProtocols(const std::vector<std::string>& protos) {
  for (const auto& p : protos) {
    // ALPN names go out behind a one-byte length and the protocol forbids empty ones, so both
    // cases are refused before anything is written.
    if (p.empty()) return NewError("tls: empty ALPN protocol name");
    if (p.size() > kMaxALPNProtocolLen) {
      return Errorf("tls: ALPN protocol name of %d bytes, more than %d", p.size(), kMaxALPNProtocolLen);
    }
  }
  return Ok();
}

std::shared_ptr<const ClientSession> ClientSessionCache::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    if (e.first == key) return e.second;
  }
  return nullptr;
}

// Stores at the back, so the front entry is the one written longest ago. Get does not reorder,
// which makes eviction depend on the last Put and not on the last use. With capacity 2, putting a,
// b, a, c leaves a and c: the second put of a moved it behind b.
void ClientSessionCache::Put(const std::string& key, std::shared_ptr<const ClientSession> s) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      break;
    }
  }
  // A null session ends here, after the old entry has gone; Remove relies on this.
  if (!s) return;
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.emplace_back(key, std::move(s));
}

// Takes no lock of its own, because Put locks mu_.
void ClientSessionCache::Remove(const std::string& key) { Put(key, nullptr); }

namespace {

// Keeps the high nibble of a random byte and repeats the result: 0x3c gives 0x3a, then 0x3a3a.
// Each of the 16 results satisfies IsGrease.
uint16_t GreaseValue(uint8_t idx) {
  uint16_t b = uint16_t((idx & 0xf0) | 0x0a);
  return uint16_t(b << 8 | b);
}

// Where a spec's extensions stay put when the order is shuffled.
bool Fixed(const Ext& e) {
  return IsGrease(e.type) || e.type == kGrease || e.type == kExtPadding || e.type == kExtPreSharedKey;
}

}  // namespace

namespace internal {

bool SendsSNI(const std::string& name) {
  if (name.empty()) return false;
  std::string_view n = name;
  // An IPv6 literal may come in brackets, which have to go before it parses as an address. Names
  // that parse as an IP get no server_name, since the extension carries DNS host names only.
  if (n.size() > 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
  return !IP::Parse(n);
}

// Works on a copy, so one spec can serve many connections, each with its own GREASE values and
// order. The steps that replace placeholders run before the shuffle.
HelloSpec Resolve(const HelloSpec& in, const Config& cfg) {
  HelloSpec s = in;
  uint8_t seed[8];
  crypto::Random(seed, &cfg);
  uint16_t g_cipher = GreaseValue(seed[0]), g_group = GreaseValue(seed[1]), g_ext1 = GreaseValue(seed[2]);
  uint16_t g_ext2 = GreaseValue(seed[3]), g_version = GreaseValue(seed[4]);
  // Two extensions of the same type are illegal in one hello. Flipping bit 4 of both bytes gives a
  // different value that is still GREASE: 0x3a3a becomes 0x2a2a.
  if (g_ext2 == g_ext1) g_ext2 ^= 0x1010;
  for (auto& c : s.cipher_suites) {
    if (c == kGrease) c = g_cipher;
  }
  int grease_exts = 0;
  for (auto& e : s.extensions) {
    if (e.type == kGrease) e.type = grease_exts++ == 0 ? g_ext1 : g_ext2;
    // Both lists take the same g_group, because a key share must belong to a group that
    // supported_groups also names.
    if (e.type == kExtSupportedGroups || e.type == kExtKeyShare) {
      for (auto& g : e.list) {
        if (g == kGrease) g = g_group;
      }
    }
    if (e.type == kExtSupportedVersions) {
      std::vector<uint16_t> kept;
      for (auto v : e.list) {
        // GREASE is kept before the range check, which would otherwise compare it as if it were a
        // real version and could drop it. A zero bound in cfg means no limit on that side.
        if (v == kGrease) {
          kept.push_back(g_version);
          continue;
        }
        if (cfg.min_version && v < cfg.min_version) continue;
        if (cfg.max_version && v > cfg.max_version) continue;
        kept.push_back(v);
      }
      e.list = std::move(kept);
    }
    // Protocols already in the spec win over those of the config.
    if (e.type == kExtALPN && e.protos.empty()) e.protos = cfg.next_protos;
  }
  if (s.shuffle_extensions) {
    // Holds indices into s.extensions, so the swaps below touch only these slots. If slots 0 and 4
    // of five are fixed, movable is {1, 2, 3} and only those three trade places.
    std::vector<size_t> movable;
    for (size_t i = 0; i < s.extensions.size(); i++) {
      if (!Fixed(s.extensions[i])) movable.push_back(i);
    }
    // Fisher-Yates over the movable positions.
    for (size_t i = movable.size(); i > 1; i--) {
      uint8_t r[4];
      crypto::Random(r, &cfg);
      size_t j = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3]) % i;
      std::swap(s.extensions[movable[i - 1]], s.extensions[movable[j]]);
    }
    // The order is now final, and resolving the returned spec again would not shuffle it a second
    // time.
    s.shuffle_extensions = false;
  }
  return s;
}

namespace {

// The keys of the key_share groups of st.spec: the ones st already has, fresh ones for the
// other groups.
Result<std::vector<KeyShareKey>> KeysFor(const HandshakeState& st) {
  // The result has one entry for each listed group, GREASE included, in the order of the spec.
  // ExtensionBody depends on that order, as it takes the keys by position. Reusing keys by group
  // lets a re-encoded hello keep the shares it had.
  std::vector<KeyShareKey> keys;
  for (const auto& e : st.spec.extensions) {
    if (e.type != kExtKeyShare) continue;
    for (uint16_t g : e.list) {
      auto it = std::find_if(st.key_shares.begin(), st.key_shares.end(), [&](const KeyShareKey& k) { return k.group == g; });
      if (it != st.key_shares.end()) {
        keys.push_back(*it);
        continue;
      }
      auto k = crypto::GenerateKeyShare(g);
      if (!k) return k.error();
      keys.push_back(std::move(*k));
    }
  }
  return keys;
}

// What the hello offers, as the handshake checks the server's answer against it.
Result<void> NoteOffers(HandshakeState& st, const Config& cfg) {
  st.offered_suites.clear();
  for (auto c : st.spec.cipher_suites) {
    if (!IsGrease(c)) st.offered_suites.push_back(c);
  }
  st.offered_tls13 = false;
  // Without a supported_versions extension the hello can only negotiate through its legacy version
  // field, which Encode sets to TLS 1.2. When the extension is present, its list decides both
  // flags.
  st.offered_tls12 = true;
  // Only reset here; Encode sets it once it really writes the PSK extension, so this function has
  // to run first.
  st.offered_psk = false;
  st.alpn.clear();
  bool has_versions = false;
  for (const auto& e : st.spec.extensions) {
    if (e.type == kExtSupportedVersions) {
      has_versions = true;
      st.offered_tls13 = std::find(e.list.begin(), e.list.end(), VersionTLS13) != e.list.end();
      st.offered_tls12 = std::find(e.list.begin(), e.list.end(), VersionTLS12) != e.list.end();
    }
    if (e.type == kExtALPN) st.alpn = e.protos;
    if (e.type == kExtALPN || e.type == kExtALPS || e.type == kExtALPSOld) {
      auto c = CheckALPNProtocols(e.protos);
      if (!c) return c;
    }
  }
  // TLS 1.3 can be negotiated only through supported_versions, so a minimum of 1.3 cannot be met
  // by a spec without it.
  if (!has_versions && cfg.min_version >= VersionTLS13) return NewError("tls: no supported versions satisfy MinVersion and MaxVersion");
  return Ok();
}

// A 16-bit list of 16-bit values, or with an 8-bit length for the lists that have one.
void U16List(Writer& w, int len_bytes, const std::vector<uint16_t>& list) {
  // The prefix counts bytes, not values: three suites give a length of 6.
  auto l = w.Begin(len_bytes);
  for (auto v : list) w.U16(v);
  w.End(l);
}

// The fake encrypted_client_hello of a profile: an outer hello with a random configuration
// and payload.
void GreaseECH(Writer& w, const Ext& e, const Config& cfg) {
  constexpr size_t kDefaultPayload = 144;
  uint8_t r[33];
  crypto::Random(r, &cfg);
  w.U8(0);         // outer
  w.U16(0x0001);   // HKDF-SHA256
  w.U16(0x0001);   // AES-128-GCM
  w.U8(r[0]);      // config id
  // r[0] served as the config id, and the other 32 bytes stand in for the encapsulated key.
  w.Block(2, std::span<const uint8_t>(r + 1, 32));
  Bytes payload(e.ech_payload_len ? e.ech_payload_len : kDefaultPayload);
  crypto::Random(payload, &cfg);
  w.Block(2, payload);
}

// The body of one extension; keys[*key_idx] onwards are the key shares still to write.
void ExtensionBody(Writer& w, const Ext& e, const Config& cfg, const std::vector<KeyShareKey>& keys, size_t* key_idx) {
  // A small default body of the extensions that have one; the spec's data otherwise.
  auto data_or = [&](std::initializer_list<uint8_t> def) {
    if (e.data.empty()) {
      for (auto b : def) w.U8(b);
    } else {
      w.Put(e.data);
    }
  };
  switch (e.type) {
    case kExtServerName: {
      // A list length around one typed entry. For an 11-byte name the entry is 1 + 2 + 11 = 14
      // bytes, so the body starts 00 0e 00 00 0b.
      auto l = w.Begin(2);
      w.U8(0);  // host_name
      w.Block(2, cfg.server_name);
      w.End(l);
      break;
    }
    case kExtStatusRequest:
      data_or({1, 0, 0, 0, 0});  // OCSP, no responder ids, no extensions
      break;
    case kExtSupportedGroups:
    case kExtSignatureAlgorithms:
    case kExtSignatureAlgorithmsCert:
    case kExtDelegatedCredentials:
      U16List(w, 2, e.list);
      break;
    case kExtECPointFormats:
      data_or({1, 0});  // uncompressed
      break;
    case kExtALPN:
    case kExtALPS:
    case kExtALPSOld: {
      auto l = w.Begin(2);
      for (const auto& p : e.protos) w.Block(1, p);
      w.End(l);
      break;
    }
    case kExtCompressCertificate:
    case kExtSupportedVersions:
      U16List(w, 1, e.list);
      break;
    case kExtPSKModes:
      data_or({1, 1});  // psk_dhe_ke
      break;
    case kExtRecordSizeLimit:
      w.U16(e.record_size_limit ? e.record_size_limit : 0x4001);
      break;
    case kExtRenegotiationInfo:
      data_or({0});
      // One zero length byte, meaning no earlier handshake data, as in a first handshake.
      break;
    case kExtKeyShare: {
      auto l = w.Begin(2);
      for (size_t i = 0; i < e.list.size(); i++) {
        // key_idx belongs to Encode and runs on across calls. Each group in e.list uses up one
        // key, in step with KeysFor.
        const auto& k = keys[(*key_idx)++];
        w.U16(k.group);
        w.Block(2, k.public_key);
      }
      w.End(l);
      break;
    }
    case kExtECH:
      if (e.data.empty()) {
        GreaseECH(w, e, cfg);
      } else {
        w.Put(e.data);
      }
      break;
    case kExtCookie:
      w.Block(2, e.data);
      break;
    default:
      w.Put(e.data);
      break;
  }
}

// The padding extension: a fixed length, or the BoringSSL rule (a hello of 256..511 bytes,
// counting the PSK extension still to come, is padded to 512).
void Padding(Writer& w, Bytes& msg, const Ext& padding, size_t psk_len) {
  // Runs after the other extensions are in msg, whose size already includes the 4-byte handshake
  // header. The PSK extension comes later and is counted through psk_len.
  size_t unpadded = msg.size() + psk_len;
  size_t n = 0;
  if (padding.padding_len) {
    n = padding.padding_len;
  } else if (unpadded > 0xff && unpadded < 0x200) {
    n = 0x200 - unpadded;
    // The extension's own type and length take 4 bytes. At 500 bytes n goes from 12 to 8, and 500
    // + 4 + 8 = 512. With fewer than 5 bytes to fill, one byte of padding is written and the hello
    // passes 512: 509 becomes 514.
    n = n >= 5 ? n - 4 : 1;
  } else {
    return;
  }
  w.U16(kExtPadding);
  w.U16(uint16_t(n));
  msg.resize(msg.size() + n, 0);
}

// The length of the pre_shared_key extension for one identity and its binder.
size_t PSKLength(const ClientSession& session, const crypto::SuiteInfo& suite) {
  // Must match byte for byte what PSKExtension writes, or the padding misses its target. A
  // 100-byte ticket with a 32-byte hash gives 4 + 108 + 35 = 147.
  return 2 + 2 +                                   // type, length
         2 + 2 + session.ticket.size() + 4 +        // identities: one ticket and its age
         2 + 1 + size_t(EVP_MD_get_size(suite.md));  // binders: one
}

// Writes the pre_shared_key extension with a zero binder; returns where the binders start.
size_t PSKExtension(Writer& w, Bytes& msg, const ClientSession& session, const crypto::SuiteInfo& suite,
                    const Config& cfg) {
  w.U16(kExtPreSharedKey);
  auto body = w.Begin(2);
  auto ids = w.Begin(2);
  w.Block(2, session.ticket);
  SystemTime now = cfg.time ? cfg.time() : std::chrono::system_clock::now();
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.received).count();
  // The sum wraps modulo 2^32 as TLS 1.3 requires: an age of 5000 ms plus an age_add of 0xffffffff
  // gives 4999. The server subtracts age_add to get the age back.
  w.U32(uint32_t(age) + session.age_add);
  w.End(ids);
  // Taken before the binders list's length prefix, since the binder hash stops short of that
  // prefix too.
  size_t binders_at = msg.size();
  auto bl = w.Begin(2);
  auto b = w.Begin(1);
  // Reserves the binder at its full size, so that the enclosing lengths, which the binder hash
  // covers, are already final when FillBinder runs.
  msg.resize(msg.size() + EVP_MD_get_size(suite.md), 0);
  w.End(b);
  w.End(bl);
  w.End(body);
  return binders_at;
}

// The binder over the hello truncated before the binders list, after the transcript that
// came before it.
void FillBinder(HandshakeState& st, const ClientSession& session, const crypto::SuiteInfo& suite,
                std::span<const uint8_t> binder_prefix, size_t binders_at) {
  constexpr size_t kFirstBinderAt = 2 + 1;  // the list length, the binder's length
  // The hash input is binder_prefix followed by raw up to binders_at. BuildHello and Reencode pass
  // an empty prefix, so there the hash covers the truncated hello alone.
  Bytes t(binder_prefix.begin(), binder_prefix.end());
  t.insert(t.end(), st.raw.begin(), st.raw.begin() + binders_at);
  Bytes th = crypto::Hash(suite.md, t);
  Bytes early = crypto::HkdfExtract(suite.md, {}, session.psk);
  // The key chain runs from the PSK to the early secret, to the binder key, to the finished key.
  // The label is the one TLS 1.3 uses for resumption PSKs, and the context is the hash of an empty
  // transcript.
  Bytes binder_key = crypto::DeriveSecret(suite.md, early, "res binder", crypto::Hash(suite.md, {}));
  Bytes fk = crypto::HkdfExpandLabel(suite.md, binder_key, "finished", {}, EVP_MD_get_size(suite.md));
  Bytes binder = crypto::Hmac(suite.md, fk, th);
  // Overwrites the zeros from PSKExtension in place, so no length changes.
  std::copy(binder.begin(), binder.end(), st.raw.begin() + binders_at + kFirstBinderAt);
  crypto::Cleanse(early);
  crypto::Cleanse(binder_key);
  crypto::Cleanse(fk);
}

}  // namespace

// Turns st.spec into st.raw: keys, offers, message, then the late edits to the session id and
// binder. A failure before raw is assigned leaves the old raw in place, though key_shares and the
// offer fields may already have changed.
Result<void> Encode(HandshakeState& st, const Config& cfg, const ClientSession* session,
                    std::span<const uint8_t> binder_prefix) {
  const HelloSpec& spec = st.spec;
  auto keys = KeysFor(st);
  if (!keys) return keys.error();
  // KeysFor has already copied the keys worth keeping. GREASE shares stay in the local list for
  // writing but are not stored, as no secret is ever agreed with them.
  st.key_shares.clear();
  for (auto& k : *keys) {
    if (!IsGrease(k.group)) st.key_shares.push_back(k);
  }
  auto offers = NoteOffers(st, cfg);
  if (!offers) return offers;

  Bytes msg;
  Writer w(msg);
  w.U8(kClientHelloType);
  auto len_mark = w.Begin(3);
  w.U16(VersionTLS12);
  w.Put(st.random);
  w.Block(1, st.session_id);
  U16List(w, 2, spec.cipher_suites);
  w.Block(1, spec.compression_methods);
  auto exts = w.Begin(2);
  const Ext* padding = nullptr;
  const Ext* psk = nullptr;
  size_t key_idx = 0;
  for (const auto& e : spec.extensions) {
    // Padding and PSK are held back because their position or size depends on the rest. A raw
    // extension of the same type is written where it stands, with its data unchanged.
    if (e.type == kExtPadding && !e.raw) {
      padding = &e;
      continue;
    }
    if (e.type == kExtPreSharedKey && !e.raw) {
      psk = &e;
      continue;
    }
    if (e.type == kExtServerName && !e.raw && !SendsSNI(cfg.server_name)) continue;
    // A cookie exists only once a server has sent one, and TLS does not allow it to be empty.
    if (e.type == kExtCookie && !e.raw && e.data.empty()) continue;
    w.U16(e.type);
    auto body = w.Begin(2);
    if (e.raw || IsGrease(e.type)) {
      w.Put(e.data);
    } else {
      ExtensionBody(w, e, cfg, *keys, &key_idx);
    }
    w.End(body);
  }
  // The PSK extension, when sent, is last; padding counts it.
  const crypto::SuiteInfo* psk_suite = nullptr;
  // A PSK goes out only if the spec has a slot for it, TLS 1.3 is offered, the session has a
  // ticket and its suite is known. If one of these fails, psk_suite stays null and the slot leaves
  // no trace.
  if (psk && session && st.offered_tls13 && !session->ticket.empty()) psk_suite = crypto::Suite(session->cipher_suite);
  if (padding) Padding(w, msg, *padding, psk_suite ? PSKLength(*session, *psk_suite) : 0);
  size_t binders_at = 0;
  if (psk_suite) {
    st.offered_psk = true;
    binders_at = PSKExtension(w, msg, *session, *psk_suite, cfg);
  }
  // The blocks close from the inside out, because the message length covers the extensions block.
  w.End(exts);
  w.End(len_mark);
  if (w.Overflowed()) return NewError("tls: a ClientHello field is longer than its length prefix allows");
  st.raw = std::move(msg);

  // The generator sees the finished hello with a zeroed session id and fills the id in through
  // sid, which points into st.raw. This has to come before FillBinder, since the binder covers the
  // session id. The result is copied back so that st.session_id matches the wire. An empty id, as
  // with QUIC, skips the step.
  if (cfg.session_id_generator && st.session_id.size() == kSessionIDLen) {
    std::span<uint8_t> sid(st.raw.data() + kHelloSessionIDAt, kSessionIDLen);
    std::fill(sid.begin(), sid.end(), 0);
    auto r = cfg.session_id_generator(st.raw, sid);
    if (!r) return r.error();
    st.session_id.assign(sid.begin(), sid.end());
  }
  if (psk_suite) FillBinder(st, *session, *psk_suite, binder_prefix, binders_at);
  return Ok();
}

}  // namespace internal

Result<HandshakeState> BuildHello(const HelloSpec& spec, const Config& cfg, std::shared_ptr<const ClientSession> session) {
  HandshakeState st;
  st.spec = internal::Resolve(spec, cfg);
  crypto::Random(st.random, &cfg);
  // QUIC has no middlebox compatibility mode: the legacy session id stays empty.
  if (!cfg.quic) {
    st.session_id.resize(internal::kSessionIDLen);
    crypto::Random(st.session_id, &cfg);
  }
  // With an ECH configuration, StartECH and SealECH take the place of the direct Encode call
  // below.
  if (!cfg.encrypted_client_hello_config_list.empty()) {
    auto e = internal::StartECH(st, cfg);
    if (!e) return e.error();
    e = internal::SealECH(st, cfg, session.get(), {}, false);
    if (!e) return e.error();
    return st;
  }
  auto r = internal::Encode(st, cfg, session.get(), {});
  if (!r) return r.error();
  return st;
}

// Does not resolve the spec or draw a new random, so GREASE values, extension order and existing
// key shares carry over. Edits made to st.spec in between take effect here.
Result<void> Reencode(HandshakeState& st, const Config& cfg, std::shared_ptr<const ClientSession> session) {
  if (st.ech) return internal::SealECH(st, cfg, session.get(), {}, false);
  return internal::Encode(st, cfg, session.get(), {});
}

// Strict about structure: a block that overruns, leaves bytes over or repeats an extension type
// rejects the whole message. Unknown extension types are recorded in h.extensions and their bodies
// skipped.
Result<ParsedClientHello> ParseClientHello(std::span<const uint8_t> msg) {
  using crypto::Reader;
  ParsedClientHello h;
  Error bad = NewError("tls: malformed ClientHello");
  if (msg.size() < 4 || msg[0] != 1) return bad;
  // The 24-bit length excludes the 4 header bytes, so a 512-byte message must carry 00 01 fc,
  // which is 508.
  if ((size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]) != msg.size() - 4) return bad;
  Reader r(msg.subspan(4));
  std::span<const uint8_t> rnd, sid, suites, comp, exts;
  if (!r.U16(&h.legacy_version) || !r.Bytes(32, &rnd) || !r.Block(1, &sid) || !r.Block(2, &suites) ||
      !r.Block(1, &comp)) {
    return bad;
  }
  if (sid.size() > 32 || suites.size() % 2 != 0 || suites.empty() || comp.empty()) return bad;
  std::copy(rnd.begin(), rnd.end(), h.random.begin());
  h.session_id.assign(sid.begin(), sid.end());
  h.compression_methods.assign(comp.begin(), comp.end());
  for (size_t i = 0; i + 1 < suites.size(); i += 2) h.cipher_suites.push_back(uint16_t(suites[i] << 8 | suites[i + 1]));
  // Before TLS 1.3 a hello could end after the compression methods, so a missing extensions block
  // is accepted.
  if (r.Empty()) return h;
  if (!r.Block(2, &exts) || !r.Empty()) return bad;
  // A list of 16-bit values that fills its block exactly.
  auto u16s = [](Reader& b, int prefix, std::vector<uint16_t>* out) {
    std::span<const uint8_t> l;
    if (!b.Block(prefix, &l) || l.size() % 2 != 0 || !b.Empty()) return false;
    for (size_t i = 0; i + 1 < l.size(); i += 2) out->push_back(uint16_t(l[i] << 8 | l[i + 1]));
    return true;
  };
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    std::span<const uint8_t> body, l;
    if (!e.U16(&type) || !e.Block(2, &body)) return bad;
    if (std::find(h.extensions.begin(), h.extensions.end(), type) != h.extensions.end()) return bad;
    h.extensions.push_back(type);
    Reader b(body);
    bool ok = true;
    switch (type) {
      case kExtServerName: {
        if (body.empty()) break;  // a server's acknowledgement form
        ok = b.Block(2, &l) && b.Empty() && !l.empty();
        Reader n(l);
        while (ok && !n.Empty()) {
          uint8_t t = 0;
          std::span<const uint8_t> name;
          ok = n.U8(&t) && n.Block(2, &name);
          // Takes the first host_name entry; later ones are still checked for form but do not
          // replace it.
          if (ok && t == 0 && h.server_name.empty()) h.server_name.assign(name.begin(), name.end());
        }
        break;
      }
      case kExtSupportedGroups:
        ok = u16s(b, 2, &h.groups);
        break;
      case kExtSignatureAlgorithms:
        ok = u16s(b, 2, &h.signature_algorithms);
        break;
      case kExtSupportedVersions:
        ok = u16s(b, 1, &h.versions);
        break;
      case kExtCompressCertificate:
        ok = u16s(b, 1, &h.compress_certificate);
        break;
      case kExtALPN: {
        ok = b.Block(2, &l) && b.Empty();
        Reader a(l);
        while (ok && !a.Empty()) {
          std::span<const uint8_t> p;
          ok = a.Block(1, &p) && !p.empty();
          if (ok) h.alpn.emplace_back(p.begin(), p.end());
        }
        break;
      }
      case kExtKeyShare: {
        ok = b.Block(2, &l) && b.Empty();
        Reader k(l);
        while (ok && !k.Empty()) {
          uint16_t g = 0;
          std::span<const uint8_t> key;
          ok = k.U16(&g) && k.Block(2, &key);
          if (ok) {
            // Pushed in pairs, so key_share_groups[i] is the group of key_shares[i].
            h.key_share_groups.push_back(g);
            h.key_shares.emplace_back(key.begin(), key.end());
          }
        }
        break;
      }
      case kExtPadding:
        h.has_padding = true;
        h.padding_len = body.size();
        break;
      case kExtQUICTransportParameters:
        h.quic_transport_parameters.emplace(body.begin(), body.end());
        break;
      case kExtPSKModes: {
        ok = b.Block(1, &l) && b.Empty() && !l.empty();
        if (ok) h.psk_modes.assign(l.begin(), l.end());
        break;
      }
      case kExtEarlyData:
        ok = body.empty();
        h.early_data = true;
        break;
      case kExtPreSharedKey: {
        std::span<const uint8_t> ids, binders;
        // TLS 1.3 requires this extension to be last, because the binders cover all that comes
        // before them. Hence the test that the outer reader is at its end.
        ok = e.Empty() && b.Block(2, &ids) && !ids.empty();
        if (!ok) break;
        // The readers are views into msg, so the pointer difference is an offset from the start of
        // the message. It lies just before the binders list's length, the same point that
        // PSKExtension returns.
        h.psk_binders_at = size_t(b.Rest().data() - msg.data());
        ok = b.Block(2, &binders) && b.Empty() && !binders.empty();
        Reader ir(ids), br(binders);
        while (ok && !ir.Empty()) {
          std::span<const uint8_t> id;
          uint32_t age = 0;
          ok = ir.Block(2, &id) && !id.empty() && ir.U32(&age);
          if (ok) h.psk_identities.push_back({std::vector<uint8_t>(id.begin(), id.end()), age});
        }
        while (ok && !br.Empty()) {
          std::span<const uint8_t> bd;
          // A binder is a hash output, and TLS 1.3 sets 32 bytes as its minimum.
          ok = br.Block(1, &bd) && bd.size() >= 32;
          if (ok) h.psk_binders.emplace_back(bd.begin(), bd.end());
        }
        ok = ok && h.psk_binders.size() == h.psk_identities.size();
        break;
      }
      default:
        break;
    }
    if (!ok) return bad;
  }
  return h;
}

HelloSpec DefaultSpec(const Config& cfg) {
  HelloSpec s;
  s.record_version = VersionTLS10;
  s.cipher_suites = {TLS_AES_128_GCM_SHA256,
                     TLS_AES_256_GCM_SHA384,
                     TLS_CHACHA20_POLY1305_SHA256,
                     TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                     TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                     TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                     TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                     TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305,
                     TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305};
  if (!cfg.cipher_suites.empty()) {
    // Keeps the first three suites of the list above, the TLS 1.3 ones, whatever the config says;
    // the count must change if that part of the list does. The config's list chooses only the
    // older suites, and its unknown or TLS 1.3 entries are dropped.
    std::vector<uint16_t> kept(s.cipher_suites.begin(), s.cipher_suites.begin() + 3);
    for (auto c : cfg.cipher_suites) {
      if (crypto::Suite(c) && !crypto::Suite(c)->tls13) kept.push_back(c);
    }
    s.cipher_suites = kept;
  }
  // The first group is also the only one to get a key share below, so the order of
  // curve_preferences decides which key is generated. A server that wants another group has to ask
  // for a second hello.
  std::vector<uint16_t> groups = cfg.curve_preferences;
  if (groups.empty()) groups = {X25519, CurveP256, CurveP384};
  auto sig = std::vector<uint16_t>{0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603};
  s.extensions = {
      Ext{.type = kExtServerName},
      Ext{.type = kExtStatusRequest},
      Ext{.type = kExtSupportedGroups, .list = groups},
      Ext{.type = kExtECPointFormats},
      Ext{.type = kExtSessionTicket},
      Ext{.type = kExtSignatureAlgorithms, .list = sig},
      Ext{.type = kExtRenegotiationInfo},
      Ext{.type = kExtExtendedMasterSecret},
      Ext{.type = kExtALPN},
      Ext{.type = kExtSCT},
      Ext{.type = kExtSupportedVersions, .list = {VersionTLS13, VersionTLS12}},
      Ext{.type = kExtCompressCertificate, .list = {CertCompressionZlib, CertCompressionBrotli, CertCompressionZstd}},
      Ext{.type = kExtPSKModes},
      Ext{.type = kExtKeyShare, .list = {groups.front()}},
      Ext{.type = kExtPreSharedKey},
  };
  // Without protocols, Encode would write an ALPN extension with an empty list, which the protocol
  // does not allow.
  if (cfg.next_protos.empty()) {
    s.extensions.erase(std::remove_if(s.extensions.begin(), s.extensions.end(),
                                      [](const Ext& e) { return e.type == kExtALPN; }),
                       s.extensions.end());
  }
  return s;
}

}  // namespace engine::component::tls::utls
