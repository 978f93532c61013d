/*
 * Runs an OpenVPN client session: a control channel that carries TLS and key exchanges, and a data
 * path that encrypts and decrypts IP packets. Handshake resets the session, starts a TLS epoch,
 * derives keys, reads the push reply and then leaves watchControl to follow the server's soft
 * resets. Each key exchange ends in installDataChannel, which keeps the previous key for a
 * transition window so packets under either key can be read. The tasks share the key slots, push
 * state and pending deadlines on the Client, and a fatal control error ends them all through
 * failControl.
 */
#include "core/engine/transport/openvpn/client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/engine/component/tls/stdtls/conn.h"

namespace engine::transport::openvpn {

namespace stdtls = component::tls::stdtls;

namespace {
constexpr auto kControlReadWait = std::chrono::seconds(1);
constexpr auto kRetransmitPeriod = std::chrono::seconds(1);
// Control messages are zero-terminated strings, so the final 0 is sent too, 13 bytes in all.
const uint8_t kPushRequest[] = {'P', 'U', 'S', 'H', '_', 'R', 'E', 'Q', 'U', 'E', 'S', 'T', 0};

// A process-wide base one hour in the past, so that a mark is never zero.
const SteadyTime& TimeBase() {
  static const SteadyTime base = SteadyClock::now() - std::chrono::hours(1);
  return base;
}
}  // namespace

bool IsPingPacket(std::span<const uint8_t> b) {
  return b.size() == sizeof kPingPayload && std::memcmp(b.data(), kPingPayload, sizeof kPingPayload) == 0;
}

// Nanoseconds since the base; the first call reads about 3.6e12, which is one hour.
int64_t Client::NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - TimeBase()).count();
}

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io) {
  if (!cfg) return NewError("nil openvpn client config");
  if (!io) return NewError("nil openvpn packet io");
  ControlCryptorPtr crypt;
  // The first kind of key found wins, in the order below. One of the two v2 fields is enough to
  // choose v2, so a half-filled pair does not fall back to another key. With no key set, crypt
  // stays null.
  if (!cfg->TLSCryptV2Key.empty() || !cfg->TLSCryptV2WrappedKey.empty()) {
    auto c = NewTLSCryptV2(cfg->TLSCryptV2Key, cfg->TLSCryptV2WrappedKey);
    if (!c) return c.error();
    crypt = *c;
  } else if (!cfg->TLSCryptKey.empty()) {
    auto c = NewTLSCrypt(cfg->TLSCryptKey, true);
    if (!c) return c.error();
    crypt = *c;
  } else if (!cfg->TLSAuthKey.empty()) {
    auto c = NewTLSAuth(cfg->TLSAuthKey, cfg->KeyDirection, cfg->Auth);
    if (!c) return c.error();
    crypt = *c;
  }
  SessionID local;
  if (RAND_bytes(local.data(), int(local.size())) != 1) return NewError("openvpn: reading random bytes failed");
  std::shared_ptr<Client> c(new Client());
  c->config_ = cfg;
  // Anything but the exact text "tcp" counts as a datagram transport and turns on retransmission.
  c->udp_ = cfg->Proto != "tcp";
  c->run_ = WithCancel(Context());
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  Spawn(c->run_.first, c->mux_->Run());
  c->control_ = std::make_shared<ControlChannel>(c->mux_, crypt, local);
  c->control_conn_ = std::make_shared<ControlConn>(c->control_);
  const std::string& user = cfg->Username;
  // Only the user name is trimmed: " bob\n" becomes "bob", and a name of blanks becomes empty. The
  // password is used as given, since blanks may belong to it.
  size_t b = user.find_first_not_of(" \t\r\n"), e = user.find_last_not_of(" \t\r\n");
  c->auth_user_ = b == std::string::npos ? "" : user.substr(b, e - b + 1);
  c->auth_pass_ = cfg->Password;
  c->data_changed_ = WithCancel(Context());
  c->markSend();
  c->markReceive();
  Spawn(c->run_.first, flushControlACKs(c));
  return c;
}

Client::~Client() { run_.second(); }

void Client::Close() {
  run_.second();
  (void)mux_->Close();
}

void Client::failControl(Error err) {
  // The first error is kept, as later ones tend to be fallout of the cancel below. It is stored
  // before the cancel so that a reader woken by the closing mux can report it.
  if (!last_rekey_err_) last_rekey_err_ = std::move(err);
  run_.second();
  (void)mux_->Close();
}

awaitable<void> Client::flushControlACKs(std::shared_ptr<Client> self) {
  const Context ctx = self->run_.first;
  std::weak_ptr<Client> weak = self;
  ControlChannelPtr ch = self->control_;
  self.reset();  // the task must not keep the client alive
  while (true) {
    auto woke = co_await ch->WaitAckWake(ctx);
    if (!woke) co_return;
    // One wake may stand for several queued acknowledgements, so sending goes on until none is
    // left.
    while (ch->PendingACKs() > 0) {
      auto r = co_await ch->SendAck(ctx);
      if (!r) {
        // A send that fails after the run context ended is an ordinary shutdown, not a control
        // error.
        if (!ctx.Done()) {
          if (auto c = weak.lock()) c->failControl(Errorf("send openvpn control ACK: %w", r.error()));
        }
        co_return;
      }
    }
  }
}

Error Client::controlOperationError(const Context& ctx) const {
  // The context comes first, so a caller's cancel is reported as such even when the transport has
  // closed as well.
  if (auto e = ctx.Err()) return e;
  if (mux_->Closed()) return Errorf("openvpn transport terminated: %w", mux_->terminalError());
  return Error();
}

