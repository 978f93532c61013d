#include "core/engine/adapter/outbound/ssh.h"

#include <fcntl.h>
#include <libssh2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {

namespace ssh {

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

// libssh2 wants a socket at the handshake; it only asks whether the socket is non-blocking
// (so it leaves it alone) and hands it to our I/O callbacks, which ignore it.
int PlaceholderSocket() {
  static int fd = ::open("/dev/null", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

std::string LastError(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  return msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : std::string();
}

// Reads one SSH wire string (32-bit big-endian length, then the bytes).
std::optional<std::string_view> WireString(std::span<const uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  uint32_t n = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
  if (in.size() - 4 < n) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(in.data() + 4), n);
  in = in.subspan(4 + n);
  return s;
}

std::string KeyType(std::span<const uint8_t> wire) {
  auto t = WireString(wire);
  return t ? std::string(*t) : std::string();
}

bool KnownKeyType(std::string_view t) {
  static const std::string_view kTypes[] = {
      "ssh-rsa",  "ssh-dss", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};
  for (auto k : kTypes)
    if (k == t) return true;
  return false;
}

}  // namespace

Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line) {
  // Fields: [options] key-type base64 [comment]. The key type is the first field that names
  // one, so leading options are skipped.
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < line.size();) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '\n') ++end;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (!KnownKeyType(fields[i])) continue;
    auto wire = common::encoding::base64::StdEncoding.DecodeString(fields[i + 1]);
    if (!wire) return Errorf("%s: the key is not valid base64", fields[i]);
    std::span<const uint8_t> in(*wire);
    auto inner = WireString(in);
    if (!inner || *inner != fields[i]) return Errorf("%s: the key data names another key type", fields[i]);
    return *wire;
  }
  return NewError("no key type found in " + std::string(line.substr(0, 64)));
}

std::string RandomClientVersion() {
  std::random_device rd;
  std::uniform_int_distribution<int> coin(0, 1), minor8(0, 8), minor7(0, 9);
  if (coin(rd) == 1) return "SSH-2.0-OpenSSH_8." + std::to_string(minor8(rd));
  return "SSH-2.0-OpenSSH_7." + std::to_string(minor7(rd));
}

// Checks that libssh2 can load a private key (with its passphrase) by starting a public-key
// login on a session without a peer: the key is parsed before anything is sent, so a failed
// send means the key was fine.
Result<void> CheckPrivateKey(const std::string& key, const std::string& passphrase) {
  InitLibrary();
  LIBSSH2_SESSION* s = libssh2_session_init();
  if (!s) return NewError("ssh: cannot create a session");
  using SendFn = ssize_t (*)(libssh2_socket_t, const void*, size_t, int, void**);
  using RecvFn = ssize_t (*)(libssh2_socket_t, void*, size_t, int, void**);
  SendFn send = [](libssh2_socket_t, const void*, size_t, int, void**) -> ssize_t { return -EPIPE; };
  RecvFn recv = [](libssh2_socket_t, void*, size_t, int, void**) -> ssize_t { return -EPIPE; };
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(send));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(recv));
  libssh2_session_set_blocking(s, 0);
  int rc = libssh2_userauth_publickey_frommemory(s, "probe", 5, nullptr, 0, key.data(), key.size(),
                                                 passphrase.empty() ? nullptr : passphrase.c_str());
  std::string msg = LastError(s);
  libssh2_session_free(s);
  if (rc == LIBSSH2_ERROR_SOCKET_SEND || rc == 0) return Ok();
  if (msg.empty()) msg = passphrase.empty() ? "this private key is passphrase protected" : "cannot decode private key";
  return NewError("ssh: " + msg);
}

