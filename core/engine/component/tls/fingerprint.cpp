/*
 * Turns client-fingerprint names into ClientHello profiles, carries settings and results between
 * the standard and the camouflaged TLS library, and edits a hello that has been built but not yet
 * sent. GetFingerprint picks the profile, UConfig translates the settings, and UClient joins both
 * to a raw connection. The two Build functions then change the extension list in the hello's spec
 * and call ApplySpec, so they can be chained in either order. The profile table, the random pick
 * and the seed are process-wide: each is made on first use and stays fixed afterwards.
 */
#include "core/engine/component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/engine/log/log.h"

namespace engine::component::tls {

namespace {

using utls::Ext;

struct Table {
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, ClientHelloID, std::less<>> rows;
};

// The table is built once under the thread-safe initialization of a local static and is never
// freed, so references into it stay valid until the process ends.
const Table& Fingerprints() {
  static const Table* t = [] {
    auto* t = new Table();
    auto add = [&](std::string name, std::string client, std::string version) {
      t->rows[std::move(name)] = ClientHelloID{std::move(client), std::move(version)};
    };
    add("random", "", "");
    add("chrome", "Chrome", "133");
    add("firefox", "Firefox", "120");
    add("safari", "Safari", "16.0");
    add("ios", "iOS", "14");
    add("android", "Android", "11");
    add("edge", "Edge", "85");
    add("360", "360Browser", "7.5");
    add("qq", "QQBrowser", "11.1");
    add("chrome120", "Chrome", "120");
    add("firefox120", "Firefox", "120");
    add("safari16", "Safari", "16.0");
    add("chrome_psk", "Chrome", "100_PSK");
    add("chrome_psk_shuffle", "Chrome", "106");
    add("chrome_padding_psk_shuffle", "Chrome", "114_PSK");
    add("chrome_pq", "Chrome", "115_PQ");
    add("chrome_pq_psk", "Chrome", "115_PQ_PSK");
    ClientHelloID r{"Randomized", "0"};
    // The row keeps a copy of the process seed, so every lookup of "randomized" leads to the same
    // hello shape.
    r.seed = internal::RandomizedSeed();
    utls::Weights w = utls::DefaultWeights();
    w.tls_vers_max_tls13 = 1;
    w.first_key_share_p256 = 0;
    r.weights = w;
    t->rows["randomized"] = r;
    return t;
  }();
  return *t;
}

// Matching is exact and case-sensitive. 0 marks an unknown name, and UConfig relies on that to
// drop it.
uint16_t GroupID(std::string_view name) {
  if (name == "X25519" || name == "x25519") return utls::X25519;
  if (name == "P-256" || name == "prime256v1" || name == "secp256r1") return utls::CurveP256;
  if (name == "P-384" || name == "secp384r1") return utls::CurveP384;
  if (name == "P-521" || name == "secp521r1") return utls::CurveP521;
  if (name == "X25519MLKEM768") return utls::X25519MLKEM768;
  return 0;
}

// Builds the hello first when the connection has none yet.
Result<void> EnsureBuilt(utls::UConn& c) {
  // A hello that already has bytes is left alone, so a second edit keeps the result of the first.
  if (c.Hello().raw.empty()) return c.BuildHandshakeState();
  return Ok();
}

}  // namespace

namespace internal {

std::string_view InitialRandomName(uint32_t r) {
  // Accepts the full 32-bit range: 23 becomes 11, "firefox". As 2^32 leaves 4 over after division
  // by 12, the bias towards low values is negligible.
  r %= 12;
  if (r < 6) return "chrome";
  if (r < 9) return "safari";
  if (r < 11) return "ios";
  return "firefox";
}

const std::optional<std::array<uint8_t, 32>>& RandomizedSeed() {
  static const std::optional<std::array<uint8_t, 32>> seed = []() -> std::optional<std::array<uint8_t, 32>> {
    std::array<uint8_t, 32> s;
    // A failed draw is kept as nullopt for the whole process, since the static is initialized only
    // once.
    if (RAND_bytes(s.data(), int(s.size())) != 1) return std::nullopt;
    return s;
  }();
  return seed;
}

}  // namespace internal

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {ClientHelloID{}, false};
  const auto& rows = Fingerprints().rows;
  if (name == "random") {
    // The first "random" request draws the profile. Concurrent callers wait in call_once, so the
    // read of initial below cannot race with the write.
    static std::once_flag once;
    static ClientHelloID initial;
    std::call_once(once, [&] {
      uint8_t b[4];
      // Stays 0 when RAND_bytes fails, which InitialRandomName maps to "chrome".
      uint32_t r = 0;
      if (RAND_bytes(b, 4) == 1) r = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      std::string_view picked = internal::InitialRandomName(r);
      log::Debugln("initial random HelloID:%s", std::string(picked));
      // Each name InitialRandomName can return needs a row in the table.
      auto it = rows.find(picked);
      if (it == rows.end()) {
        log::Warnln("error in initial random HelloID:%s", std::string(picked));
        return;
      }
      initial = it->second;
    });
    log::Debugln("use initial random HelloID:%s", initial.client);
    return {initial, true};
  }
  auto it = rows.find(name);
  if (it == rows.end()) {
    log::Warnln("wrong clientFingerprint:%s", std::string(name));
    return {ClientHelloID{}, false};
  }
  log::Debugln("use specified fingerprint:%s", it->second.client);
  return {it->second, true};
}

stdtls::KeyPair UCertificate(const stdtls::KeyPair& pair) { return stdtls::KeyPair{pair.chain, pair.key}; }

