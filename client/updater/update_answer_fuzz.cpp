// Fuzz target of the update check's answer and of the download's Content-Range reader. The
// first byte picks the reader. An answer that parses must survive its cache form: the
// cached JSON parses back into an equal response. A range that parses must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/updater/package_downloader.h"
#include "client/updater/update_models.h"

namespace zup::appupdate::fuzzing {

void FuzzUpdateAnswer(std::string_view input) {
  Json decoded = Json::parse(input.begin(), input.end(), nullptr, false);
  if (decoded.is_discarded()) return;
  const UpdateCheckResponse response = UpdateCheckResponse::parse(decoded);
  const UpdateCheckResponse again = UpdateCheckResponse::parse(response.toCacheJson());
  if (!(again == response)) std::abort();
  if (response.update) {
    if (response.update->build <= 0 || response.update->package.url.empty()) std::abort();
    if (response.update->rollout < 0 || response.update->rollout > 100) std::abort();
  }
}

void FuzzContentRange(std::string_view input) {
  auto range = parseContentRange(input);
  if (!range) return;
  if (range->first < 0 || range->last < 0 || (range->size && *range->size < 0)) std::abort();
  if (contentRangeFits(*range, range->first) != (range->last >= range->first && (!range->size || range->last < *range->size)))
    std::abort();
}

void FuzzUpdateInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    FuzzUpdateAnswer(rest);
  } else {
    FuzzContentRange(rest);
  }
}

}  // namespace zup::appupdate::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zup::appupdate::fuzzing::FuzzUpdateInput(data, size);
  return 0;
}
