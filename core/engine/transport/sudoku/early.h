#pragma once
// The Sudoku key exchange riding on the HTTP tunnel's first exchange: the client's hello
// goes in the authorize request, the server's hello comes back in its answer, and the
// tunnel stream starts with session keys. Also the two joints of Sudoku and the tunnel:
// DialHTTPMaskTunnel on the client, HTTPMaskTunnelServer (the front door) on the server.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/kip.h"
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel.h"

namespace engine::transport::sudoku {

struct EarlyCodecConfig {
  std::string PSK;
  std::string AEAD;
  bool EnablePureDownlink = false;
  int PaddingMin = 0;
  int PaddingMax = 0;
};

class EarlyClientState {
 public:
  std::vector<uint8_t> RequestPayload;
  awaitable<Result<void>> ProcessResponse(std::vector<uint8_t> payload);
  bool Ready() const { return responseSet; }
  Result<ConnPtr> WrapConn(ConnPtr stream) const;

  EarlyCodecConfig cfg;
  obfs::TablePtr table;
  std::array<uint8_t, 16> nonce{};
  X25519KeyPair ephemeral;
  BaseKey sessionC2S{}, sessionS2C{};
  bool responseSet = false;
};

awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, obfs::TablePtr table,
                                                                          uint32_t hint, bool sendHint,
                                                                          std::array<uint8_t, 8> userHash,
                                                                          uint32_t features);
awaitable<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, obfs::TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
    uint32_t features);
awaitable<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(ProtocolConfig cfg);

struct EarlyServerState {
  std::vector<uint8_t> ResponsePayload;
  std::string UserHash;
  EarlyCodecConfig cfg;
  obfs::TablePtr table;
  BaseKey sessionC2S{}, sessionS2C{};
  Result<ConnPtr> WrapConn(ConnPtr stream) const;
};

// The replay check: user hash text, nonce, current time.
using ReplayCheck =
    std::function<bool(std::string_view user, ReplayClock::time_point now, const std::array<uint8_t, 16>& nonce)>;

awaitable<Result<EarlyServerState>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayCheck allow,
                                                              std::vector<obfs::TablePtr> tables,
                                                              std::vector<uint8_t> payload);
std::shared_ptr<httpmask::TunnelServerEarlyHandshake> NewHTTPMaskServerEarlyHandshake(
    EarlyCodecConfig cfg, std::vector<obfs::TablePtr> tables, ReplayCheck allow);

// The server's front door: the HTTP tunnel server of a tunnel mode, else nothing.
class HTTPMaskTunnelServer {
 public:
  struct Wrapped {
    ConnPtr conn;
    std::optional<ProtocolConfig> cfg;  // the settings for ServerHandshake; none: the caller's
    bool handled = false;
    Error err;
  };
  awaitable<Wrapped> WrapConn(ConnPtr c) const;
  const httpmask::TunnelServerPtr& tunnelServer() const { return ts_; }
  bool present = false;
  ProtocolConfig cfg;

  httpmask::TunnelServerPtr ts_;
};
HTTPMaskTunnelServer newHTTPMaskTunnelServer(const ProtocolConfig* cfg, bool passThroughOnReject);

awaitable<Result<ConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddress, ProtocolConfig cfg,
                                              httpmask::DialFunc dial, httpmask::UpgradeFunc upgrade);

}  // namespace engine::transport::sudoku