// Copies field by field, so a field added to both state types keeps its default here until it gets
// a line of its own.
stdtls::ConnectionState ConvertState(const utls::ConnectionState& s) {
  stdtls::ConnectionState o;
  o.version = s.version;
  o.handshake_complete = s.handshake_complete;
  o.did_resume = s.did_resume;
  o.cipher_suite = s.cipher_suite;
  o.negotiated_protocol = s.negotiated_protocol;
  o.negotiated_protocol_is_mutual = s.negotiated_protocol_is_mutual;
  o.server_name = s.server_name;
  o.peer_certificates = s.peer_certificates;
  o.verified_chains = s.verified_chains;
  o.signed_certificate_timestamps = s.signed_certificate_timestamps;
  o.ocsp_response = s.ocsp_response;
  o.tls_unique = s.tls_unique;
  o.ech_accepted = s.ech_accepted;
  o.export_keying_material = s.export_keying_material;
  return o;
}

std::shared_ptr<utls::Config> UConfig(const stdtls::Config& cfg) {
  auto u = std::make_shared<utls::Config>();
  u->time = cfg.time;
  for (const auto& c : cfg.certificates) u->certificates.push_back(UCertificate(c));
  u->verify_peer_certificate = cfg.verify_peer_certificate;
  u->root_cas = cfg.root_cas;
  u->next_protos = cfg.next_protos;
  u->server_name = cfg.server_name;
  u->insecure_skip_verify = cfg.insecure_skip_verify;
  u->min_version = cfg.min_version;
  u->max_version = cfg.max_version;
  // Order of preference is kept and unknown names are dropped: {"X25519", "unknown", "P-256"}
  // gives the ids of X25519 and P-256.
  for (const auto& name : cfg.curve_preferences) {
    if (uint16_t id = GroupID(name)) u->curve_preferences.push_back(id);
  }
  u->session_tickets_disabled = cfg.session_tickets_disabled;
  // Wrapped only when set, because a wrapper around an empty callback would look set and fail when
  // called. The callback is copied since cfg may be gone by the handshake.
  if (cfg.get_client_certificate) {
    auto get = cfg.get_client_certificate;
    u->get_client_certificate =
        [get](const utls::CertificateRequestInfo& info) -> Result<std::shared_ptr<const stdtls::KeyPair>> {
      stdtls::CertificateRequestInfo s;
      s.version = info.version;
      auto r = get(s);
      if (!r) return r.error();
      // No certificate and no error is a valid answer and passes through as a null pointer.
      if (!*r) return std::shared_ptr<const stdtls::KeyPair>();
      return std::make_shared<const stdtls::KeyPair>(UCertificate(**r));
    };
  }
  u->encrypted_client_hello_config_list = cfg.encrypted_client_hello_config_list;
  for (const auto& k : cfg.encrypted_client_hello_keys)
    u->encrypted_client_hello_keys.push_back(utls::EncryptedClientHelloKey{k.Config, k.PrivateKey, k.SendAsRetry});
  if (cfg.verify_connection) {
    auto verify = cfg.verify_connection;
    u->verify_connection = [verify](const utls::ConnectionState& st) -> Result<void> { return verify(ConvertState(st)); };
  }
  if (cfg.encrypted_client_hello_rejection_verify) {
    auto verify = cfg.encrypted_client_hello_rejection_verify;
    u->encrypted_client_hello_rejection_verify = [verify](const utls::ConnectionState& st) -> Result<void> {
      return verify(ConvertState(st));
    };
  }
  return u;
}

utls::UConnPtr Client(ConnPtr conn, std::shared_ptr<const utls::Config> cfg) {
  return utls::NewConn(std::move(conn), std::move(cfg), std::nullopt);
}

Result<utls::UConnPtr> UClient(ConnPtr conn, std::shared_ptr<const utls::Config> cfg, const ClientHelloID& id) {
  // The zero identifier from GetFingerprint for "", "none" or an unknown name ends here as a plain
  // client, not as an error.
  if (id.IsZero()) return Client(std::move(conn), std::move(cfg));
  auto spec = utls::SpecFor(id);
  if (!spec) return spec.error();
  return utls::NewConn(std::move(conn), std::move(cfg), std::move(*spec));
}

Result<void> BuildWebsocketHandshakeState(utls::UConn& conn) {
  auto b = EnsureBuilt(conn);
  if (!b) return b;
  auto& exts = conn.Hello().spec.extensions;
  auto it = std::find_if(exts.begin(), exts.end(), [](const Ext& e) { return e.type == utls::kExtALPN; });
  if (it != exts.end()) {
    // Replaced in place, so the extension keeps its position in the profile's order. With "h2"
    // still offered, the server could choose HTTP/2, where the HTTP/1.1 Upgrade does not exist.
    it->protos = {"http/1.1"};
  } else {
    exts.push_back(Ext{.type = utls::kExtALPN, .protos = {"http/1.1"}});
  }
  return conn.ApplySpec();
}

Result<void> BuildRemovedX25519MLKEM768HandshakeState(utls::UConn& conn) {
  auto b = EnsureBuilt(conn);
  if (!b) return b;
  for (auto& e : conn.Hello().spec.extensions) {
    // Both lists must change together: TLS 1.3 allows key shares only for groups that are also
    // listed as supported.
    if (e.type == utls::kExtSupportedGroups || e.type == utls::kExtKeyShare) {
      e.list.erase(std::remove(e.list.begin(), e.list.end(), utls::X25519MLKEM768), e.list.end());
    }
  }
  return conn.ApplySpec();
}

stdtls::ConnectionState GetTLSConnectionState(const Conn& conn) {
  // The casts look at the object itself, so a wrapper of another type around a TLS connection gets
  // the empty state.
  if (auto* s = dynamic_cast<const stdtls::TLSConn*>(&conn)) return s->State();
  if (auto* u = dynamic_cast<const utls::UConn*>(&conn)) return ConvertState(u->State());
  return {};
}

}  // namespace engine::component::tls