// ---- handshake ----

awaitable<Result<PushReply>> Client::Handshake(Context ctx) {
  // Keeps the client alive across every suspension below, even if the caller drops its last
  // reference meanwhile. The other member coroutines do the same.
  auto self = shared_from_this();
  auto reset = co_await control_->SendReset(ctx);
  if (!reset) co_return Errorf("send hard reset: %w", reset.error());
  auto answered = co_await waitServerReset(ctx);
  if (!answered) co_return answered.error();

  // A context with a cause: when the retransmitter fails it cancels hctx with its own error, which
  // ends the TLS work waiting on it.
  auto h = WithCancelCause(ctx);
  const Context hctx = h.first;
  auto cancel_h = h.second;
  std::function<void()> stop_retransmit = [] {};
  if (udp_) stop_retransmit = retransmitControl(hctx, cancel_h);
  // Runs on every way out. It holds a pointer to stop_retransmit, so once the success path has
  // swapped in an empty function there is nothing left to stop here.
  struct Cleanup {
    std::function<void(Error)> cancel;
    std::function<void()>* stop;
    std::function<void()> stop_interrupt;
    ~Cleanup() {
      (*stop)();
      if (stop_interrupt) stop_interrupt();
      cancel(ErrCanceled);
    }
  } cleanup{cancel_h, &stop_retransmit, nullptr};

  auto epoch = co_await startTLSEpoch(hctx);
  if (!epoch) {
    // If hctx has ended, its error is the reason and the TLS error only the consequence, so the
    // former is returned.
    if (auto cause = hctx.Err()) co_return cause;
    co_return epoch.error();
  }
  cleanup.stop_interrupt = *epoch;
  auto reply = co_await doKeyExchange(hctx);
  if (!reply) {
    if (auto cause = hctx.Err()) co_return cause;
    co_return reply.error();
  }
  stop_retransmit();
  stop_retransmit = [] {};
  // The interrupt has to be off before cleanup cancels hctx; otherwise that cancel would close the
  // control stream that later renegotiations use again.
  if (cleanup.stop_interrupt) std::exchange(cleanup.stop_interrupt, nullptr)();
  if (auto e = controlOperationError(hctx)) co_return e;
  control_->SetDeadline(kNoDeadline);
  // The watcher gets a weak reference, so it does not keep an abandoned client alive.
  Spawn(run_.first, watchControl(weak_from_this(), run_.first));
  co_return std::move(*reply);
}

awaitable<Result<void>> Client::waitServerReset(Context ctx) {
  auto self = shared_from_this();
  int n = 0;
  while (true) {
    Result<ControlPacket> p = ErrCanceled;
    bool waited_out = false;
    if (udp_) {
      auto limit = WithTimeout(ctx, kControlReadWait);
      const Context lctx = limit.first;
      p = co_await control_->read(lctx, false);
      // Counts as a timeout only if the one-second limit ran out while the caller's own context
      // still stands; a caller's cancel falls through to the error below.
      waited_out = !p && lctx.Done() && !ctx.Done();
      limit.second();
    } else {
      p = co_await control_->read(ctx, false);
    }
    if (waited_out) {
      // The server has not answered within a second: resend what it has not acknowledged.
      auto resent = co_await control_->RetransmitPending(ctx);
      if (!resent) co_return Errorf("retransmit hard reset: %w", resent.error());
      ++n;
      continue;
    }
    if (!p) co_return Errorf("read hard reset response after %d retransmits: %w", n, p.error());
    if (p->opcode == P_CONTROL_HARD_RESET_SERVER_V1)
      co_return NewError("openvpn server replied with unsupported key method 1 reset");
    // Other opcodes are passed over and the wait goes on.
    if (p->opcode == P_CONTROL_HARD_RESET_SERVER_V2) co_return Ok();
  }
}

namespace {
awaitable<void> RetransmitLoop(ControlChannelPtr ch, PacketMuxPtr mux, Context r, std::function<void(Error)> fail) {
  while (true) {
    auto slept = co_await Sleep(r, kRetransmitPeriod);
    if (!slept) co_return;
    auto sent = co_await ch->RetransmitPending(r);
    if (sent) continue;
    // While r is live a failed send is a real error. Once r has been stopped on purpose, the
    // failure matters only if the transport closed too, and then the transport's own error is
    // reported. Any other cancel ends the loop quietly.
    if (!r.Done()) {
      fail(Errorf("retransmit openvpn control packet: %w", sent.error()));
    } else if (Is(r.Err(), ErrRetransmitterStopped) && mux->Closed()) {
      fail(Errorf("retransmit openvpn control packet: %w", mux->terminalError()));
    }
    co_return;
  }
}
}  // namespace

std::function<void()> Client::retransmitControl(Context ctx, std::function<void(Error)> fail) {
  // A child of ctx: the returned function stops this loop alone, while fail cancels the caller's
  // whole operation.
  auto r = WithCancelCause(ctx);
  Spawn(r.first, RetransmitLoop(control_, mux_, r.first, fail));
  auto stopped = std::make_shared<bool>(false);
  auto cancel = r.second;
  return [cancel, stopped] {
    if (*stopped) return;
    *stopped = true;
    cancel(ErrRetransmitterStopped);
  };
}

