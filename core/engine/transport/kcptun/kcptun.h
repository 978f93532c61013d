#pragma once
// The KCP tunnel: TCP streams multiplexed by smux (version 1 or 2) over KCP sessions with
// Reed-Solomon FEC, a block crypt keyed by PBKDF2 from a pre-shared key and optional Snappy
// framing. A Client spreads its streams over a fixed number of sessions that it renews when
// they die or expire; a Server accepts sessions on a packet connection and hands every stream
// to a handler. Loop-only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/kcptun/crypt.h"
#include "core/engine/transport/kcptun/snappy_frame.h"
#include "core/engine/transport/mux/session.h"
#include "core/engine/transport/mux/smux.h"

namespace engine::transport::kcptun {

inline constexpr std::string_view kDefaultKey = "we'd a pumpkin";
// The key-derivation salt of the protocol.
inline constexpr std::string_view kKeySalt = "kcp-go";

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t RateLimit = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;

  // Defaults into zero fields, the mode's preset, the version bound and the expiry warnings.
  void FillDefaults();
  // Derives the key and picks the cipher; null for "null". May rewrite Crypt.
  BlockCryptPtr NewBlock();
};

// The settings of a JSON object with the keys "key", "crypt", "mode", "conn", ...; unknown
// keys are ignored, a key of the wrong type is an error.
Result<Config> ParseConfig(std::string_view json);

// The multiplexer settings a session of this configuration uses.
mux::SmuxConfig SmuxSettings(const Config& c);

// A connection over a KCP session with Snappy framing both ways; every Write leaves as
// complete chunks.
class CompStream final : public engine::Conn {
 public:
  explicit CompStream(ConnPtr conn);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }

 private:
  ConnPtr conn_;
  SnappyFrameReader r_;
  size_t roff_ = 0;
  std::vector<uint8_t> rbuf_, wbuf_;
  bool wrote_ident_ = false;
};
std::shared_ptr<CompStream> NewCompStream(ConnPtr conn);

// Opens the packet connection of a new session and says where its peer is.
using DialFunc = std::function<awaitable<Result<std::pair<PacketConnPtr, NetAddr>>>(Context)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct timedSession {
    mux::SessionPtr session;
    SteadyTime expiryDate{};
    NetAddr remote;  // for the scavenger's log lines
  };

  static std::shared_ptr<Client> NewClient(Config c);
  ~Client();

  awaitable<Result<ConnPtr>> OpenStream(Context ctx, DialFunc dial);
  // Ends the scavenger; sessions already made live on until they die.
  Result<void> Close();

  const Config& config() const { return config_; }
  // Tests: how long one configured second lasts (expiry, scavenging and its 5 s tick).
  void SetSecondForTest(Duration d) { second_ = d; }
  // Tests: the session in a slot (null when empty).
  mux::SessionPtr SlotForTest(size_t i) const { return i < muxes.size() ? muxes[i].session : nullptr; }
  size_t SlotsForTest() const { return muxes.size(); }

 private:
  explicit Client(Config c);
  awaitable<Result<timedSession>> createConn(Context ctx, DialFunc dial);
  static awaitable<void> Scavenger(std::shared_ptr<Channel<timedSession>> ch, Context ctx, Duration ttl, Duration tick);

  bool once = false;
  Config config_;
  BlockCryptPtr block;
  Context ctx;
  CancelFunc cancel;
  bool closed_ = false;
  uint16_t numconn = 0;
  std::vector<timedSession> muxes;
  uint16_t rr = 0;
  AsyncMutex connMu;
  std::shared_ptr<Channel<timedSession>> chScavenger;
  Duration second_ = std::chrono::seconds(1);
};

class Server {
 public:
  // Owns one multiplexed stream.
  using Handler = std::function<awaitable<void>(ConnPtr)>;

  static std::shared_ptr<Server> NewServer(Config c);
  // Serves until accepting fails; the packet connection stays the caller's.
  awaitable<Result<void>> Serve(PacketConnPtr conn, Handler handler);
  const Config& config() const { return config_; }

 private:
  explicit Server(Config c);
  static awaitable<void> ServeSession(ConnPtr carrier, mux::SmuxConfig cfg, Handler handler);
  Config config_;
  BlockCryptPtr block;
};

}  // namespace engine::transport::kcptun
