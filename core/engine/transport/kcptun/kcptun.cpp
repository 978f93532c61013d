/*
 * Builds both ends of the tunnel from a Config, which is defaulted and then turned into a block
 * crypt and multiplexer settings. A new KCP session is tuned, wrapped in Snappy framing unless
 * that is off, and given to smux. On the client, OpenStream takes the slots in rotation, renews a
 * missing, closed or expired session through createConn and opens a stream on it, while a
 * scavenger task closes sessions some time after they expire. On the server, Serve spawns a task
 * for each KCP session it accepts, and that task spawns one for each stream. FillDefaults must run
 * before NewBlock and SmuxSettings, which read the fields as they stand.
 */
#include "core/engine/transport/kcptun/kcptun.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <list>
#include <random>

#include "core/engine/log/log.h"
#include "core/engine/transport/kcptun/session.h"

namespace engine::transport::kcptun {

namespace {

// The four tuning values a mode name forces; the name is compared exactly, so "FAST" matches none.
struct Preset {
  std::string_view mode;
  int64_t nodelay, interval, resend, nc;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

// Crypts and keys that keep the tunnel's bytes from casual eyes only.
void WarnWeak(const Config& c, std::string_view side) {
  // Runs after NewBlock, which may replace Crypt, so the names below are compared with the one
  // left in place.
  if (c.Key == kDefaultKey) log::Warnln("kcptun %s: the built-in default key is in use; set a key of your own", side);
  if (c.Crypt == "null" || c.Crypt == "none" || c.Crypt == "xor" || c.Crypt == "tea") {
    log::Warnln("kcptun %s: crypt %q gives little or no protection", side, c.Crypt);
  }
}

// One generator for the whole process, seeded at the first call. It has no lock, so its callers
// must stay on one thread.
std::mt19937_64& ConvSource() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// Zero counts as unset, so a literal zero cannot be asked for in these fields: ParityShard 0
// becomes 3. Negative values pass through.
void Config::FillDefaults() {
  if (Key.empty()) Key = std::string(kDefaultKey);
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  if (Conn == 0) Conn = 1;
  if (ScavengeTTL == 0) ScavengeTTL = 600;
  if (MTU == 0) MTU = 1350;
  if (SndWnd == 0) SndWnd = 128;
  if (RcvWnd == 0) RcvWnd = 512;
  if (DataShard == 0) DataShard = 10;
  if (ParityShard == 0) ParityShard = 3;
  // The 50 lasts only when Mode names no preset; otherwise the loop below replaces it.
  if (Interval == 0) Interval = 50;
  if (SockBuf == 0) SockBuf = 4194304;
  if (SmuxVer == 0) SmuxVer = 1;
  if (SmuxBuf == 0) SmuxBuf = 4194304;
  if (FrameSize == 0) FrameSize = 8192;
  if (StreamBuf == 0) StreamBuf = 2097152;
  if (KeepAlive == 0) KeepAlive = 10;
  // A preset wins over values set by hand: "normal" with Interval 99 ends at 40. It comes after
  // the Mode default, so an empty mode gets the values of "fast".
  for (const auto& p : kPresets) {
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  // Only the upper side is bounded; -1 stays as it is and is refused by VerifySmuxConfig when a
  // session is made.
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  // Compares the filled-in ttl: AutoExpire 60 with no ttl set meets 600 and warns, 30 with 30 does
  // not. Neither value is changed.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

BlockCryptPtr Config::NewBlock() {
  // The 4096 rounds are paid once per Client or Server, as their constructors keep the block. Both
  // ends need the same key, salt and round count to derive the same 32 bytes.
  auto pass = Pbkdf2Sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Key.data()), Key.size()), kKeySalt,
                         4096, 32);
  return MakeBlockCrypt(Crypt, std::span<const uint8_t, 32>(pass.data(), 32));
}

Result<Config> ParseConfig(std::string_view text) {
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return NewError("kcptun: config is not a JSON object");
  Config c;
  // Holds the first key of the wrong type; later ones do not replace it, and the error is returned
  // after all keys were looked at.
  std::string bad;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_string()) return bad.empty() ? (void)(bad = key) : void();
      out = it->get<std::string>();
    }
  };
  auto num = [&](const char* key, int64_t& out) {
    if (auto it = j.find(key); it != j.end()) {
      // A fraction such as 1.5 is refused rather than cut.
      if (!it->is_number_integer()) return bad.empty() ? (void)(bad = key) : void();
      out = it->get<int64_t>();
    }
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_boolean()) return bad.empty() ? (void)(bad = key) : void();
      out = it->get<bool>();
    }
  };
  // An absent key leaves the field's zero or empty value, which FillDefaults fills later; no
  // default is applied here.
  str("key", c.Key);
  str("crypt", c.Crypt);
  str("mode", c.Mode);
  num("conn", c.Conn);
  num("autoexpire", c.AutoExpire);
  num("scavengettl", c.ScavengeTTL);
  num("mtu", c.MTU);
  num("ratelimit", c.RateLimit);
  num("sndwnd", c.SndWnd);
  num("rcvwnd", c.RcvWnd);
  num("datashard", c.DataShard);
  num("parityshard", c.ParityShard);
  num("dscp", c.DSCP);
  flag("nocomp", c.NoComp);
  flag("acknodelay", c.AckNodelay);
  num("nodelay", c.NoDelay);
  num("interval", c.Interval);
  num("resend", c.Resend);
  num("nc", c.NoCongestion);
  num("sockbuf", c.SockBuf);
  num("smuxver", c.SmuxVer);
  num("smuxbuf", c.SmuxBuf);
  num("framesize", c.FrameSize);
  num("streambuf", c.StreamBuf);
  num("keepalive", c.KeepAlive);
  if (!bad.empty()) return Errorf("kcptun: config key %q has the wrong type", bad);
  return c;
}