// One SSH connection. libssh2 runs non-blocking over two buffers: a pump task moves bytes
// from the stream into `in_`, and every call's output collects in `out_`, which a flush
// task writes out. A call that answers EAGAIN waits for progress (bytes in, bytes out, the
// end) and is tried again. Everything runs on the engine loop.
class Client final : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ConnPtr raw) : raw_(std::move(raw)) {
    InitLibrary();
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!session_) return;
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Client::Send));
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Client::Recv));
    libssh2_session_set_blocking(session_, 0);
    in_.resize(64 * 1024);
  }
  ~Client() {
    if (session_) libssh2_session_free(session_);
    (void)raw_->Close();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  LIBSSH2_SESSION* Session() const { return session_; }
  const ConnPtr& Raw() const { return raw_; }
  bool Ended() const { return ended_; }
  Error EndError() const { return endErr_ ? endErr_ : ErrNetClosing; }

  void Start() { Spawn(Pump(shared_from_this())); }

  // After a libssh2 call: output goes out, and others waiting for progress look again.
  void AfterCall() {
    Kick();
    progress_.NotifyAll();
  }

  // Waits until something moved or the deadline (ErrDeadlineExceeded) or ctx ended.
  awaitable<Result<void>> WaitProgress(SteadyTime deadline = kNoDeadline, Context ctx = {}) {
    if (ended_) co_return EndError();
    if (deadline != kNoDeadline) {
      if (SteadyClock::now() >= deadline) co_return ErrDeadlineExceeded;
      auto [dctx, cancel] = WithDeadline(ctx, deadline);
      auto r = co_await progress_.Wait(dctx);
      cancel();
      if (!r) co_return ctx.Done() ? ctx.Err() : ErrDeadlineExceeded;
      co_return Ok();
    }
    co_return co_await progress_.Wait(ctx);
  }
  void Wake() { progress_.NotifyAll(); }

  // Runs a libssh2 call until it stops asking to wait; its result code, or the wait's error.
  template <class Op>
  awaitable<Result<int>> Drive(Op op, Context ctx = {}) {
    for (;;) {
      int rc = op();
      AfterCall();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (auto w = co_await WaitProgress(kNoDeadline, ctx); !w) co_return w.error();
    }
  }

  // Waits until the output queue is below the limit, so a fast writer cannot grow it without
  // bound.
  awaitable<Result<void>> WaitWritable(SteadyTime deadline) {
    while (out_.size() > kMaxQueued) {
      if (auto w = co_await WaitProgress(deadline); !w) co_return w;
    }
    co_return Ok();
  }

  awaitable<void> WaitEnded() {
    while (!ended_) (void)co_await progress_.Wait();
  }

  Result<void> Close() {
    if (!closed_) {
      closed_ = true;
      // The disconnect message is queued and flushed before the stream is closed.
      if (session_ && !ended_) (void)libssh2_session_disconnect(session_, "closed");
      closeAfterFlush_ = true;
      Kick();
      if (!flushing_) End(ErrNetClosing);
    }
    return Ok();
  }

  // Serialises channel opens: libssh2 keeps an open's progress in the session.
  AsyncMutex openMu;

 private:
  static constexpr size_t kMaxQueued = 1 << 20;

  static Client* From(void** abstract) { return static_cast<Client*>(*abstract); }

  static ssize_t Send(libssh2_socket_t, const void* b, size_t n, int, void** abstract) {
    Client* c = From(abstract);
    if (c->ended_) return -EPIPE;
    // Always taken whole: a partly sent packet would tie the session to the call that
    // started it.
    auto* p = static_cast<const uint8_t*>(b);
    c->out_.insert(c->out_.end(), p, p + n);
    return static_cast<ssize_t>(n);
  }

  static ssize_t Recv(libssh2_socket_t, void* b, size_t n, int, void** abstract) {
    Client* c = From(abstract);
    size_t avail = c->inEnd_ - c->inBeg_;
    if (avail == 0) return c->ended_ ? 0 : -EAGAIN;
    size_t k = std::min(n, avail);
    std::memcpy(b, c->in_.data() + c->inBeg_, k);
    // Only the pump moves the buffer's contents, since its pending read writes behind inEnd_.
    c->inBeg_ += k;
    return static_cast<ssize_t>(k);
  }

  void End(Error e) {
    if (ended_) return;
    ended_ = true;
    endErr_ = std::move(e);
    (void)raw_->Close();
    progress_.NotifyAll();
  }

  void Kick() {
    if (flushing_ || out_.empty() || ended_) return;
    flushing_ = true;
    Spawn(Flush(shared_from_this()));
  }

  static awaitable<void> Flush(std::shared_ptr<Client> self) {
    while (!self->out_.empty() && !self->ended_) {
      self->writing_.clear();
      std::swap(self->writing_, self->out_);
      auto w = co_await self->raw_->Write(self->writing_);
      if (!w) {
        self->End(w.error());
        break;
      }
      self->progress_.NotifyAll();
    }
    self->flushing_ = false;
    if (self->closeAfterFlush_) self->End(ErrNetClosing);
  }

  // The watcher of the stream: reads until it ends, then ends the connection.
  static awaitable<void> Pump(std::shared_ptr<Client> self) {
    for (;;) {
      auto& in = self->in_;
      if (self->inBeg_ == self->inEnd_) self->inBeg_ = self->inEnd_ = 0;
      if (in.size() - self->inEnd_ < 16 * 1024) {
        size_t live = self->inEnd_ - self->inBeg_;
        std::memmove(in.data(), in.data() + self->inBeg_, live);
        self->inBeg_ = 0;
        self->inEnd_ = live;
        if (in.size() - live < 16 * 1024) in.resize(in.size() * 2);
      }
      auto n = co_await self->raw_->Read(std::span(in.data() + self->inEnd_, in.size() - self->inEnd_));
      if (!n) {
        self->End(Is(n.error(), ErrEOF) ? NewError("ssh: connection closed by the server") : n.error());
        break;
      }
      self->inEnd_ += *n;
      self->progress_.NotifyAll();
    }
  }

  ConnPtr raw_;
  LIBSSH2_SESSION* session_ = nullptr;
  std::vector<uint8_t> in_;
  size_t inBeg_ = 0, inEnd_ = 0;
  std::vector<uint8_t> out_, writing_;
  bool flushing_ = false, closed_ = false, closeAfterFlush_ = false, ended_ = false;
  Error endErr_;
  WaitQueue progress_;
};

