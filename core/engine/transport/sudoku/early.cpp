#include "core/engine/transport/sudoku/early.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/engine/common/utils/strings.h"
#include "core/engine/transport/sudoku/crypto/record.h"
#include "core/engine/transport/sudoku/handshake.h"
#include "core/engine/transport/sudoku/layers.h"

namespace engine::transport::sudoku {

namespace {

// Whole seconds since the ReplayClock epoch. The client stamps its hello with this value and the
// server subtracts that stamp from its own, so both ends must count from the same epoch.
int64_t earlyNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ReplayClock::now().time_since_epoch()).count();
}

// Works on its own copy, so a configured " WS " compares equal to "ws" while the caller's string
// keeps its spelling.
std::string LowerTrim(std::string_view s) {
  std::string out(common::utils::TrimSpace(s));
  // std::tolower is undefined for negative values other than EOF, hence the cast before a possibly
  // signed char reaches it.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the bytes to decode, then EOF; collects what is written. Close and deadlines do nothing.
class earlyMemoryConn final : public Conn {
 public:
  earlyMemoryConn() = default;
  explicit earlyMemoryConn(std::vector<uint8_t> in) : in_(std::move(in)), reader_(true) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!reader_) co_return ErrNetClosing;
    if (pos_ >= in_.size()) co_return ErrEOF;
    // Hands out at most what is left: with 10 bytes of input, pos_ at 8 and a 4-byte buffer, this
    // returns 2, and the next call reports ErrEOF.
    const size_t n = std::min(b.size(), in_.size() - pos_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr::Host("local", "local", 0); }
  NetAddr RemoteAddr() const override { return NetAddr::Host("remote", "remote", 0); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  // Grows with each Write. Callers hold the connection through a shared_ptr and copy this out only
  // after the message has passed through the layers above.
  std::vector<uint8_t> written;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  // Separates a write-only buffer from a reader with empty input: the first fails reads with
  // ErrNetClosing, the second reports ErrEOF straight away.
  bool reader_ = false;
};

// Only these four settings are carried over and the rest keep their ProtocolConfig defaults. The
// PSK is left out because encryption is added by RecordConn above this layer, and the table is
// passed separately.
ProtocolConfig codecProtocol(const EarlyCodecConfig& c) {
  ProtocolConfig p;
  p.AEADMethod = c.AEAD;
  p.EnablePureDownlink = c.EnablePureDownlink;
  p.PaddingMin = c.PaddingMin;
  p.PaddingMax = c.PaddingMax;
  return p;
}

ConnPtr buildEarlyClientObfsConn(ConnPtr c, const EarlyCodecConfig& cfg, const obfs::TablePtr& table) {
  return buildClientObfsConn(std::move(c), codecProtocol(cfg), table);
}
// The last argument is false here but true in ServerHandshake, which hands the returned grid to
// its recorder connection. The early path never uses the grid.
ServerObfs buildEarlyServerObfsConn(ConnPtr c, const EarlyCodecConfig& cfg, const obfs::TablePtr& table) {
  return buildServerObfsConn(std::move(c), codecProtocol(cfg), table, false);
}


}  // namespace

awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, obfs::TablePtr table,
                                                                          uint32_t hint, bool sendHint,
                                                                          std::array<uint8_t, 8> userHash,
                                                                          uint32_t features) {
  if (!table) co_return NewError("nil table");
  auto st = std::make_shared<EarlyClientState>();
  auto kp = GenerateX25519();
  if (!kp) co_return Errorf("ecdh generate failed: %w", kp.error());
  st->ephemeral = *kp;
  // RAND_bytes reports success only as 1. Any other result means the nonce must not be used.
  if (RAND_bytes(st->nonce.data(), int(st->nonce.size())) != 1)
    co_return Errorf("nonce generate failed: %w", NewError("random source failed"));
  KIPClientHello h;
  h.Timestamp = earlyNowSeconds();
  h.UserHash = userHash;
  h.Nonce = st->nonce;
  h.ClientPub = kp->pub;
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = sendHint;
  auto mem = std::make_shared<earlyMemoryConn>();
  ConnPtr obfs_conn = buildEarlyClientObfsConn(mem, cfg, table);
  const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
  // The sending key comes first and the receiving key second, so the client passes c2s, s2c and
  // the server passes the reverse order.
  auto rc = crypto::RecordConn::New(obfs_conn, cfg.AEAD, psk.c2s, psk.s2c);
  if (!rc) co_return Errorf("client early crypto setup failed: %w", rc.error());
  if (auto w = co_await WriteKIPMessage(rc->get(), KIPTypeClientHello, h.EncodePayload()); !w)
    co_return Errorf("write early client hello failed: %w", w.error());
  // The layers above write into this same shared object, so the encoded hello is complete only
  // after WriteKIPMessage has returned.
  st->RequestPayload = mem->written;
  // Moved last because the steps above still read both. ProcessResponse and WrapConn rebuild their
  // layers from the stored copies and must see the same settings and table as the hello.
  st->cfg = std::move(cfg);
  st->table = std::move(table);
  co_return st;
}

