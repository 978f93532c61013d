#pragma once
// The errors a QUIC connection ends with, as details of engine Errors: a transport error
// (the TLS alerts as CRYPTO_ERROR 0x100 + alert), an application's close, the idle time-out
// and a stateless reset.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::component::quic {

namespace code {
inline constexpr uint64_t kNoError = 0x0;
inline constexpr uint64_t kInternalError = 0x1;
inline constexpr uint64_t kConnectionRefused = 0x2;
inline constexpr uint64_t kFlowControlError = 0x3;
inline constexpr uint64_t kStreamLimitError = 0x4;
inline constexpr uint64_t kStreamStateError = 0x5;
inline constexpr uint64_t kFinalSizeError = 0x6;
inline constexpr uint64_t kFrameEncodingError = 0x7;
inline constexpr uint64_t kTransportParameterError = 0x8;
inline constexpr uint64_t kConnectionIDLimitError = 0x9;
inline constexpr uint64_t kProtocolViolation = 0xa;
inline constexpr uint64_t kInvalidToken = 0xb;
inline constexpr uint64_t kApplicationError = 0xc;
inline constexpr uint64_t kCryptoBufferExceeded = 0xd;
inline constexpr uint64_t kKeyUpdateError = 0xe;
inline constexpr uint64_t kAEADLimitReached = 0xf;
inline constexpr uint64_t kNoViablePath = 0x10;
inline constexpr uint64_t kVersionNegotiationError = 0x11;
inline constexpr uint64_t kCryptoError = 0x100;  // + the TLS alert
}  // namespace code

// The name of a transport error code ("FLOW_CONTROL_ERROR", "CRYPTO_ERROR" for the alert
// range, "unknown error" otherwise).
std::string_view TransportErrorName(uint64_t code);

struct TransportError {
  uint64_t code = 0;
  bool remote = false;
  uint64_t frame_type = 0;
  std::string reason;
};
struct ApplicationError {
  uint64_t code = 0;
  bool remote = false;
  std::string reason;
};
struct IdleTimeoutError {
  bool handshake = false;  // the handshake did not finish in its time
};
struct StatelessResetError {};

// "FRAME_ENCODING_ERROR (local): <reason>", "CRYPTO_ERROR 0x131 (remote): tls: access denied".
Error NewTransportError(uint64_t code, bool remote, std::string reason, uint64_t frame_type = 0);
// "application error 0x10 (remote): <reason>".
Error NewApplicationError(uint64_t code, bool remote, std::string reason);
Error NewIdleTimeoutError(bool handshake);
Error NewStatelessResetError();

// A local transport error's shorthand for the frame and packet readers.
inline Error FrameError(std::string reason, uint64_t frame_type = 0) {
  return NewTransportError(code::kFrameEncodingError, false, std::move(reason), frame_type);
}

}  // namespace engine::component::quic