namespace {

// A "direct-tcpip" channel as a stream.
class ChannelConn final : public Conn {
 public:
  ChannelConn(std::shared_ptr<Client> c, LIBSSH2_CHANNEL* ch, NetAddr remote)
      : c_(std::move(c)), ch_(ch), local_(c_->Raw()->LocalAddr()), remote_(std::move(remote)) {}
  ~ChannelConn() override { Release(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    for (;;) {
      if (closed_) co_return ErrNetClosing;
      ssize_t n = libssh2_channel_read(ch_, reinterpret_cast<char*>(b.data()), b.size());
      c_->AfterCall();
      if (n > 0) co_return static_cast<size_t>(n);
      if (n == 0 && libssh2_channel_eof(ch_)) co_return ErrEOF;
      if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) co_return ChannelError("read", static_cast<int>(n));
      if (auto w = co_await c_->WaitProgress(readDeadline_); !w) co_return w.error();
    }
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      if (closed_) co_return ErrNetClosing;
      if (auto w = co_await c_->WaitWritable(writeDeadline_); !w) co_return w.error();
      if (closed_) co_return ErrNetClosing;
      ssize_t n = libssh2_channel_write(ch_, reinterpret_cast<const char*>(b.data() + done), b.size() - done);
      c_->AfterCall();
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) co_return ChannelError("write", static_cast<int>(n));
      if (auto w = co_await c_->WaitProgress(writeDeadline_); !w) co_return w.error();
    }
    co_return done;
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    c_->Wake();
    Release();
    return Ok();
  }

  Result<void> CloseWrite() override {
    if (closed_ || eofSent_) return Ok();
    eofSent_ = true;
    Spawn([](std::shared_ptr<Client> c, LIBSSH2_CHANNEL* ch, std::shared_ptr<bool> gone) -> awaitable<void> {
      auto op = [&] { return *gone ? 0 : libssh2_channel_send_eof(ch); };
      (void)co_await c->Drive(op);
    }(c_, ch_, gone_));
    return Ok();
  }

  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(SteadyTime t) override {
    readDeadline_ = writeDeadline_ = t;
    c_->Wake();
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_ = t;
    c_->Wake();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    writeDeadline_ = t;
    c_->Wake();
    return Ok();
  }

 private:
  Error ChannelError(const char* op, int rc) const {
    if (c_->Ended()) return c_->EndError();
    return Errorf("ssh: channel %s: %s", op, LastError(c_->Session()).empty() ? std::to_string(rc) : LastError(c_->Session()));
  }

  // Closes and frees the channel in the background: both may have to wait for the server.
  void Release() {
    if (!ch_) return;
    LIBSSH2_CHANNEL* ch = std::exchange(ch_, nullptr);
    *gone_ = true;
    Spawn([](std::shared_ptr<Client> c, LIBSSH2_CHANNEL* ch) -> awaitable<void> {
      if (!c->Ended()) {
        auto closeOp = [ch] { return libssh2_channel_close(ch); };
        (void)co_await c->Drive(closeOp);
      }
      auto freeOp = [ch] { return libssh2_channel_free(ch); };
      (void)co_await c->Drive(freeOp);
    }(c_, ch));
  }

  std::shared_ptr<Client> c_;
  LIBSSH2_CHANNEL* ch_;
  NetAddr local_, remote_;
  SteadyTime readDeadline_ = kNoDeadline, writeDeadline_ = kNoDeadline;
  bool closed_ = false, eofSent_ = false;
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
};