// Decodes the server's reply with a fresh set of layers under the PSK keys, then combines its
// public key with the stored ephemeral key. Session keys are stored only after all checks have
// passed.
awaitable<Result<void>> EarlyClientState::ProcessResponse(std::vector<uint8_t> payload) {
  auto mem = std::make_shared<earlyMemoryConn>(std::move(payload));
  ConnPtr obfs_conn = buildEarlyClientObfsConn(mem, cfg, table);
  const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
  auto rc = crypto::RecordConn::New(obfs_conn, cfg.AEAD, psk.c2s, psk.s2c);
  if (!rc) co_return Errorf("client early crypto setup failed: %w", rc.error());
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return Errorf("read early server hello failed: %w", m.error());
  if (m->Type != KIPTypeServerHello) co_return Errorf("unexpected early handshake message: %d", int(m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Errorf("decode early server hello failed: %w", sh.error());
  // The server echoes the nonce of the hello it answered, so a reply to another request is refused
  // before any key is derived from it.
  if (sh->Nonce != nonce) co_return NewError("early handshake nonce mismatch");
  auto shared = x25519SharedSecret(&ephemeral, sh->ServerPub);
  if (!shared) co_return Errorf("ecdh failed: %w", shared.error());
  // Both ends must supply the same PSK, shared secret and nonce, or their session keys will
  // differ.
  auto bases = deriveSessionDirectionalBases(cfg.PSK, *shared, nonce);
  if (!bases) co_return Errorf("derive session keys failed: %w", bases.error());
  sessionC2S = bases->c2s;
  sessionS2C = bases->s2c;
  // Set last, so that a first attempt that fails at any step leaves Ready() false and WrapConn
  // refusing to run.
  responseSet = true;
  co_return Ok();
}

// Sends no hello of its own: the stream is encrypted with the session keys from its first record.
// It has to use the cfg and table of the exchange.
Result<ConnPtr> EarlyClientState::WrapConn(ConnPtr stream) const {
  if (!responseSet) return NewError("early handshake not completed");
  ConnPtr obfs_conn = buildEarlyClientObfsConn(std::move(stream), cfg, table);
  auto rc = crypto::RecordConn::New(obfs_conn, cfg.AEAD, sessionC2S, sessionS2C);
  if (!rc) return Errorf("setup client session crypto failed: %w", rc.error());
  return ConnPtr(*rc);
}

awaitable<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, obfs::TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
    uint32_t features) {
  auto st = co_await NewEarlyClientState(std::move(cfg), std::move(table), hint, sendHint, userHash, features);
  if (!st) co_return st.error();
  auto state = *st;
  auto h = std::make_shared<httpmask::ClientEarlyHandshake>();
  h->RequestPayload = state->RequestPayload;
  // The captured state lives in the stored function object, not in the coroutine frame, so the
  // handshake object must outlive the awaitable returned here.
  h->HandleResponse = [state](std::vector<uint8_t> p) -> awaitable<Result<void>> {
    co_return co_await state->ProcessResponse(std::move(p));
  };
  h->Ready = [state] { return state->Ready(); };
  h->WrapConn = [state](ConnPtr c) { return state->WrapConn(std::move(c)); };
  co_return h;
}

// The seed from ClientAEADSeed serves as the PSK, while the user hash is computed from the
// configured key itself. The server must arrive at the same PSK through ServerAEADSeed for the
// hello to decode.
awaitable<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(ProtocolConfig cfg) {
  auto picked = pickClientTable(cfg);
  if (!picked) co_return picked.error();
  EarlyCodecConfig codec{ClientAEADSeed(cfg.Key), cfg.AEADMethod, cfg.EnablePureDownlink, cfg.PaddingMin,
                         cfg.PaddingMax};
  co_return co_await NewHTTPMaskClientEarlyHandshake(std::move(codec), picked->table, picked->hint, picked->sendHint,
                                                     kipUserHashFromKey(cfg.Key), KIPFeatureAll);
}

namespace {

// Tries the payload against one table and, if the hello is accepted, builds the whole reply. An
// error may mean that the table does not fit or that the hello was refused; the caller decides
// whether to try another.
awaitable<Result<EarlyServerState>> processEarlyClientPayloadForTable(const EarlyCodecConfig& cfg,
                                                                      const obfs::TablePtr& table,
                                                                      const ReplayCheck& allow,
                                                                      const std::vector<obfs::TablePtr>& tables,
                                                                      const std::vector<uint8_t>& payload) {
  const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
  // The payload is copied, so every table tried starts again at the first byte.
  auto in = std::make_shared<earlyMemoryConn>(payload);
  ServerObfs obfs_in = buildEarlyServerObfsConn(in, cfg, table);
  auto rc = crypto::RecordConn::New(obfs_in.conn, cfg.AEAD, psk.s2c, psk.c2s);
  if (!rc) co_return rc.error();
  auto m = co_await ReadKIPMessage(rc->get());
  if (!m) co_return m.error();
  if (m->Type != KIPTypeClientHello) co_return Errorf("unexpected handshake message: %d", int(m->Type));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return hello.error();
  const int64_t skew = earlyNowSeconds() - hello->Timestamp;
  // Allows 60 seconds either way, bounds included: with the server at 1000, a stamp of 940 or 1060
  // passes, while 939 gives a skew of 61 and is refused.
  if (skew > 60 || skew < -60) co_return NewError("time skew/replay");
  const std::string user = crypto::EncodeHex(hello->UserHash);
  // An empty allow skips this check. It runs after decoding and the skew test, so only readable
  // and timely hellos reach the callback. ProcessEarlyClientPayload recognises the refusal by its
  // exact text, so the two strings must change together.
  if (allow && !allow(user, ReplayClock::now(), hello->Nonce)) co_return NewError("replay detected");
  auto resolved = ResolveClientHelloTable(table, tables, *hello);
  if (!resolved) co_return Errorf("resolve table hint failed: %w", resolved.error());
  auto kp = GenerateX25519();
  if (!kp) co_return Errorf("ecdh generate failed: %w", kp.error());
  auto shared = x25519SharedSecret(&*kp, hello->ClientPub);
  if (!shared) co_return Errorf("ecdh failed: %w", shared.error());
  auto bases = deriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
  if (!bases) co_return Errorf("derive session keys failed: %w", bases.error());
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = kp->pub;
  sh.SelectedFeats = hello->Features & KIPFeatureAll;
  auto out = std::make_shared<earlyMemoryConn>();
  // The reply is encoded with the table the hint resolved to, which can differ from the one that
  // decoded the request. It still uses the PSK keys, because the client cannot derive session keys
  // before reading ServerPub.
  ServerObfs obfs_out = buildEarlyServerObfsConn(out, cfg, *resolved);
  auto wc = crypto::RecordConn::New(obfs_out.conn, cfg.AEAD, psk.s2c, psk.c2s);
  if (!wc) co_return Errorf("server early crypto setup failed: %w", wc.error());
  if (auto w = co_await WriteKIPMessage(wc->get(), KIPTypeServerHello, sh.EncodePayload()); !w)
    co_return Errorf("write early server hello failed: %w", w.error());
  // The packed downlink holds back a partial group until it is flushed.
  if (auto f = co_await obfs_out.conn->Flush(); !f) co_return Errorf("write early server hello failed: %w", f.error());
  EarlyServerState st;
  st.ResponsePayload = out->written;
  st.UserHash = user;
  st.cfg = cfg;
  // WrapConn must go on with the resolved table, the one the client expects on the stream.
  st.table = *resolved;
  st.sessionC2S = bases->c2s;
  st.sessionS2C = bases->s2c;
  co_return st;
}

}  // namespace

// Tries the tables in order and returns the first success. With three tables where the second
// fits, the third is never tried.
awaitable<Result<EarlyServerState>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayCheck allow,
                                                              std::vector<obfs::TablePtr> tables,
                                                              std::vector<uint8_t> payload) {
  if (payload.empty()) co_return NewError("empty early payload");
  if (tables.empty()) co_return NewError("no tables configured");
  Error first;
  for (const auto& t : tables) {
    auto st = co_await processEarlyClientPayloadForTable(cfg, t, allow, tables, payload);
    if (st) co_return st;
    // If no table fits, the caller gets the error of the first one, unless a replay ends the loop
    // early.
    if (!first) first = st.error();
    // A replay is final: trying the next table would only report another cause.
    if (st.error().Message() == "replay detected") co_return st.error();
  }
  co_return first;
}

