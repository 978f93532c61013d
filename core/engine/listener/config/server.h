#pragma once
// The settings records of the protocol servers and their text form: one JSON member per field
// in declaration order, maps with their keys in ascending order. The listener manager keeps a
// running legacy server exactly when this text is unchanged, and reports it (credentials
// emptied) in its port snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/structure.h"

namespace engine::listener::config {

// TCP Brutal congestion control of multiplexed streams; rates as bandwidth text.
struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

// The multiplex settings a protocol server hands to the shared inbound handler.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  // addresses joined with ","
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<std::string>> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int MaxDatagramFrameSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;
  std::string String() const;
};

const common::structure::Table<BrutalOptions>& StructureFields(const BrutalOptions*);
const common::structure::Table<MuxOption>& StructureFields(const MuxOption*);
const common::structure::Table<ShadowsocksServer>& StructureFields(const ShadowsocksServer*);
const common::structure::Table<VmessUser>& StructureFields(const VmessUser*);
const common::structure::Table<VmessServer>& StructureFields(const VmessServer*);
const common::structure::Table<TuicServer>& StructureFields(const TuicServer*);

// The text form every server record shares: its JSON by its table; the empty text when the
// writer fails.
template <class R>
std::string RecordString(const R& r) {
  common::structure::JSONWriter w;
  common::structure::WriteRecordJSON(w, r, StructureFields(&r));
  if (w.Failure()) return std::string();
  return w.Take();
}

// A running protocol server: the addresses it bound (stream listeners first, then packet
// sockets), Close of all of them, and the text form of the settings it runs with.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<std::string> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

// The text with every password, key and user-id member (at any depth) given as the empty
// text, so a snapshot of a server's settings carries no credentials. A text that is no JSON
// object gives the empty text.
std::string WithoutCredentials(std::string_view json);

}  // namespace engine::listener::config
