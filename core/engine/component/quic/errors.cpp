/*
 * Turns the ways a connection can end into engine Errors. Each constructor composes a readable
 * text, then hands it to WithDetail with a typed struct, so a caller can branch on the code and
 * the side while logs show the text. Of these constructors, only the idle time-out one names an
 * error kind, kTimeout.
 */
#include "core/engine/component/quic/errors.h"

namespace engine::component::quic {

std::string_view TransportErrorName(uint64_t c) {
  // The code is the index, so the order must follow the constants from kNoError (0x0) to
  // kVersionNegotiationError (0x11).
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",           "INTERNAL_ERROR",         "CONNECTION_REFUSED",  "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",     "FINAL_SIZE_ERROR",    "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",    "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",     "VERSION_NEGOTIATION_ERROR",
  };
  if (c < std::size(kNames)) return kNames[c];
  if (c >= code::kCryptoError && c < code::kCryptoError + 0x100) return "CRYPTO_ERROR";
  return "unknown error";
}

Error NewTransportError(uint64_t c, bool remote, std::string reason, uint64_t frame_type) {
  std::string text(TransportErrorName(c));
  // The name covers 256 codes, so the whole code is added: alert 0x31 shows as "CRYPTO_ERROR
  // 0x131".
  if (c >= code::kCryptoError && c < code::kCryptoError + 0x100) text += Sprintf(" 0x%x", unsigned(c));
  if (text == "unknown error") text += Sprintf(" 0x%x", c);
  text += remote ? " (remote)" : " (local)";
  if (!reason.empty()) text += ": " + reason;
  // The text already holds its own copy of the reason, which can therefore be moved into the
  // detail.
  return WithDetail(std::move(text), TransportError{c, remote, frame_type, std::move(reason)});
}

Error NewApplicationError(uint64_t c, bool remote, std::string reason) {
  std::string text = Sprintf("application error 0x%x %s", c, remote ? "(remote)" : "(local)");
  if (!reason.empty()) text += ": " + reason;
  return WithDetail(std::move(text), ApplicationError{c, remote, std::move(reason)});
}

Error NewIdleTimeoutError(bool handshake) {
  return WithDetail(handshake ? "quic: handshake did not complete in time" : "quic: idle timeout, no recent network activity",
                    IdleTimeoutError{handshake}, ErrorKind::kTimeout);
}

Error NewStatelessResetError() { return WithDetail("quic: the peer sent a stateless reset", StatelessResetError{}); }

}  // namespace engine::component::quic
