#pragma once
// The text control messages inside the TLS stream after key method 2, each ended by a zero
// byte: cutting them out, the ones that end the connection, AUTH_PENDING's timeout, the
// PUSH_REPLY parser and the merge of several replies (continuations, later pushes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn {

// "openvpn authentication failed" and "openvpn server terminated the control session".
extern const Error ErrAuthFailed;
extern const Error ErrServerTerminated;

struct PushReply {
  // The PUSH_REPLY text; never logged, it may hold an auth token.
  std::string Raw;
  std::vector<Prefix> Prefixes;
  std::vector<Prefix> Routes;
  std::vector<IP> DNS;
  uint32_t PeerID = 0xFFFFFF;
  bool Redirect = false;
  bool BlockIPv6 = false;
  std::vector<std::string> DataCiphers;
  std::string Cipher;
  std::string AuthTokenUser;
  std::string AuthTokenPass;
  int PushContinuation = 0;
  bool HasPushReply = false;
  Duration AuthPendingTimeout{};
  SteadyTime authPendingUntil{};
  bool hasAuthPending = false;

  bool pushHasAuthPending() const { return hasAuthPending || AuthPendingTimeout != Duration::zero(); }
  struct Token {
    std::string user, pass;
    bool ok = false;
  };
  Token AuthToken() const { return {AuthTokenUser, AuthTokenPass, !AuthTokenPass.empty()}; }
};

struct SplitMessages {
  std::vector<std::string> messages;
  Bytes rest;
};
SplitMessages splitControlMessages(std::span<const uint8_t> b);
Error controlMessageError(std::span<const uint8_t> b);
bool authFailedMsg(std::span<const uint8_t> b);
Error authFailedError(std::span<const uint8_t> b);

struct TakenPush {
  std::optional<PushReply> reply;
  Bytes rest;
  bool complete = false;
};
TakenPush takePushReply(std::span<const uint8_t> b);
Result<PushReply> parseAuthPendingTimeout(std::string_view text);
Result<PushReply> parsePushReplyInner(std::string_view text);
std::optional<PushReply> mergePushReply(std::optional<PushReply> older, std::optional<PushReply> newer);
void anchorAuthPendingDeadline(PushReply* r, SteadyTime anchor);

std::vector<std::string> splitPushOptions(std::string_view text);
Result<Prefix> parseIPv4Ifconfig(std::string_view local, std::string_view mask);
Result<Prefix> parseIPv4Route(std::string_view network, std::string_view mask);
// The length of a contiguous mask, or -1.
int ipv4MaskSize(const IP& mask);
Result<std::string> decodeAuthTokenUser(std::string_view s);

}  // namespace engine::transport::openvpn
