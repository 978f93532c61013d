/*
 * Splits a "host:port" text with the engine's splitter and checks the port strictly.
 */
#include "core/engine/transport/hysteria/utils/utils.h"

#include <charconv>

namespace engine::transport::hysteria::utils {

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text) {
  auto hp = engine::SplitHostPort(text);
  if (!hp) return hp.error();
  const std::string& p = hp->second;
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // Parsing into 32 bits lets 65536 be refused instead of wrapping to 0; the end check refuses
  // "443x".
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535)
    return Errorf("invalid port %q", p);
  return std::pair<std::string, uint16_t>{std::move(hp->first), uint16_t(port)};
}

}  // namespace engine::transport::hysteria::utils