mux::SmuxConfig SmuxSettings(const Config& c) {
  mux::SmuxConfig s;
  s.version = c.SmuxVer;
  s.max_receive_buffer = c.SmuxBuf;
  s.max_stream_buffer = c.StreamBuf;
  s.max_frame_size = c.FrameSize;
  s.keep_alive_interval = std::chrono::seconds(c.KeepAlive);
  // The timeout must stay above the interval. Below 30 s the SmuxConfig default is kept; from 30 s
  // on it is three times the interval, so 45 gives 135.
  if (s.keep_alive_interval >= std::chrono::seconds(30)) s.keep_alive_timeout = std::chrono::seconds(3 * c.KeepAlive);
  return s;
}

CompStream::CompStream(ConnPtr conn) : conn_(std::move(conn)) { rbuf_.resize(65536); }

std::shared_ptr<CompStream> NewCompStream(ConnPtr conn) { return std::make_shared<CompStream>(std::move(conn)); }

// Decoded bytes are handed out first, and the connection is read only when none are left. It loops
// because one read may bring just part of a chunk.
awaitable<Result<size_t>> CompStream::Read(std::span<uint8_t> b) {
  for (;;) {
    auto& out = r_.Output();
    if (roff_ < out.size()) {
      const size_t n = std::min(b.size(), out.size() - roff_);
      std::memcpy(b.data(), out.data() + roff_, n);
      roff_ += n;
      // Buffer and offset are reset together, once all is taken: ten decoded bytes read through a
      // 4-byte buffer leave as 4, 4 and 2, and only then is the output cleared.
      if (roff_ == out.size()) {
        out.clear();
        roff_ = 0;
      }
      co_return n;
    }
    auto n = co_await conn_->Read(rbuf_);
    if (!n) co_return n.error();
    auto f = r_.Feed(std::span<const uint8_t>(rbuf_.data(), *n));
    if (!f) co_return f.error();
  }
}

awaitable<Result<size_t>> CompStream::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  wbuf_.clear();
  AppendSnappyFrames(wbuf_, b, !wrote_ident_);
  // Set before the wait below, so a Write that starts meanwhile does not send the identifier
  // again.
  wrote_ident_ = true;
  std::vector<uint8_t> out;
  out.swap(wbuf_);
  // Another Write may run while this one waits: it gets its own buffer.
  auto w = co_await conn_->Write(out);
  // Keeps the larger buffer for reuse. Nothing unsent can sit in wbuf_ here, since each Write
  // swaps its bytes out before it waits.
  if (wbuf_.capacity() < out.capacity()) wbuf_.swap(out);
  if (!w) co_return w.error();
  // Counts the caller's bytes, not the framed ones.
  co_return b.size();
}