Result<std::shared_ptr<stdtls::Config>> Client::tlsConfig() {
  auto cfg = std::make_shared<stdtls::Config>();
  auto roots = std::make_shared<stdtls::CertPool>();
  if (!roots->AppendCertsFromPEM(config_->CA)) return NewError("parse openvpn ca certificate");
  // The library's name and chain checks are off; the chain is checked after the handshake
  // against the CA for server use, with no host name: any certificate the CA issued for a
  // server passes.
  cfg->insecure_skip_verify = true;
  // The lambda owns the pool through the shared pointer, because VerifyOptions takes only a raw
  // one and the check runs long after this function has returned.
  cfg->verify_peer_certificate = [roots](const std::vector<stdtls::Cert>& chain) -> Result<void> {
    if (chain.empty()) return NewError("openvpn server did not provide certificate");
    stdtls::VerifyOptions opts;
    opts.roots = roots.get();
    // The first certificate is the server's own; the rest serve only as links towards the CA.
    opts.intermediates.assign(chain.begin() + 1, chain.end());
    return stdtls::VerifyCert(chain[0], opts);
  };
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
  // A certificate without its key, or a key without its certificate, counts as none, and the
  // client then presents no certificate.
  if (!blank(config_->Cert) && !blank(config_->Key)) {
    auto pair = stdtls::X509KeyPair(config_->Cert, config_->Key);
    if (!pair) return Errorf("parse client certificate/key: %w", pair.error());
    cfg->certificates.push_back(std::move(*pair));
  }
  return cfg;
}

// Moves control payloads already queued into the byte stream TLS reads from. Resets and empty
// packets carry no TLS bytes and are dropped.
void Client::consumeQueuedControl() {
  for (auto& p : control_->ReadAll())
    if (p.opcode == P_CONTROL_V1 && !p.payload.empty()) control_conn_->UnsafeFeed(p.payload);
}

// Starts a fresh TLS session over the same control channel. On success the caller gets a function
// that detaches the interrupt, and has to call it before ctx ends, or the control stream is
// closed.
awaitable<Result<std::function<void()>>> Client::startTLSEpoch(Context ctx) {
  auto self = shared_from_this();
  auto cfg = tlsConfig();
  if (!cfg) co_return cfg.error();
  // Plaintext left over from the previous session must not be parsed as part of the new one. The
  // establishment time stays zero until doKeyExchange has derived keys.
  tls_conn_.reset();
  control_conn_->Reset();
  control_established_at_ = {};
  leftover_tls_.clear();
  auto tls = stdtls::Client(control_conn_, *cfg);
  if (!tls) co_return tls.error();
  tls_conn_ = *tls;
  // The control stream closes when the context ends before the epoch is set up.
  auto conn = control_conn_;
  auto reg = std::make_shared<Registration>(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  std::function<void()> stop = [reg] { reg->Stop(); };
  auto hs = co_await tls_conn_->Handshake(ctx);
  if (!hs) {
    stop();
    co_return Errorf("openvpn tls handshake: %w", hs.error());
  }
  consumeQueuedControl();
  co_return stop;
}

awaitable<Result<size_t>> Client::readTLS(Bytes& buf) { return readInto(tls_conn_, buf); }

// Takes the reader by value, so the connection outlives the read even if tls_conn_ is replaced
// meanwhile.
awaitable<Result<size_t>> Client::readInto(std::shared_ptr<Conn> reader, Bytes& buf) {
  uint8_t chunk[kReadChunk];
  auto r = co_await reader->Read(std::span<uint8_t>(chunk, sizeof chunk));
  if (!r) co_return r.error();
  // Checked before appending, so buf does not grow past the limit. Callers recognise this error by
  // the start of its text, so the wording must stay in step with their starts_with checks.
  if (buf.size() + *r > kTLSBufferLimit) co_return Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSBufferLimit);
  buf.insert(buf.end(), chunk, chunk + *r);
  co_return *r;
}

awaitable<Result<KeyMethod2Record>> Client::readServerKeyMethod(Context ctx) {
  auto self = shared_from_this();
  Bytes buf = std::exchange(leftover_tls_, {});
  if (buf.size() > kTLSBufferLimit) co_return Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSBufferLimit);
  Error read_err;
  while (!RecordComplete(buf).complete) {
    auto p = ParseServerKeyMethod2RecordConsumed(buf);
    if (p) {
      // The server may send the start of its push reply right behind the record; those bytes are
      // kept for readPushReply.
      leftover_tls_.assign(buf.begin() + long(p->consumed), buf.end());
      co_return std::move(p->record);
    }
    // These two errors only mean that more bytes are needed; any other marks a malformed record.
    if (p.error() != ErrKeyMethodTooShort && p.error() != ErrStringTruncated) co_return p.error();
    if (read_err) co_return Errorf("read key method 2 server record: %w", read_err);
    if (auto e = ctx.Err()) co_return e;
    auto r = co_await readTLS(buf);
    if (!r) {
      if (r.error().Message().starts_with("openvpn TLS control buffer")) co_return r.error();
      // Reported on the next pass, after the buffer has been tried once more.
      read_err = r.error();
    }
  }
  auto p = ParseServerKeyMethod2RecordConsumed(buf);
  if (!p) co_return p.error();
  leftover_tls_.assign(buf.begin() + long(p->consumed), buf.end());
  co_return std::move(p->record);
}