// Needs no readiness check like the client's, since ProcessEarlyClientPayload returns a state only
// once the session keys are derived. The key order mirrors the client's: S2C is for sending here.
Result<ConnPtr> EarlyServerState::WrapConn(ConnPtr stream) const {
  ServerObfs o = buildEarlyServerObfsConn(std::move(stream), cfg, table);
  auto rc = crypto::RecordConn::New(o.conn, cfg.AEAD, sessionS2C, sessionC2S);
  if (!rc) return Errorf("setup server session crypto failed: %w", rc.error());
  return ConnPtr(*rc);
}

std::shared_ptr<httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(
    EarlyCodecConfig cfg, std::vector<obfs::TablePtr> tables, ReplayCheck allow) {
  auto h = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
  // The settings are captured by value and copied into each call, so one Prepare can serve many
  // payloads. Its closure must stay alive while a call is pending.
  h->Prepare = [cfg, tables, allow](std::vector<uint8_t> payload)
      -> awaitable<Result<httpmask::PreparedServerEarlyHandshake>> {
    auto st = co_await ProcessEarlyClientPayload(cfg, allow, tables, std::move(payload));
    if (!st) co_return st.error();
    auto state = std::make_shared<EarlyServerState>(std::move(*st));
    httpmask::PreparedServerEarlyHandshake p;
    p.ResponsePayload = state->ResponsePayload;
    p.UserHash = state->UserHash;
    // The wrapper shares ownership of the state, so the session keys outlive this coroutine until
    // the stream is wrapped.
    p.WrapConn = [state](ConnPtr c) { return state->WrapConn(std::move(c)); };
    co_return p;
  };
  return h;
}

// Has three outcomes: a null cfg leaves present false, a mode without a tunnel sets present and
// cfg but no ts_, and a tunnel mode fills in all of them. HTTPMaskTunnelServer::WrapConn branches
// on exactly these.
HTTPMaskTunnelServer newHTTPMaskTunnelServer(const ProtocolConfig* cfg, bool passThroughOnReject) {
  HTTPMaskTunnelServer s;
  if (!cfg) return s;
  s.present = true;
  s.cfg = *cfg;
  const std::string mode = LowerTrim(cfg->HTTPMaskMode);
  if (cfg->DisableHTTPMask || (mode != "ws" && mode != "stream" && mode != "auto" && mode != "poll")) return s;
  EarlyCodecConfig codec{ServerAEADSeed(cfg->Key), cfg->AEADMethod, cfg->EnablePureDownlink, cfg->PaddingMin,
                         cfg->PaddingMax};
  std::vector<obfs::TablePtr> tables = cfg->Tables;
  // The same fallback as in ServerHandshake: the single Table counts only when the Tables list is
  // empty.
  if (tables.empty()) tables.push_back(cfg->Table);
  // Uses the same guard accessor and the same hex user text as ServerHandshake, so a change to the
  // user format has to be made in both.
  ReplayCheck allow = [](std::string_view user, ReplayClock::time_point now, const std::array<uint8_t, 16>& nonce) {
    return handshakeReplayGuard().allow(user, now, nonce);
  };
  httpmask::TunnelServerSettings st;
  st.mode = cfg->HTTPMaskMode;
  st.pathRoot = cfg->HTTPMaskPathRoot;
  st.authKey = ServerAEADSeed(cfg->Key);
  st.passThroughOnReject = passThroughOnReject;
  st.earlyHandshake = NewHTTPMaskServerEarlyHandshake(std::move(codec), std::move(tables), std::move(allow));
  s.ts_ = httpmask::NewTunnelServer(std::move(st));
  return s;
}

