#pragma once
// Pieces shared by the builder, the handshake and the connection; not for callers.

#include <functional>
#include <optional>
#include <span>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/component/ech/echparser/echparser.h"
#include "core/engine/component/tls/utls/utls.h"

typedef struct evp_md_st EVP_MD;

namespace engine::component::tls::utls::internal {

// Places in an encoded ClientHello message: the header (type, 24-bit length), the legacy
// version, the random, then the session id after its length byte.
inline constexpr uint8_t kClientHelloType = 1;
inline constexpr size_t kHelloHeaderLen = 4;
inline constexpr size_t kHelloRandomAt = kHelloHeaderLen + 2;
inline constexpr size_t kHelloSessionIDLenAt = kHelloRandomAt + 32;
inline constexpr size_t kHelloSessionIDAt = kHelloSessionIDLenAt + 1;
inline constexpr size_t kSessionIDLen = 32;

// GREASE placeholders drawn, supported_versions bounded by the configuration, the
// extension order shuffled when the spec asks for it.
HelloSpec Resolve(const HelloSpec& in, const Config& cfg);
// Encodes st.spec into st.raw with st's random and session id; key shares keep the keys
// they have and get new ones for new groups. binder_prefix: transcript bytes before this
// hello (the HelloRetryRequest exchange), for the PSK binder.
Result<void> Encode(HandshakeState& st, const Config& cfg, const ClientSession* session,
                    std::span<const uint8_t> binder_prefix);

// Certificate decompression (RFC 8879).
Result<std::vector<uint8_t>> Decompress(uint16_t algorithm, std::span<const uint8_t> in, size_t want);

// Whether a hello carries server_name for this name: not for an empty name or an IP address
// (bracketed or not).
bool SendsSNI(const std::string& name);

// ---- ECH ----

// The configuration of a list the client can use, with the suite it picked.
struct ECHChoice {
  ech::echparser::ECHConfig config;
  uint16_t kdf = 0;
  common::crypto::hpke::AEAD aead{};
};
// The first configuration of the list with our version and KEM, a suite we have, no
// mandatory extension and a DNS public name; an error when there is none.
Result<ECHChoice> SelectECHConfig(std::span<const uint8_t> list);

struct ECHClient {
  ECHChoice choice;
  HandshakeState inner;
  // Made by the first seal; the second hello after a HelloRetryRequest seals with it again.
  std::optional<common::crypto::hpke::Context> ctx;
};

// Picks the configuration and prepares st (the outer hello, its spec resolved, random and
// session id drawn) for SealECH.
Result<void> StartECH(HandshakeState& st, const Config& cfg);
// Encodes the inner hello from st.spec (binder_prefix: its transcript before it), then the
// outer one with the inner one sealed into it. retry: the second hello of the handshake,
// sealed with the first one's context and sent without enc.
Result<void> SealECH(HandshakeState& st, const Config& cfg, const ClientSession* session,
                     std::span<const uint8_t> binder_prefix, bool retry);
// The 8 confirmation bytes: msg (a ServerHello or HelloRetryRequest) with its 8 bytes at
// zero_at zeroed, after the transcript prefix.
std::vector<uint8_t> ECHConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                                     std::span<const uint8_t> prefix, std::span<const uint8_t> msg, size_t zero_at,
                                     std::string_view label);

// The server's side: a key it holds (one ECHConfig and its X25519 private key).
struct ECHServerKey {
  std::span<const uint8_t> config;
  std::span<const uint8_t> private_key;
};
// What the server makes of the encrypted_client_hello extension of an outer hello.
struct ECHOpened {
  // kNone: no outer ECH extension (or an inner one: this hello came to us decrypted);
  // kRejected: none of our keys opens it (the outer hello is answered, with retry
  // configurations); kAccepted: `inner` is the whole inner ClientHello message.
  enum Kind { kNone, kRejected, kAccepted } kind = kNone;
  std::vector<uint8_t> inner;
  uint8_t config_id = 0;
  uint16_t kdf = 0, aead = 0;
};
// Opens the outer hello `outer` (a whole message). The first hello makes *ctx from the key
// that opens it; the second one after a HelloRetryRequest (ctx set) must name the same
// configuration and suite, carries no enc and is opened with the same context. The inner
// hello is rebuilt: the outer session id, ech_outer_extensions expanded from the outer
// hello, the padding checked. A malformed extension or inner hello is an alert error.
// The inner hello of an outer one from the EncodedClientHelloInner it sealed (the step of
// OpenECH after the payload opened).
Result<std::vector<uint8_t>> RebuildInnerHello(std::span<const uint8_t> outer, std::span<const uint8_t> encoded);
Result<ECHOpened> OpenECH(std::span<const uint8_t> outer, std::span<const ECHServerKey> keys,
                          std::optional<common::crypto::hpke::Context>* ctx, const ECHOpened* first);

// ---- application data, shared by the client's and the server's connection ----

// One Read of application data over rl, the caller holding its read lock: plaintext left in
// *pending first, then the next record; post-handshake messages go to `post` (its reply and
// the alerts of failures are sent under wr_mu). The first error is kept in *read_err and
// given again; *closed is looked at after each wait.
using PostHandshake = std::function<Result<void>(std::span<const uint8_t> msg, bool* reply)>;
awaitable<Result<size_t>> ReadApplicationData(TLSRecordLayer& rl, AsyncMutex& wr_mu, std::span<uint8_t>* pending,
                                              Error* read_err, const bool* closed, PostHandshake post,
                                              std::span<uint8_t> b);

// A KeyUpdate message's body (after the 4-byte header): the peer's next secret for reading
// and, when the peer asks, our own KeyUpdate queued and our next secret for writing.
inline constexpr uint8_t kKeyUpdateType = 24;
Result<void> KeyUpdate(RecordLayer& rl, const EVP_MD* md, uint16_t suite, std::span<const uint8_t> body,
                       std::vector<uint8_t>* read_secret, std::vector<uint8_t>* write_secret, bool* reply);

}  // namespace engine::component::tls::utls::internal