bool AuthRefused(int rc) {
  return rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
         rc == LIBSSH2_ERROR_PASSWORD_EXPIRED || rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED;
}

}  // namespace

// The transport handshake, the host-key check and the logins, in the configured order.
awaitable<Result<void>> Handshake(std::shared_ptr<Client> c, const ClientConfig& cfg) {
  LIBSSH2_SESSION* s = c->Session();
  if (!s) co_return NewError("ssh: cannot create a session");
  if (libssh2_session_banner_set(s, cfg.clientVersion.c_str()) != 0) co_return NewError("ssh: " + LastError(s));
  if (!cfg.hostKeyAlgorithms.empty() &&
      libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, cfg.hostKeyAlgorithms.c_str()) != 0)
    co_return NewError("ssh: host-key-algorithms: " + LastError(s));
  c->Start();
  int sock = PlaceholderSocket();
  auto handshakeOp = [s, sock] { return libssh2_session_handshake(s, sock); };
  auto hs = co_await c->Drive(handshakeOp);
  if (!hs) co_return hs.error();
  if (*hs != 0) co_return c->Ended() ? c->EndError() : NewError("ssh: handshake failed: " + LastError(s));

  size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(s, &len, &type);
  std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(key), key ? len : 0);
  if (!cfg.pins.empty()) {
    bool match = false;
    for (const auto& pin : cfg.pins)
      if (pin.size() == wire.size() && std::equal(pin.begin(), pin.end(), wire.begin())) match = true;
    if (!match)
      co_return Errorf("host key mismatch, server send :%s %s", KeyType(wire),
                       common::encoding::base64::StdEncoding.EncodeToString(wire));
  }

  const std::string& user = cfg.user;
  auto ulen = static_cast<unsigned>(user.size());
  std::vector<std::string> tried;
  if (!cfg.privateKey.empty()) {
    tried.push_back("publickey");
    auto op = [&] {
      return libssh2_userauth_publickey_frommemory(s, user.data(), user.size(), nullptr, 0, cfg.privateKey.data(),
                                                   cfg.privateKey.size(),
                                                   cfg.passphrase.empty() ? nullptr : cfg.passphrase.c_str());
    };
    auto rc = co_await c->Drive(op);
    if (!rc) co_return rc.error();
    if (*rc == 0) co_return Ok();
    if (!AuthRefused(*rc)) co_return NewError("ssh: publickey: " + LastError(s));
  }
  if (!cfg.password.empty()) {
    tried.push_back("password");
    auto op = [&] {
      return libssh2_userauth_password_ex(s, user.data(), ulen, cfg.password.data(),
                                          static_cast<unsigned>(cfg.password.size()), nullptr);
    };
    auto rc = co_await c->Drive(op);
    if (!rc) co_return rc.error();
    if (*rc == 0) co_return Ok();
    if (!AuthRefused(*rc)) co_return NewError("ssh: password: " + LastError(s));
  }
  if (tried.empty()) {
    // No method given: the "none" login, which a server may accept.
    auto op = [&] { return libssh2_userauth_list(s, user.data(), ulen) ? 0 : libssh2_session_last_errno(s); };
    auto rc = co_await c->Drive(op);
    if (!rc) co_return rc.error();
    if (libssh2_userauth_authenticated(s)) co_return Ok();
  }
  std::string methods = "none";
  for (const auto& t : tried) methods += " " + t;
  co_return NewError("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" + methods +
                     "], no supported methods remain");
}

