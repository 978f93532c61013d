#pragma once
// One OpenVPN client connection as the outbound describes it: the record, the normalisation
// of its text options, the supported subset (a routed tunnel over UDP or TCP with TLS, key
// method 2 and seven data ciphers; everything else is refused with an explicit message), the
// static key files, the cipher choice after the server's push reply, and the server's
// "host:port".

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn {

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSAuth;
  std::string TLSCrypt;
  std::string KeyDirection;
  std::string Username;
  std::string Password;
  std::map<std::string, std::string> PeerInfo;
  Duration PingInterval{};
  Duration PingRestart{};
  Duration TransitionWindow{};
  bool TransitionWindowSet = false;
  Bytes TLSCryptKey;
  Bytes TLSAuthKey;
  Bytes TLSCryptV2Key;
  Bytes TLSCryptV2WrappedKey;
  std::string TLSCryptV2;
  std::vector<std::string> DataCiphers;
  std::string FallbackCipher;
};

// Normalises, validates and decodes in place.
Result<void> Prepare(ClientConfig* c);
Result<void> ValidateInstallScriptSubset(const ClientConfig* c);
std::string RemoteAddress(const ClientConfig& c);
Result<std::string> NegotiateCipher(const ClientConfig& c, const std::vector<std::string>& server_list,
                                    const std::string& pushed);
// The 256 bytes of an OpenVPN static key file.
Result<Bytes> DecodeStaticKey(std::string_view text);

std::string normalizeProto(std::string_view s);
std::string normalizeCipher(std::string_view s);
std::string normalizeCompLZO(std::string_view s);
bool isSupportedCipher(std::string_view name);
size_t CipherKeyLength(std::string_view name);

}  // namespace engine::transport::openvpn
