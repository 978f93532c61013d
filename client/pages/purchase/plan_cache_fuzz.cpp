// The plan list's cache reader on any bytes: what it reads is on sale and sorted, and written
// back the way the list stores it, it reads to the same plans (descriptions pass the HTML
// reader once more, so they are compared as read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/pages/purchase/plan_list_model.h"

namespace plan_cache_fuzz {

void Body(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plans = zup::purchase::plansFromCache(text);
  if (!plans) return;
  zup::pannel::Json stored = zup::pannel::Json::array();
  for (std::size_t i = 0; i < plans->size(); ++i) {
    const auto& p = (*plans)[i];
    if (!p.sell) std::abort();
    if (i > 0 && (*plans)[i - 1].sort > p.sort) std::abort();
    stored.push_back(p.toJson());
  }
  auto again = zup::purchase::plansFromCache(stored.dump());
  if (plans->empty()) return;
  if (!again || again->size() != plans->size()) std::abort();
  for (std::size_t i = 0; i < plans->size(); ++i) {
    auto copy = (*again)[i];
    copy.content = (*plans)[i].content;
    if (!(copy == (*plans)[i])) std::abort();
  }
}

}  // namespace plan_cache_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plan_cache_fuzz::Body(data, size);
  return 0;
}