awaitable<Result<PushReply>> Client::readPushReply(Context ctx) {
  auto self = shared_from_this();
  Bytes buf = std::exchange(leftover_tls_, {});
  if (buf.size() > kTLSBufferLimit) co_return Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSBufferLimit);
  Error read_err;
  SteadyTime continuation{};
  std::optional<PushReply> complete;
  while (true) {
    if (auto e = controlMessageError(buf)) co_return e;
    auto t = takePushReply(buf);
    if (t.complete) {
      leftover_tls_ = std::move(t.rest);
      complete = std::move(t.reply);
      break;
    }
    if (t.reply) {
      buf = std::move(t.rest);
      // A value of 2 says that further parts follow; each part is merged into push_pending_ until
      // a complete reply arrives.
      const bool more = t.reply->PushContinuation == 2;
      push_pending_ = mergePushReply(std::move(push_pending_), std::move(t.reply));
      applyAuthPendingTimeout(&*push_pending_);
      // Set at the first unfinished part only, so a server that keeps sending parts cannot push
      // the deadline back.
      if (more && continuation == SteadyTime{}) continuation = rekeyWaitDeadline(now());
    }
    if (read_err) co_return Errorf("read push reply: %w", read_err);
    SteadyTime deadline = authPendingDeadline();
    // The earlier deadline counts: with authentication pending for 60 seconds and a continuation
    // due in 30, the read gives up after 30.
    if (continuation != SteadyTime{} && (deadline == SteadyTime{} || continuation < deadline)) deadline = continuation;
    if (deadline != SteadyTime{}) (void)tls_conn_->SetDeadline(deadline);
    if (auto e = ctx.Err()) co_return e;
    auto r = co_await readTLS(buf);
    if (!r) {
      if (r.error().Message().starts_with("openvpn TLS control buffer")) co_return r.error();
      read_err = r.error();
    }
  }
  std::optional<PushReply> merged = mergePushReply(std::move(push_pending_), std::move(complete));
  push_pending_.reset();
  applyAuthPendingTimeout(&*merged);
  co_return std::move(*merged);
}

awaitable<Result<PushReply>> Client::doKeyExchange(Context ctx) {
  auto self = shared_from_this();
  const ClientConfig& cfg = *config_;
  const std::string announced = cfg.DataCiphers.empty() ? cfg.Cipher : normalizeCipher(cfg.DataCiphers[0]);
  auto record = NewClientKeyMethod2Record(InstallScriptOptionsString(cfg.Proto, announced, cfg.Auth, cfg.CompLZO),
                                          InstallScriptPeerInfo(announced, cfg.DataCiphers, cfg.CompLZO, cfg.PeerInfo),
                                          auth_user_, auth_pass_);
  if (!record) co_return record.error();
  auto wire = MarshalClient(&*record);
  if (!wire) co_return wire.error();
  auto w = co_await tls_conn_->Write(*wire);
  // The encoded record holds the credentials and the client's key source. It is wiped before the
  // result is checked, so a failed write leaves no copy in this buffer either.
  OPENSSL_cleanse(wire->data(), wire->size());
  if (!w) co_return Errorf("write key method 2 client record: %w", w.error());
  auto server = co_await readServerKeyMethod(ctx);
  if (!server) co_return server.error();
  KeySource2 sources;
  sources.Client = record->Sources.Client;
  sources.Server = server->Sources.Server;
  auto km = DeriveClientKeyMaterial(sources, control_->LocalSessionID(), control_->RemoteSessionID(), 32);
  if (!km) co_return Errorf("derive data channel keys: %w", km.error());
  control_established_at_ = SteadyClock::now();

  // A stored push reply means the tunnel is already configured, so this exchange is a
  // renegotiation.
  const bool rekey = push_.has_value();
  std::optional<PushReply> reply;
  if (rekey) {
    // A renegotiation: the server may push on its own (a new auth token, say); the tunnel's
    // configuration stays.
    auto consumed = co_await consumeRekeyPush();
    if (!consumed) co_return Errorf("consume rekey push: %w", consumed.error());
    reply = *push_;
  } else {
    auto pw = co_await tls_conn_->Write(std::span<const uint8_t>(kPushRequest, sizeof kPushRequest));
    if (!pw) co_return Errorf("write push request: %w", pw.error());
    auto r = co_await readPushReply(ctx);
    if (!r) co_return r.error();
    // Without an address the tunnel cannot be used, so the first exchange fails before push_ is
    // set.
    if (r->Prefixes.empty()) co_return NewError("openvpn push reply missing ifconfig address");
    push_ = *r;
    reply = std::move(*r);
  }

  auto cipher = NegotiateCipher(cfg, reply->DataCiphers, reply->Cipher);
  if (!cipher) co_return Errorf("negotiate data cipher: %w", cipher.error());
  negotiated_cipher_ = *cipher;
  // The keys were derived before the push reply settled the cipher. Both are fitted here to its
  // key length: a cipher with 16-byte keys keeps the first 16 bytes of each.
  const size_t klen = CipherKeyLength(*cipher);
  km->SendCipherKey.resize(klen);
  km->RecvCipherKey.resize(klen);
  auto d = DataChannel::New(&*km, *cipher, cfg.Auth, reply->PeerID, control_->KeyID());
  if (!d) co_return d.error();
  installDataChannel(std::shared_ptr<DataChannel>(std::move(*d)));
  // Later key exchanges authenticate with the token.
  if (!rekey && !reply->AuthTokenPass.empty()) {
    auth_pass_ = reply->AuthTokenPass;
    if (!reply->AuthTokenUser.empty()) auth_user_ = reply->AuthTokenUser;
  }
  markSend();
  markReceive();
  co_return std::move(*reply);
}

// ---- data path ----

Duration Client::transitionWindow() const {
  // The flag lets a configured zero count as zero; with neither set the window is one hour.
  if (config_->TransitionWindowSet || config_->TransitionWindow > Duration::zero()) return config_->TransitionWindow;
  return std::chrono::hours(1);
}

Duration Client::rekeyTimeout() const {
  return rekey_handshake_timeout_ > Duration::zero() ? rekey_handshake_timeout_ : Duration(std::chrono::seconds(30));
}

