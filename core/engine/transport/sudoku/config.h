#pragma once
// The settings both ends of a Sudoku connection are driven by, the seed text all keys and
// tables derive from, the table lists of a client and a server, and the address form the
// session messages carry.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/sudoku/obfs/sudoku/table.h"

namespace engine::transport::sudoku {

using obfs::TablePtr;

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string Multiplex;
  std::string HTTPMaskMultiplex;

  Result<void> Validate() const;
  Result<void> ValidateClient() const;
  std::string MultiplexMode() const;
};

Result<std::string> NormalizeMultiplexMode(std::string_view mode);
Result<std::string> NormalizeTableType(std::string_view type);

// The seed text of keys and tables: a private key (one 32-byte scalar or the 64-byte split
// form) and its public point give the same seed, the hex of the point.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view table_type,
                                                          std::string_view custom_table,
                                                          const std::vector<std::string>& custom_tables);
// As the client's list, with the plain entropy table first when the uplink uses a custom
// pattern, so clients without a pattern are served too.
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view table_type,
                                                                std::string_view custom_table,
                                                                const std::vector<std::string>& custom_tables);

struct PickedTable {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
// random_byte: for tests; by default drawn from the secure random source.
Result<PickedTable> pickClientTable(const ProtocolConfig& cfg, const int* random_byte = nullptr);

// One type byte (1 IPv4, 3 name, 4 IPv6), the address, the port big-endian.
Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);
// One address from the front of b; *used gets its length. ErrEOF/ErrUnexpectedEOF when b is short.
Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used);
awaitable<Result<std::string>> DecodeAddress(Conn& c);

}  // namespace engine::transport::sudoku
