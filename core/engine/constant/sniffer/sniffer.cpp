/*
 * Names a sniffer kind through a switch without a default, so unlisted values reach the final
 * return.
 */
#include "core/engine/constant/sniffer/sniffer.h"

namespace engine::constant::sniffer {

std::string_view ToString(Type t) {
  switch (t) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  return "Unknown";
}

}  // namespace engine::constant::sniffer