void Client::signalDataChanged() {
  // Cancelling wakes every writer parked on the old context. A cancelled context cannot be used
  // again, so a new one takes its place for the next install.
  data_changed_.second();
  data_changed_ = WithCancel(Context());
}

// Makes n the newest key and the former one the retiring key. Writers stay on the retiring key
// until switchDue lets them move, because the server may not be ready for n yet, while reading
// accepts both at once through data_by_key_. On the first install there is no former key, and n
// sends immediately.
void Client::installDataChannel(std::shared_ptr<DataChannel> n) {
  std::shared_ptr<DataChannel> o = std::move(data_);
  const SteadyTime t = now();
  retiring_ = o;
  data_ = n;
  outbound_key_ = o ? o : n;
  // In a renegotiation the time runs from the server's soft reset, as staged by
  // stageRetiringWindow, and not from this install.
  outbound_start_ = (o && pending_outbound_start_ != SteadyTime{}) ? pending_outbound_start_ : t;
  pending_outbound_start_ = {};
  deferred_until_ = {};
  if (pending_deferred_set_ && pending_deferred_key_id_ == n->KeyID()) deferred_until_ = pending_deferred_until_;
  pending_deferred_until_ = {};
  pending_deferred_key_id_ = 0;
  pending_deferred_set_ = false;
  // Only the newest key and the one before it are put back, so a key from two renegotiations ago
  // stops decrypting here.
  for (auto& slot : data_by_key_) slot.reset();
  if (o && o->KeyID() != n->KeyID()) data_by_key_[o->KeyID()] = o;
  data_by_key_[n->KeyID()] = n;
  if (o) {
    retiring_expiry_ = pending_retiring_expiry_ != SteadyTime{} ? pending_retiring_expiry_ : t + transitionWindow();
  } else {
    retiring_expiry_ = {};
  }
  pending_retiring_expiry_ = {};
  signalDataChanged();
}

bool Client::switchDue(SteadyTime t) const {
  if (!outbound_key_ || outbound_key_ == data_) return false;
  // decryptDataPacket sets this mark at the first packet that opens under the newest key, which
  // proves the server has it.
  if (data_->PeerActive()) return true;
  // A server that sends nothing gives no such proof, so after 60 seconds the writer moves over
  // anyway.
  if (t - outbound_start_ > std::chrono::seconds(60)) return true;
  return retiring_ == outbound_key_ && retiring_expiry_ != SteadyTime{} && t > retiring_expiry_;
}

awaitable<Result<void>> Client::writeDataPacket(Context ctx, std::span<const uint8_t> packet, bool frame) {
  auto self = shared_from_this();
  // One writer at a time, so packets reach the transport in the order they were encrypted, and a
  // wait for a new key holds back those behind it.
  auto slot = co_await write_sem_.Lock(ctx);
  if (!slot) co_return slot.error();
  Packet framed;
  if (frame && config_->CompLZO == "yes") {
    // The framing byte of an uncompressed payload; nothing is ever compressed.
    framed = Packet::FromPoolForOverwrite(packet.size() + 1);
    const uint8_t fa = 0xFA;
    framed.Write(std::span<const uint8_t>(&fa, 1));
    framed.Write(packet);
    packet = framed.Bytes();
  }
  Result<Packet> enc = ErrCanceled;
  while (true) {
    if (!data_) co_return NewError("openvpn data channel is not ready");
    if (rekeyOverdue()) {
      // The old key's time is up and the new one is not there yet: wait for the install.
      auto w = WithCancel(ctx);
      const Context wctx = w.first;
      // Both hooks cancel the same child context, so one Wait covers a key install, the client's
      // shutdown and the caller's cancel. The checks after it tell them apart, and an install goes
      // round the loop again.
      auto on_change = data_changed_.first.AfterFunc(w.second);
      auto on_end = run_.first.AfterFunc(w.second);
      co_await wctx.Wait();
      w.second();
      if (auto e = ctx.Err()) co_return e;
      if (run_.first.Done()) co_return ErrNetClosing;
      continue;
    }
    if (outbound_key_ && outbound_key_ != data_ && switchDue(now())) {
      outbound_key_ = data_;
      outbound_start_ = now();
      continue;
    }
    DataChannel* c = outbound_key_ ? outbound_key_.get() : data_.get();
    if (data_by_key_[c->KeyID()].get() != c) {
      // The sending key left the table: send with the newest.
      outbound_key_ = data_;
      outbound_start_ = now();
      continue;
    }
    enc = c->Encrypt(packet);
    break;
  }
  if (!enc) co_return enc.error();
  auto w = co_await mux_->write(ctx, enc->Bytes(), false, activeWriteCancelPolicy::kNone);
  if (!w) {
    if (Is(w.error(), ErrPacketDropped)) co_return Ok();  // a lost datagram
    co_return w.error();
  }
  markSend();
  co_return Ok();
}

Result<std::span<uint8_t>> Client::decryptDataPacket(std::span<uint8_t> packet) {
  if (packet.empty()) return NewError("empty openvpn data packet");
  if (rekeyOverdue()) return NewError("openvpn data packet after retiring deadline while rekey is in progress");
  // The low three bits name the key and the upper five the opcode: 0x32 is opcode 6 under key 2.
  const uint8_t key_id = packet[0] & 7;
  // Expiry is judged by the clock for each packet, whether or not the slot still holds the key.
  if (retiring_ && retiring_->KeyID() == key_id && retiring_expiry_ != SteadyTime{} && now() > retiring_expiry_)
    return NewError("openvpn data packet from expired retiring epoch");
  DataChannel* d = data_by_key_[key_id].get();
  if (!d) return NewError("openvpn data packet with unknown key id");
  auto r = d->Decrypt(packet);
  if (r && d == data_.get()) d->MarkPeerActive();
  return r;
}

