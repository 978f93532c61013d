// RandHost, SetUserAgent and the random picks they share with the link readers.

#include <algorithm>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/data.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/fastrand.h"
#include "core/engine/common/utils/uuid.h"

namespace engine::common::convert {

namespace internal {

size_t RandomIndex(size_t n) { return static_cast<size_t>(utils::FastRandN(n)); }

std::string_view RandomUserAgent() { return kBrowserUserAgents[RandomIndex(kBrowserUserAgents.size())]; }

}  // namespace internal

std::string RandHost() {
  std::string text;
  // The 22 characters lose their "-" and "_"; a draw that keeps fewer than 13 (rare) is
  // repeated, so the pieces below never overlap.
  while (text.size() < 13) {
    auto id = utils::NewUUIDV4();
    text = encoding::base64::RawURLEncoding.EncodeToString(std::span<const uint8_t>(id.bytes));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::erase_if(text, [](char c) { return c == '-' || c == '_'; });
  }
  std::string out;
  out.reserve(64);
  out.append(text, 1, 3);
  out += "---";
  out.append(text, 7, 2);
  out += '-';
  out.append(text, text.size() - 8, 8);
  out += internal::kCdnHostSuffixes[internal::RandomIndex(internal::kCdnHostSuffixes.size())];
  return out;
}

void SetUserAgent(HeaderMap& header) {
  if (auto it = header.find("User-Agent"); it != header.end() && !it->second.empty() && !it->second.front().empty()) {
    return;
  }
  header["User-Agent"] = {std::string(internal::RandomUserAgent())};
}

}  // namespace engine::common::convert