// Opens a channel; the open runs to its end even when ctx ends first, since libssh2 keeps its
// progress in the session, and a channel nobody waits for any more is closed.
awaitable<Result<ConnPtr>> OpenChannel(std::shared_ptr<Client> c, Context ctx, std::string host, uint16_t port) {
  struct Slot {
    bool done = false, abandoned = false;
    LIBSSH2_CHANNEL* ch = nullptr;
    Error err;
    WaitQueue wq;
  };
  auto slot = std::make_shared<Slot>();
  Spawn([](std::shared_ptr<Client> c, std::string host, uint16_t port, std::shared_ptr<Slot> slot) -> awaitable<void> {
    auto guard = co_await c->openMu.Lock();
    LIBSSH2_SESSION* s = c->Session();
    LIBSSH2_CHANNEL* ch = nullptr;
    auto op = [&] {
      ch = libssh2_channel_direct_tcpip_ex(s, host.c_str(), port, "127.0.0.1", 0);
      return ch ? 0 : libssh2_session_last_errno(s);
    };
    auto rc = co_await c->Drive(op);
    guard.Unlock();
    if (!rc) {
      slot->err = rc.error();
    } else if (!ch) {
      slot->err = c->Ended() ? c->EndError() : NewError("ssh: open direct-tcpip channel: " + LastError(s));
    }
    slot->ch = ch;
    slot->done = true;
    if (slot->abandoned && ch) {
      auto closeOp = [ch] { return libssh2_channel_close(ch); };
      (void)co_await c->Drive(closeOp);
      auto freeOp = [ch] { return libssh2_channel_free(ch); };
      (void)co_await c->Drive(freeOp);
      slot->ch = nullptr;
    }
    slot->wq.NotifyAll();
  }(c, host, port, slot));
  while (!slot->done) {
    if (auto w = co_await slot->wq.Wait(ctx); !w) {
      slot->abandoned = true;
      co_return ctx.Done() ? ctx.Err() : w.error();
    }
  }
  if (!slot->ch) co_return slot->err;
  co_return ConnPtr(std::make_shared<ChannelConn>(c, slot->ch, NetAddr::Host("tcp", host, port)));
}

}  // namespace ssh

