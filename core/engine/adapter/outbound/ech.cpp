#include "core/engine/adapter/outbound/ech.h"

namespace engine::adapter::outbound {

std::string EncodeBase64(std::span<const uint8_t> in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += rest == 2 ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view in, bool urlSafe, bool padded) {
  auto value = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (urlSafe ? '-' : '+')) return 62;
    if (c == (urlSafe ? '_' : '/')) return 63;
    return -1;
  };
  size_t pad = 0;
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++pad;
    }
  } else if (in.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<component::ech::ConfigPtr> ECHOptions::Parse(ECHLookup lookup) const {
  if (!Enable) return component::ech::ConfigPtr();
  auto cfg = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    auto list = DecodeBase64(Config, false, true);
    if (!list) return Errorf("base64 decode ech config string failed: %s", "illegal base64 data");
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*list));
    cfg->GetEncryptedClientHelloConfigList = [bytes](Context, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
      co_return *bytes;
    };
    return component::ech::ConfigPtr(std::move(cfg));
  }
  std::string query = QueryServerName;
  cfg->GetEncryptedClientHelloConfigList = [query, lookup](Context ctx,
                                                           std::string serverName) -> awaitable<Result<std::vector<uint8_t>>> {
    if (!lookup) co_return NewError("ech: no resolver for the HTTPS record");
    co_return co_await lookup(std::move(ctx), query.empty() ? serverName : query);
  };
  return component::ech::ConfigPtr(std::move(cfg));
}

}  // namespace engine::adapter::outbound