Result<std::optional<Packet>> Client::openDataPacket(Packet p) {
  auto payload = decryptDataPacket(p.Bytes());
  // An empty optional and not an error, so one forged or damaged datagram does not end the
  // reader's loop.
  if (!payload) return std::optional<Packet>();  // dropped without a word
  // Comes before the ping test, so a ping counts as a sign of life although the caller gets
  // nothing.
  markReceive();
  if (IsPingPacket(*payload)) return std::optional<Packet>();
  // Decryption works in place, so the payload lies inside p and its offset is enough to trim p
  // without copying.
  const size_t start = size_t(payload->data() - p.Bytes().data());
  const size_t len = payload->size();
  if (config_->CompLZO == "yes" && len > 0) {
    auto out = lzo1xDecompressSafe(*payload, &lzo_scratch_);
    // Unlike a packet that fails to decrypt, one that fails to decompress is an error for the
    // reader.
    if (!out) return out.error();
    if ((*payload)[0] == 0xFA) {
      // Skips the framing byte as well: a payload of 101 bytes at offset 24 becomes 100 bytes from
      // offset 25.
      p.Advance(start + 1);
      p.Truncate(len - 1);
      return std::optional<Packet>(std::move(p));
    }
    Packet q = Packet::FromPoolForOverwrite(out->empty() ? 1 : out->size());
    q.Write(*out);
    return std::optional<Packet>(std::move(q));
  }
  p.Advance(start);
  p.Truncate(len);
  return std::optional<Packet>(std::move(p));
}

awaitable<Result<Packet>> Client::ReadIPPacket(Context ctx) {
  auto self = shared_from_this();
  while (true) {
    auto p = co_await mux_->ReadData(ctx);
    if (!p) {
      // A closed transport alone says little, so the control error that led to the closing is
      // added.
      if (p.error() == ErrNetClosing && last_rekey_err_)
        co_return Errorf("%w: %v", ErrNetClosing, last_rekey_err_.Message());
      co_return p.error();
    }
    auto ip = openDataPacket(std::move(*p));
    if (!ip) co_return ip.error();
    if (*ip) co_return std::move(**ip);
  }
}

Result<std::optional<Packet>> Client::TryReadIPPacket() {
  while (auto p = mux_->TryReadData()) {
    auto ip = openDataPacket(std::move(*p));
    // Stops at the first IP packet or error; pings and undecryptable packets are passed over until
    // the queue is empty.
    if (!ip || *ip) return ip;
  }
  return std::optional<Packet>();
}

// ---- renegotiation ----

SteadyTime Client::retiringWindowDeadline(const ControlPacket& p) const {
  // Counted from the packet's arrival, since it may have waited in the queue before being handled.
  const SteadyTime at = p.received_at != SteadyTime{} ? p.received_at : now();
  return at + transitionWindow();
}

void Client::sendWithNewestOnSoftReset() {
  // The server renegotiates only from a key it has in use, and its soft reset throws away the
  // key before that one at once: a writer still on the retiring key (no packet of the server's
  // under the newest yet, as when the last renegotiation finished late) would send into the
  // void until the next key is installed.
  if (!data_ || !outbound_key_ || outbound_key_ == data_ || data_->KeyID() != control_->KeyID()) return;
  outbound_key_ = data_;
  outbound_start_ = now();
}

void Client::stageRetiringWindow(SteadyTime t) {
  if (t == SteadyTime{}) return;
  pending_retiring_expiry_ = t;
  // Taking the window off again gives the moment of the soft reset: with one hour, a reset at
  // 12:00 has t at 13:00 and a start at 12:00. An exchange that took over 60 seconds therefore
  // lets the first write use the new key.
  pending_outbound_start_ = t - transitionWindow();
}

SteadyTime Client::rekeyWaitDeadline(SteadyTime t) const {
  const SteadyTime a = t + rekeyTimeout();
  // The later of the two: with a 30-second timeout and an old key good for another hour, the wait
  // may last the hour.
  return pending_retiring_expiry_ > a ? pending_retiring_expiry_ : a;
}

void Client::applyAuthPendingTimeout(PushReply* r) {
  if (!r || !r->pushHasAuthPending()) return;
  anchorAuthPendingDeadline(r, control_established_at_);
  const SteadyTime u = r->authPendingUntil;
  const uint8_t k = control_->KeyID();
  // If the current key is already installed, the deadline applies to it directly. Otherwise it is
  // parked under the key id, and installDataChannel takes it over when that key arrives.
  if (data_ && data_->KeyID() == k) {
    deferred_until_ = u;
  } else {
    pending_deferred_key_id_ = k;
    pending_deferred_until_ = u;
    pending_deferred_set_ = true;
  }
  control_->SetDeadline(u);
}

SteadyTime Client::authPendingDeadline() const {
  const uint8_t k = control_->KeyID();
  // The parked value comes first, as it belongs to an exchange still under way. A zero time means
  // there is no deadline.
  if (pending_deferred_set_ && pending_deferred_key_id_ == k) return pending_deferred_until_;
  if (data_ && data_->KeyID() == k && deferred_until_ != SteadyTime{}) return deferred_until_;
  return {};
}