// OpenStream calls shared_from_this, so a Client has to be owned by a shared_ptr; the private
// constructor enforces it and also rules out make_shared.
std::shared_ptr<Client> Client::NewClient(Config c) { return std::shared_ptr<Client>(new Client(std::move(c))); }

Client::Client(Config c) : config_(std::move(c)) {
  config_.FillDefaults();
  block = config_.NewBlock();
  WarnWeak(config_, "client");
  auto [cx, cancel_fn] = WithCancel(Context::Background());
  ctx = cx;
  cancel = cancel_fn;
}

Client::~Client() { cancel(); }

Result<void> Client::Close() {
  closed_ = true;
  cancel();
  return Ok();
}

awaitable<Result<ConnPtr>> Client::OpenStream(Context call_ctx, DialFunc dial) {
  auto self = shared_from_this();
  if (closed_) co_return NewError("kcptun: client closed");
  // Set up at the first call. There is no wait between the test and the end of this block, so two
  // first calls cannot both run it.
  if (!once) {
    once = true;
    chScavenger = std::make_shared<Channel<timedSession>>(128);
    if (config_.AutoExpire > 0) {
      Spawn(ctx, Scavenger(chScavenger, ctx, config_.ScavengeTTL * second_, 5 * second_));
    }
    int64_t n = config_.Conn;
    // A slot count outside what 16 bits hold would leave no slot (or a cut one).
    if (n < 1 || n > 65535) {
      const int64_t fixed = n < 1 ? 1 : 65535;
      log::Warnln("kcptun: conn %d is out of range 1-65535, using %d", n, fixed);
      n = fixed;
    }
    numconn = uint16_t(n);
    muxes.assign(numconn, timedSession{});
    rr = 0;
  }
  // Held while dialing, so two calls that land on the same dead slot do not both make a session.
  auto guard = co_await connMu.Lock();
  // Close may have run while this call waited for the lock.
  if (closed_) co_return NewError("kcptun: client closed");
  const uint16_t idx = uint16_t(rr % numconn);
  timedSession& slot = muxes[idx];
  // An expired session is only replaced here, not closed; its streams go on until the scavenger's
  // ttl ends.
  const bool need = !slot.session || slot.session->IsClosed() ||
                    (config_.AutoExpire > 0 && SteadyClock::now() > slot.expiryDate);
  if (need) {
    auto made = co_await createConn(call_ctx, dial);
    if (!made) {
      muxes[idx].session = nullptr;
      co_return made.error();
    }
    muxes[idx] = *made;
    muxes[idx].expiryDate = SteadyClock::now() + config_.AutoExpire * second_;
    if (config_.AutoExpire > 0) {
      // Sent after expiryDate is set, because the scavenger adds its ttl to that date.
      auto sent = co_await chScavenger->Send(muxes[idx], ctx);
      (void)sent;
    }
  }
  // A failed dial returns before this, so the next call tries the same slot again.
  ++rr;
  // Copied before the unlock, as another call may replace the slot while Open waits.
  auto session = muxes[idx].session;
  guard.Unlock();
  auto stream = co_await session->Open();
  if (!stream) co_return stream.error();
  co_return *stream;
}

// Leaves expiryDate empty; OpenStream sets it when it stores the result.
awaitable<Result<Client::timedSession>> Client::createConn(Context call_ctx, DialFunc dial) {
  auto d = co_await dial(call_ctx);
  if (!d) co_return d.error();
  auto [pc, remote] = std::move(*d);
  const uint32_t conv = uint32_t(ConvSource()() >> 32);
  auto kcp = UDPSession::Dial(conv, int(config_.DataShard), int(config_.ParityShard), pc, remote, block);
  kcp->SetStreamMode(true);
  kcp->SetWriteDelay(false);
  kcp->SetNoDelay(int(config_.NoDelay), int(config_.Interval), int(config_.Resend), int(config_.NoCongestion));
  kcp->SetWindowSize(int(config_.SndWnd), int(config_.RcvWnd));
  (void)kcp->SetMtu(int(config_.MTU));
  kcp->SetACKNoDelay(config_.AckNodelay);
  kcp->SetRateLimit(uint32_t(config_.RateLimit));
  (void)SetDSCP(pc, int(config_.DSCP));
  (void)SetSocketBuffers(pc, int(config_.SockBuf));
  auto smux = SmuxSettings(config_);
  // The KCP session exists by now, so it is closed before the error goes back.
  if (auto v = mux::VerifySmuxConfig(smux); !v) {
    (void)kcp->Close();
    co_return v.error();
  }
  ConnPtr carrier = kcp;
  if (!config_.NoComp) carrier = NewCompStream(kcp);
  mux::SessionOptions opts;
  opts.client = true;
  co_return timedSession{mux::NewSmuxSession(carrier, opts, smux), {}, remote};
}

