#pragma once
// The "sudoku" outbound: TCP connections and UDP sessions to a Sudoku server, each over its
// own handshaken stream: a direct connection (the legacy HTTP mask header in front unless the
// mask is off), or a stream inside the HTTP tunnel in the modes "stream", "poll" and "auto";
// with multiplex "on", TCP connections are streams of one multiplexed session that the adapter
// keeps over such a stream. The "ws" tunnel mode is refused at construction in this build.

#include <optional>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

namespace engine::transport::sudoku {
class MultiplexDialer;
}

namespace engine::adapter::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
};

struct SudokuOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string Multiplex;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
};

const common::structure::Table<SudokuOption>& StructureFields(const SudokuOption*);
const common::structure::Table<SudokuHTTPMaskOptions>& StructureFields(const SudokuHTTPMaskOptions*);

class Sudoku final : public BaseAdapter {
 public:
  Sudoku(Base base, SudokuOption option, transport::sudoku::ProtocolConfig conf)
      : BaseAdapter(std::move(base)), option_(std::move(option)), baseConf_(std::move(conf)) {}
  ~Sudoku() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Ends the multiplexed session and its streams; later dials fail.
  Result<void> Close() override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  const transport::sudoku::ProtocolConfig& BaseConf() const { return baseConf_; }

  Result<transport::sudoku::ProtocolConfig> buildConfig(const Metadata& metadata) const;

 private:
  awaitable<Result<ConnPtr>> dialAndHandshake(Context ctx, transport::sudoku::ProtocolConfig cfg);
  static awaitable<Result<ConnPtr>> muxBaseDial(std::weak_ptr<Sudoku> weak, Context ctx);
  friend Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);
  awaitable<Result<ConnPtr>> dialTunnel(Context ctx, transport::sudoku::ProtocolConfig cfg);
  transport::sudoku::httpmask::DialFunc dialFunc();

  SudokuOption option_;
  transport::sudoku::ProtocolConfig baseConf_;
  // With multiplex "on": the kept session for TCP connections.
  std::shared_ptr<transport::sudoku::MultiplexDialer> mux_;
  // The shared tunnel client of multiplex "auto"; dropped after a failed dial.
  transport::sudoku::httpmask::TunnelClientPtr tunnelClient_;

 public:
  // Tests: the shared tunnel client in use, if any.
  const transport::sudoku::httpmask::TunnelClientPtr& SharedTunnelClient() const { return tunnelClient_; }
};

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace engine::adapter::outbound