Ssh::Ssh(Base base, SshOption option, ssh::ClientConfig config)
    : BaseAdapter(std::move(base)), option_(std::move(option)), config_(std::move(config)) {}

Ssh::~Ssh() {
  if (client_) (void)client_->Close();
}

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<std::shared_ptr<ssh::Client>>> Ssh::connect(Context ctx) {
  // Held through the dial and the handshake, so concurrent first dials share one connection.
  auto guard = co_await cMutex_.Lock();
  if (client_) co_return client_;
  if (config_.pins.empty() && !warned_) {
    warned_ = true;
    log::Warnln("[SSH] %s: no host-key configured, the server %s is not verified", base_.Name(), base_.Addr());
  }
  auto raw = co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
  if (!raw) co_return raw.error();
  auto [hctx, cancel] = WithTimeout(ctx, config_.handshakeTimeout);
  auto done = common::net::SetupContextForConn(hctx, *raw);
  auto client = std::make_shared<ssh::Client>(*raw);
  auto hs = co_await ssh::Handshake(client, config_);
  Error err = hs ? Error() : hs.error();
  co_await done(&err);
  cancel();
  if (err) {
    (void)client->Close();
    co_return err;
  }
  client_ = client;
  Spawn(Watch(std::static_pointer_cast<Ssh>(shared_from_this()), client));
  co_return client;
}

awaitable<void> Ssh::Watch(std::weak_ptr<Ssh> self, std::shared_ptr<ssh::Client> client) {
  co_await client->WaitEnded();
  (void)client->Close();
  auto a = self.lock();
  if (!a) co_return;
  auto guard = co_await a->cMutex_.Lock();
  if (a->client_ == client) a->client_.reset();
}

awaitable<Result<constant::ConnPtr>> Ssh::DialContext(Context ctx, MetadataPtr metadata) {
  auto client = co_await connect(ctx);
  if (!client) co_return client.error();
  std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  auto ch = co_await ssh::OpenChannel(*client, ctx, host, metadata->DstPort);
  if (!ch) co_return ch.error();
  co_return NewConn(*ch, *this);
}

Result<void> Ssh::Close() {
  // The watcher clears the client once the connection has ended.
  if (client_) return client_->Close();
  return Ok();
}

Result<std::shared_ptr<Ssh>> NewSsh(SshOption o) {
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  ssh::ClientConfig cfg;
  cfg.user = o.UserName;
  if (!o.PrivateKey.empty()) {
    std::string key = o.PrivateKey;
    if (key.find("PRIVATE KEY") == std::string::npos) {
      auto& home = constant::Path();
      std::string path = home.Resolve(key);
      if (!home.IsSafePath(path)) return home.ErrNotSafePath(path);
      std::ifstream f(path, std::ios::binary);
      if (!f) return Errorf("open %s: %s", path, std::string(std::strerror(errno)));
      key.assign(std::istreambuf_iterator<char>(f), {});
      if (f.bad()) return Errorf("read %s: %s", path, std::string(std::strerror(errno)));
    }
    if (auto r = ssh::CheckPrivateKey(key, o.PrivateKeyPassphrase); !r) return r.error();
    cfg.privateKey = std::move(key);
    cfg.passphrase = o.PrivateKeyPassphrase;
  }
  cfg.password = o.Password;
  for (const auto& line : o.HostKey) {
    auto wire = ssh::ParseAuthorizedKey(line);
    if (!wire) return Errorf("parse host key :%s", wire.error().Message());
    cfg.pins.push_back(std::move(*wire));
  }
  for (const auto& a : o.HostKeyAlgorithms) cfg.hostKeyAlgorithms += (cfg.hostKeyAlgorithms.empty() ? "" : ",") + a;
  cfg.clientVersion = ssh::RandomClientVersion();
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Ssh, b.ProviderName, false, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  return std::make_shared<Ssh>(std::move(base), std::move(o), std::move(cfg));
}

}  // namespace engine::adapter::outbound