// Static and without a pointer to the Client, so the task does not keep it alive; cancelling ctx,
// as Close and the destructor do, ends both loops.
awaitable<void> Client::Scavenger(std::shared_ptr<Channel<timedSession>> ch, Context ctx, Duration ttl, Duration tick) {
  struct Entry {
    mux::SessionPtr session;
    SteadyTime expiry;
    NetAddr remote;
  };
  auto list = std::make_shared<std::list<Entry>>();
  // The queue is read by a task of its own so the ticks keep their pace.
  Spawn(ctx, [](std::shared_ptr<Channel<timedSession>> ch, Context ctx, Duration ttl,
                std::shared_ptr<std::list<Entry>> list) -> awaitable<void> {
    for (;;) {
      auto ts = co_await ch->Receive(ctx);
      if (!ts) co_return;
      // With AutoExpire 60 and a ttl of 30 a session is closed at the first tick from 90 s after
      // it was made.
      list->push_back(Entry{ts->session, ts->expiryDate + ttl, ts->remote});
    }
  }(ch, ctx, ttl, list));
  for (;;) {
    auto s = co_await Sleep(ctx, tick);
    if (!s) co_return;
    // The sweep never waits, so the reading task cannot add to the list in the middle of it.
    for (auto it = list->begin(); it != list->end();) {
      if (it->session->IsClosed()) {
        log::Debugln("scavenger: session normally closed: %s", it->remote.String());
        it = list->erase(it);
      } else if (SteadyClock::now() >= it->expiry) {
        it->session->Close();
        log::Debugln("scavenger: session closed due to ttl: %s", it->remote.String());
        it = list->erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::shared_ptr<Server> Server::NewServer(Config c) { return std::shared_ptr<Server>(new Server(std::move(c))); }

Server::Server(Config c) : config_(std::move(c)) {
  config_.FillDefaults();
  block = config_.NewBlock();
  WarnWeak(config_, "server");
}

awaitable<Result<void>> Server::Serve(PacketConnPtr conn, Handler handler) {
  auto l = KcpListener::Listen(conn, block, int(config_.DataShard), int(config_.ParityShard));
  (void)SetDSCP(conn, int(config_.DSCP));
  (void)SetSocketBuffers(conn, int(config_.SockBuf));
  const auto smux = SmuxSettings(config_);
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return s.error();
    }
    auto kcp = *s;
    kcp->SetStreamMode(true);
    kcp->SetWriteDelay(false);
    kcp->SetNoDelay(int(config_.NoDelay), int(config_.Interval), int(config_.Resend), int(config_.NoCongestion));
    (void)kcp->SetMtu(int(config_.MTU));
    kcp->SetWindowSize(int(config_.SndWnd), int(config_.RcvWnd));
    kcp->SetACKNoDelay(config_.AckNodelay);
    kcp->SetRateLimit(uint32_t(config_.RateLimit));
    ConnPtr carrier = kcp;
    if (!config_.NoComp) carrier = NewCompStream(kcp);
    Spawn(ServeSession(carrier, smux, handler));
  }
}

awaitable<void> Server::ServeSession(ConnPtr carrier, mux::SmuxConfig cfg, Handler handler) {
  // Checked for each accepted session, so bad settings close every carrier while Serve goes on
  // accepting.
  if (!mux::VerifySmuxConfig(cfg)) {
    (void)carrier->Close();
    co_return;
  }
  mux::SessionOptions opts;
  opts.client = false;
  auto session = mux::NewSmuxSession(carrier, opts, cfg);
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    // The lambda captures nothing: handler and stream go in as parameters, which live in the
    // coroutine's frame, while captures would end with the lambda object.
    Spawn([](Handler h, ConnPtr c) -> awaitable<void> { co_await h(std::move(c)); }(handler, *stream));
  }
  session->Close();
}

}  // namespace engine::transport::kcptun