awaitable<void> Client::watchControl(std::weak_ptr<Client> weak, Context run) {
  while (!run.Done()) {
    ControlChannelPtr ch;
    // The client is locked only long enough to fetch the channel, so it can be destroyed during
    // the long wait; afterwards it has to be locked again.
    if (auto c = weak.lock()) ch = c->control_;
    if (!ch) co_return;
    auto p = co_await ch->waitForSoftReset(run);
    auto c = weak.lock();
    if (!c || run.Done()) co_return;
    if (!p) {
      if (p.error() == ErrParkedTLS) {
        // TLS data outside a renegotiation: a push of the server's own (a new auth token,
        // RESTART, ...).
        auto r = co_await c->consumeParkedRekeyPush();
        if (!r && !run.Done()) {
          c->failControl(Errorf("consume parked rekey push: %w", r.error()));
          co_return;
        }
        continue;
      }
      c->failControl(Errorf("wait for soft reset: %w", p.error()));
      co_return;
    }
    const SteadyTime t = c->retiringWindowDeadline(*p);
    // Has to come before renegotiate, which adopts the new key id: the comparison with the control
    // channel's id inside would no longer match.
    c->sendWithNewestOnSoftReset();
    c->stageRetiringWindow(t);
    // These bytes belong to the old TLS session, so they are fed and any push in them read before
    // startTLSEpoch drops that session.
    c->consumeQueuedControl();
    if (c->push_) {
      auto r = co_await c->consumeRekeyPush();
      if (!r) {
        if (!run.Done()) c->failControl(Errorf("consume queued rekey push: %w", r.error()));
        co_return;
      }
    }
    auto r = co_await c->renegotiate(std::move(*p), t);
    if (!r) {
      if (!run.Done()) c->failControl(Errorf("renegotiate: %w", r.error()));
      co_return;
    }
  }
}

awaitable<Result<void>> Client::renegotiate(ControlPacket p, SteadyTime t) {
  auto self = shared_from_this();
  // A child of the client's run context, so closing the client also ends a renegotiation.
  auto rc = WithCancelCause(run_.first);
  const Context rctx = rc.first;
  auto cancel_r = rc.second;
  std::function<void()> stop_retransmit = [] {};
  std::function<void()> stop_interrupt;
  struct Cleanup {
    Client* c;
    std::function<void(Error)> cancel;
    std::function<void()>* stop;
    std::function<void()>* stop_interrupt;
    ~Cleanup() {
      (*stop)();
      if (*stop_interrupt) (*stop_interrupt)();
      cancel(ErrCanceled);
      // The deadline set below must not outlive the exchange, or the idle control channel would
      // time out later.
      c->control_->SetDeadline(kNoDeadline);
    }
  } cleanup{this, cancel_r, &stop_retransmit, &stop_interrupt};

  control_->SetDeadline(SteadyClock::now() + rekeyTimeout());
  stageRetiringWindow(t);
  // The key id is adopted first, so the acknowledgement and the answering soft reset belong to the
  // server's new key.
  control_->AdoptKeyID(p.key_id);
  control_->MarkReceived(p.message_id);
  control_->QueueAck(p.message_id);
  auto sent = co_await control_->Send(rctx, P_CONTROL_SOFT_RESET_V1, {});
  if (!sent) {
    if (auto cause = rctx.Err()) co_return cause;
    co_return Errorf("send soft reset: %w", sent.error());
  }
  if (udp_) stop_retransmit = retransmitControl(rctx, cancel_r);
  auto epoch = co_await startTLSEpoch(rctx);
  if (!epoch) {
    if (auto cause = rctx.Err()) co_return cause;
    co_return Errorf("tls epoch handshake: %w", epoch.error());
  }
  stop_interrupt = *epoch;
  auto ex = co_await doKeyExchange(rctx);
  if (!ex) {
    if (auto cause = rctx.Err()) co_return cause;
    co_return Errorf("rekey exchange: %w", ex.error());
  }
  stop_retransmit();
  stop_retransmit = [] {};
  // As in Handshake, detached before cleanup cancels rctx, so the control stream stays open for
  // the next round.
  if (stop_interrupt) std::exchange(stop_interrupt, nullptr)();
  if (auto e = controlOperationError(rctx)) co_return e;
  co_return Ok();
}

awaitable<Result<void>> Client::consumeParkedRekeyPush() {
  consumeQueuedControl();
  if (push_) co_return co_await consumeRekeyPush();
  control_->SetDeadline(kNoDeadline);
  co_return Ok();
}

