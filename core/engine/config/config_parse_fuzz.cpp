// A whole configuration document through Parse: the raw model, proxies, providers, groups in
// dependency order, rule providers, sub-rules, rules, listeners, hosts, DNS, TUN, users,
// tunnels and sniffer. Documents that name geo data are skipped, since their databases would
// be downloaded.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/config.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::config::config_parse_fuzz {

bool NamesGeoData(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* word : {"geo", "asn", "mmdb"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log::SetLevel(log::LogLevel::kSilent);
  auto home = std::filesystem::temp_directory_path() / ("zup-config-parse-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  constant::Path().SetHomeDir(home.string());
}

void ParseDocument(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (NamesGeoData(text)) return;
  Setup();
  std::optional<Result<Config>> out;
  RunUntilComplete([&]() -> awaitable<void> { out.emplace(co_await Parse(text)); });
}

}  // namespace engine::config::config_parse_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::config::config_parse_fuzz::ParseDocument(data, size);
  return 0;
}
