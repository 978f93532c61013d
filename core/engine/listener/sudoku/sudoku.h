#pragma once
// The Sudoku server inbound: one TCP address per server, the legacy HTTP mask looked at by the
// handshake, then one session per connection (a TCP stream, UDP datagrams over the stream, or
// a multiplexed session whose streams each carry one TCP connection; those sessions end when
// the server is closed).
// A connection that fails the handshake the way a prober would is replayed, from its first
// byte, to the fallback server when one is set.
//
//   auto s = sudoku::New(lc, tunnel, additions, record);   // one address, serving
//   sudoku::Install();                                      // the "sudoku" listener kind

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/early.h"

namespace engine::transport::sudoku {
class MultiplexServer;
}

namespace engine::listener::sudoku {

using constant::TunnelPtr;
namespace tsudoku = transport::sudoku;

inline constexpr std::string_view kRequiresKey = "sudoku inbound requires key";
inline constexpr auto kFallbackReplayTimeout = std::chrono::seconds(3);

// The keys an entry and the server share; absent integers and booleans take the server's
// defaults.
struct SudokuKeys {
  std::string Key;
  std::string AEADMethod;  // empty: chacha20-poly1305
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;  // host:port; empty: none
  config::MuxOption MuxOption;
};

// The server's settings.
struct SudokuServer : SudokuKeys {
  bool Enable = false;
  std::string Listen;  // one host:port
};

// The padding bounds: 10 and 30 when unset; a single bound given drags the other along.
std::pair<int, int> PaddingBounds(std::optional<int> min, std::optional<int> max);

// The protocol settings and tables of a server record.
Result<tsudoku::ProtocolConfig> BuildProtocolConfig(const SudokuServer& record);

class Listener final : public frame::Server {
 public:
  Listener(TunnelPtr tunnel, inbound::Additions additions, tsudoku::ProtocolConfig conf, std::string fallback,
           inboundhandler::ListenerHandlerPtr handler);

  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;
  // Closes the listeners and every multiplexed session.
  Result<void> Close() override;
  size_t MultiplexSessions() const { return muxSessions_.size(); }

  const tsudoku::ProtocolConfig& Protocol() const { return protoConf_; }
  const std::string& Fallback() const { return fallback_; }
  const tsudoku::HTTPMaskTunnelServer& TunnelFront() const { return tunnelSrv_; }

 private:
  awaitable<void> handleUoTSession(ConnPtr conn, NetAddr remote, inbound::Additions additions);
  awaitable<void> handleMuxSession(ConnPtr conn, NetAddr remote, inbound::Additions additions);
  static awaitable<void> relayToFallback(ConnPtr capture, ConnPtr accepted, ConnPtr fallback);

  tsudoku::ProtocolConfig protoConf_;
  std::string fallback_;
  tsudoku::HTTPMaskTunnelServer tunnelSrv_;
  inboundhandler::ListenerHandlerPtr handler_;
  bool closed_ = false;
  std::vector<std::shared_ptr<tsudoku::MultiplexServer>> muxSessions_;
};

// Builds the handler and the settings and opens record.Listen (a single address).
Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions,
                                      SudokuServer record);

// ---- the `sudoku` entry ----

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
};

struct SudokuOption final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  SudokuKeys Keys;
  std::optional<SudokuHTTPMaskOptions> HTTPMask;
  std::string_view Kind() const override { return "sudoku"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<SudokuKeys>& StructureFields(const SudokuKeys*);
const common::structure::Table<SudokuHTTPMaskOptions>& StructureFields(const SudokuHTTPMaskOptions*);
const common::structure::Table<SudokuOption>& StructureFields(const SudokuOption*);

// The server record of an entry: every key copied, path-root and fallback trimmed, the
// `httpmask` record over the single keys.
SudokuServer BuildSudokuServer(const SudokuOption& option, const std::string& listen);

// One server per address of the entry.
class Sudoku final : public kinds::Listener {
 public:
  Sudoku(kinds::BasePtr base, std::shared_ptr<const SudokuOption> option, SudokuServer record)
      : kinds::Listener(std::move(base)), option_(std::move(option)), record_(std::move(record)) {}

  std::string Address() const override;
  Result<void> Listen(TunnelPtr tunnel) override;
  Result<void> Close() override;
  const SudokuServer& Record() const { return record_; }

 private:
  std::shared_ptr<const SudokuOption> option_;
  SudokuServer record_;
  std::vector<std::shared_ptr<sudoku::Listener>> servers_;
};

Result<kinds::InboundListenerPtr> NewSudoku(std::shared_ptr<SudokuOption> option);

// Installs the "sudoku" kind of the `listeners` section.
void Install();

}  // namespace engine::listener::sudoku
