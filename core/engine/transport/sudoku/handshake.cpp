#include "core/engine/transport/sudoku/handshake.h"

#include <openssl/rand.h>

#include "core/engine/common/net/bufio.h"
#include "core/engine/transport/sudoku/layers.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"

namespace engine::transport::sudoku {
namespace {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ReplayClock::now().time_since_epoch()).count();
}

std::vector<uint8_t> Vec(const BaseKey& k) { return std::vector<uint8_t>(k.begin(), k.end()); }

// Clears the raw connection's read deadline on every way out of the server handshake.
struct DeadlineGuard {
  ConnPtr c;
  ~DeadlineGuard() {
    // Without this the handshake time limit would stay on the established session. A destructor
    // cannot report failure, so the result is dropped.
    if (c) (void)c->SetReadDeadline(kNoDeadline);
  }
};

}  // namespace

// Expects rc to be set up with the PSK keys and leaves it on the session keys when it succeeds.
// The same seed must be passed here as was used for the PSK keys, because it also enters the
// session key derivation.
awaitable<Result<uint32_t>> kipHandshakeClient(std::shared_ptr<crypto::RecordConn> rc, std::string seed,
                                                uint32_t features, uint32_t hint, bool send_hint,
                                                std::array<uint8_t, 8> user_hash) {
  if (!rc) co_return NewError("nil conn");
  auto kp = GenerateX25519();
  if (!kp) co_return Errorf("ecdh generate failed: %w", kp.error());
  KIPClientHello h;
  if (RAND_bytes(h.Nonce.data(), int(h.Nonce.size())) != 1)
    co_return Errorf("nonce generate failed: %w", NewError("random source failed"));
  h.Timestamp = UnixSeconds();
  h.UserHash = user_hash;
  h.ClientPub = kp->pub;
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = send_hint;
  if (auto w = co_await WriteKIPMessage(rc.get(), KIPTypeClientHello, h.EncodePayload()); !w)
    co_return Errorf("write client hello failed: %w", w.error());
  auto m = co_await ReadKIPMessage(rc.get());
  if (!m) co_return Errorf("read server hello failed: %w", m.error());
  if (m->Type != KIPTypeServerHello) co_return Errorf("unexpected handshake message: %d", int(m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Errorf("decode server hello failed: %w", sh.error());
  // The nonce must come back unchanged, which ties the server's public key to this hello.
  if (sh->Nonce != h.Nonce) co_return NewError("handshake nonce mismatch");
  auto shared = x25519SharedSecret(&*kp, sh->ServerPub);
  if (!shared) co_return Errorf("ecdh failed: %w", shared.error());
  auto bases = deriveSessionDirectionalBases(seed, *shared, h.Nonce);
  if (!bases) co_return Errorf("derive session keys failed: %w", bases.error());
  // Safe in sequence only after the server hello has been read, since that message still arrives
  // under the PSK keys. The sending key comes first.
  if (auto r = co_await rc->Rekey(Vec(bases->c2s), Vec(bases->s2c)); !r) co_return Errorf("rekey failed: %w", r.error());
  co_return sh->SelectedFeats;
}

awaitable<Result<std::shared_ptr<crypto::RecordConn>>> ClientHandshake(ConnPtr raw, const ProtocolConfig* cfg) {
  if (!cfg) co_return NewError("config is required");
  if (auto v = cfg->Validate(); !v) co_return Errorf("invalid config: %w", v.error());
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
    if (auto w = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(raw.get(), cfg->ServerAddress,
                                                                          cfg->HTTPMaskPathRoot);
        !w) {
      co_return Errorf("write http mask failed: %w", w.error());
    }
  }
  auto picked = pickClientTable(*cfg);
  if (!picked) co_return picked.error();
  const std::string seed = ClientAEADSeed(cfg->Key);
  ConnPtr obfuscated = buildClientObfsConn(raw, *cfg, picked->table);
  const DirectionalBases psk = derivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(obfuscated, cfg->AEADMethod, psk.c2s, psk.s2c);
  if (!rc) co_return Errorf("setup crypto failed: %w", rc.error());
  auto f = co_await kipHandshakeClient(*rc, seed, KIPFeatureAll, picked->hint, picked->sendHint,
                                       kipUserHashFromKey(cfg->Key));
  if (!f) {
    (void)obfuscated->Close();
    co_return f.error();
  }
  co_return *rc;
}

// Settles which table the session uses. Without a hint, or with the probed table's own hint, the
// probed table stays. If the probe found hint 7 and the hello names 9, the first candidate with
// hint 9 is returned when both tables are ASCII; otherwise it is a mismatch, and with no such
// candidate the hint is unknown. Null candidates are skipped.
Result<obfs::TablePtr> ResolveClientHelloTable(const obfs::TablePtr& probed, const std::vector<obfs::TablePtr>& candidates,
                                               const KIPClientHello& hello) {
  if (!probed) return NewError("nil selected table");
  if (!hello.HasTableHint || hello.TableHint == probed->Hint()) return probed;
  if (candidates.empty()) return NewError("no table candidates");
  for (const auto& c : candidates) {
    if (!c || c->Hint() != hello.TableHint) continue;
    if (c == probed || (c->IsASCII && probed->IsASCII)) return c;
    return Errorf("table hint %d mismatches probed uplink table", hello.TableHint);
  }
  return Errorf("unknown table hint: %d", hello.TableHint);
}

awaitable<Result<ServerHandshakeResult>> ServerHandshake(ConnPtr raw, const ProtocolConfig* cfg) {
  if (!raw) co_return NewError("nil conn");
  if (!cfg) co_return NewError("config is required");
  if (auto v = cfg->Validate(); !v) co_return Errorf("invalid config: %w", v.error());
  // The key exchange already took place in the tunnel, so the connection is returned as it is,
  // before any deadline is set or byte is read.
  if (auto early = httpmask::EarlyHandshakeUserHash(raw.get())) co_return ServerHandshakeResult{raw, {*early}};

  auto r = std::make_shared<common::net::BufReader>(raw, 4096);
  // A single deadline covers the whole handshake rather than each read, so a slow sender cannot
  // extend it by trickling bytes.
  const auto timeout =
      cfg->HandshakeTimeoutSeconds > 0 ? std::chrono::seconds(cfg->HandshakeTimeoutSeconds) : kDefaultHandshakeTimeout;
  (void)raw->SetReadDeadline(SteadyClock::now() + timeout);
  DeadlineGuard clear{raw};

  // The legacy header, when the first four bytes start a request.
  std::vector<uint8_t> header;
  if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
    // Peek leaves the bytes in the reader. If it fails or they do not look like a request, the
    // stream goes on to the table probe untouched.
    auto peek = co_await r->Peek(4);
    if (peek && httpmask::LooksLikeHTTPRequestStart(*peek)) {
      auto consumed = co_await httpmask::ConsumeHeader(r.get());
      // The consumed bytes are taken over before the error check, so a broken header is still
      // included in the suspicious connection.
      header = std::move(consumed.bytes);
      if (consumed.err) {
        co_return SuspiciousError(Errorf("invalid http header: %w", consumed.err),
                                  std::make_shared<bufferedRecorderConn>(raw, r, header));
      }
    }
  }

  std::vector<obfs::TablePtr> candidates = cfg->Tables;
  if (candidates.empty()) candidates.push_back(cfg->Table);
  std::vector<uint8_t> probe;
  auto table = co_await selectTableByProbe(r, *cfg, candidates, &probe);
  if (!table) {
    // Joined in arrival order, header before probe, so the recorded connection holds what the peer
    // sent.
    std::vector<uint8_t> all = header;
    all.insert(all.end(), probe.begin(), probe.end());
    co_return SuspiciousError(table.error(), std::make_shared<recordedConn>(raw, std::move(all)));
  }

  // Probing took these bytes off the stream, so they are passed in again for the chosen table to
  // decode the hello from its start.
  auto pre = std::make_shared<preBufferedConn>(raw, probe);
  ServerObfs obfs_conn = buildServerObfsConn(pre, *cfg, *table, true);
  const std::string seed = ServerAEADSeed(cfg->Key);
  const DirectionalBases psk = derivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(obfs_conn.conn, cfg->AEADMethod, psk.s2c, psk.c2s);
  if (!rc) co_return Errorf("setup crypto failed: %w", rc.error());
  // Later refusals go through this helper, which adds the header, the grid and the buffered
  // connection to the error. It captures by reference and must not outlive this coroutine.
  auto suspicious = [&](Error cause) {
    return SuspiciousError(std::move(cause), std::make_shared<prefixedRecorderConn>(raw, obfs_conn.grid, header, pre));
  };

  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return suspicious(Errorf("handshake read failed: %w", m.error()));
  if (m->Type != KIPTypeClientHello) co_return suspicious(Errorf("unexpected handshake message: %d", int(m->Type)));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return suspicious(Errorf("decode client hello failed: %w", hello.error()));
  const int64_t skew = UnixSeconds() - hello->Timestamp;
  // Exactly 60 seconds in either direction still passes, while 61 is refused. Testing this before
  // the replay guard keeps stale hellos from reaching it.
  if (skew > 60 || skew < -60) co_return suspicious(NewError("time skew/replay"));
  const std::string user = crypto::EncodeHex(hello->UserHash);
  if (!handshakeReplayGuard().allow(user, ReplayClock::now(), hello->Nonce)) co_return suspicious(NewError("replay"));
  auto resolved = ResolveClientHelloTable(*table, candidates, *hello);
  if (!resolved) co_return suspicious(Errorf("resolve table hint failed: %w", resolved.error()));
  // The writer has to be swapped before the server hello is written, because the client decodes
  // that reply with the table it named.
  if (*resolved != *table) {
    // The probe tells tables apart by their uplink only; the hint picks the downlink.
    auto dl = obfs::NewServerDownlinkWriter(pre, DownlinkTable(*resolved), cfg->PaddingMin, cfg->PaddingMax,
                                            cfg->EnablePureDownlink);
    obfs_conn.conn->ReplaceWriter(dl.writer, std::move(dl.flush));
  }
  auto kp = GenerateX25519();
  if (!kp) co_return suspicious(Errorf("ecdh generate failed: %w", kp.error()));
  auto shared = x25519SharedSecret(&*kp, hello->ClientPub);
  if (!shared) co_return suspicious(Errorf("ecdh failed: %w", shared.error()));
  auto bases = deriveSessionDirectionalBases(seed, *shared, hello->Nonce);
  if (!bases) co_return suspicious(Errorf("derive session keys failed: %w", bases.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = kp->pub;
  // Keeps only the bits both sides know: an offer of binary 110 against a supported 011 would
  // select 010.
  sh.SelectedFeats = hello->Features & KIPFeatureAll;
  if (auto w = co_await WriteKIPMessage(rc->get(), KIPTypeServerHello, sh.EncodePayload()); !w)
    co_return suspicious(Errorf("write server hello failed: %w", w.error()));
  // Must follow the server hello, which the client can only read under the PSK keys. The order is
  // the reverse of the client's, as s2c is the sending key here.
  if (auto k = co_await (*rc)->Rekey(Vec(bases->s2c), Vec(bases->c2s)); !k)
    co_return suspicious(Errorf("rekey failed: %w", k.error()));
  // The recorded input serves only the suspicious path, so recording stops once the handshake can
  // no longer fail.
  obfs_conn.grid->StopRecording();
  co_return ServerHandshakeResult{*rc, {user}};
}

// Drops any number of skip messages and returns the first of another type; a read error ends the
// loop.
awaitable<Result<KIPMessage>> readFirstSessionMessage(Conn* conn) {
  for (;;) {
    auto m = co_await ReadKIPMessage(conn);
    if (!m) co_return m.error();
    if (m->Type != KIPTypeSkip) co_return m;
  }
}

// Consumes messages up to and including the first that is not a skip, and leaves what follows on
// conn for the session. A null radu gives an empty user rather than an error.
awaitable<Result<ServerSession>> ReadServerSession(ConnPtr conn, const HandshakeRadu* radu) {
  if (!conn) co_return NewError("nil conn");
  const std::string user = radu ? radu->UserHash : std::string();
  auto m = co_await readFirstSessionMessage(conn.get());
  if (!m) co_return m.error();
  switch (m->Type) {
    case KIPTypeOpenTCP: {
      // Only a TCP open carries a target; the other two session types return an empty one.
      auto target = DecodeAddress(m->Payload, nullptr);
      if (!target) co_return Errorf("decode target address failed: %w", target.error());
      co_return ServerSession{conn, SessionType::SessionTypeTCP, *target, user};
    }
    case KIPTypeStartMux: co_return ServerSession{conn, SessionType::SessionTypeMultiplex, "", user};
    case KIPTypeStartUoT: co_return ServerSession{conn, SessionType::SessionTypeUoT, "", user};
    default: co_return Errorf("unknown kip message: %d", int(m->Type));
  }
}

// The address is encoded before anything is written, so a target that cannot be encoded leaves the
// connection untouched.
awaitable<Result<void>> WriteOpenTCP(Conn* rc, std::string target) {
  auto addr = EncodeAddress(target);
  if (!addr) co_return addr.error();
  co_return co_await WriteKIPMessage(rc, KIPTypeOpenTCP, *addr);
}

awaitable<Result<void>> WriteStartUoT(Conn* rc) { co_return co_await WriteKIPMessage(rc, KIPTypeStartUoT, {}); }

}  // namespace engine::transport::sudoku