// Decides what the caller does next. With handled false, conn goes on to the Sudoku handshake,
// using cfg if it is set; with handled true, there is nothing to continue with, and err may hold
// the reason.
awaitable<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(ConnPtr c) const {
  Wrapped w;
  if (!c) {
    w.handled = true;
    w.err = NewError("nil conn");
    co_return w;
  }
  if (!present) {
    w.conn = c;
    co_return w;
  }
  if (!ts_) {
    w.conn = c;
    w.cfg = cfg;
    co_return w;
  }
  auto r = co_await ts_->HandleConn(c);
  if (r.err) {
    w.handled = true;
    w.err = r.err;
    co_return w;
  }
  switch (r.outcome) {
    case httpmask::HandleOutcome::OutcomePassThrough:
      // The connection returned by the tunnel server takes precedence; the original is used only
      // when none came back.
      w.conn = r.conn ? r.conn : c;
      w.cfg = cfg;
      co_return w;
    case httpmask::HandleOutcome::OutcomeTunnel: {
      w.conn = r.conn;
      // Changes a copy, so the stored cfg stays as configured for later connections. The HTTP
      // layer has already been dealt with, hence the mask is turned off for the handshake inside
      // the tunnel.
      ProtocolConfig t = cfg;
      t.DisableHTTPMask = true;
      // Raises short limits only: 5 becomes 15 and 30 stays. A 0, which ServerHandshake would read
      // as its default timeout, also becomes 15.
      if (t.HandshakeTimeoutSeconds < 15) t.HandshakeTimeoutSeconds = 15;
      w.cfg = std::move(t);
      co_return w;
    }
    // Other outcomes leave no connection to hand over, so the caller stops without an error.
    default:
      w.handled = true;
      co_return w;
  }
}

// Rejects a disabled mask or a mode without a tunnel before any connection is opened. The mode is
// normalised only for the comparison; the configured spelling is what goes into the options.
awaitable<Result<ConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddress, ProtocolConfig cfg,
                                              httpmask::DialFunc dial, httpmask::UpgradeFunc upgrade) {
  if (cfg.DisableHTTPMask) co_return NewError("http mask is disabled");
  const std::string mode = LowerTrim(cfg.HTTPMaskMode);
  if (mode != "ws" && mode != "stream" && mode != "auto" && mode != "poll")
    co_return Errorf("http-mask-mode=%q does not use http tunnel", cfg.HTTPMaskMode);
  httpmask::TunnelDialOptions o;
  // The early hello is prepared only when an upgrade callback is given. This test has to come
  // before upgrade is moved into the options below.
  if (upgrade) {
    auto eh = co_await newClientHTTPMaskEarlyHandshake(cfg);
    if (!eh) co_return eh.error();
    o.EarlyHandshake = *eh;
  }
  o.Mode = cfg.HTTPMaskMode;
  o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
  o.HostOverride = cfg.HTTPMaskHost;
  o.PathRoot = cfg.HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg.Key);
  o.Upgrade = std::move(upgrade);
  o.DialContext = std::move(dial);
  co_return co_await httpmask::DialTunnel(ctx, std::move(serverAddress), std::move(o));
}

}  // namespace engine::transport::sudoku