// Folds what the server pushed by itself into the stored push reply: first the text in
// leftover_tls_, then whatever a short read brings. No push at all is a normal outcome, while a
// reply that stops halfway is an error.
awaitable<Result<void>> Client::consumeRekeyPush() {
  auto self = shared_from_this();
  struct ClearDeadline {
    ControlChannel* ch;
    ~ClearDeadline() { ch->SetDeadline(kNoDeadline); }
  } clear{control_.get()};
  // A copy of the push with fresh lists.
  PushReply only_peer;
  only_peer.PeerID = push_->PeerID;
  PushReply b = *mergePushReply(std::optional<PushReply>(*push_), std::optional<PushReply>(std::move(only_peer)));
  if (auto e = controlMessageError(leftover_tls_)) co_return e;
  bool complete = false;
  {
    auto t = takePushReply(leftover_tls_);
    leftover_tls_ = std::move(t.rest);
    if (t.reply) {
      if (t.reply->PushContinuation == 2) push_continuation_pending_ = true;
      push_pending_ = mergePushReply(std::move(push_pending_), std::move(t.reply));
      applyAuthPendingTimeout(&*push_pending_);
    }
    if (t.complete) {
      complete = true;
      push_continuation_pending_ = false;
    }
  }
  // Checked a second time, because a control message may stand right behind the reply just taken
  // out.
  if (auto e = controlMessageError(leftover_tls_)) co_return e;
  if (!complete && tls_conn_) {
    const SteadyTime w = rekeyWaitDeadline(now());
    // An unfinished reply gives the read a real deadline to wait for; the zero time otherwise
    // makes it a brief poll.
    auto r = co_await readTokenPushReply(std::exchange(leftover_tls_, {}), push_continuation_pending_ ? w : SteadyTime{},
                                         control_established_at_, w);
    if (!r) co_return r.error();
    leftover_tls_ = std::move(r->rest);
    if (r->reply) {
      const bool has_push = r->reply->HasPushReply;
      const bool more = r->reply->PushContinuation == 2;
      push_pending_ = mergePushReply(std::move(push_pending_), std::move(r->reply));
      applyAuthPendingTimeout(&*push_pending_);
      // A part without a push reply, such as a bare AUTH_PENDING, leaves both flags as they were.
      if (has_push) {
        complete = !more;
        push_continuation_pending_ = more;
      }
    }
    if (push_continuation_pending_) co_return NewError("openvpn continued push reply incomplete");
  }
  if (!complete) {
    // Its deadline has already been applied, so a part that holds no reply is not carried over to
    // the next call.
    if (push_pending_ && !push_pending_->HasPushReply) push_pending_.reset();
  } else {
    std::optional<PushReply> merged = mergePushReply(std::optional<PushReply>(std::move(b)), std::move(push_pending_));
    push_pending_.reset();
    b = std::move(*merged);
  }
  // Assigned only here, so an early return above leaves the stored push as it was.
  push_ = std::move(b);
  if (!push_->AuthTokenPass.empty()) {
    auth_pass_ = push_->AuthTokenPass;
    if (!push_->AuthTokenUser.empty()) auth_user_ = push_->AuthTokenUser;
  }
  co_return Ok();
}

// Polls the TLS stream for a push that may not come. Without a continuation it makes at most two
// reads, each waiting up to 300 ms, and returns what it has at the first timeout. With one, it
// reads until the reply is complete or the effective deadline has passed. Unparsed bytes go back
// to the caller in rest.
awaitable<Result<Client::TokenRead>> Client::readTokenPushReply(Bytes buf, SteadyTime continuation, SteadyTime anchor,
                                                                SteadyTime fallback) {
  auto self = shared_from_this();
  std::shared_ptr<Conn> reader = tls_conn_;
  if (buf.size() > kTLSBufferLimit) co_return Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSBufferLimit);
  struct ClearDeadline {
    Conn* c;
    ~ClearDeadline() { (void)c->SetReadDeadline(kNoDeadline); }
  } clear{reader.get()};
  SteadyTime effective = continuation;
  std::optional<PushReply> result;
  // One reply part taken: its AUTH_PENDING and continuation deadlines.
  auto handle = [&](const PushReply& part) {
    SteadyTime pending{};
    if (part.pushHasAuthPending()) {
      PushReply anchored = part;
      anchorAuthPendingDeadline(&anchored, anchor);
      pending = anchored.authPendingUntil;
      // An AUTH_PENDING deadline may shorten the wait for a continuation but not lengthen it.
      if (continuation != SteadyTime{} && pending < effective) effective = pending;
      (void)reader->SetReadDeadline(pending);
    }
    if (part.PushContinuation == 2 && continuation == SteadyTime{}) {
      continuation = fallback != SteadyTime{} ? fallback : now() + std::chrono::seconds(30);
      effective = continuation;
      if (pending != SteadyTime{} && pending < effective) effective = pending;
      (void)reader->SetReadDeadline(effective);
    }
  };
  if (auto e = controlMessageError(buf)) co_return e;
  {
    auto t = takePushReply(buf);
    if (t.complete) co_return TokenRead{std::move(t.reply), std::move(t.rest)};
    buf = std::move(t.rest);
    if (t.reply) {
      handle(*t.reply);
      result = mergePushReply(std::move(result), std::move(t.reply));
    }
  }
  if (auto e = controlMessageError(buf)) co_return e;
  for (int i = 0;; ++i) {
    SteadyTime d = now() + std::chrono::milliseconds(300);
    // Short reads let the deadlines be looked at again each round; with only 100 ms left, the read
    // waits just those.
    if (effective != SteadyTime{} && effective < d) d = effective;
    (void)reader->SetReadDeadline(d);
    auto r = co_await readInto(reader, buf);
    if (!r) {
      if (r.error().Message().starts_with("openvpn TLS control buffer")) co_return r.error();
      // A timeout is the expected end of a poll; any other read error is passed on.
      if (!IsTimeout(r.error())) co_return r.error();
      if (continuation != SteadyTime{} && now() < effective) continue;
      co_return TokenRead{std::move(result), std::move(buf)};
    }
    if (auto e = controlMessageError(buf)) co_return e;
    auto t = takePushReply(buf);
    buf = std::move(t.rest);
    if (t.reply) {
      handle(*t.reply);
      result = mergePushReply(std::move(result), std::move(t.reply));
    }
    if (t.complete) co_return TokenRead{std::move(result), std::move(buf)};
    // Tested after handle, which may just have set it: an unfinished first part turns the brief
    // poll into a longer wait.
    if (continuation != SteadyTime{}) {
      if (now() < effective) continue;
      co_return TokenRead{std::move(result), std::move(buf)};
    }
    if (i >= 1) co_return TokenRead{std::move(result), std::move(buf)};
  }
}

}  // namespace engine::transport::openvpn
