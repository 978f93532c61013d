#pragma once
// Key method 2: the records client and server exchange inside TLS after the handshake (random
// key sources, the options string, credentials, peer info), OpenVPN's string encoding, and the
// derivation of the data-channel keys with the TLS 1.0 PRF.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn {

// "key method 2 packet too short" and "openvpn string truncated": more bytes are needed.
extern const Error ErrKeyMethodTooShort;
extern const Error ErrStringTruncated;

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};
struct KeySource2 {
  KeySource Client, Server;
};
struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options, Username, Password, PeerInfo;
};

void appendOpenVPNString(Bytes& out, std::string_view s);
struct StringAt {
  std::string text;
  size_t next = 0;
};
Result<StringAt> readOpenVPNString(std::span<const uint8_t> b, size_t pos);
Result<StringAt> readKM2TrailingString(std::span<const uint8_t> b, size_t pos);
bool looksLikeFollowingTLSControl(std::span<const uint8_t> b);

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info, std::string username,
                                                   std::string password);
Result<Bytes> MarshalClient(const KeyMethod2Record* r);
struct ParsedServerRecord {
  KeyMethod2Record record;
  size_t consumed = 0;
};
Result<ParsedServerRecord> ParseServerKeyMethod2RecordConsumed(std::span<const uint8_t> b);
struct RecordLength {
  bool complete = false;
  size_t length = 0;
};
RecordLength RecordComplete(std::span<const uint8_t> b);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view comp_lzo);
std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& data_ciphers,
                                  std::string_view comp_lzo, const std::map<std::string, std::string>& peer_info);

// The TLS 1.0 PRF: label first, then the seeds, into out.
Result<void> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                        std::initializer_list<std::span<const uint8_t>> seeds, std::span<uint8_t> out);
Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& sources, const SessionID& client, const SessionID& server,
                                            size_t cipher_key_length);

}  // namespace engine::transport::openvpn
